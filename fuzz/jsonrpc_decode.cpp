// Decoding of one JSON-RPC message from arbitrary text, and the encoders fed
// with what was decoded.
//
// The three ways in (text, a borrowed value, a value handed over) must agree.
// A decoded message must be well-shaped for its kind. Whatever a message
// carries (id, method, params) must survive being encoded into a reply, an
// error or a notification and decoded again, invalid UTF-8 replaced.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/read.hpp"
#include "json/writer.hpp"
#include "mcp/jsonrpc.hpp"
#include "support.hpp"

namespace {

namespace mcp = kestrun::mcp;
using kestrun::fuzz::ReplaceInvalidUtf8;

constexpr std::string_view UnmarshalPrefix = "unmarshaling jsonrpc message: ";
// An error code to carry through EncodeError.
constexpr int64_t SampleCode = -32000;

bool sameResult(const kestrun::Result<mcp::Message>& a, const kestrun::Result<mcp::Message>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().message == b.error().message && a.error().code == b.error().code;
  return a->kind == b->kind && a->id == b->id && a->method == b->method && a->params == b->params;
}

// The id as it reads back once written.
mcp::Id writtenId(const mcp::Id& id) {
  return id.IsNumber() ? id : mcp::Id(ReplaceInvalidUtf8(id.String()));
}

// Strict JSON (valid UTF-8), as a client's parser would demand.
boost::json::value strictParse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = kestrun::fuzz::StrictParse(text, ec);
  FUZZ_CHECK(!ec);
  return v;
}

void checkShape(const mcp::Message& m) {
  switch (m.kind) {
    case mcp::Message::Kind::Request:
      FUZZ_CHECK(m.id.has_value() && !m.method.empty());
      break;
    case mcp::Message::Kind::Notification:
      FUZZ_CHECK(!m.id.has_value() && !m.method.empty());
      break;
    case mcp::Message::Kind::Reply:
      FUZZ_CHECK(m.id.has_value() && m.method.empty() && !m.params.has_value());
      break;
  }
}

void checkIdRoundTrips(const mcp::Id& id) {
  const boost::json::value v = strictParse(id.Json());
  if (id.IsNumber()) {
    FUZZ_CHECK(v.is_int64() && v.get_int64() == id.Number());
    FUZZ_CHECK(id.Text() == id.Json());
  } else {
    FUZZ_CHECK(v.is_string() && std::string_view(v.get_string()) == ReplaceInvalidUtf8(id.String()));
    FUZZ_CHECK(id.Text() == id.String());
  }
  FUZZ_CHECK(mcp::IdHash{}(id) == mcp::IdHash{}(mcp::Id(id)));
}

void checkReplyRoundTrip(const mcp::Id& id, const std::optional<boost::json::value>& payload) {
  const std::string result = payload ? kestrun::json::Serialize(*payload) : std::string("{}");
  const std::string encoded = mcp::EncodeResult(id, result);
  strictParse(encoded);
  const auto reply = mcp::DecodeMessageText(encoded);
  FUZZ_CHECK(reply.has_value());
  FUZZ_CHECK(reply->kind == mcp::Message::Kind::Reply);
  FUZZ_CHECK(reply->id == writtenId(id));

  // The same reply built in place.
  std::string inPlace = mcp::BeginResult(id, result.size());
  inPlace.append(result);
  mcp::EndResult(inPlace);
  FUZZ_CHECK(inPlace == encoded);
}

void checkErrorRoundTrip(const mcp::Id& id, const std::string& message,
                         const std::optional<boost::json::value>& payload) {
  const kestrun::Error err(message, SampleCode);
  const std::string data = payload ? kestrun::json::Serialize(*payload) : std::string();
  const boost::json::value v = strictParse(mcp::EncodeError(id, err, data));
  const auto decoded = mcp::DecodeMessage(v);
  FUZZ_CHECK(decoded.has_value() && decoded->kind == mcp::Message::Kind::Reply);
  FUZZ_CHECK(decoded->id == writtenId(id));
  const boost::json::object& error = v.at("error").as_object();
  FUZZ_CHECK(error.at("code") == SampleCode);
  FUZZ_CHECK(std::string_view(error.at("message").as_string()) == ReplaceInvalidUtf8(message));
  FUZZ_CHECK(error.contains("data") == !data.empty());

  // Without a code of its own an error is sent as code 0.
  const boost::json::value uncoded = strictParse(mcp::EncodeError(id, kestrun::Error(message)));
  FUZZ_CHECK(uncoded.at("error").at("code") == 0);
}

void checkNotificationRoundTrip(const std::string& method, const std::optional<boost::json::value>& params) {
  const std::string paramsJson = params ? kestrun::json::Serialize(*params) : std::string();
  const std::string encoded = mcp::EncodeNotification(method, paramsJson);
  strictParse(encoded);
  const auto back = mcp::DecodeMessageText(encoded);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->kind == mcp::Message::Kind::Notification);
  FUZZ_CHECK(back->method == ReplaceInvalidUtf8(method));
  FUZZ_CHECK(back->params.has_value() == params.has_value());
  if (params && !kestrun::fuzz::NamesCollideAfterWriting(*params)) {
    FUZZ_CHECK(kestrun::fuzz::SameAfterWriting(*params, *back->params));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fromText = mcp::DecodeMessageText(text);

  auto parsed = kestrun::json::Parse(text);
  if (!parsed) {
    FUZZ_CHECK(!fromText.has_value());
    FUZZ_CHECK(fromText.error().message == std::string(UnmarshalPrefix) + parsed.error().message);
    FUZZ_CHECK(!fromText.error().code.has_value());
    return 0;
  }
  const auto borrowed = mcp::DecodeMessage(*parsed);
  FUZZ_CHECK(sameResult(borrowed, fromText));
  const auto handedOver = mcp::DecodeMessage(std::move(*parsed));
  FUZZ_CHECK(sameResult(handedOver, fromText));
  if (!fromText) {
    // Only the shape check that every transport answers with carries a code.
    const auto code = fromText.error().code;
    FUZZ_CHECK(!code.has_value() || *code == mcp::CodeInvalidRequest);
    return 0;
  }

  const mcp::Message& msg = *fromText;
  checkShape(msg);
  if (msg.id) {
    checkIdRoundTrips(*msg.id);
    checkReplyRoundTrip(*msg.id, msg.params);
    checkErrorRoundTrip(*msg.id, msg.method, msg.params);
  }
  if (!msg.method.empty()) checkNotificationRoundTrip(msg.method, msg.params);
  return 0;
}
