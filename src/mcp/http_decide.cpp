/*
 * Decides, without doing any I/O, how the MCP endpoint answers each part of an HTTP request.
 * RouteTarget maps a request target to the endpoint, to a redirect to its cleaned path, or to a
 * default Route. CheckOrigin guards against foreign Host and Origin headers. PlanEndpoint turns
 * the method, Accept, session id, protocol version and Last-Event-ID into an EndpointPlan.
 * DecodePostBody turns a POST body into messages, checked against a revision string of the kind
 * PlanEndpoint resolves. Every refusal comes back as a PlainAnswer holding a status, a text and a
 * flag, and the named answer functions at the end give the caller the same shape for its own
 * failures.
 */
#include "mcp/http_decide.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "json/read.hpp"
#include "mcp/session.hpp"

namespace kestrun::mcp {

namespace http = boost::beast::http;

namespace {

// ---- answer texts -----------------------------------------------------------

constexpr std::string_view PageNotFoundText = "404 page not found";
constexpr std::string_view AcceptEventStreamText = "Accept must contain 'text/event-stream' for GET requests";
constexpr std::string_view AcceptBothText =
    "Accept must contain both 'application/json' and 'text/event-stream'";
constexpr std::string_view SessionNotFoundText = "session not found";
constexpr std::string_view DeleteWithoutIdText = "Bad Request: DELETE requires an Mcp-Session-Id header";
constexpr std::string_view GetWithoutIdText = "GET requires an active session";
constexpr std::string_view MethodNotAllowedText =
    "Method Not Allowed: streamable MCP servers support GET, POST, and DELETE requests";
constexpr std::string_view PostLastEventIdText = "can't send Last-Event-ID for POST request";
constexpr std::string_view ReplayUnsupportedText = "stream replay unsupported";
constexpr std::string_view BodyReadFailedText = "failed to read body";
constexpr std::string_view EmptyBodyText = "POST requires a non-empty body";
constexpr std::string_view SessionClosingText = "session is closing";
constexpr std::string_view StreamConflictText = "stream ID conflicts with ongoing stream";
constexpr std::string_view HostNotLoopbackText =
    "Forbidden: a request to a loopback address must carry a Host header of localhost, 127.0.0.1 or [::1]";
constexpr std::string_view OriginNotLoopbackText =
    "Forbidden: a request to a loopback address may only come from an Origin of localhost, 127.0.0.1 or "
    "[::1]";
constexpr std::string_view OriginMismatchText = "Forbidden: the Origin does not match the Host header";

// Takes an owned string so that built texts are moved in; forbidden copies its fixed view instead.
PlainAnswer badRequest(std::string message) {
  return PlainAnswer{http::status::bad_request, std::move(message), false};
}
PlainAnswer forbidden(std::string_view message) {
  return PlainAnswer{http::status::forbidden, std::string(message), false};
}

// Joins the versions with bare commas, so two supported versions "a" and "b" give "...(supported
// versions: a,b)".
std::string unsupportedVersionText() {
  std::string list;
  for (const std::string_view v : SupportedProtocolVersions) {
    if (!list.empty()) list.push_back(',');
    list.append(v);
  }
  return "Bad Request: Unsupported protocol version (supported versions: " + list + ")";
}
std::string malformedLastEventIdText(std::string_view value) {
  return "malformed Last-Event-ID " + Quote(value);
}
std::string malformedPayloadText(std::string_view cause) {
  return "malformed payload: " + std::string(cause);
}
// Built as an Error so that its message goes through the same malformedPayloadText wording as
// decoding errors.
Error emptyBatchError() {
  return Error("empty batch");
}
std::string batchUnsupportedText(std::string_view revision) {
  return "JSON-RPC batching is not supported in " + std::string(BatchlessRevision) +
         " and later (request version: " + std::string(revision) + ")";
}
std::string notHandledText(std::string_view method) {
  return "JSON RPC not handled: " + Quote(method) + " unsupported";
}

// ---- small text helpers -----------------------------------------------------

constexpr bool isSpace(char c) {
  // The six ASCII whitespace characters, tested directly so that the result never depends on the
  // locale.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII-only folding: equalFold("HTTP", "http") is true, while bytes outside A-Z must match
// exactly.
constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

// Rejects the empty string and any sign, so "-1" and "+5" fail even where from_chars would read
// them.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The first value of a header, and whether there is one.
std::optional<std::string_view> firstValue(const RequestHead& req, std::string_view name) {
  // Only the first of repeated fields is returned, and the view points into req's storage, so it
  // lives only as long as req.
  const auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// ---- hosts and origins --------------------------------------------------------

// A host and its port as they appear in a Host header or an Origin; an IPv6
// host keeps its brackets.
struct HostPort {
  std::string_view host;
  std::optional<uint32_t> port;
};

// Highest TCP port.
constexpr uint32_t MaxPort = 65535;
constexpr uint32_t HttpPort = 80;
constexpr uint32_t HttpsPort = 443;

// Traces: "[::1]:8080" gives host "[::1]" and port 8080; "example.com" and "example.com:" give no
// port; ":80" and "[::1]x" give nullopt. An unbracketed host stops at its first colon, so "a:b:c"
// leaves ":b:c" and fails on the port.
std::optional<HostPort> splitHostPort(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    const std::size_t colon = text.find(':');
    out.host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (out.host.empty()) return std::nullopt;
  if (rest.empty()) return out;
  if (rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.empty()) return out;  // "host:" names no port
  uint32_t port = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // The port must be decimal digits filling the rest of the text and at most 65535, so "8080x",
  // "99999" and a value too large for uint32_t all fail.
  if (ec != std::errc() || end != rest.data() + rest.size() || !allDigits(rest) || port > MaxPort) {
    return std::nullopt;
  }
  out.port = port;
  return out;
}

// schemeDefaultPort is set only for http (80) and https (443). Any other scheme leaves it empty,
// so such an origin matches only by naming its port.
struct Origin {
  HostPort hostPort;
  std::optional<uint32_t> schemeDefaultPort;
};

// "scheme://host[:port]"; nullopt for anything else, "null" included.
std::optional<Origin> parseOrigin(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, sep);
  std::string_view authority = text.substr(sep + 3);
  if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
    if (authority.substr(slash) != "/") return std::nullopt;  // an origin has no path
    authority = authority.substr(0, slash);
  }
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  const std::optional<HostPort> hp = splitHostPort(authority);
  if (!hp) return std::nullopt;
  Origin out{*hp, std::nullopt};
  if (equalFold(scheme, "http")) out.schemeDefaultPort = HttpPort;
  if (equalFold(scheme, "https")) out.schemeDefaultPort = HttpsPort;
  return out;
}

// Compared with equalFold, so "LOCALHOST" counts. The IPv6 form must keep its brackets, because
// splitHostPort keeps them.
constexpr std::array<std::string_view, 3> LoopbackHosts = {"localhost", "127.0.0.1", "[::1]"};

bool isLoopbackHost(std::string_view host) {
  for (const std::string_view h : LoopbackHosts) {
    if (equalFold(host, h)) return true;
  }
  return false;
}

// Whether origin names the Host header's host and port. A Host without a
// port stands for the default port of whatever scheme the client used (a
// proxy in front may have ended TLS), so it matches an origin that names no
// port or its scheme's default.
bool sameHostPort(const Origin& origin, const HostPort& host) {
  if (!equalFold(origin.hostPort.host, host.host)) return false;
  if (host.port) {
    const std::optional<uint32_t> port =
        origin.hostPort.port ? origin.hostPort.port : origin.schemeDefaultPort;
    return port == host.port;
  }
  return !origin.hostPort.port || origin.hostPort.port == origin.schemeDefaultPort;
}

// ---- Last-Event-ID ------------------------------------------------------------------

// "<stream name>_<non-negative decimal>", with exactly one underscore.
bool wellFormedEventId(std::string_view value) {
  const std::size_t sep = value.find('_');
  // Traces: "s1_42" passes; "a_b_1" fails on its second underscore; "s1_-3" fails allDigits; an
  // index too large for int64_t fails through ec.
  if (sep == std::string_view::npos || value.find('_', sep + 1) != std::string_view::npos) return false;
  const std::string_view index = value.substr(sep + 1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), n);
  return allDigits(index) && ec == std::errc() && end == index.data() + index.size();
}

// ---- paths ------------------------------------------------------------------------

constexpr std::string_view InitializeMethod = "initialize";

// Absolute-form request targets begin with one of these; RouteTarget matches them
// case-insensitively.
constexpr std::string_view HttpSchemePrefix = "http://";
constexpr std::string_view HttpsSchemePrefix = "https://";

}  // namespace

