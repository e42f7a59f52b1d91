// The streamable HTTP endpoint's handling of one arbitrary request, without
// a socket: the request is read from memory by the parser the server uses
// (its head limit, bodies of any size), then taken through the decisions in
// the server's order: the route, the loopback protection, the session
// lookup, the header rules, and for a POST the reading of its body.
//
// What must hold: every refusal is a plain answer with a status the endpoint
// gives and a message; a redirect leads to a clean path that is not
// redirected again, with the query kept; a cleaned path is rooted, has no
// empty, "." or ".." segments, keeps a trailing slash and cleans to itself;
// the loopback protection lets a request pass only when its Host (every one,
// on a loopback address) and any Origin name what they must, depends on the
// local address only through whether it is loopback, and lets through what
// plainly names the right host; the header rules give the plan or the
// refusal that their stated order calls for; a decoded body holds its
// messages in body order, the ids of exactly its requests, and says whether
// one of them is "initialize"; a batch is refused from the batchless
// revision on, and a single message is read the same under every revision.
// Sessions are not opened: the endpoint is told whether the named one exists.
//
// Input: one byte choosing the local address (low three bits) and whether
// the session a request names exists (bit 3), then the request as it comes
// over the wire. Requests the parser rejects end the run.

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"
#include "mcp/http.hpp"
#include "mcp/http_decide.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/session.hpp"
#include "support.hpp"

namespace {

namespace mcp = kestrun::mcp;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// ---- the request -----------------------------------------------------------------

struct LocalAddress {
  const char* text;
  bool loopback;
};
// Chosen by the low three bits of the first byte. The last one is an
// IPv4-compatible IPv6 address, which is not loopback.
constexpr std::array<LocalAddress, 8> LocalAddresses = {{{"127.0.0.1", true},
                                                         {"::1", true},
                                                         {"::ffff:127.0.0.1", true},
                                                         {"127.45.6.7", true},
                                                         {"192.0.2.10", false},
                                                         {"2001:db8::10", false},
                                                         {"::ffff:192.0.2.10", false},
                                                         {"::127.0.0.1", false}}};
constexpr uint8_t AddressMask = 0x07;
constexpr uint8_t SessionExistsBit = 0x08;
// One address of each kind, to compare the loopback protection against.
constexpr std::size_t LoopbackIndex = 0;
constexpr std::size_t RemoteIndex = 4;

const asio::ip::address& localAddress(std::size_t index) {
  static const std::vector<asio::ip::address> made = [] {
    std::vector<asio::ip::address> out;
    for (const LocalAddress& a : LocalAddresses) out.push_back(asio::ip::make_address(a.text));
    return out;
  }();
  return made[index];
}

using Parser = http::request_parser<http::string_body>;

// Reads the head as the server does before it decides anything; false when
// the parser refuses it or the input ends inside it.
bool readHead(Parser& parser, std::string_view& rest) {
  parser.header_limit(static_cast<uint32_t>(mcp::MaxRequestHeadBytes));
  parser.body_limit(boost::none);
  while (!parser.is_header_done()) {
    if (rest.empty()) return false;
    beast::error_code ec;
    const std::size_t n = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(n);
    if (ec == http::error::need_more && n > 0) continue;
    if (ec || n == 0) return false;
  }
  return true;
}

// Reads the rest of the body, the end of the input ending the connection;
// false when that does not make a complete body.
bool readBody(Parser& parser, std::string_view rest) {
  // A declared length beyond the input cannot be read in full; the parser
  // would set aside room for all of it first.
  if (const auto length = parser.content_length(); length && *length > rest.size()) return false;
  parser.eager(true);
  while (!parser.is_done()) {
    beast::error_code ec;
    std::size_t n = 0;
    if (!rest.empty()) {
      n = parser.put(asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(n);
      if (ec == http::error::need_more) ec = {};
    }
    if (ec) return false;
    if (n == 0) {
      parser.put_eof(ec);
      return !ec && parser.is_done();
    }
  }
  return true;
}

// ---- small text models ------------------------------------------------------------

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

char lowered(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool sameFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowered(x) == lowered(y); });
}

