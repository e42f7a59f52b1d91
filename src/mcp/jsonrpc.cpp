/*
 * Turns one parsed JSON value into a Message, classifying it as a request, notification or reply
 * by its method and id. It also writes outgoing replies, errors and notifications directly as
 * compact JSON text. A number id is clamped and cut to int64 on the way in. Ids are hashed with
 * their kind, so number and string ids stay apart. The coded base errors and Wrapf build Error
 * values that keep their JSON-RPC code through wrapping.
 */
#include "mcp/jsonrpc.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cmath>
#include <cstddef>
#include <limits>

#include "json/read.hpp"
#include "json/writer.hpp"

namespace kestrun::mcp {

namespace {

constexpr std::string_view InvalidRequestText = "invalid request";
constexpr std::string_view MethodNotFoundText = "method not found";
constexpr std::string_view InvalidParamsText = "invalid params";
constexpr std::string_view ResourceNotFoundText = "Resource not found";
constexpr std::string_view UnmarshalPrefix = "unmarshaling jsonrpc message: ";

// Upper bound on the room an id takes when written ("-9223372036854775808").
constexpr std::size_t MaxNumberIdLength = 20;
// Fixed bytes of the encoders' frames, for reserving once.
constexpr std::size_t FrameOverhead = 64;

Error unmarshalError(std::string_view description) {
  std::string msg;
  msg.reserve(UnmarshalPrefix.size() + description.size());
  msg.append(UnmarshalPrefix).append(description);
  return Error(std::move(msg));
}

Error versionError(std::string_view found) {
  // For a found tag "1.0", this gives: invalid message version tag "1.0"; expected "2.0".
  return Error("invalid message version tag " + Quote(found) + "; expected " + Quote(VersionTag));
}

Error idTypeError(const boost::json::value& v) {
  return Error(std::string(ParseErrorText) + ": invalid ID type " + std::string(json::KindName(v)));
}

// A member that must be a string when present; "" when absent or null.
Result<std::string_view> stringMember(const boost::json::object& obj, std::string_view name) {
  const boost::json::value* v = json::FindMember(obj, name);
  // Absent and null read the same. A message with no "jsonrpc" member therefore fails the version
  // check with an empty tag.
  if (v == nullptr || v->is_null()) return std::string_view{};
  if (const boost::json::string* s = v->if_string()) return std::string_view(*s);
  return std::unexpected(
      unmarshalError("member " + Quote(name) + " is " + std::string(json::KindName(*v)) + ", want string"));
}

// Numbers are held as int64 cut toward zero; they travel through a double
// first, as every JSON number does here.
int64_t numberId(const boost::json::value& v) {
  // Every kind goes through a double, so int64 values beyond 2^53 lose precision. For example, 2.9
  // gives 2 and -2.9 gives -2.
  double d = 0;
  if (v.is_int64()) {
    d = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    d = static_cast<double>(v.get_uint64());
  } else {
    d = v.get_double();
  }
  constexpr double limit = 9223372036854775808.0;  // 2^63
  // Converting an out-of-range double to int64 is undefined, so anything from 2^63 up is clamped.
  // This includes 1e19 and the int64 maximum itself once rounded to a double.
  if (d >= limit) return std::numeric_limits<int64_t>::max();
  // -2^63 itself is exact and falls through to the cast.
  if (d < -limit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

void appendId(std::string& out, const Id& id) {
  if (id.IsNumber()) {
    out.append(std::to_string(id.Number()));
  } else {
    json::AppendString(out, id.String());
  }
}

std::size_t idRoom(const Id& id) {
  // A string needs its length plus 2 quotes, or more once escaped. This is only a reserve hint,
  // and the string grows if needed.
  return id.IsNumber() ? MaxNumberIdLength : id.String().size() + 2;
}

}  // namespace

Error InvalidRequest() {
  return Error(std::string(InvalidRequestText), CodeInvalidRequest);
}
Error MethodNotFound() {
  return Error(std::string(MethodNotFoundText), CodeMethodNotFound);
}
Error InvalidParams() {
  return Error(std::string(InvalidParamsText), CodeInvalidParams);
}
Error ResourceNotFound() {
  return Error(std::string(ResourceNotFoundText), CodeResourceNotFound);
}

Error Wrapf(const Error& base, std::string_view detail) {
  std::string msg;
  msg.reserve(base.message.size() + 2 + detail.size());
  msg.append(base.message).append(": ").append(detail);
  // For example, base "invalid params" with detail "x" gives "invalid params: x", still coded
  // -32602.
  return Error(std::move(msg), base.code);
}

std::string Id::Json() const {
  std::string out;
  appendId(out, *this);
  return out;
}

std::string Id::Text() const {
  return IsNumber() ? std::to_string(Number()) : String();
}

std::size_t IdHash::operator()(const Id& id) const {
  // The variant's own hash mixes in the alternative, so 1 and "1" differ.
  return std::hash<std::variant<int64_t, std::string>>{}(id.v_);
}

namespace {

// Decodes everything but "params", which is returned as found (null when
// absent) for the caller to copy or move.
Result<Message> decodeHead(const boost::json::value& v, const boost::json::value*& params) {
  // Reset first, so params is null on every error return.
  params = nullptr;
  const boost::json::object* obj = v.if_object();
  if (obj == nullptr) {
    return std::unexpected(
        unmarshalError("cannot decode " + std::string(json::KindName(v)) + " as a message object"));
  }

  const Result<std::string_view> version = stringMember(*obj, "jsonrpc");
  if (!version) return std::unexpected(version.error());
  const Result<std::string_view> method = stringMember(*obj, "method");
  if (!method) return std::unexpected(method.error());
  // Both members are type-checked before the version value. A non-string "method" is therefore
  // reported before a wrong version.
  if (*version != VersionTag) return std::unexpected(versionError(*version));

  Message msg;
  // A null id counts as absent, so a message with a method and a null id is a Notification.
  if (const boost::json::value* id = json::FindMember(*obj, "id"); id != nullptr && !id->is_null()) {
    if (id->is_number()) {
      msg.id = Id(numberId(*id));
    } else if (const boost::json::string* s = id->if_string()) {
      msg.id = Id(std::string(*s));
    } else {
      return std::unexpected(idTypeError(*id));
    }
  }

  // Only messages with a method look up "params". For replies, the id and kind are the only fields
  // filled in.
  if (!method->empty()) {
    msg.kind = msg.id ? Message::Kind::Request : Message::Kind::Notification;
    msg.method.assign(*method);
    params = json::FindMember(*obj, "params");
    return msg;
  }
  if (msg.id) {
    msg.kind = Message::Kind::Reply;
    return msg;
  }
  // Neither a method nor an id, as in {"jsonrpc":"2.0"}, is an invalid request (-32600).
  return std::unexpected(InvalidRequest());
}

}  // namespace

Result<Message> DecodeMessage(const boost::json::value& v) {
  const boost::json::value* params = nullptr;
  Result<Message> msg = decodeHead(v, params);
  // Copies, since the caller keeps v.
  if (msg && params != nullptr) msg->params = *params;
  return msg;
}

Result<Message> DecodeMessage(boost::json::value&& v) {
  const boost::json::value* params = nullptr;
  Result<Message> msg = decodeHead(v, params);
  // params points into v, which the caller gave up.
  if (msg && params != nullptr) msg->params = std::move(*const_cast<boost::json::value*>(params));
  return msg;
}

Result<Message> DecodeMessageText(std::string_view text) {
  Result<boost::json::value> parsed = json::Parse(text);
  // A syntax error gets the same "unmarshaling jsonrpc message: " prefix as a decode error.
  if (!parsed) return std::unexpected(unmarshalError(parsed.error().message));
  return DecodeMessage(std::move(*parsed));
}

std::string BeginResult(const Id& id, std::size_t resultSizeHint) {
  std::string out;
  out.reserve(FrameOverhead + idRoom(id) + resultSizeHint);
  // Leaves the message open after "result":. The caller's value and EndResult's closing brace
  // complete it.
  out.append(R"({"jsonrpc":"2.0","id":)");
  appendId(out, id);
  out.append(R"(,"result":)");
  return out;
}

void EndResult(std::string& reply) {
  reply.push_back('}');
}

std::string EncodeResult(const Id& id, std::string_view resultJson) {
  std::string out = BeginResult(id, resultJson.size());
  out.append(resultJson);
  EndResult(out);
  return out;
}

std::string EncodeError(const Id& id, const Error& err, std::string_view dataJson) {
  std::string out;
  out.reserve(FrameOverhead + idRoom(id) + err.message.size() + dataJson.size());
  out.append(R"({"jsonrpc":"2.0","id":)");
  appendId(out, id);
  // The code comes from err.Code().
  out.append(R"(,"error":{"code":)").append(std::to_string(err.Code()));
  out.append(R"(,"message":)");
  json::AppendString(out, err.message);
  // Empty data leaves the "data" member out.
  if (!dataJson.empty()) out.append(R"(,"data":)").append(dataJson);
  out.append("}}");
  return out;
}

std::string EncodeNotification(std::string_view method, std::string_view paramsJson) {
  std::string out;
  out.reserve(FrameOverhead + method.size() + paramsJson.size());
  out.append(R"({"jsonrpc":"2.0","method":)");
  json::AppendString(out, method);
  // Empty params leaves the "params" member out, rather than writing null.
  if (!paramsJson.empty()) out.append(R"(,"params":)").append(paramsJson);
  out.push_back('}');
  return out;
}

}  // namespace kestrun::mcp
