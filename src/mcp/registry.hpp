// The tool registry: definitions, typed handlers, "tools/list" paging and the
// checking of "tools/call" (lookup, schema check, decoding into the record).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace kestrun::mcp {

// A tool result with exactly one text item.
struct ToolResult {
  std::string text;
  bool isError = false;
};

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

class Registry {
 public:
  // Checked, decoded arguments in; a tool result, or a coded error for the client.
  using Handler = std::function<Result<ToolResult>(const boost::json::object& arguments)>;

  // Registers (or replaces) a tool. A definition whose schema does not compile
  // is a programming error: start-up stops with a message naming the tool.
  void AddTool(ToolDefinition def, Handler handler);

  // A typed handler: arguments are decoded into Args through Args::Fields().
  template <class Args, class F>
  void AddTypedTool(ToolDefinition def, F handler);

  // The "tools/list" result as compact JSON; cursor empty for the first page.
  [[nodiscard]] Result<std::string> List(std::string_view cursor) const;
  // "tools/call": lookup by exact name, argument checks, decoding, handler.
  // arguments is null when the member was absent.
  [[nodiscard]] Result<ToolResult> Call(std::string_view name, const boost::json::value* arguments) const;
};

}  // namespace kestrun::mcp
