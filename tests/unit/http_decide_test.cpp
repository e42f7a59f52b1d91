/*
 * Exercises the request-decision functions of the HTTP transport without any socket. Each takes a
 * RequestHead built by Head, or plain text, and returns a value compared with EXPECT_EQ.
 * RouteTarget and CleanPath map a target to the endpoint, a redirect or not found, and ParseAccept
 * reads the Accept fields. CheckOrigin and IsLoopback refuse requests by Host and Origin.
 * PlanEndpoint applies header rules in a fixed order, and DecodePostBody checks a JSON-RPC body
 * against a protocol revision. Refusals are PlainAnswer values: a status, a message and a flag
 * these rows set only for unsupported methods.
 */
#include "mcp/http_decide.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kestrun::mcp {
namespace {

namespace http = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds an HTTP/1.1 request head aimed at /mcp unless another target is given. insert appends
// rather than replaces, so a header listed twice yields two fields; the case with two Host headers
// relies on that.
RequestHead Head(http::verb method, const Headers& headers, std::string_view target = "/mcp") {
  RequestHead h;
  h.method(method);
  h.target(target);
  h.version(11);
  for (const auto& [name, value] : headers) h.insert(name, value);
  return h;
}

// make_address throws on text it cannot parse; every literal used here is a valid IPv4 or IPv6
// address.
boost::asio::ip::address Addr(const char* text) {
  return boost::asio::ip::make_address(text);
}

// Only the exact, case-sensitive path /mcp reaches the endpoint; the query is ignored and an
// absolute-form target is reduced to its path. A path that CleanPath would change is redirected to
// the cleaned path with the query kept: /a/../mcp?q cleans to /mcp and redirects to /mcp?q. /mcp//
// redirects to /mcp/, which is itself not found.
TEST(HttpRouteTest, PathsAndRedirects) {
  struct Case {
    std::string_view target;
    Route want;
  };
  const Route endpoint{Route::Kind::Endpoint, {}};
  // A default Route is the not-found result.
  const Route notFound{};
  auto redirect = [](std::string location) { return Route{Route::Kind::Redirect, std::move(location)}; };
  const std::vector<Case> cases = {
      {"/mcp", endpoint},
      {"/mcp?session=1&x", endpoint},
      {"http://example.com/mcp", endpoint},
      {"/mcp/", notFound},
      {"/MCP", notFound},
      {"/mcpx", notFound},
      {"/", notFound},
      {"*", notFound},
      {"", notFound},
      {"//mcp", redirect("/mcp")},
      {"//mcp?a=b", redirect("/mcp?a=b")},
      {"/a/../mcp?q", redirect("/mcp?q")},
      {"/./mcp", redirect("/mcp")},
      {"/mcp/.", redirect("/mcp")},
      {"/../../mcp", redirect("/mcp")},
      {"/mcp//", redirect("/mcp/")},
      {"/x/./y/../", redirect("/x/")},
  };
  for (const Case& tc : cases) EXPECT_EQ(RouteTarget(tc.target), tc.want) << tc.target;
}

// Collapses repeated slashes, drops . segments and resolves .. against the preceding segment
// without climbing above the root; a trailing slash survives. For /a/b/../../.., b is removed,
// then a, and the last .. has nothing left, giving /. Segments that merely contain dots, such as
// ..a, are left alone.
TEST(HttpRouteTest, CleanPath) {
  for (const auto& [in, want] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"/", "/"},
           {"//", "/"},
           {"/..", "/"},
           {"/a/b/../../..", "/"},
           {"/a//b///c", "/a/b/c"},
           {"/a/./b/.", "/a/b"},
           {"/a/b/", "/a/b/"},
           {"/a/../b/", "/b/"},
           {"/..a/b..", "/..a/b.."},
       }) {
    EXPECT_EQ(CleanPath(in), want) << in;
  }
}