// ---- router -----------------------------------------------------------------------

std::string CleanPath(std::string_view path) {
  // Splits on '/', drops empty and "." segments and lets ".." pop one segment (never above the
  // root): "/a/./b/../mcp" gives "/a/mcp", "//mcp" gives "/mcp" and "/.." gives "/". A trailing
  // slash is kept, and an empty path returns "/" before path.back() is read.
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // Using <= visits the segment after the last slash; pos = slash + 1 then passes the end and
  // stops the loop.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  // The extra byte covers the leading slash added to a path that lacked one, as in "a/" giving
  // "/a/".
  out.reserve(path.size() + 1);
  for (const std::string_view seg : segments) out.append("/").append(seg);
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

Route RouteTarget(std::string_view target) {
  std::string_view path = target;
  std::string_view query;
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q);
  }
  for (const std::string_view scheme : {HttpSchemePrefix, HttpsSchemePrefix}) {
    if (startsWithFold(path, scheme)) {
      const std::size_t slash = path.find('/', scheme.size());
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
      break;
    }
  }
  if (path.empty() || path.front() != '/') return Route{};
  if (std::string clean = CleanPath(path); clean != path) {
    clean.append(query);
    return Route{Route::Kind::Redirect, std::move(clean)};
  }
  // Only an exact match counts. A trailing slash survives cleaning, so "/mcp/" is neither
  // redirected nor matched unless EndpointPath ends with '/'.
  if (path == EndpointPath) return Route{Route::Kind::Endpoint, {}};
  return Route{};
}