bool beginsFolded(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && sameFolded(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> values(const mcp::RequestHead& req, std::string_view name) {
  std::vector<std::string_view> out;
  for (auto [it, end] = req.equal_range(name); it != end; ++it) {
    out.emplace_back(it->value().data(), it->value().size());
  }
  return out;
}

// The path of a target and its query (from the first '?' on).
struct SplitTarget {
  std::string_view path;
  std::string_view query;
};
SplitTarget splitTarget(std::string_view target) {
  const std::size_t q = std::min(target.find('?'), target.size());
  return {target.substr(0, q), target.substr(q)};
}

// ---- answers ----------------------------------------------------------------------

void checkAnswer(const mcp::PlainAnswer& a) {
  using S = http::status;
  constexpr std::array<S, 6> Given = {S::bad_request,        S::forbidden, S::not_found,
                                      S::method_not_allowed, S::conflict,  S::internal_server_error};
  FUZZ_CHECK(std::find(Given.begin(), Given.end(), a.status) != Given.end());
  FUZZ_CHECK(!a.message.empty());
  // Only a method the endpoint does not serve is told which ones it does.
  if (a.allowHeader) FUZZ_CHECK(a.status == S::method_not_allowed);
}

// ---- router -----------------------------------------------------------------------

void checkCleanPath(std::string_view path) {
  const std::string clean = mcp::CleanPath(path);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  FUZZ_CHECK(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  FUZZ_CHECK(!clean.ends_with("/.") && !clean.ends_with("/.."));
  FUZZ_CHECK(clean.size() <= path.size() + 1);
  if (clean != "/") FUZZ_CHECK(clean.ends_with('/') == path.ends_with('/'));
  FUZZ_CHECK(mcp::CleanPath(clean) == clean);
}

void checkRoute(std::string_view target, const mcp::Route& route) {
  using Kind = mcp::Route::Kind;
  const SplitTarget split = splitTarget(target);
  checkCleanPath(split.path);

  if (split.path.starts_with('/')) {
    // Origin form: the whole rule.
    const std::string clean = mcp::CleanPath(split.path);
    if (clean != split.path) {
      FUZZ_CHECK(route.kind == Kind::Redirect && route.location == clean + std::string(split.query));
    } else {
      FUZZ_CHECK(route.kind == (split.path == mcp::EndpointPath ? Kind::Endpoint : Kind::NotFound));
    }
  } else if (!beginsFolded(split.path, "http://") && !beginsFolded(split.path, "https://")) {
    FUZZ_CHECK(route.kind == Kind::NotFound);
  }

  switch (route.kind) {
    case Kind::Endpoint:
      FUZZ_CHECK(split.path.ends_with(mcp::EndpointPath));
      break;
    case Kind::Redirect: {
      const SplitTarget to = splitTarget(route.location);
      FUZZ_CHECK(to.path.starts_with('/') && to.query == split.query);
      FUZZ_CHECK(mcp::CleanPath(to.path) == to.path);
      FUZZ_CHECK(mcp::RouteTarget(route.location).kind != Kind::Redirect);
      break;
    }
    case Kind::NotFound: {
      const mcp::PlainAnswer a = mcp::NotFoundAnswer();
      checkAnswer(a);
      FUZZ_CHECK(a.status == http::status::not_found);
      break;
    }
  }
}

// ---- loopback protection ----------------------------------------------------------

constexpr std::array<std::string_view, 3> LoopbackNames = {"localhost", "127.0.0.1", "[::1]"};

bool isLoopbackName(std::string_view host) {
  return std::any_of(LoopbackNames.begin(), LoopbackNames.end(),
                     [host](std::string_view name) { return sameFolded(host, name); });
}

// A host and port as a Host header or an origin names them: a bracketed
// IPv6 literal or everything up to the first colon, then an optional
// decimal port ("host:" names none).
struct Authority {
  std::string_view host;
  std::optional<uint64_t> port;
};
constexpr uint64_t PortLimit = 65535;

std::optional<Authority> readAuthority(std::string_view text) {
  Authority out;
  std::size_t hostEnd = 0;
  if (text.starts_with('[')) {
    hostEnd = text.find(']');
    if (hostEnd == std::string_view::npos) return std::nullopt;
    ++hostEnd;
  } else {
    hostEnd = std::min(text.find(':'), text.size());
  }
  out.host = text.substr(0, hostEnd);
  std::string_view rest = text.substr(hostEnd);
  if (out.host.empty()) return std::nullopt;
  if (rest.empty() || rest == ":") return out;
  if (!rest.starts_with(':')) return std::nullopt;
  uint64_t port = 0;
  for (const char c : rest.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = std::min(port * 10 + static_cast<uint64_t>(c - '0'), PortLimit + 1);
  }
  if (port > PortLimit) return std::nullopt;
  out.port = port;
  return out;
}

struct OriginModel {
  Authority authority;
  std::optional<uint64_t> defaultPort;  // of http and https
};

// "scheme://authority", optionally with a lone "/" after it.
std::optional<OriginModel> readOrigin(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, sep);
  std::string_view authority = text.substr(sep + 3);
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.find_first_of("/@") != std::string_view::npos) return std::nullopt;
  const std::optional<Authority> a = readAuthority(authority);
  if (!a) return std::nullopt;
  OriginModel out{*a, std::nullopt};
  if (sameFolded(scheme, "http")) out.defaultPort = 80;
  if (sameFolded(scheme, "https")) out.defaultPort = 443;
  return out;
}

// A host named plainly: a loopback name, or (unless only those will do)
// letters, digits, dots and dashes; then at most four digits of port.
bool isPlainPort(std::string_view s) {
  return s.empty() || (s.size() >= 2 && s.size() <= 5 && s.front() == ':' &&
                       std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; }));
}
bool isPlainHost(std::string_view text, bool loopbackOnly) {
  constexpr std::string_view Bracketed = "[::1]";
  if (text.starts_with(Bracketed)) return isPlainPort(text.substr(Bracketed.size()));
  const std::size_t end = std::min(text.find(':'), text.size());
  const std::string_view host = text.substr(0, end);
  const bool named = loopbackOnly ? isLoopbackName(host)
                                  : !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
                                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                             (c >= '0' && c <= '9') || c == '.' || c == '-';
                                    });
  return named && isPlainPort(text.substr(end));
}