TEST(HttpAcceptTest, PiecesAreComparedExactly) {
  struct Case {
    std::vector<std::string> values;
    AcceptedTypes want;
  };
  const std::vector<Case> cases = {
      {{"application/json, text/event-stream"}, {true, true}},
      {{"  application/json ,text/event-stream  "}, {true, true}},
      {{"application/json", "text/event-stream"}, {true, true}},
      {{"*/*"}, {true, true}},
      {{"application/*,text/*"}, {true, true}},
      {{"application/json"}, {true, false}},
      {{"text/event-stream"}, {false, true}},
      {{"application/json;q=0.9, text/event-stream"}, {false, true}},
      {{"text/event-stream; charset=utf-8, application/json"}, {true, false}},
      {{"Application/JSON, TEXT/EVENT-STREAM"}, {false, false}},
      {{"*/*;q=1"}, {false, false}},
      {{""}, {false, false}},
      {{}, {false, false}},
      {{",,application/json,,"}, {true, false}},
  };
  for (const Case& tc : cases) {
    Headers headers;
    for (const std::string& v : tc.values) headers.emplace_back("Accept", v);
    // Labels the row with its first value, or (none) when no Accept header is sent.
    EXPECT_EQ(ParseAccept(Head(http::verb::post, headers)), tc.want)
        << (tc.values.empty() ? "(none)" : tc.values.front());
  }
}

TEST(HttpOriginTest, LoopbackNeedsLoopbackNamesAndOriginsMustMatchTheHost) {
  constexpr std::string_view HostRefused =
      "Forbidden: a request to a loopback address must carry a Host header of localhost, 127.0.0.1 or [::1]";
  constexpr std::string_view OriginRefused =
      "Forbidden: a request to a loopback address may only come from an Origin of localhost, 127.0.0.1 or "
      "[::1]";
  constexpr std::string_view Mismatch = "Forbidden: the Origin does not match the Host header";
  struct Case {
    std::string_view name;
    const char* local;
    Headers headers;
    std::string_view refusal;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"loopback, foreign host", "127.0.0.1", {{"Host", "evil.example"}}, HostRefused},
      {"loopback, foreign host with port", "127.0.0.1", {{"Host", "evil.example:8080"}}, HostRefused},
      {"loopback, no host", "127.0.0.1", {}, HostRefused},
      {"loopback, other loopback number", "127.0.0.1", {{"Host", "127.0.0.2:80"}}, HostRefused},
      {"loopback, name with a prefix", "127.0.0.1", {{"Host", "localhost.evil.example"}}, HostRefused},
      {"loopback, a second foreign host",
       "127.0.0.1",
       {{"Host", "localhost"}, {"Host", "evil.example"}},
       HostRefused},
      {"ipv6 loopback, foreign host", "::1", {{"Host", "evil.example"}}, HostRefused},
      {"mapped loopback, foreign host", "::ffff:127.0.0.1", {{"Host", "evil.example"}}, HostRefused},
      {"loopback, localhost", "127.0.0.1", {{"Host", "localhost:8080"}}, {}},
      {"loopback, capital letters", "127.0.0.1", {{"Host", "LocalHost"}}, {}},
      {"loopback, number", "127.0.0.1", {{"Host", "127.0.0.1:1"}}, {}},
      {"loopback, ipv6 name", "::1", {{"Host", "[::1]:8080"}}, {}},
      {"loopback, foreign origin",
       "127.0.0.1",
       {{"Host", "localhost:8080"}, {"Origin", "http://evil.example"}},
       OriginRefused},
      {"loopback, null origin", "127.0.0.1", {{"Host", "localhost:8080"}, {"Origin", "null"}}, OriginRefused},
      {"loopback, local origin",
       "127.0.0.1",
       {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}},
       {}},
      {"loopback, origin port differs",
       "127.0.0.1",
       {{"Host", "localhost:8080"}, {"Origin", "http://localhost:9090"}},
       Mismatch},
      {"loopback, origin host differs",
       "127.0.0.1",
       {{"Host", "localhost:8080"}, {"Origin", "http://127.0.0.1:8080"}},
       Mismatch},
      {"loopback, origin on the default port",
       "127.0.0.1",
       {{"Host", "localhost:8080"}, {"Origin", "http://localhost"}},
       Mismatch},
      {"remote, any host", "10.0.0.5", {{"Host", "evil.example"}}, {}},
      {"remote, no host", "10.0.0.5", {}, {}},
      {"mapped remote, any host", "::ffff:10.0.0.5", {{"Host", "example.com"}}, {}},
      {"remote, matching origin",
       "10.0.0.5",
       {{"Host", "example.com:8080"}, {"Origin", "http://EXAMPLE.com:8080"}},
       {}},
      {"remote, origin through a tls proxy",
       "10.0.0.5",
       {{"Host", "example.com"}, {"Origin", "https://example.com"}},
       {}},
      {"remote, foreign origin",
       "10.0.0.5",
       {{"Host", "example.com"}, {"Origin", "http://evil.example"}},
       Mismatch},
      {"remote, origin port differs",
       "10.0.0.5",
       {{"Host", "example.com:8080"}, {"Origin", "http://example.com:8081"}},
       Mismatch},
      {"remote, origin with a port the host lacks",
       "10.0.0.5",
       {{"Host", "example.com"}, {"Origin", "http://example.com:8080"}},
       Mismatch},
      {"remote, origin without host header", "10.0.0.5", {{"Origin", "http://example.com"}}, Mismatch},
      {"remote, malformed origin",
       "10.0.0.5",
       {{"Host", "example.com"}, {"Origin", "example.com"}},
       Mismatch},
  };
  for (const Case& tc : cases) {
    // An empty optional means the request may proceed.
    const std::optional<PlainAnswer> refusal =
        CheckOrigin(Head(http::verb::post, tc.headers), Addr(tc.local));
    if (tc.refusal.empty()) {
      // The streamed message is evaluated only when the check fails, which is exactly when refusal
      // holds a value.
      EXPECT_FALSE(refusal.has_value()) << tc.name << ": " << refusal->message;
    } else {
      // ASSERT_TRUE leaves the whole test on failure, so the dereferences below never reach an
      // empty optional.
      ASSERT_TRUE(refusal.has_value()) << tc.name;
      EXPECT_EQ(refusal->status, http::status::forbidden) << tc.name;
      EXPECT_EQ(refusal->message, tc.refusal) << tc.name;
    }
  }
}

