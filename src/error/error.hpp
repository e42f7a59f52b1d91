// The one error type of kestrun: a full message text and, where the protocol
// needs one, the JSON-RPC code of the innermost coded error it was built on.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrun {

struct Error {
  std::string message;
  std::optional<int64_t> code;  // absent: the error carries no JSON-RPC code

  Error() = default;
  explicit Error(std::string msg, std::optional<int64_t> c = std::nullopt)
      : message(std::move(msg)), code(c) {}

  // The code that reaches a client: the innermost coded error's, or 0.
  [[nodiscard]] int64_t Code() const { return code.value_or(0); }
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

// "%w" wrapping: prefix + cause's text; the cause's code, if any, is kept.
[[nodiscard]] inline Error Wrap(std::string_view prefix, const Error& cause) {
  std::string msg;
  msg.reserve(prefix.size() + cause.message.size());
  msg.append(prefix).append(cause.message);
  return Error(std::move(msg), cause.code);
}

// A system error as "op path: description", the description being the C
// library's text for errnum with its first letter lower-cased
// ("open /x: no such file or directory").
[[nodiscard]] Error SysError(std::string_view op, std::string_view path, int errnum);

// The C library's text for errnum with its first letter lower-cased.
[[nodiscard]] std::string ErrnoText(int errnum);

}  // namespace kestrun