void checkOrigin(const mcp::RequestHead& req, std::size_t addressIndex,
                 const std::optional<mcp::PlainAnswer>& refused) {
  const bool loopback = LocalAddresses[addressIndex].loopback;
  FUZZ_CHECK(mcp::IsLoopback(localAddress(addressIndex)) == loopback);
  if (refused) {
    checkAnswer(*refused);
    FUZZ_CHECK(refused->status == http::status::forbidden && !refused->allowHeader);
  }
  // Only whether the address is loopback counts.
  FUZZ_CHECK(mcp::CheckOrigin(req, localAddress(loopback ? LoopbackIndex : RemoteIndex)) == refused);
  // What passes on loopback passes anywhere.
  if (loopback && !refused) FUZZ_CHECK(!mcp::CheckOrigin(req, localAddress(RemoteIndex)));

  const std::vector<std::string_view> hosts = values(req, "Host");
  const std::vector<std::string_view> origins = values(req, "Origin");
  if (!loopback && origins.empty()) FUZZ_CHECK(!refused);

  if (!refused) {
    if (loopback) {
      FUZZ_CHECK(!hosts.empty());
      for (const std::string_view h : hosts) {
        const std::optional<Authority> a = readAuthority(h);
        FUZZ_CHECK(a && isLoopbackName(a->host));
      }
    }
    if (!origins.empty()) {
      const std::optional<OriginModel> origin = readOrigin(trimmed(origins.front()));
      FUZZ_CHECK(origin && !hosts.empty());
      const std::optional<Authority> host = readAuthority(hosts.front());
      FUZZ_CHECK(host && sameFolded(origin->authority.host, host->host));
      if (loopback) FUZZ_CHECK(isLoopbackName(origin->authority.host));
      const std::optional<uint64_t> originPort =
          origin->authority.port ? origin->authority.port : origin->defaultPort;
      if (host->port) {
        FUZZ_CHECK(originPort == host->port);
      } else {
        FUZZ_CHECK(!origin->authority.port || origin->authority.port == origin->defaultPort);
      }
    }
  }

  // Plainly named hosts, and an origin that is the Host with a scheme, pass.
  const bool plainHosts =
      loopback ? !hosts.empty() && std::all_of(hosts.begin(), hosts.end(),
                                               [](std::string_view h) { return isPlainHost(h, true); })
               : origins.empty() || (!hosts.empty() && isPlainHost(hosts.front(), false));
  if (plainHosts) {
    const std::string_view origin = origins.empty() ? std::string_view() : trimmed(origins.front());
    const bool plainOrigin = origins.empty() || origin == "http://" + std::string(hosts.front()) ||
                             origin == "https://" + std::string(hosts.front());
    if (plainOrigin) FUZZ_CHECK(!refused);
  }
}