// Any 127.x.y.z address counts as loopback, as do ::1 and IPv4-mapped 127 addresses. The
// unspecified addresses and link-local fe80::1 do not.
TEST(HttpOriginTest, LoopbackAddresses) {
  for (const char* a : {"127.0.0.1", "127.255.3.4", "::1", "::ffff:127.0.0.1", "::ffff:127.9.9.9"}) {
    EXPECT_TRUE(IsLoopback(Addr(a))) << a;
  }
  for (const char* a : {"10.0.0.1", "0.0.0.0", "::", "::ffff:10.0.0.1", "128.0.0.1", "fe80::1"}) {
    EXPECT_FALSE(IsLoopback(Addr(a))) << a;
  }
}

// Checks run in this order. First Accept: GET needs text/event-stream, POST and PUT need both
// types, and DELETE needs nothing. Next, a non-empty Mcp-Session-Id whose session was not found
// gives 404. Then only GET, POST and DELETE pass the method check, and DELETE and GET each need a
// session id. Then Mcp-Protocol-Version must be a listed revision, with absent or empty meaning
// 2025-03-26, and DELETE ignores it. Last-Event-ID comes last. Each row shows which earlier check
// wins.
TEST(HttpEndpointTest, HeaderRulesInTheirOrder) {
  // Supported revisions, newest first, exactly as the unsupported-revision message lists them.
  const std::string versions = "2025-11-25,2025-06-18,2025-03-26,2024-11-05";
  const std::string both = "Accept must contain both 'application/json' and 'text/event-stream'";
  const std::pair<std::string, std::string> accept{"Accept", "application/json, text/event-stream"};
  const std::pair<std::string, std::string> session{"Mcp-Session-Id", "S"};
  struct Case {
    std::string_view name;
    http::verb method;
    Headers headers;
    bool sessionFound;
    std::expected<EndpointPlan, PlainAnswer> want;
  };
  // Wraps a refusal as the error side of std::expected. The third field stays false except on the
  // two rows that refuse the method itself.
  auto refuse = [](http::status s, std::string m, bool allow = false) {
    return std::unexpected(PlainAnswer{s, std::move(m), allow});
  };
  using A = EndpointPlan::Action;
  // A plan carries the action, the session id (empty when none or an empty one is sent) and the
  // revision in force, which is empty for DELETE.
  const std::vector<Case> cases = {
      {"post creating a session", http::verb::post, {accept}, false, EndpointPlan{A::Post, "", "2025-03-26"}},
      {"post in a session",
       http::verb::post,
       {accept, session},
       true,
       EndpointPlan{A::Post, "S", "2025-03-26"}},
      {"post naming a revision",
       http::verb::post,
       {accept, {"Mcp-Protocol-Version", "2025-11-25"}},
       false,
       EndpointPlan{A::Post, "", "2025-11-25"}},
      {"empty revision",
       http::verb::post,
       {accept, {"Mcp-Protocol-Version", ""}},
       false,
       EndpointPlan{A::Post, "", "2025-03-26"}},
      {"empty session id",
       http::verb::post,
       {accept, {"Mcp-Session-Id", ""}},
       false,
       EndpointPlan{A::Post, "", "2025-03-26"}},
      {"get",
       http::verb::get,
       {{"Accept", "text/event-stream"}, session},
       true,
       EndpointPlan{A::Get, "S", "2025-03-26"}},
      {"delete", http::verb::delete_, {session}, true, EndpointPlan{A::Delete, "S", ""}},
      {"delete ignores the revision",
       http::verb::delete_,
       {session, {"Mcp-Protocol-Version", "x"}},
       true,
       EndpointPlan{A::Delete, "S", ""}},
      // Accept comes first, even before the session lookup.
      {"bad accept and unknown session",
       http::verb::post,
       {{"Accept", "application/json"}, session},
       false,
       refuse(http::status::bad_request, both)},
      {"get without event stream",
       http::verb::get,
       {{"Accept", "application/json"}, session},
       true,
       refuse(http::status::bad_request, "Accept must contain 'text/event-stream' for GET requests")},
      {"put without accept", http::verb::put, {}, false, refuse(http::status::bad_request, both)},
      // The lookup comes before the method.
      {"put with unknown session",
       http::verb::put,
       {accept, session},
       false,
       refuse(http::status::not_found, "session not found")},
      {"delete unknown session",
       http::verb::delete_,
       {session},
       false,
       refuse(http::status::not_found, "session not found")},
      {"put",
       http::verb::put,
       {accept, session},
       true,
       refuse(http::status::method_not_allowed,
              "Method Not Allowed: streamable MCP servers support GET, POST, and DELETE requests", true)},
      {"head",
       http::verb::head,
       {accept},
       false,
       refuse(http::status::method_not_allowed,
              "Method Not Allowed: streamable MCP servers support GET, POST, and DELETE requests", true)},
      {"delete without session",
       http::verb::delete_,
       {},
       false,
       refuse(http::status::bad_request, "Bad Request: DELETE requires an Mcp-Session-Id header")},
      {"get without session",
       http::verb::get,
       {accept},
       false,
       refuse(http::status::method_not_allowed, "GET requires an active session")},
      // The revision comes before Last-Event-ID.
      {"unsupported revision",
       http::verb::post,
       {accept, {"Mcp-Protocol-Version", "2025-11-26"}, {"Last-Event-ID", ""}},
       false,
       refuse(http::status::bad_request,
              "Bad Request: Unsupported protocol version (supported versions: " + versions + ")")},
      {"post with last event id",
       http::verb::post,
       {accept, {"Last-Event-ID", ""}},
       false,
       refuse(http::status::bad_request, "can't send Last-Event-ID for POST request")},
      {"get replay",
       http::verb::get,
       {accept, session, {"Last-Event-ID", "abc_0"}},
       true,
       refuse(http::status::bad_request, "stream replay unsupported")},
      {"get replay of an unnamed stream",
       http::verb::get,
       {accept, session, {"Last-Event-ID", "_7"}},
       true,
       refuse(http::status::bad_request, "stream replay unsupported")},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(PlanEndpoint(Head(tc.method, tc.headers), tc.sessionFound), tc.want) << tc.name;
  }

  // A well-formed Last-Event-ID is an optional stream name, an underscore and a decimal index, as
  // in abc_0 or _7, and GET still refuses it as an unsupported replay. The values below are
  // malformed instead: empty, no underscore, an empty or signed index, trailing text, a_b_1 with
  // two underscores, and a twenty-digit index. The message quotes the value, so the empty one
  // reads "".
  for (const std::string_view id :
       {"", "abc", "abc_", "abc_-1", "abc_+1", "a_b_1", "abc_1x", "abc_99999999999999999999"}) {
    const auto plan =
        PlanEndpoint(Head(http::verb::get, {accept, session, {"Last-Event-ID", std::string(id)}}), true);
    ASSERT_FALSE(plan.has_value()) << id;
    EXPECT_EQ(plan.error().message, "malformed Last-Event-ID " + Quote(id)) << id;
  }
}

