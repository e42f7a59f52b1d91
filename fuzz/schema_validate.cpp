// Schema::Compile on arbitrary schemas and Schema::Validate on arbitrary
// arguments, each against a small model of the supported subset: which
// schemas compile, and which failure (if any) the arguments meet first. A
// schema that compiles must also register as a tool whose calls agree with it.
//
// Input: the schema's JSON text, a NUL byte, the arguments' JSON text.

#include <array>
#include <boost/json/object.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/registry.hpp"
#include "mcp/schema.hpp"
#include "support.hpp"

namespace {

namespace mcp = kestrun::mcp;

// The seven type names a property's "type" may use in the model; typeOf always returns one of
// them.
constexpr std::array<std::string_view, 7> Types = {"null",   "boolean", "integer", "number",
                                                   "string", "array",   "object"};
// Root keywords the model accepts; any other root member makes model() reject the schema, so this
// list must match what Compile accepts.
constexpr std::array<std::string_view, 6> RootWords = {
    "type", "properties", "required", "additionalProperties", "description", "title"};
constexpr std::array<std::string_view, 3> PropertyWords = {"type", "description", "title"};

// Each of these is only the start of a Validate message; expectedFailure checks the prefix, and
// the rest (type detail, names listed) is left unchecked.
constexpr std::string_view TypeFailure = "validating root: validating /properties/";
constexpr std::string_view AdditionalFailure = "validating root: unexpected additional properties [";
constexpr std::string_view RequiredFailure = "validating root: required: missing properties: [";
constexpr std::string_view ToolName = "t";
// Registry::Call puts this in front of Validate's message, so a failed call's error must equal
// this followed by that message exactly.
constexpr std::string_view ArgumentsFailure = "invalid params: validating \"arguments\": ";

template <std::size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& words) {
  for (const std::string_view w : words) {
    if (w == s) return true;
  }
  return false;
}

// The model of a schema: what Compile should make of it.
struct Model {
  // A property with no "type" keyword keeps type empty, and then any argument value passes it.
  struct Property {
    std::string name;
    std::optional<std::string> type;
  };
  std::vector<Property> properties;
  std::vector<std::string> required;
  // When "additionalProperties" is absent, undeclared arguments pass.
  bool additional = true;
};

// Returns nothing exactly where Compile should fail: an unknown root keyword, "type" missing or
// not the string "object", "properties" not an object whose members are objects using only
// PropertyWords with a known type, "required" not an array of strings, or "additionalProperties"
// not a boolean. For example, {"type":"object","minProperties":1} gives nothing.
std::optional<Model> model(const boost::json::object& schema) {
  for (const auto& m : schema) {
    if (!oneOf(m.key(), RootWords)) return std::nullopt;
  }
  const auto* type = schema.if_contains("type");
  // Unlike on a property, "type" is required at the root.
  if (type == nullptr || !type->is_string() || type->get_string() != "object") return std::nullopt;
  Model out;
  if (const auto* props = schema.if_contains("properties")) {
    if (!props->is_object()) return std::nullopt;
    for (const auto& p : props->get_object()) {
      if (!p.value().is_object()) return std::nullopt;
      Model::Property prop{std::string(p.key()), std::nullopt};
      for (const auto& kw : p.value().get_object()) {
        if (!oneOf(kw.key(), PropertyWords)) return std::nullopt;
      }
      if (const auto* t = p.value().get_object().if_contains("type")) {
        if (!t->is_string() || !oneOf(t->get_string(), Types)) return std::nullopt;
        prop.type = std::string(t->get_string());
      }
      // Properties keep the schema's member order, which decides which type failure
      // expectedFailure reports first.
      out.properties.push_back(std::move(prop));
    }
  }
  if (const auto* req = schema.if_contains("required")) {
    if (!req->is_array()) return std::nullopt;
    for (const auto& r : req->get_array()) {
      if (!r.is_string()) return std::nullopt;
      // Required names need not be declared under "properties", and duplicates are kept.
      out.required.emplace_back(r.get_string());
    }
  }
  if (const auto* add = schema.if_contains("additionalProperties")) {
    if (!add->is_bool()) return std::nullopt;
    out.additional = add->get_bool();
  }
  return out;
}