// ---- endpoint ---------------------------------------------------------------------

mcp::AcceptedTypes acceptModel(const mcp::RequestHead& req) {
  mcp::AcceptedTypes out;
  for (std::string_view v : values(req, "Accept")) {
    for (;;) {
      const std::size_t comma = std::min(v.find(','), v.size());
      const std::string_view piece = trimmed(v.substr(0, comma));
      out.json = out.json || piece == "*/*" || piece == "application/*" || piece == "application/json";
      out.eventStream =
          out.eventStream || piece == "*/*" || piece == "text/*" || piece == "text/event-stream";
      if (comma == v.size()) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool isSupportedRevision(std::string_view r) {
  return std::find(mcp::SupportedProtocolVersions.begin(), mcp::SupportedProtocolVersions.end(), r) !=
         mcp::SupportedProtocolVersions.end();
}

// The header rules in the order they are stated: Accept, the session
// lookup, the method, the revision, then Last-Event-ID. A refusal is given
// by its status alone.
std::expected<mcp::EndpointPlan, http::status> planModel(const mcp::RequestHead& req, bool sessionFound) {
  using Action = mcp::EndpointPlan::Action;
  const http::verb method = req.method();
  const mcp::AcceptedTypes accepted = acceptModel(req);
  const bool acceptable = method == http::verb::get       ? accepted.eventStream
                          : method == http::verb::delete_ ? true
                                                          : accepted.json && accepted.eventStream;
  if (!acceptable) return std::unexpected(http::status::bad_request);

  const std::vector<std::string_view> ids = values(req, mcp::SessionIdHeader);
  const std::string_view id = ids.empty() ? std::string_view() : ids.front();
  if (!id.empty() && !sessionFound) return std::unexpected(http::status::not_found);

  mcp::EndpointPlan plan{Action::Post, std::string(id), {}};
  if (method == http::verb::delete_) {
    if (id.empty()) return std::unexpected(http::status::bad_request);
    plan.action = Action::Delete;
    return plan;  // a DELETE names no revision
  }
  if (method == http::verb::get) {
    if (id.empty()) return std::unexpected(http::status::method_not_allowed);
    plan.action = Action::Get;
  } else if (method != http::verb::post) {
    return std::unexpected(http::status::method_not_allowed);
  }

  const std::vector<std::string_view> revisions = values(req, mcp::ProtocolVersionHeader);
  const std::string_view revision = revisions.empty() ? std::string_view() : revisions.front();
  plan.revision = revision.empty() ? mcp::DefaultRequestVersion : revision;
  if (!isSupportedRevision(plan.revision)) return std::unexpected(http::status::bad_request);
  if (!values(req, mcp::LastEventIdHeader).empty()) return std::unexpected(http::status::bad_request);
  return plan;
}

void checkPlan(const mcp::RequestHead& req, bool sessionFound,
               const std::expected<mcp::EndpointPlan, mcp::PlainAnswer>& plan) {
  FUZZ_CHECK(mcp::ParseAccept(req) == acceptModel(req));
  const std::expected<mcp::EndpointPlan, http::status> want = planModel(req, sessionFound);
  FUZZ_CHECK(plan.has_value() == want.has_value());
  if (plan) {
    FUZZ_CHECK(*plan == *want);
  } else {
    checkAnswer(plan.error());
    FUZZ_CHECK(plan.error().status == want.error());
    const bool unservedMethod = req.method() != http::verb::get && req.method() != http::verb::post &&
                                req.method() != http::verb::delete_;
    FUZZ_CHECK(plan.error().allowHeader ==
               (want.error() == http::status::method_not_allowed && unservedMethod));
  }
  // Whether a session exists matters only to a request that names one.
  if (mcp::RequestedSessionId(req).empty()) FUZZ_CHECK(mcp::PlanEndpoint(req, !sessionFound) == plan);
}

// ---- POST bodies ------------------------------------------------------------------

constexpr std::string_view InitializeMethod = "initialize";
constexpr std::string_view BatchRevision = "2025-03-26";

bool sameMessage(const mcp::Message& a, const mcp::Message& b) {
  return a.kind == b.kind && a.id == b.id && a.method == b.method && a.params == b.params;
}

void checkPostBody(std::string_view body, std::string_view revision,
                   const std::expected<mcp::PostBody, mcp::PlainAnswer>& decoded) {
  if (!decoded) {
    checkAnswer(decoded.error());
    FUZZ_CHECK(decoded.error().status == http::status::bad_request);
    return;
  }
  const kestrun::Result<boost::json::value> parsed = kestrun::json::Parse(body);
  FUZZ_CHECK(!body.empty() && parsed.has_value());
  // The messages, each as it decodes on its own, in body order.
  std::vector<const boost::json::value*> elements;
  if (const boost::json::array* batch = parsed->if_array()) {
    FUZZ_CHECK(revision < mcp::BatchlessRevision);
    for (const boost::json::value& v : *batch) elements.push_back(&v);
  } else {
    elements.push_back(&*parsed);
  }
  FUZZ_CHECK(!elements.empty() && decoded->messages.size() == elements.size());

  std::vector<mcp::Id> requestIds;
  bool initializing = false;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const mcp::Message& msg = decoded->messages[i];
    const kestrun::Result<mcp::Message> alone = mcp::DecodeMessage(*elements[i]);
    FUZZ_CHECK(alone && sameMessage(*alone, msg));
    if (msg.kind == mcp::Message::Kind::Reply) continue;
    FUZZ_CHECK(mcp::IsKnownMethod(msg.method) && mcp::CheckMessage(msg).has_value());
    if (msg.kind == mcp::Message::Kind::Request) {
      FUZZ_CHECK(msg.id.has_value());
      requestIds.push_back(*msg.id);
      initializing = initializing || msg.method == InitializeMethod;
    }
  }
  FUZZ_CHECK(decoded->requestIds == requestIds);
  FUZZ_CHECK(decoded->initializing == initializing);
}

// The same body under a revision that takes batches and one that does not.
void checkRevisions(std::string_view body) {
  const auto older = mcp::DecodePostBody(body, BatchRevision);
  const auto newer = mcp::DecodePostBody(body, mcp::BatchlessRevision);
  checkPostBody(body, BatchRevision, older);
  checkPostBody(body, mcp::BatchlessRevision, newer);
  const kestrun::Result<boost::json::value> parsed = kestrun::json::Parse(body);
  if (parsed && parsed->is_array()) {
    FUZZ_CHECK(!newer.has_value());
    return;
  }
  FUZZ_CHECK(older.has_value() == newer.has_value());
  if (!older) {
    FUZZ_CHECK(older.error() == newer.error());
  } else {
    FUZZ_CHECK(older->requestIds == newer->requestIds && older->initializing == newer->initializing);
    FUZZ_CHECK(older->messages.size() == 1 && newer->messages.size() == 1);
    FUZZ_CHECK(sameMessage(older->messages.front(), newer->messages.front()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t addressIndex = data[0] & AddressMask;
  const bool sessionExists = (data[0] & SessionExistsBit) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  Parser parser;
  if (!readHead(parser, rest)) return 0;
  const mcp::RequestHead& req = parser.get().base();

  const std::string_view target(req.target().data(), req.target().size());
  const mcp::Route route = mcp::RouteTarget(target);
  checkRoute(target, route);
  if (route.kind != mcp::Route::Kind::Endpoint) return 0;

  const std::optional<mcp::PlainAnswer> refused = mcp::CheckOrigin(req, localAddress(addressIndex));
  checkOrigin(req, addressIndex, refused);
  if (refused) return 0;

  const bool found = !mcp::RequestedSessionId(req).empty() && sessionExists;
  const std::expected<mcp::EndpointPlan, mcp::PlainAnswer> plan = mcp::PlanEndpoint(req, found);
  checkPlan(req, found, plan);
  if (!plan || plan->action != mcp::EndpointPlan::Action::Post) return 0;

  if (!readBody(parser, rest)) {
    checkAnswer(mcp::BodyReadFailedAnswer());
    return 0;
  }
  const std::string& body = parser.get().body();
  checkPostBody(body, plan->revision, mcp::DecodePostBody(body, plan->revision));
  if (!body.empty()) checkRevisions(body);
  return 0;
}