// Each refusal is 400 with the flag false. Refused bodies include an empty body, a message without
// version 2.0, an empty batch, a batch element that is not an object, and a batch under 2025-06-18
// or 2025-11-25. Also refused are an unknown method, a notification with an id, a request lacking
// one, and tools/call without params. Batches pass under 2024-11-05 and 2025-03-26, and replies
// with result or error pass. In a batch, the first failing element decides the message and rejects
// the whole body.
TEST(HttpEndpointTest, PostBodies) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view revision;
    std::string refusal;  // empty: accepted
  };
  const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string ping2 = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  // A two-request batch, used to show which revisions accept batching.
  const std::string batch = "[" + ping1 + "," + ping2 + "]";
  const std::vector<Case> cases = {
      {"empty", "", "2025-03-26", "POST requires a non-empty body"},
      {"empty object", "{}", "2025-03-26",
       "malformed payload: invalid message version tag \"\"; expected \"2.0\""},
      {"empty batch", "[]", "2025-03-26", "malformed payload: empty batch"},
      {"bad element", "[" + ping1 + ",3]", "2025-03-26",
       "malformed payload: unmarshaling jsonrpc message: cannot decode number as a message object"},
      {"batch before 2025-06-18", batch, "2025-03-26", ""},
      {"batch at 2024-11-05", batch, "2024-11-05", ""},
      {"batch at 2025-06-18", batch, "2025-06-18",
       "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-06-18)"},
      {"batch at 2025-11-25", batch, "2025-11-25",
       "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-11-25)"},
      {"unknown request", R"({"jsonrpc":"2.0","id":1,"method":"tools/nope"})", "2025-03-26",
       "JSON RPC not handled: \"tools/nope\" unsupported"},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"nope"})", "2025-03-26",
       "JSON RPC not handled: \"nope\" unsupported"},
      {"notification with an id", R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})",
       "2025-03-26", "invalid request: unexpected id for \"notifications/initialized\""},
      {"request without id", R"({"jsonrpc":"2.0","method":"ping"})", "2025-03-26",
       "invalid request: missing id for \"ping\""},
      {"missing params", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", "2025-03-26",
       "invalid request: missing required \"params\""},
      // The first failure in body order counts; nothing is accepted.
      {"first failure counts",
       "[" + ping1 + R"(,{"jsonrpc":"2.0","method":"ping"},{"jsonrpc":"2.0","id":3,"method":"x"}])",
       "2025-03-26", "invalid request: missing id for \"ping\""},
      {"replies pass",
       R"([{"jsonrpc":"2.0","id":5,"result":{}},{"jsonrpc":"2.0","id":6,"error":{"code":1}}])", "2025-03-26",
       ""},
  };
  for (const Case& tc : cases) {
    const auto decoded = DecodePostBody(tc.body, tc.revision);
    if (tc.refusal.empty()) {
      // decoded.error() in the message is evaluated only on failure, when decoded holds an error.
      EXPECT_TRUE(decoded.has_value()) << tc.name << ": " << decoded.error().message;
    } else {
      ASSERT_FALSE(decoded.has_value()) << tc.name;
      EXPECT_EQ(decoded.error(), (PlainAnswer{http::status::bad_request, tc.refusal, false})) << tc.name;
    }
  }

  // Only the prefix is pinned; the rest of the message is not fixed by this test.
  const auto parse = DecodePostBody("not json", "2025-03-26");
  ASSERT_FALSE(parse.has_value());
  EXPECT_TRUE(parse.error().message.starts_with("malformed payload: unmarshaling jsonrpc message: "))
      << parse.error().message;
}

