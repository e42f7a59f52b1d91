/*
 * Compiles a tool's input schema into a list of properties with optional types, the required names
 * and whether undeclared members are allowed, and rejects any keyword or shape outside the
 * supported subset. Validate then checks each call's arguments against that compiled form without
 * reading the JSON schema again. Checking runs in three passes in a fixed order, and only the
 * first failing pass is reported, naming the properties or values at fault. Numbers are typed by
 * value rather than spelling, so a double with no fractional part counts as an integer.
 */
#include "mcp/schema.hpp"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <utility>

#include "json/writer.hpp"
#include "mcp/jsonrpc.hpp"

namespace kestrun::mcp {

namespace {

// The order matches JsonType's enumerators: TypeName indexes this array by enum value and
// parseType turns an index back into the enum, so the two must change together.
constexpr std::array<std::string_view, 7> TypeNames = {"null",   "boolean", "integer", "number",
                                                       "string", "array",   "object"};

// Keywords understood at the top level and inside a property's schema.
// Annotations are accepted and play no part in checking.
constexpr std::array<std::string_view, 6> RootKeywords = {
    "type", "properties", "required", "additionalProperties", "description", "title"};
// A property takes only a type and annotations; nested keywords such as "properties" or "required"
// inside a property make compilation fail.
constexpr std::array<std::string_view, 3> PropertyKeywords = {"type", "description", "title"};

constexpr std::string_view RootPlace = "validating root: ";

// A linear scan, since the keyword sets hold at most six names.
template <std::size_t N>
bool isOneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  for (std::string_view k : set) {
    if (k == s) return true;
  }
  return false;
}

Error compileError(std::string_view place, std::string_view what) {
  std::string msg("invalid schema at ");
  msg.append(place).append(": ").append(what);
  return Error(std::move(msg));
}

// Only a single type name is accepted: an array of types, or any other non-string, fails as
// "\"type\" must be a string".
Result<JsonType> parseType(const boost::json::value& v, std::string_view place) {
  if (const boost::json::string* s = v.if_string()) {
    for (std::size_t i = 0; i < TypeNames.size(); ++i) {
      if (TypeNames[i] == std::string_view(*s)) return static_cast<JsonType>(i);
    }
    return std::unexpected(compileError(place, "unknown type " + Quote(*s)));
  }
  return std::unexpected(compileError(place, "\"type\" must be a string"));
}

// A number whose fractional part is zero is an integer, whatever its spelling.
JsonType typeOf(const boost::json::value& v) {
  // int64 and uint64 values are always Integer. A double is Integer when it is finite and has no
  // fraction, so 2.0 is Integer and 2.5 is Number.
  switch (v.kind()) {
    case boost::json::kind::null:
      return JsonType::Null;
    case boost::json::kind::bool_:
      return JsonType::Boolean;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return JsonType::Integer;
    case boost::json::kind::double_: {
      const double d = v.get_double();
      return std::isfinite(d) && std::trunc(d) == d ? JsonType::Integer : JsonType::Number;
    }
    case boost::json::kind::string:
      return JsonType::String;
    case boost::json::kind::array:
      return JsonType::Array;
    case boost::json::kind::object:
      return JsonType::Object;
  }
  return JsonType::Null;
}

// An integer also satisfies "number", but a number with a fraction never satisfies "integer".
bool fits(JsonType have, JsonType want) {
  return have == want || (want == JsonType::Number && have == JsonType::Integer);
}

// A value as it appears in a type failure: a string's own text, anything
// else as compact JSON.
void appendPlain(std::string& out, const boost::json::value& v) {
  if (const boost::json::string* s = v.if_string()) {
    out.append(s->data(), s->size());
  } else {
    out.append(json::Serialize(v));
  }
}

// ["a" "b"]: each name quoted, separated by single spaces.
void appendNameList(std::string& out, const std::vector<std::string_view>& names) {
  out.push_back('[');
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(Quote(names[i]));
  }
  out.push_back(']');
}

// The message carries the property name, the value, its detected type and the wanted type; e.g. a
// string "5" given for an integer property reports type string against integer.
Error typeError(std::string_view name, const boost::json::value& value, JsonType have, JsonType want) {
  std::string msg(RootPlace);
  msg.append("validating /properties/").append(name).append(": type: ");
  appendPlain(msg, value);
  msg.append(" has type ").append(Quote(TypeName(have))).append(", want ").append(Quote(TypeName(want)));
  return Error(std::move(msg));
}

Error additionalError(const std::vector<std::string_view>& names) {
  std::string msg(RootPlace);
  msg.append("unexpected additional properties ");
  appendNameList(msg, names);
  return Error(std::move(msg));
}