// A finite double with no fractional part counts as an integer: 3.0 gives "integer", while 3.5 and
// infinity give "number".
std::string_view typeOf(const boost::json::value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "boolean";
  if (v.is_int64() || v.is_uint64()) return "integer";
  if (v.is_double()) {
    const double d = v.get_double();
    return std::isfinite(d) && std::floor(d) == d ? "integer" : "number";
  }
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// The start of the failure the model expects, or nothing for a pass.
std::optional<std::string> expectedFailure(const Model& m, const boost::json::object& args) {
  for (const auto& p : m.properties) {
    const auto* v = args.if_contains(p.name);
    // Absent arguments and untyped properties never meet a type failure.
    if (!p.type || v == nullptr) continue;
    const std::string_view have = typeOf(*v);
    // An integer satisfies "number", but a non-integral number does not satisfy "integer".
    if (have == *p.type || (*p.type == "number" && have == "integer")) continue;
    return std::string(TypeFailure) + p.name + ": type: ";
  }
  if (!m.additional) {
    for (const auto& a : args) {
      bool declared = false;
      for (const auto& p : m.properties) declared = declared || p.name == std::string_view(a.key());
      if (!declared) return std::string(AdditionalFailure);
    }
  }
  for (const auto& r : m.required) {
    if (!args.contains(r)) return std::string(RequiredFailure);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The schema is the text before the first NUL, and the arguments are everything after it;
  // without a NUL the input is skipped.
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  const auto schemaValue = kestrun::json::Parse(input.substr(0, split));
  if (!schemaValue || !schemaValue->is_object()) return 0;
  const boost::json::object& schema = schemaValue->get_object();

  const auto compiled = mcp::Schema::Compile(schema);
  const std::optional<Model> m = model(schema);
  // Compile and the model must agree on whether the schema is accepted.
  FUZZ_CHECK(compiled.has_value() == m.has_value());
  if (!compiled) {
    // A schema failure carries this message prefix and no JSON-RPC code.
    FUZZ_CHECK(compiled.error().message.starts_with("invalid schema at "));
    FUZZ_CHECK(!compiled.error().code.has_value());
    return 0;
  }

  const auto argsValue = kestrun::json::Parse(input.substr(split + 1));
  if (!argsValue || !argsValue->is_object()) return 0;
  const boost::json::object& args = argsValue->get_object();

  const auto valid = compiled->Validate(args);
  const std::optional<std::string> want = expectedFailure(*m, args);
  // Validate passes exactly when the model expects no failure.
  FUZZ_CHECK(valid.has_value() == !want.has_value());
  if (want) FUZZ_CHECK(valid.error().message.starts_with(*want));

  // The same schema as a tool: a call passes the check exactly when Validate does.
  mcp::Registry registry;
  // The handler answers with the number of arguments it got, so a passing call shows that the
  // arguments reached it.
  registry.AddTool({std::string(ToolName), "", schema}, [](const boost::json::object& a) {
    return kestrun::Result<mcp::ToolResult>(mcp::ToolResult{std::to_string(a.size()), false});
  });
  const auto called = registry.Call(ToolName, &*argsValue);
  FUZZ_CHECK(called.has_value() == valid.has_value());
  if (called) {
    FUZZ_CHECK(called->text == std::to_string(args.size()));
  } else {
    FUZZ_CHECK(called.error().Code() == mcp::CodeInvalidParams);
    // The error must be exactly this prefix followed by Validate's message, not just its start.
    FUZZ_CHECK(called.error().message == std::string(ArgumentsFailure) + valid.error().message);
  }
  const auto listed = registry.List("");
  FUZZ_CHECK(listed.has_value());
  const auto page = kestrun::json::Parse(*listed);
  FUZZ_CHECK(page.has_value());
  // The registry holds only this tool, so it is the first entry of the first page.
  const auto& entry = page->at("tools").at(0).as_object();
  // SameAfterWriting may not be used where replacing invalid UTF-8 would merge two member names,
  // so the round trip is checked only otherwise.
  if (!kestrun::fuzz::NamesCollideAfterWriting(*schemaValue)) {
    FUZZ_CHECK(kestrun::fuzz::SameAfterWriting(*schemaValue, entry.at("inputSchema")));
  }
  return 0;
}
