// The tool registry: definitions, typed handlers, "tools/list" paging and the
// checking of "tools/call" (lookup, schema check, decoding into the record).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "error/error.hpp"
#include "mcp/schema.hpp"

namespace kestrun::mcp {

// Most tools in one "tools/list" page.
inline constexpr std::size_t ToolsPageSize = 1000;

// A tool result with exactly one text item.
struct ToolResult {
  std::string text;
  bool isError = false;
};

// Appends the "tools/call" result object as compact JSON.
void AppendToolResult(std::string& out, const ToolResult& result);
// Room that AppendToolResult needs for ordinary text.
[[nodiscard]] std::size_t ToolResultSizeHint(const ToolResult& result);
// The "tools/call" result object as compact JSON.
[[nodiscard]] std::string EncodeToolResult(const ToolResult& result);

struct ToolDefinition {
  std::string name;
  std::string description;
  boost::json::object inputSchema;
};

// Field descriptors through which a tool's argument record is decoded by its
// JSON keys; a record lists them in a static `Fields()` function returning a
// tuple, e.g.
//   static auto Fields() { return std::tuple{StringField<R>{"command", &R::Command}, ...}; }
template <class R>
struct StringField {
  std::string_view key;
  std::string R::*member;
};
template <class R>
struct IntField {
  std::string_view key;
  int64_t R::*member;
};

namespace detail {

// Decoding of one argument member into a record field. The value has passed
// the schema check; these catch what the schema does not promise. Absent and
// null members leave the field at its zero value.
[[nodiscard]] Status DecodeString(const boost::json::object& args, std::string_view key, std::string& out);
[[nodiscard]] Status DecodeInt(const boost::json::object& args, std::string_view key, int64_t& out);

template <class R>
Status decodeField(const boost::json::object& args, const StringField<R>& f, R& rec) {
  return DecodeString(args, f.key, rec.*f.member);
}
template <class R>
Status decodeField(const boost::json::object& args, const IntField<R>& f, R& rec) {
  return DecodeInt(args, f.key, rec.*f.member);
}

template <class R>
Status DecodeRecord(const boost::json::object& args, R& rec) {
  Status st;
  std::apply([&](const auto&... field) { (void)((st = decodeField(args, field, rec)) && ...); }, R::Fields());
  return st;
}

}  // namespace detail

class Registry {
 public:
  // Checked, decoded arguments in; a tool result, or a coded error for the client.
  using Handler = std::function<Result<ToolResult>(const boost::json::object& arguments)>;

  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry() = default;

  // Registers (or replaces) a tool. A definition whose schema does not compile
  // is a programming error: start-up stops with a message naming the tool.
  // A name outside the MCP tool-name rule is accepted as it is: the warning it
  // deserves would go to a diagnostic log that nobody reads.
  void AddTool(ToolDefinition def, Handler handler);

  // A typed handler: arguments are decoded into Args through Args::Fields();
  // the handler returns a ToolResult (or a Result<ToolResult>).
  template <class Args, class F>
  void AddTypedTool(ToolDefinition def, F handler) {
    Handler typed = [h = std::move(handler)](const boost::json::object& arguments) -> Result<ToolResult> {
      Args rec{};
      if (Status decoded = detail::DecodeRecord(arguments, rec); !decoded) {
        return std::unexpected(decoded.error());
      }
      return h(std::as_const(rec));
    };
    AddTool(std::move(def), std::move(typed));
  }

  // The "tools/list" result as compact JSON; cursor empty for the first page.
  [[nodiscard]] Result<std::string> List(std::string_view cursor) const;
  // "tools/call": lookup by exact name, argument checks, decoding, handler.
  // arguments is null when the member was absent.
  [[nodiscard]] Result<ToolResult> Call(std::string_view name, const boost::json::value* arguments) const;

  // Page cursors: URL-safe Base64 with padding of a token carrying the last
  // name of the previous page. Decoding yields that name, or "invalid params"
  // (-32602) for text that is not such a cursor.
  [[nodiscard]] static std::string EncodeCursor(std::string_view lastName);
  [[nodiscard]] static Result<std::string> DecodeCursor(std::string_view cursor);

 private:
  struct Tool {
    Schema schema;
    Handler handler;
    std::string json;  // the tool's "tools/list" entry
  };
  using Table = std::map<std::string, std::shared_ptr<const Tool>, std::less<>>;

  [[nodiscard]] std::string page(Table::const_iterator from) const;

  // Tools are added at start-up and read by every call afterwards; calls
  // take the shared side only long enough to find their tool.
  mutable std::shared_mutex mu_;
  Table tools_;  // in byte order of the names, the order of "tools/list"
  // The first page, built on first demand after a change. Reset under the
  // exclusive lock, filled under the shared one; pageMu_ orders the readers
  // that fill it. (libstdc++ 12's std::atomic<std::shared_ptr> does not: its
  // load releases its lock with a relaxed write, and a later store races
  // with the pointer read.)
  mutable std::mutex pageMu_;
  mutable std::shared_ptr<const std::string> firstPage_;
};

}  // namespace kestrun::mcp