// A decoded body keeps all four messages, notification and reply included. requestIds keeps only
// request ids, in body order: the string a, then 2.7 stored as the integer 2. initializing is set
// because an initialize request is present. A lone notifications/initialized sets neither
// initializing nor any request id.
TEST(HttpEndpointTest, PostBodyRequestsAndInitialize) {
  const auto body = DecodePostBody(
      R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":"a","method":"ping"},)"
      R"({"jsonrpc":"2.0","id":9,"result":{}},{"jsonrpc":"2.0","id":2.7,"method":"initialize","params":{}}])",
      "2025-03-26");
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(body->messages.size(), 4U);
  EXPECT_EQ(body->requestIds, (std::vector<Id>{Id(std::string("a")), Id(int64_t{2})}));
  EXPECT_TRUE(body->initializing);
  EXPECT_EQ(body->messages[3].method, "initialize");
  ASSERT_TRUE(body->messages[3].params.has_value());

  const auto notOnlyNamed =
      DecodePostBody(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "2025-06-18");
  ASSERT_TRUE(notOnlyNamed.has_value());
  EXPECT_TRUE(notOnlyNamed->requestIds.empty());
  EXPECT_FALSE(notOnlyNamed->initializing);
}

}  // namespace
}  // namespace kestrun::mcp