PlainAnswer NotFoundAnswer() {
  return PlainAnswer{http::status::not_found, std::string(PageNotFoundText), false};
}

// ---- loopback protection ------------------------------------------------------

bool IsLoopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// Returns nullopt to let the request through. On a loopback local address, every Host field must
// carry a loopback name, and any Origin must parse and name a loopback host. On any address, an
// Origin present must match Host's host and port, so a request with an Origin but no valid Host is
// refused. A request without an Origin passes the Origin checks.
std::optional<PlainAnswer> CheckOrigin(const RequestHead& req, const boost::asio::ip::address& local) {
  const bool loopback = IsLoopback(local);
  const std::optional<std::string_view> hostText = firstValue(req, "Host");
  const std::optional<HostPort> host = hostText ? splitHostPort(*hostText) : std::nullopt;
  if (loopback) {
    // Every Host value counts: a second one must not smuggle a foreign name.
    bool allLoopback = host.has_value() && isLoopbackHost(host->host);
    // The first Host field is checked again here, together with any others; the loop stops at the
    // first one that fails.
    for (auto [it, end] = req.equal_range(http::field::host); allLoopback && it != end; ++it) {
      const std::optional<HostPort> other = splitHostPort({it->value().data(), it->value().size()});
      allLoopback = other && isLoopbackHost(other->host);
    }
    if (!allLoopback) return forbidden(HostNotLoopbackText);
  }
  const std::optional<std::string_view> originText = firstValue(req, "Origin");
  if (!originText) return std::nullopt;
  // Surrounding whitespace is trimmed, but anything parseOrigin rejects, such as "null", then
  // fails the checks that follow.
  const std::optional<Origin> origin = parseOrigin(trim(*originText));
  if (loopback && (!origin || !isLoopbackHost(origin->hostPort.host)))
    return forbidden(OriginNotLoopbackText);
  if (!origin || !host || !sameHostPort(*origin, *host)) return forbidden(OriginMismatchText);
  return std::nullopt;
}

// ---- endpoint -----------------------------------------------------------------------

