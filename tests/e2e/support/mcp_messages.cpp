/*
 * Builds JSON-RPC request texts by string concatenation and decodes reply texts with Boost.JSON.
 * All decoding goes through parse, which reports bad JSON as nullopt through an error code rather
 * than an exception. Each decoder checks a member's type before reading it and returns its record
 * still marked invalid at the first mismatch.
 */
#include "support/mcp_messages.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "json/writer.hpp"

namespace kestrun::e2e {

namespace {

std::optional<boost::json::value> parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return std::nullopt;
  return v;
}

// Prefix of an event-stream data line; the space after the colon is part of the match.
constexpr std::string_view EventDataPrefix = "data: ";

}  // namespace

// Only id varies; the protocol version comes from TestProtocolVersion and capabilities are empty.
// For id 1 the text begins {"jsonrpc":"2.0","id":1,"method":"initialize".
std::string InitializeRequest(int64_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":")" + std::string(TestProtocolVersion) +
         R"(","capabilities":{},"clientInfo":{"name":"e2e","version":"0"}}})";
}

std::string InitializedNotification() {
  return R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
}

std::string PingRequest(int64_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}

std::string PongReply(int64_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
}

// The tool name is written through json::AppendString, while argumentsJson is appended verbatim
// and must already be the text of a JSON object.
std::string ToolCall(int64_t id, std::string_view tool, std::string_view argumentsJson) {
  std::string out =
      R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":)";
  json::AppendString(out, tool);
  out.append(R"(,"arguments":)").append(argumentsJson).append("}}");
  return out;
}

// A comma goes before every member but the first, which is detected by out holding more than the
// opening brace.
std::string Args(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out.push_back(',');
    json::AppendString(out, name);
    out.push_back(':');
    json::AppendString(out, value);
  }
  out.push_back('}');
  return out;
}

// Reopens the object by dropping the closing brace from Args(members). With members
// {{"cmd","ls"}}, intName "timeout_sec" and 5, the result is {"cmd":"ls","timeout_sec":5}. With no
// members it is {"timeout_sec":5}, since no comma follows a lone brace.
std::string Args(const std::vector<std::pair<std::string, std::string>>& members, std::string_view intName,
                 int64_t intValue) {
  std::string out = Args(members);
  out.pop_back();
  if (out.size() > 1) out.push_back(',');
  json::AppendString(out, intName);
  out.push_back(':');
  out.append(std::to_string(intValue)).push_back('}');
  return out;
}

// A line counts as a reply only if it is an object with a result or error member and an integer
// id. String ids and replies with a null id give nullopt.
std::optional<int64_t> ReplyId(std::string_view line) {
  const std::optional<boost::json::value> v = parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  const boost::json::object& o = v->get_object();
  if (!o.contains("result") && !o.contains("error")) return std::nullopt;
  const boost::json::value* id = o.if_contains("id");
  if (id == nullptr || !id->is_int64()) return std::nullopt;
  return id->get_int64();
}

// raw is filled first, so even an unparsable line is kept. id is set whenever it is an integer,
// even if the rest is not a valid tool result.
ToolReply DecodeToolReply(std::string_view line) {
  ToolReply r;
  r.raw.assign(line);
  const std::optional<boost::json::value> v = parse(line);
  if (!v || !v->is_object()) return r;
  const boost::json::object& o = v->get_object();
  if (const boost::json::value* id = o.if_contains("id"); id != nullptr && id->is_int64()) {
    r.id = id->get_int64();
  }
  const boost::json::value* result = o.if_contains("result");
  if (result == nullptr || !result->is_object()) return r;
  const boost::json::value* content = result->get_object().if_contains("content");
  // The content array must hold exactly one item; zero items or several leave valid false.
  if (content == nullptr || !content->is_array() || content->get_array().size() != 1) return r;
  const boost::json::value& item = content->get_array()[0];
  if (!item.is_object()) return r;
  const boost::json::value* text = item.get_object().if_contains("text");
  if (text == nullptr || !text->is_string()) return r;
  r.text.assign(text->get_string().data(), text->get_string().size());
  // isError is read only when it is a boolean; otherwise it stays false.
  if (const boost::json::value* e = result->get_object().if_contains("isError");
      e != nullptr && e->is_bool()) {
    r.isError = e->get_bool();
  }
  r.valid = true;
  return r;
}

// stdout, stderr and an integer exit_code are all required. error is optional and is taken only
// when it is a string.
RunOutcome DecodeRunOutcome(std::string_view text) {
  RunOutcome r;
  const std::optional<boost::json::value> v = parse(text);
  if (!v || !v->is_object()) return r;
  const boost::json::object& o = v->get_object();
  const boost::json::value* out = o.if_contains("stdout");
  const boost::json::value* err = o.if_contains("stderr");
  const boost::json::value* code = o.if_contains("exit_code");
  if (out == nullptr || !out->is_string() || err == nullptr || !err->is_string() || code == nullptr ||
      !code->is_int64()) {
    return r;
  }
  r.out.assign(out->get_string().data(), out->get_string().size());
  r.err.assign(err->get_string().data(), err->get_string().size());
  r.exitCode = code->get_int64();
  if (const boost::json::value* e = o.if_contains("error"); e != nullptr && e->is_string()) {
    r.error = std::string(e->get_string().data(), e->get_string().size());
  }
  r.valid = true;
  return r;
}

// Takes the first "data: " anywhere in body, up to the next newline. A data line with no newline
// after it yields nullopt, and a CR before the newline would stay in the result.
std::optional<std::string> EventData(std::string_view body) {
  const std::size_t start = body.find(EventDataPrefix);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + EventDataPrefix.size();
  const std::size_t end = body.find('\n', from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(body.substr(from, end - from));
}

}  // namespace kestrun::e2e
