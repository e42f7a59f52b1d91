// Registry::Call with arbitrary arguments against the real tool catalogue.
//
// The five definitions are taken from the server's own registry (its
// "tools/list" page); they are registered again here with handlers that
// only report the record their arguments decoded into, so nothing is run,
// written or read. Each call is checked against a model of the catalogue's
// rules: declared members only, each of its declared type, required ones
// present, integers within int64. Cursors are fuzzed alongside.
//
// Input: the arguments' JSON text, then one selector byte (see below).

#include <stdlib.h>

#include <array>
#include <boost/json/object.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "json/read.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/registry.hpp"
#include "sandbox/executor.hpp"
#include "server/server.hpp"
#include "support.hpp"

namespace {

namespace mcp = kestrun::mcp;
namespace server = kestrun::server;

// Selector byte: the low bits pick the tool (past the five: a name that is
// not in the catalogue); with ArgumentsAbsentFlag the arguments member is
// left out altogether.
constexpr uint8_t ToolMask = 0x07;
constexpr uint8_t ArgumentsAbsentFlag = 0x08;
constexpr std::string_view UnknownTool = "run_commands";

constexpr double TwoToThe63 = 9223372036854775808.0;

// What the model knows of a tool: its members and their types.
struct Member {
  std::string_view name;
  bool integer = false;
  bool required = false;
};
struct ToolModel {
  std::string_view name;
  std::array<Member, 3> members;
  std::size_t count;
};
constexpr std::array<ToolModel, 5> Catalogue{{
    {"list_files", {{{"path", false, false}}}, 1},
    {"read_file", {{{"path", false, true}}}, 1},
    {"run_command", {{{"command", false, true}, {"workdir", false, false}, {"timeout_sec", true, false}}}, 3},
    {"run_nodejs", {{{"code", false, true}, {"workdir", false, false}, {"timeout_sec", true, false}}}, 3},
    {"write_file", {{{"path", false, true}, {"content", false, true}}}, 2},
}};

// A handler's report of its record: each field, NUL-separated.
std::string report(std::initializer_list<std::string> fields) {
  std::string out;
  for (const std::string& f : fields) out.append(f).push_back('\0');
  return out;
}

mcp::Registry& registry() {
  static mcp::Registry* built = [] {
    // The server's work directory is made by Executor::New; nothing is put in it.
    std::string dir = (std::filesystem::temp_directory_path() / "kestrun-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    const auto executor = kestrun::sandbox::Executor::New(dir);
    FUZZ_CHECK(executor.has_value());
    const auto srv = server::Server::New(*executor);
    const auto listed = srv->mcpServer->Tools().List("");
    FUZZ_CHECK(listed.has_value());
    const auto page = kestrun::json::Parse(*listed);
    FUZZ_CHECK(page.has_value());

    auto* r = new mcp::Registry;
    std::size_t count = 0;
    for (const auto& entry : page->at("tools").as_array()) {
      const auto& tool = entry.as_object();
      mcp::ToolDefinition def{std::string(tool.at("name").as_string()),
                              std::string(tool.at("description").as_string()),
                              tool.at("inputSchema").as_object()};
      const std::string name = def.name;
      if (name == "run_command") {
        r->AddTypedTool<server::runCommandArgs>(std::move(def), [](const server::runCommandArgs& a) {
          return mcp::ToolResult{report({a.Command, a.WorkDir, std::to_string(a.TimeoutSec)}), false};
        });
      } else if (name == "run_nodejs") {
        r->AddTypedTool<server::runNodeJSArgs>(std::move(def), [](const server::runNodeJSArgs& a) {
          return mcp::ToolResult{report({a.Code, a.WorkDir, std::to_string(a.TimeoutSec)}), false};
        });
      } else if (name == "write_file") {
        r->AddTypedTool<server::writeFileArgs>(std::move(def), [](const server::writeFileArgs& a) {
          return mcp::ToolResult{report({a.Path, a.Content}), false};
        });
      } else if (name == "read_file") {
        r->AddTypedTool<server::readFileArgs>(std::move(def), [](const server::readFileArgs& a) {
          return mcp::ToolResult{report({a.Path}), false};
        });
      } else if (name == "list_files") {
        r->AddTypedTool<server::listFilesArgs>(std::move(def), [](const server::listFilesArgs& a) {
          return mcp::ToolResult{report({a.Path}), false};
        });
      } else {
        std::fprintf(stderr, "the catalogue has a tool this target does not model: %s\n", name.c_str());
        std::abort();
      }
      ++count;
    }
    FUZZ_CHECK(count == Catalogue.size());
    std::filesystem::remove_all(dir);
    return r;
  }();
  return *built;
}

// What the model expects a call to report, or nothing for a refusal.
std::optional<std::string> expected(const ToolModel& tool, const boost::json::value* arguments) {
  const boost::json::object none;
  const boost::json::object* args = &none;
  if (arguments != nullptr && !arguments->is_null()) {
    if (!arguments->is_object()) return std::nullopt;
    args = &arguments->get_object();
  }
  const auto declared = [&](std::string_view name) -> const Member* {
    for (std::size_t i = 0; i < tool.count; ++i) {
      if (tool.members[i].name == name) return &tool.members[i];
    }
    return nullptr;
  };
  for (const auto& a : *args) {
    const Member* m = declared(a.key());
    if (m == nullptr) return std::nullopt;
    const boost::json::value& v = a.value();
    if (!m->integer) {
      if (!v.is_string()) return std::nullopt;
      continue;
    }
    double d = 0;
    if (v.is_int64()) {
      d = static_cast<double>(v.get_int64());
    } else if (v.is_uint64()) {
      d = static_cast<double>(v.get_uint64());
    } else if (v.is_double()) {
      d = v.get_double();
    } else {
      return std::nullopt;
    }
    if (!std::isfinite(d) || std::floor(d) != d || d < -TwoToThe63 || d >= TwoToThe63) return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < tool.count; ++i) {
    const Member& m = tool.members[i];
    const boost::json::value* v = args->if_contains(m.name);
    if (v == nullptr) {
      if (m.required) return std::nullopt;
      out.append(m.integer ? "0" : "");
    } else if (m.integer) {
      const double d = v->is_double()  ? v->get_double()
                       : v->is_int64() ? static_cast<double>(v->get_int64())
                                       : static_cast<double>(v->get_uint64());
      out.append(std::to_string(static_cast<int64_t>(d)));
    } else {
      out.append(v->get_string());
    }
    out.push_back('\0');
  }
  return out;
}

void checkCursor(std::string_view text) {
  const auto name = mcp::Registry::DecodeCursor(text);
  if (!name) {
    FUZZ_CHECK(name.error().Code() == mcp::CodeInvalidParams);
  } else if (kestrun::fuzz::IsValidUtf8(*name)) {
    // A name that JSON can carry unchanged comes back from its own cursor.
    const auto again = mcp::Registry::DecodeCursor(mcp::Registry::EncodeCursor(*name));
    FUZZ_CHECK(again.has_value() && *again == *name);
  }
  const auto own = mcp::Registry::DecodeCursor(mcp::Registry::EncodeCursor(text));
  FUZZ_CHECK(own.has_value() && *own == kestrun::fuzz::ReplaceInvalidUtf8(text));
  // A page after any name is a well-formed page.
  const auto page = registry().List(mcp::Registry::EncodeCursor(text));
  FUZZ_CHECK(page.has_value() && kestrun::json::Parse(*page).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[size - 1];
  const std::string_view text(reinterpret_cast<const char*>(data), size - 1);
  checkCursor(text);

  const auto parsed = kestrun::json::Parse(text);
  if (!parsed) return 0;
  const boost::json::value* arguments = (selector & ArgumentsAbsentFlag) != 0 ? nullptr : &*parsed;
  const std::size_t pick = selector & ToolMask;

  if (pick >= Catalogue.size()) {
    const auto called = registry().Call(UnknownTool, arguments);
    FUZZ_CHECK(!called.has_value() && called.error().Code() == mcp::CodeInvalidParams);
    return 0;
  }
  const ToolModel& tool = Catalogue[pick];
  const auto called = registry().Call(tool.name, arguments);
  const std::optional<std::string> want = expected(tool, arguments);
  FUZZ_CHECK(called.has_value() == want.has_value());
  if (called) {
    FUZZ_CHECK(!called->isError);
    FUZZ_CHECK(called->text == *want);
  } else {
    FUZZ_CHECK(called.error().Code() == mcp::CodeInvalidParams);
  }
  return 0;
}
