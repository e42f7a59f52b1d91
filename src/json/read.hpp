// Reading JSON text into Boost.JSON values, and the lookups every protocol
// reader uses on them.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <string_view>

#include "error/error.hpp"

namespace kestrun::json {

// Deepest nesting of arrays and objects that Parse accepts. Far beyond any
// real message, and shallow enough for the recursive walks over values
// (writing, destruction) on any thread's stack.
inline constexpr std::size_t kMaxDepth = 1000;

// Parses one JSON text; whitespace around it is allowed, anything else after
// it is an error. Strings and member names may hold bytes that are not valid
// UTF-8: they are kept unchanged.
//
// A member name given twice in one object keeps its last value, placed where
// the name last occurred: {"a":1,"b":2,"a":3} reads as {"b":2,"a":3}. (Boost.JSON's
// own parser keeps the last value at the first occurrence's place, which
// would let an earlier "ID" outrank a later "id" in FindMember.)
//
// The error message is the JSON reader's description of the fault, such as
// "syntax error" or "incomplete JSON".
[[nodiscard]] Result<boost::json::value> Parse(std::string_view text);

// The member of o whose name equals name without regard to ASCII letter
// case, or null. When several match ("id" and "ID"), the last one in o
// counts. Bytes other than ASCII letters must match exactly.
[[nodiscard]] const boost::json::value* FindMember(const boost::json::object& o, std::string_view name);

// The kind of a JSON value as named in messages: "null", "boolean",
// "number", "string", "array" or "object".
[[nodiscard]] std::string_view KindName(const boost::json::value& v);

}  // namespace kestrun::json