AcceptedTypes ParseAccept(const RequestHead& req) {
  AcceptedTypes out;
  for (auto [it, end] = req.equal_range(http::field::accept); it != end; ++it) {
    std::string_view values(it->value().data(), it->value().size());
    for (;;) {
      const std::size_t comma = values.find(',');
      const std::string_view piece = trim(values.substr(0, comma));
      if (piece == "*/*") {
        out.json = true;
        out.eventStream = true;
      } else if (piece == "application/*" || piece == "application/json") {
        out.json = true;
      } else if (piece == "text/*" || piece == "text/event-stream") {
        out.eventStream = true;
      }
      if (comma == std::string_view::npos) break;
      values.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::string_view RequestedSessionId(const RequestHead& req) {
  // A missing header and an empty one both give an empty view, and both are treated as "no
  // session".
  return firstValue(req, SessionIdHeader).value_or(std::string_view());
}

// The checks run in a fixed order, so the first failing one chooses the answer. Accept comes
// first, so even an unknown method can get 400 before 405: GET needs text/event-stream, DELETE
// needs nothing, and every other method needs both types. Then an unknown session gives 404, then
// the method is checked. After that the version and Last-Event-ID are checked.
std::expected<EndpointPlan, PlainAnswer> PlanEndpoint(const RequestHead& req, bool sessionFound) {
  const http::verb method = req.method();
  const AcceptedTypes accepted = ParseAccept(req);
  if (method == http::verb::get) {
    if (!accepted.eventStream) return std::unexpected(badRequest(std::string(AcceptEventStreamText)));
  } else if (method != http::verb::delete_) {
    if (!accepted.json || !accepted.eventStream)
      return std::unexpected(badRequest(std::string(AcceptBothText)));
  }

  const std::string_view sessionId = RequestedSessionId(req);
  // sessionFound is the caller's lookup of this same id; it is ignored when no id was sent.
  if (!sessionId.empty() && !sessionFound) return std::unexpected(SessionNotFoundAnswer());

  EndpointPlan plan;
  plan.sessionId.assign(sessionId);
  switch (method) {
    case http::verb::delete_:
      if (sessionId.empty()) return std::unexpected(badRequest(std::string(DeleteWithoutIdText)));
      plan.action = EndpointPlan::Action::Delete;
      return plan;
    case http::verb::get:
      if (sessionId.empty()) {
        return std::unexpected(
            PlainAnswer{http::status::method_not_allowed, std::string(GetWithoutIdText), false});
      }
      plan.action = EndpointPlan::Action::Get;
      break;
    case http::verb::post:
      plan.action = EndpointPlan::Action::Post;
      break;
    default:
      // This is the only answer here built with its flag set.
      return std::unexpected(
          PlainAnswer{http::status::method_not_allowed, std::string(MethodNotAllowedText), true});
  }

  const std::string_view version = firstValue(req, ProtocolVersionHeader).value_or(std::string_view());
  // A missing or empty version header falls back to DefaultRequestVersion before the support
  // check.
  plan.revision.assign(version.empty() ? DefaultRequestVersion : version);
  if (!IsSupportedProtocolVersion(plan.revision))
    return std::unexpected(badRequest(unsupportedVersionText()));

  // Any Last-Event-ID ends in 400. A well-formed one on GET or DELETE, such as "s_3", still gets
  // "stream replay unsupported".
  if (const std::optional<std::string_view> lastEventId = firstValue(req, LastEventIdHeader)) {
    if (plan.action == EndpointPlan::Action::Post) {
      return std::unexpected(badRequest(std::string(PostLastEventIdText)));
    }
    if (!wellFormedEventId(*lastEventId))
      return std::unexpected(badRequest(malformedLastEventIdText(*lastEventId)));
    return std::unexpected(badRequest(std::string(ReplayUnsupportedText)));
  }
  return plan;
}

// Parses the JSON, decodes a single message or each element of an array, and only then refuses a
// batch for the revision. A bad element is therefore reported before the batch itself. The
// revision test is a std::string_view comparison, by character order.
std::expected<PostBody, PlainAnswer> DecodePostBody(std::string_view body, std::string_view revision) {
  if (body.empty()) return std::unexpected(badRequest(std::string(EmptyBodyText)));

  PostBody out;
  Result<boost::json::value> parsed = json::Parse(body);
  if (!parsed) {
    // Worded as any message that does not unmarshal.
    const Result<Message> failed = DecodeMessageText(body);
    return std::unexpected(
        badRequest(malformedPayloadText(failed ? parsed.error().message : failed.error().message)));
  }
  const bool batch = parsed->is_array();
  if (batch) {
    boost::json::array& elements = parsed->get_array();
    // "[]" is refused as "malformed payload: empty batch".
    if (elements.empty()) return std::unexpected(badRequest(malformedPayloadText(emptyBatchError().message)));
    out.messages.reserve(elements.size());
    for (boost::json::value& element : elements) {
      Result<Message> msg = DecodeMessage(std::move(element));
      if (!msg) return std::unexpected(badRequest(malformedPayloadText(msg.error().message)));
      out.messages.push_back(std::move(*msg));
    }
  } else {
    Result<Message> msg = DecodeMessage(std::move(*parsed));
    if (!msg) return std::unexpected(badRequest(malformedPayloadText(msg.error().message)));
    out.messages.push_back(std::move(*msg));
  }
  if (batch && revision >= BatchlessRevision)
    return std::unexpected(badRequest(batchUnsupportedText(revision)));

  // Replies skip the method checks. Every other message must name a known method and pass
  // CheckMessage. Requests add their ids in body order, and any request for "initialize" marks the
  // body as initializing.
  for (const Message& msg : out.messages) {
    if (msg.kind == Message::Kind::Reply) continue;
    if (!IsKnownMethod(msg.method)) return std::unexpected(badRequest(notHandledText(msg.method)));
    if (const Status checked = CheckMessage(msg); !checked) {
      return std::unexpected(badRequest(checked.error().message));
    }
    if (msg.kind == Message::Kind::Request) {
      out.requestIds.push_back(*msg.id);
      if (msg.method == InitializeMethod) out.initializing = true;
    }
  }
  return out;
}

PlainAnswer SessionNotFoundAnswer() {
  return PlainAnswer{http::status::not_found, std::string(SessionNotFoundText), false};
}
// Answers with the same 404 status as SessionNotFoundAnswer but with its own text.
PlainAnswer SessionClosingAnswer() {
  return PlainAnswer{http::status::not_found, std::string(SessionClosingText), false};
}
PlainAnswer BodyReadFailedAnswer() {
  return badRequest(std::string(BodyReadFailedText));
}
// Answers with 409 Conflict, the only use of that status here.
PlainAnswer StreamConflictAnswer() {
  return PlainAnswer{http::status::conflict, std::string(StreamConflictText), false};
}

}  // namespace kestrun::mcp
