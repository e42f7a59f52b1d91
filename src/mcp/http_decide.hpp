// The decisions of the streamable HTTP transport, as plain functions from a
// request (its head, its body, the address it arrived on) to an answer: the
// router, the loopback protection, the endpoint's header and method rules
// and the reading of a POST body. No socket, no session: the server loop in
// mcp/http acts on what these return.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/jsonrpc.hpp"

namespace kestrun::mcp {

using RequestHead = boost::beast::http::request_header<>;

// The one path the endpoint serves.
inline constexpr std::string_view EndpointPath = "/mcp";

// Headers of the transport.
inline constexpr std::string_view SessionIdHeader = "Mcp-Session-Id";
inline constexpr std::string_view ProtocolVersionHeader = "Mcp-Protocol-Version";
inline constexpr std::string_view LastEventIdHeader = "Last-Event-ID";
// The revision of a request that names none.
inline constexpr std::string_view DefaultRequestVersion = "2025-03-26";
// Batches are refused from this revision on.
inline constexpr std::string_view BatchlessRevision = "2025-06-18";

// Texts of the answers.
inline constexpr std::string_view PlainContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view EventStreamContentType = "text/event-stream";
inline constexpr std::string_view EventStreamCacheControl = "no-cache, no-transform";
inline constexpr std::string_view AllowedMethods = "GET, POST, DELETE";

// An answer with a plain-text body: the message and a line feed. Every
// refusal of the router and the endpoint is one.
struct PlainAnswer {
  boost::beast::http::status status = boost::beast::http::status::bad_request;
  std::string message;
  bool allowHeader = false;  // with "Allow: GET, POST, DELETE"
  friend bool operator==(const PlainAnswer&, const PlainAnswer&) = default;
};

// ---- router ----------------------------------------------------------------

struct Route {
  enum class Kind { Endpoint, Redirect, NotFound };
  Kind kind = Kind::NotFound;
  std::string location;  // for Redirect: the cleaned path with the query kept
  friend bool operator==(const Route&, const Route&) = default;
};

// The route of a request target (origin form, or absolute form whose path
// is then used).
[[nodiscard]] Route RouteTarget(std::string_view target);
// A rooted path without doubled slashes and without "." and ".." segments;
// a trailing slash is kept.
[[nodiscard]] std::string CleanPath(std::string_view path);
// 404 "404 page not found".
[[nodiscard]] PlainAnswer NotFoundAnswer();

// ---- loopback protection ---------------------------------------------------

// A server bound to loopback is reachable from any web page the user opens:
// a page that rebinds its own name to 127.0.0.1 would otherwise drive it. So
// on a loopback local address the Host, and any Origin, must name a loopback
// host; on every address an Origin must name the host and port of the Host
// header. The refusal is 403 with the reason; nullopt lets the request pass.
[[nodiscard]] std::optional<PlainAnswer> CheckOrigin(const RequestHead& req,
                                                     const boost::asio::ip::address& local);
// 127.0.0.0/8, ::1, and ::ffff:127.x.x.x.
[[nodiscard]] bool IsLoopback(const boost::asio::ip::address& address);

// ---- endpoint --------------------------------------------------------------

struct AcceptedTypes {
  bool json = false;
  bool eventStream = false;
  friend bool operator==(const AcceptedTypes&, const AcceptedTypes&) = default;
};
// What the Accept values allow: the pieces between commas, trimmed and
// compared exactly, without media-type parameters.
[[nodiscard]] AcceptedTypes ParseAccept(const RequestHead& req);

// The session a request names: the first Mcp-Session-Id value, empty for none.
[[nodiscard]] std::string_view RequestedSessionId(const RequestHead& req);

struct EndpointPlan {
  enum class Action { Post, Get, Delete };
  Action action = Action::Post;
  std::string sessionId;  // empty: a POST that creates a session
  std::string revision;   // the request's revision, checked
  friend bool operator==(const EndpointPlan&, const EndpointPlan&) = default;
};

// The endpoint's header rules in their order: Accept, the session lookup
// (sessionFound says whether the named session exists), the method, the
// revision, and Last-Event-ID. Everything after this acts on sessions.
[[nodiscard]] std::expected<EndpointPlan, PlainAnswer> PlanEndpoint(const RequestHead& req,
                                                                    bool sessionFound);

// A POST body read as messages.
struct PostBody {
  std::vector<Message> messages;  // in body order
  std::vector<Id> requestIds;     // of the requests, in body order
  bool initializing = false;      // an "initialize" request is among them
};

// Decodes one message or a batch, applies the batch revision rule and the
// checks every message must pass before any of them reaches the session.
[[nodiscard]] std::expected<PostBody, PlainAnswer> DecodePostBody(std::string_view body,
                                                                  std::string_view revision);

// Answers of the steps that act on sessions.
[[nodiscard]] PlainAnswer SessionNotFoundAnswer();
[[nodiscard]] PlainAnswer SessionClosingAnswer();
[[nodiscard]] PlainAnswer BodyReadFailedAnswer();
[[nodiscard]] PlainAnswer StreamConflictAnswer();

// The text of one Server-Sent Events event carrying json, in two parts
// around it.
inline constexpr std::string_view EventPrefix = "event: message\ndata: ";
inline constexpr std::string_view EventSuffix = "\n\n";

}  // namespace kestrun::mcp
