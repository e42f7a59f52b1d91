// Input-schema checking for tool arguments: the subset of JSON Schema that
// tool definitions use (an object with typed properties, "required" and
// "additionalProperties"), compiled once and checked on every call.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace kestrun::mcp {

// The types a value can have, as named in schemas and messages.
enum class JsonType : std::uint8_t { Null, Boolean, Integer, Number, String, Array, Object };

[[nodiscard]] std::string_view TypeName(JsonType t);

class Schema {
 public:
  // Compiles a schema; one that is not an object of type "object", or that
  // uses a keyword or shape outside the supported subset, fails with a message.
  [[nodiscard]] static Result<Schema> Compile(const boost::json::object& schema);

  // Checks arguments; the first failure is returned as the validator's text,
  // without a code: property types, then undeclared members, then missing
  // required members.
  [[nodiscard]] Status Validate(const boost::json::object& arguments) const;

 private:
  struct Property {
    std::string name;
    bool typed = false;  // without "type" any value fits
    JsonType type = JsonType::Null;
  };

  [[nodiscard]] const Property* find(std::string_view name) const;

  std::vector<Property> properties_;
  std::vector<std::string> required_;
  bool additionalAllowed_ = true;
};

}  // namespace kestrun::mcp