Error requiredError(const std::vector<std::string_view>& names) {
  std::string msg(RootPlace);
  msg.append("required: missing properties: ");
  appendNameList(msg, names);
  return Error(std::move(msg));
}

}  // namespace

std::string_view TypeName(JsonType t) {
  return TypeNames[static_cast<std::size_t>(t)];
}

// Unknown keywords are rejected before anything else, so such a schema fails on them even when its
// "type" is also missing.
Result<Schema> Schema::Compile(const boost::json::object& schema) {
  constexpr std::string_view root = "root";
  for (const auto& member : schema) {
    if (!isOneOf(member.key(), RootKeywords)) {
      return std::unexpected(compileError(root, "unsupported keyword " + Quote(member.key())));
    }
  }

  const boost::json::value* type = schema.if_contains("type");
  if (type == nullptr) return std::unexpected(compileError(root, "\"type\" is missing"));
  const Result<JsonType> rootType = parseType(*type, root);
  if (!rootType) return std::unexpected(rootType.error());
  // Only object schemas compile, matching Call, which always validates an object of arguments.
  if (*rootType != JsonType::Object)
    return std::unexpected(compileError(root, "\"type\" must be \"object\""));

  Schema out;
  if (const boost::json::value* props = schema.if_contains("properties")) {
    const boost::json::object* obj = props->if_object();
    if (obj == nullptr) return std::unexpected(compileError(root, "\"properties\" must be an object"));
    for (const auto& member : *obj) {
      // This place string starts every error about this property, e.g. "/properties/count".
      const std::string place = "/properties/" + std::string(member.key());
      const boost::json::object* prop = member.value().if_object();
      if (prop == nullptr)
        return std::unexpected(compileError(place, "a property's schema must be an object"));
      // The property starts untyped. Without a "type" keyword it only declares a known name for
      // the additionalProperties check.
      Property p{std::string(member.key()), false, JsonType::Null};
      for (const auto& kw : *prop) {
        if (!isOneOf(kw.key(), PropertyKeywords)) {
          return std::unexpected(compileError(place, "unsupported keyword " + Quote(kw.key())));
        }
      }
      if (const boost::json::value* t = prop->if_contains("type")) {
        const Result<JsonType> parsed = parseType(*t, place);
        if (!parsed) return std::unexpected(parsed.error());
        p.typed = true;
        p.type = *parsed;
      }
      out.properties_.push_back(std::move(p));
    }
  }

  // Names in "required" need not be declared under "properties"; each one becomes a plain presence
  // check.
  if (const boost::json::value* required = schema.if_contains("required")) {
    const boost::json::array* list = required->if_array();
    if (list == nullptr) return std::unexpected(compileError(root, "\"required\" must be an array"));
    for (const boost::json::value& name : *list) {
      const boost::json::string* s = name.if_string();
      if (s == nullptr) return std::unexpected(compileError(root, "\"required\" must hold strings"));
      out.required_.emplace_back(*s);
    }
  }

  // When this keyword is absent, extra members stay allowed; only an explicit false turns on the
  // check for undeclared members.
  if (const boost::json::value* additional = schema.if_contains("additionalProperties")) {
    if (!additional->is_bool()) {
      return std::unexpected(compileError(root, "\"additionalProperties\" must be a boolean"));
    }
    out.additionalAllowed_ = additional->get_bool();
  }
  return out;
}

// A linear search over the declared properties in schema order, run once per argument member when
// extra members are checked.
const Schema::Property* Schema::find(std::string_view name) const {
  for (const Property& p : properties_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Status Schema::Validate(const boost::json::object& arguments) const {
  // Pass one checks only properties that are declared, typed and present; an absent property is
  // left to the required pass. A null value has type Null, so it fails any typed property except
  // one declared "null".
  for (const Property& p : properties_) {
    if (!p.typed) continue;
    const boost::json::value* v = arguments.if_contains(p.name);
    if (v == nullptr) continue;
    const JsonType have = typeOf(*v);
    if (!fits(have, p.type)) return std::unexpected(typeError(p.name, *v, have, p.type));
  }

  // Pass two gathers every undeclared member, in argument order, into one message instead of
  // stopping at the first.
  if (!additionalAllowed_) {
    std::vector<std::string_view> extra;
    for (const auto& member : arguments) {
      if (find(member.key()) == nullptr) extra.push_back(member.key());
    }
    if (!extra.empty()) return std::unexpected(additionalError(extra));
  }

  // Pass three checks presence only, so a required member holding null counts as present.
  std::vector<std::string_view> missing;
  for (const std::string& name : required_) {
    if (!arguments.contains(name)) missing.push_back(name);
  }
  if (!missing.empty()) return std::unexpected(requiredError(missing));
  return {};
}

}  // namespace kestrun::mcp
