// Exact JSON text. Strings are escaped for safe embedding: "<", ">", "&",
// U+2028 and U+2029 as \uXXXX, control characters as short or \u00XX escapes,
// and every byte that is not part of valid UTF-8 as \ufffd. Records are
// written member by member in the caller's order; generic objects
// (boost::json values) with their member names sorted in byte order.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::json {

// Spaces per nesting level in indented mode.
inline constexpr std::size_t kIndentWidth = 2;

// Appends s as a quoted, escaped JSON string. Each byte that does not belong
// to a well-formed UTF-8 sequence (overlong forms, surrogates and code points
// above U+10FFFF included) becomes one \ufffd.
void AppendString(std::string& out, std::string_view s);

// Streaming writer over a caller-owned buffer. Compact by default; with
// indent, two spaces per level, one member or element per line and ": "
// after keys (empty objects and arrays stay "{}" and "[]"). The caller keeps
// the calls well nested: Key only directly inside an object, one value after
// each key.
class Writer {
 public:
  explicit Writer(std::string& out, bool indent = false);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest text that reads back as the same double: plain decimal for
  // magnitudes in [1e-6, 1e21) ("3", "0.000001", "100000000000000000000"),
  // otherwise an exponent form ("1e+21", "1.5e-7"). NaN and infinities,
  // which JSON cannot hold, are written as null.
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A value that is already JSON text, copied unchanged (not re-indented).
  void Raw(std::string_view json);
  // A generic value: objects with member names in byte order at every level.
  void Value(const boost::json::value& v);

 private:
  void beforeValue();
  void newline();
  void close(char bracket);
  void writeObject(const boost::json::object& o);

  std::string& out_;
  bool indent_;
  // One entry per open container: whether it has members yet.
  std::vector<bool> hasItems_;
  bool afterKey_ = false;
  // Members of the generic objects being written, one sorted slice per open
  // object; shared by all levels so nested objects need no allocation of
  // their own.
  std::vector<const boost::json::key_value_pair*> members_;
};

// A generic value written compactly with sorted member names.
[[nodiscard]] std::string Serialize(const boost::json::value& v);

}  // namespace kestrun::json
