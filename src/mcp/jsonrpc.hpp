// JSON-RPC 2.0 wire messages: request ids, the coded base errors, decoding of
// one incoming message and encoding of outgoing ones.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.hpp"
#include "error/quote.hpp"

namespace kestrun::mcp {

// Codes that reach clients.
inline constexpr int64_t CodeInvalidRequest = -32600;
inline constexpr int64_t CodeMethodNotFound = -32601;
inline constexpr int64_t CodeInvalidParams = -32602;
inline constexpr int64_t CodeResourceNotFound = -32002;

// The coded base errors; an error built on one with Wrap keeps its code.
[[nodiscard]] Error InvalidRequest();    // -32600 "invalid request"
[[nodiscard]] Error MethodNotFound();    // -32601 "method not found"
[[nodiscard]] Error InvalidParams();     // -32602 "invalid params"
[[nodiscard]] Error ResourceNotFound();  // -32002 "Resource not found"
// Base texts that carry no code.
inline constexpr std::string_view ParseErrorText = "parse error";
inline constexpr std::string_view ServerClosingText = "server is closing";

// The only version tag a message may carry.
inline constexpr std::string_view VersionTag = "2.0";

// "%w: " + detail, keeping base's code.
[[nodiscard]] Error Wrapf(const Error& base, std::string_view detail);

// Go-style %q quoting for messages.
using kestrun::Quote;

// A request id: a number (cut toward zero to int64) or a string. The number 1
// and the string "1" are different ids.
class Id {
 public:
  Id() = default;
  explicit Id(int64_t n) : v_(n) {}
  explicit Id(std::string s) : v_(std::move(s)) {}
  [[nodiscard]] bool IsNumber() const { return std::holds_alternative<int64_t>(v_); }
  [[nodiscard]] int64_t Number() const { return std::get<int64_t>(v_); }
  [[nodiscard]] const std::string& String() const { return std::get<std::string>(v_); }
  // The id as JSON text (a number, or a quoted escaped string).
  [[nodiscard]] std::string Json() const;
  // The id in its plain text form, for messages ("%v").
  [[nodiscard]] std::string Text() const;
  friend bool operator==(const Id&, const Id&) = default;

 private:
  std::variant<int64_t, std::string> v_;
  friend struct IdHash;
};
struct IdHash {
  std::size_t operator()(const Id& id) const;
};

// One decoded incoming message.
struct Message {
  enum class Kind { Request, Notification, Reply };
  Kind kind = Kind::Notification;
  std::optional<Id> id;  // absent for notifications (and null ids)
  std::string method;    // empty for replies
  // Absent when the message had no "params" member; a JSON null is present.
  std::optional<boost::json::value> params;
};

// Decodes one message from a parsed JSON value. Member names are matched
// without regard to letter case; unknown members are ignored.
[[nodiscard]] Result<Message> DecodeMessage(const boost::json::value& v);
// The same, moving "params" out of v instead of copying it (a write_file can
// carry megabytes there).
[[nodiscard]] Result<Message> DecodeMessage(boost::json::value&& v);
// Parses text as JSON and decodes it; a parse failure reads like any other
// message that does not unmarshal.
[[nodiscard]] Result<Message> DecodeMessageText(std::string_view text);

// Encoders of outgoing messages, compact, members in wire order.
[[nodiscard]] std::string EncodeResult(const Id& id, std::string_view resultJson);
// A reply built in place, for large results: BeginResult writes everything
// before the result value (with room for resultSizeHint more bytes), the
// caller appends the value, and EndResult closes the message.
[[nodiscard]] std::string BeginResult(const Id& id, std::size_t resultSizeHint);
void EndResult(std::string& reply);
// data: JSON text, or empty for none.
[[nodiscard]] std::string EncodeError(const Id& id, const Error& err, std::string_view dataJson = {});
[[nodiscard]] std::string EncodeNotification(std::string_view method, std::string_view paramsJson);

}  // namespace kestrun::mcp
