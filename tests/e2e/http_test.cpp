// The HTTP transport, driven through the built binary on a loopback port:
// sessions and their lifecycle, event streams, every status answer, the
// loopback Host and Origin checks, concurrency within a session, clients
// that leave, malformed HTTP, and listening and accepting failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace kestrun::e2e {
namespace {

using namespace std::chrono_literals;

// Accept value naming both media types that every POST in these tests carries; the StatusAnswers
// cases expect a 400 when either type is missing.
constexpr std::string_view BothTypes = "application/json, text/event-stream";
// Characters a session identifier may use; SessionLifecycle uses find_first_not_of to check every
// character of a fresh identifier against this set.
constexpr std::string_view SessionIdChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Attempts at starting a server on a port that another process may take first.
constexpr int StartAttempts = 5;
// Pause between checks of something the server does on its own.
constexpr auto PollInterval = 10ms;

// JSON-RPC initialize request with the given id, asking for revision 2025-06-18;
// initializeReply(id) is the exact text the server must answer with in its single event.
std::string initialize(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"0"}}})";
}
// Exact expected answer to initialize(id); tests compare whole strings, so key order and spacing
// here must match the server's output byte for byte.
std::string initializeReply(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"capabilities":{"logging":{},"tools":{"listChanged":true}},"protocolVersion":"2025-06-18","serverInfo":{"name":"kestrun","version":"1.0.0"}}})";
}
// ping passes the initialization gate even without a session, so these tests use it as the
// cheapest request that gets a real answer, pong(id), an empty result.
std::string ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}
std::string pong(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
}
// tools/call request; argumentsJson is pasted in verbatim, so the caller must pass valid JSON with
// inner quotes already escaped.
std::string call(int id, std::string_view tool, std::string_view argumentsJson) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(argumentsJson) + "}}";
}
// A command that creates name.started in the work directory, runs until
// the file name appears there, then prints name.
std::string waitFor(int id, std::string_view name) {
  // For example, waitFor(1, "batch-go") runs touch batch-go.started, loops until batch-go exists,
  // then echoes batch-go, so its reply is echoed(1, "batch-go") only after the test calls
  // Touch("batch-go").
  const std::string n(name);
  return call(id, "run_command",
              R"({"command":"touch )" + n + R"(.started; while [ ! -e )" + n +
                  R"( ]; do sleep 0.01; done; echo )" + n + "\"}");
}
// Expected run_command reply: the tool result is JSON rendered as text inside a text content item,
// so its quotes and newlines appear escaped; text itself must need no escaping.
std::string echoed(int id, std::string_view text) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"content":[{"type":"text","text":"{\n  \"stdout\": \")" + std::string(text) +
         R"(\",\n  \"stderr\": \"\",\n  \"exit_code\": 0\n}"}]}})";
}
// One server-sent event as it arrives in a single chunk: the event line, the data line, then the
// blank line that ends the event.
std::string event(std::string_view json) {
  return "event: message\ndata: " + std::string(json) + "\n\n";
}

// A server process in HTTP mode on a free loopback port.
class HttpServer {
 public:
  // Returns nullptr if the child cannot be started, or if StartAttempts ports in a row never
  // answered; a port that was free when picked may be taken before the server binds it.
  static std::unique_ptr<HttpServer> Start(const std::string& workdir) {
    for (int attempt = 0; attempt < StartAttempts; ++attempt) {
      const uint16_t port = FreeLoopbackPort();
      std::unique_ptr<Child> child = Child::Start(
          KESTRUN_BIN,
          {"-transport", "http", "-addr", "127.0.0.1:" + std::to_string(port), "-workdir", workdir});
      // A child that cannot be started at all is not retried, since another port would not change
      // that.
      if (!child) return nullptr;
      // Listening follows the start line at once; a failed bind ends the
      // process, and then another port is tried.
      const auto deadline = std::chrono::steady_clock::now() + HttpWaitLimit;
      // Polls every PollInterval for at most HttpWaitLimit; the first successful connect counts as
      // the server being up.
      while (std::chrono::steady_clock::now() < deadline) {
        if (HttpClient::Connect(port))
          return std::unique_ptr<HttpServer>(new HttpServer(std::move(child), port));
        // Wait returns true once the process has ended, as after a failed bind; the loop is then
        // left and the next attempt picks a new port.
        if (child->Wait(PollInterval)) break;
      }
    }
    return nullptr;
  }

  // The port the server was given on its command line, which later tests use to build Host and
  // Origin values.
  [[nodiscard]] uint16_t Port() const { return port_; }
  // The reference stays valid as long as this HttpServer; tests use it to read the server's stderr
  // and to see whether it has ended.
  Child& Process() { return *child_; }

  // A failed connect is recorded as a non-fatal failure, but null is still returned, so callers
  // must check the pointer before use.
  [[nodiscard]] std::unique_ptr<HttpClient> Connect() const {
    std::unique_ptr<HttpClient> c = HttpClient::Connect(port_);
    EXPECT_NE(c, nullptr);
    return c;
  }

  // One request on a connection of its own.
  [[nodiscard]] HttpResponse RoundTrip(const HttpRequest& request) const {
    std::unique_ptr<HttpClient> c = Connect();
    if (!c) return {};
    std::optional<HttpResponse> r = c->RoundTrip(request);
    EXPECT_TRUE(r.has_value()) << request.method << " " << request.target << " got no answer";
    return r.value_or(HttpResponse{});
  }

 private:
  // Private, so an HttpServer exists only through Start, after its port has accepted a connection.
  HttpServer(std::unique_ptr<Child> child, uint16_t port) : child_(std::move(child)), port_(port) {}
  std::unique_ptr<Child> child_;
  uint16_t port_;
};

// Relies on HttpRequest's default method and target. Accept is placed first, so headers[0] is the
// Accept header, which StatusAnswers rewrites in place.
HttpRequest post(std::string body, std::string_view sessionId = {}) {
  HttpRequest r;
  r.headers = {{"Accept", std::string(BothTypes)}};
  if (!sessionId.empty()) r.headers.emplace_back("Mcp-Session-Id", std::string(sessionId));
  r.body = std::move(body);
  return r;
}
// An empty sessionId or accept leaves that header out, so the same helper builds both valid
// requests and requests missing a header.
HttpRequest request(std::string method, std::string_view sessionId, std::string_view accept) {
  HttpRequest r;
  r.method = std::move(method);
  if (!accept.empty()) r.headers.emplace_back("Accept", std::string(accept));
  if (!sessionId.empty()) r.headers.emplace_back("Mcp-Session-Id", std::string(sessionId));
  return r;
}

// The events of an event-stream answer whose head was read, up to its end.
std::vector<std::string> readEvents(HttpClient& c) {
  std::vector<std::string> events;
  for (;;) {
    std::optional<std::string> chunk = c.ReadChunk();
    if (!chunk) {
      events.emplace_back("<stream broken>");
      return events;
    }
    if (chunk->empty()) return events;
    events.push_back(std::move(*chunk));
  }
}

// One server and one work directory are shared by every test of the suite, so sessions and files
// outlive each test; each test opens its own session and uses file names of its own.
class HttpServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("NO_COLOR", "1", 1);
    // Raw pointers, released from unique_ptr, so these statics outlive single tests and are freed
    // in TearDownTestSuite in a chosen order.
    dir_ = new TempDir();
    server_ = HttpServer::Start(dir_->path()).release();
    // A failed ASSERT here ends only this function; SetUp repeats the check so each test fails
    // instead of using a null server.
    ASSERT_NE(server_, nullptr) << "the server did not start";
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      // A sanitizer's report in a server that goes on serving shows only here.
      const std::string err = server_->Process().Stderr();
      // Stderr holds all the server wrote; these search it for the markers a sanitizer report
      // carries.
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
      EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }
    // The server is deleted before the directory it works in.
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static HttpServer& Server() { return *server_; }

  // A session that went through initialize; its identifier.
  static std::string Initialized() {
    std::unique_ptr<HttpClient> c = Server().Connect();
    if (!c) return {};
    // RoundTrip reads the whole event-stream body, so this connection is not used again; the next
    // step goes over a new connection, carrying the session only in its header.
    std::optional<HttpResponse> r = c->RoundTrip(post(initialize(1)));
    if (!r || r->status != 200) {
      ADD_FAILURE() << "initialize failed";
      return {};
    }
    const std::string id = r->Header("Mcp-Session-Id").value_or("");
    const HttpResponse initialized =
        Server().RoundTrip(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", id));
    // The initialized notification is accepted with 202; PostWithoutSessionLeavesNone shows that
    // tools/list is refused before the handshake is done.
    EXPECT_EQ(initialized.status, 202);
    return id;
  }

  // Creates an empty file in the work directory; this is the signal a waitFor command polls for.
  static void Touch(const std::string& name) { std::ofstream(*dir_ / name) << ""; }
  // False on timeout or if the server has ended; the Wait call also serves as the pause between
  // checks.
  static bool WaitForFile(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + HttpWaitLimit;
    while (!std::filesystem::exists(*dir_ / name)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Without this check, a crashed server would make the test sit out the whole HttpWaitLimit.
      if (Server().Process().Wait(PollInterval)) return false;  // the server ended
    }
    return true;
  }

  static TempDir* dir_;
  static HttpServer* server_;
};

// Definitions of the static members, filled in by SetUpTestSuite.
TempDir* HttpServingTest::dir_ = nullptr;
HttpServer* HttpServingTest::server_ = nullptr;

TEST_F(HttpServingTest, SessionLifecycle) {
  std::unique_ptr<HttpClient> c = Server().Connect();
  ASSERT_NE(c, nullptr);

  // initialize creates the session, names it, and answers in one event.
  ASSERT_TRUE(c->Send(post(initialize(1))));
  // ReadHead is used instead of RoundTrip so the head's headers can be checked before the event
  // body is read.
  std::optional<HttpResponse> head = c->ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Header("Cache-Control"), "no-cache, no-transform");
  EXPECT_EQ(head->Header("Connection"), "keep-alive");
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  const std::string id = head->Header("Mcp-Session-Id").value_or("");
  // The identifier is expected to be 26 characters long, each from SessionIdChars.
  EXPECT_EQ(id.size(), 26U) << id;
  EXPECT_EQ(id.find_first_not_of(SessionIdChars), std::string::npos) << id;
  // Reads up to the terminal chunk, leaving the connection in step for the next request.
  EXPECT_EQ(readEvents(*c), std::vector<std::string>{event(initializeReply(1))});

  // The same connection goes on: a notification, then a request.
  std::optional<HttpResponse> accepted =
      c->RoundTrip(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", id));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->status, 202);
  EXPECT_EQ(accepted->body, "");
  // A 202 has an explicit zero Content-Length and no body, so the connection stays usable for the
  // next request.
  EXPECT_EQ(accepted->Header("Content-Length"), "0");

  ASSERT_TRUE(c->Send(post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", id)));
  head = c->ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  // Only answers to initialize name the session; this later answer leaves the header out.
  EXPECT_EQ(head->HeaderCount("Mcp-Session-Id"), 0U);
  const std::vector<std::string> listed = readEvents(*c);
  ASSERT_EQ(listed.size(), 1U);
  // Only the start and the end of the tool list are compared, so tool descriptions may change
  // without breaking this test; write_file is expected to be the last tool.
  EXPECT_TRUE(listed[0].starts_with(R"(event: message
data: {"jsonrpc":"2.0","id":2,"result":{"tools":[{"description":)"))
      << listed[0];
  EXPECT_NE(listed[0].find(R"("name":"write_file"}]}})"), std::string::npos) << listed[0];

  // A second initialize in the session names it again.
  ASSERT_TRUE(c->Send(post(initialize(3), id)));
  head = c->ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->Header("Mcp-Session-Id"), id);
  EXPECT_EQ(readEvents(*c), std::vector<std::string>{event(initializeReply(3))});

  // DELETE ends it; from then on the identifier is unknown.
  std::optional<HttpResponse> deleted = c->RoundTrip(request("DELETE", id, ""));
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->status, 204);
  // Every method gets the same 404 and body; POST uses post() because it needs a body, while GET
  // and DELETE carry both types in Accept.
  for (const std::string method : {"POST", "GET", "DELETE"}) {
    HttpRequest r = method == "POST" ? post(ping(4), id) : request(method, id, BothTypes);
    std::optional<HttpResponse> gone = c->RoundTrip(r);
    ASSERT_TRUE(gone.has_value()) << method;
    EXPECT_EQ(gone->status, 404) << method;
    EXPECT_EQ(gone->body, "session not found\n") << method;
  }
}

TEST_F(HttpServingTest, PostWithoutSessionLeavesNone) {
  // Refused by the gate; the session made for it is not announced.
  std::unique_ptr<HttpClient> c = Server().Connect();
  ASSERT_NE(c, nullptr);
  // No Mcp-Session-Id header, so the server treats this as a request outside any session.
  ASSERT_TRUE(c->Send(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")));
  std::optional<HttpResponse> head = c->ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->HeaderCount("Mcp-Session-Id"), 0U);
  // The refusal is still a 200 event stream; the error is carried in the JSON-RPC reply, with code
  // 0.
  EXPECT_EQ(
      readEvents(*c),
      std::vector<std::string>{event(
          R"({"jsonrpc":"2.0","id":1,"error":{"code":0,"message":"method \"tools/list\" is invalid during session initialization"}})")});

  // Accept wildcards allow both types; ping passes the gate.
  HttpRequest r = post(ping(2));
  // Replaces all headers, so only the wildcard Accept is sent.
  r.headers = {{"Accept", "*/*"}};
  HttpResponse pinged = Server().RoundTrip(r);
  EXPECT_EQ(pinged.status, 200);
  EXPECT_EQ(pinged.body, event(pong(2)));
  // Two Accept headers are read together, each wildcard covering one of the required types.
  r.headers = {{"Accept", "application/*"}, {"Accept", "text/*"}};
  pinged = Server().RoundTrip(r);
  EXPECT_EQ(pinged.status, 200);
  EXPECT_EQ(pinged.body, event(pong(2)));

  // Notifications alone: accepted, with no stream.
  const HttpResponse notified =
      Server().RoundTrip(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  // A lone notification gets 202 even without a session.
  EXPECT_EQ(notified.status, 202);
  EXPECT_EQ(notified.body, "");
}

// allow stays empty for most cases, and then the answer must carry no Allow header, since the
// check compares Header("Allow").value_or("").
struct StatusCase {
  std::string name;
  HttpRequest request;
  int status;
  std::string body;
  std::string allow = {};
};

TEST_F(HttpServingTest, StatusAnswers) {
  // Cases that need a known session use this one; others pass NOSUCHSESSION or no identifier.
  const std::string id = Initialized();
  ASSERT_FALSE(id.empty());
  const std::string port = std::to_string(Server().Port());
  // Supported revisions in the order the server lists them in its error text.
  const std::string versions = "2025-11-25,2025-06-18,2025-03-26,2024-11-05";
  const std::string both = "Accept must contain both 'application/json' and 'text/event-stream'\n";

  // r is taken by value, so each case gets its own copy; the new header goes after those already
  // present.
  auto withHeader = [](HttpRequest r, std::string name, std::string value) {
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
  };
  // Request with only a target and a method, which defaults to GET; the path cases expect a 404
  // even without Accept or a session.
  auto at = [](std::string target, std::string method = "GET") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    return r;
  };
  // Two pings in one JSON array, refused when sent with revision 2025-06-18.
  const std::string batch = "[" + ping(1) + "," + ping(2) + "]";

  // Per these expectations, Accept is checked before the method: PUT with both types gets 405 with
  // an Allow header, while PUT without Accept gets the Accept 400.
  const std::vector<StatusCase> cases = {
      {"get without session", request("GET", "", "text/event-stream"), 405,
       "GET requires an active session\n"},
      {"get accepting json only", request("GET", id, "application/json"), 400,
       "Accept must contain 'text/event-stream' for GET requests\n"},
      {"post accepting json only",
       [&] {
         HttpRequest r = post(ping(1), id);
         // headers[0] is the Accept header that post() puts first.
         r.headers[0].second = "application/json";
         return r;
       }(),
       400, both},
      {"post with a quality value",
       [&] {
         HttpRequest r = post(ping(1), id);
         // A quality parameter on one type is enough to make the header fail the both-types check.
         r.headers[0].second = "application/json;q=0.9, text/event-stream";
         return r;
       }(),
       400, both},
      {"put with accept", request("PUT", id, BothTypes), 405,
       "Method Not Allowed: streamable MCP servers support GET, POST, and DELETE requests\n",
       "GET, POST, DELETE"},
      {"put without accept", request("PUT", id, ""), 400, both},
      {"delete without session", request("DELETE", "", ""), 400,
       "Bad Request: DELETE requires an Mcp-Session-Id header\n"},
      {"delete unknown session", request("DELETE", "NOSUCHSESSION", ""), 404, "session not found\n"},
      {"post unknown session", post(ping(1), "NOSUCHSESSION"), 404, "session not found\n"},
      {"get unknown session", request("GET", "NOSUCHSESSION", "text/event-stream"), 404,
       "session not found\n"},
      {"unsupported revision", withHeader(post(ping(1), id), "Mcp-Protocol-Version", "1999-01-01"), 400,
       "Bad Request: Unsupported protocol version (supported versions: " + versions + ")\n"},
      {"post with last event id", withHeader(post(ping(1), id), "Last-Event-ID", ""), 400,
       "can't send Last-Event-ID for POST request\n"},
      {"get with malformed last event id",
       withHeader(request("GET", id, "text/event-stream"), "Last-Event-ID", "a_b_1"), 400,
       "malformed Last-Event-ID \"a_b_1\"\n"},
      {"get with last event id", withHeader(request("GET", id, "text/event-stream"), "Last-Event-ID", "s_12"),
       400, "stream replay unsupported\n"},
      {"empty body", post("", id), 400, "POST requires a non-empty body\n"},
      {"empty object", post("{}", id), 400,
       "malformed payload: invalid message version tag \"\"; expected \"2.0\"\n"},
      {"empty batch", post("[]", id), 400, "malformed payload: empty batch\n"},
      {"batch at 2025-06-18", withHeader(post(batch, id), "Mcp-Protocol-Version", "2025-06-18"), 400,
       "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-06-18)\n"},
      {"unknown method", post(R"({"jsonrpc":"2.0","id":1,"method":"foo/bar"})", id), 400,
       "JSON RPC not handled: \"foo/bar\" unsupported\n"},
      {"unknown notification", post(R"({"jsonrpc":"2.0","method":"notifications/foo"})", id), 400,
       "JSON RPC not handled: \"notifications/foo\" unsupported\n"},
      {"ping without id", post(R"({"jsonrpc":"2.0","method":"ping"})", id), 400,
       "invalid request: missing id for \"ping\"\n"},
      {"trailing slash", at("/mcp/"), 404, "404 page not found\n"},
      {"capital letters", at("/MCP"), 404, "404 page not found\n"},
      {"root", at("/"), 404, "404 page not found\n"},
      {"loopback with a foreign host", withHeader(post(ping(1), id), "Host", "evil.example"), 403,
       "Forbidden: a request to a loopback address must carry a Host header of localhost, 127.0.0.1 or "
       "[::1]\n"},
      {"foreign origin", withHeader(post(ping(1), id), "Origin", "http://evil.example"), 403,
       "Forbidden: a request to a loopback address may only come from an Origin of localhost, 127.0.0.1 or "
       "[::1]\n"},
      {"origin on another port", withHeader(post(ping(1), id), "Origin", "http://127.0.0.1:1"), 403,
       "Forbidden: the Origin does not match the Host header\n"},
  };
  // Each case goes over a new connection through RoundTrip; a case that gets no answer still
  // records a failure under its name.
  for (const StatusCase& tc : cases) {
    const HttpResponse r = Server().RoundTrip(tc.request);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
    // Every refusal is plain text with nosniff, whatever its status.
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << tc.name;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << tc.name;
    // value_or("") makes a missing Allow header equal to an empty expectation.
    EXPECT_EQ(r.Header("Allow").value_or(""), tc.allow) << tc.name;
  }

  // Answers that are not refusals.
  HttpResponse r = Server().RoundTrip(post("not json", id));
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("malformed payload: unmarshaling jsonrpc message: ")) << r.body;

  // 2025-11-25 is on the supported list, so the same ping is answered.
  r = Server().RoundTrip(withHeader(post(ping(5), id), "Mcp-Protocol-Version", "2025-11-25"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, event(pong(5)));

  // Host and Origin both name loopback on the server's port, so the request passes; LOCALHOST
  // passes too, so the Origin host is compared without regard to case.
  HttpRequest fromLocalPage = post(ping(6), id);
  fromLocalPage.headers.emplace_back("Host", "localhost:" + port);
  fromLocalPage.headers.emplace_back("Origin", "http://LOCALHOST:" + port);
  r = Server().RoundTrip(fromLocalPage);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, event(pong(6)));

  // A target that is not a clean path gets a 301 to its cleaned form, and the query is kept;
  // "/mcp/" itself is a 404, as the trailing slash case shows.
  for (const auto& [target, location] : std::vector<std::pair<std::string, std::string>>{
           {"//mcp", "/mcp"}, {"/a/../mcp?x=1", "/mcp?x=1"}, {"/./mcp/", "/mcp/"}}) {
    r = Server().RoundTrip(at(target));
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.Header("Location"), location) << target;
  }
  // The query is not part of the path.
  HttpRequest withQuery = post(ping(7), id);
  // The query is ignored when routing, so this reaches the endpoint like /mcp.
  withQuery.target = "/mcp?x=1";
  r = Server().RoundTrip(withQuery);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, event(pong(7)));
}

TEST_F(HttpServingTest, BatchesAnswerEachRequestInOneStream) {
  const std::string id = Initialized();
  ASSERT_FALSE(id.empty());
  // The first request's reply waits for the file that the test creates once
  // the second's reply has arrived: replies leave in the order handlers finish.
  std::unique_ptr<HttpClient> c = Server().Connect();
  ASSERT_NE(c, nullptr);
  // The batch holds a blocking call (id 1) and a ping (id 2); both replies come in one event
  // stream.
  ASSERT_TRUE(c->Send(post("[" + waitFor(1, "batch-go") + "," + ping(2) + "]", id)));
  std::optional<HttpResponse> head = c->ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  // The pong comes first while the call is still blocked, which shows replies are sent as each one
  // finishes, not in batch order.
  EXPECT_EQ(c->ReadChunk(), event(pong(2)));
  Touch("batch-go");
  EXPECT_EQ(c->ReadChunk(), event(echoed(1, "batch-go")));
  // The empty chunk ends the stream once every request of the batch has been answered.
  EXPECT_EQ(c->ReadChunk(), "");

  // Notifications and replies in a batch: accepted without a stream.
  const HttpResponse r = Server().RoundTrip(post(
      R"([{"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}},)"
      R"({"jsonrpc":"2.0","id":9,"result":{}}])",
      id));
  // A batch with no requests, only a notification and a reply, is accepted with 202 and no stream.
  EXPECT_EQ(r.status, 202);
}

TEST_F(HttpServingTest, ConcurrentPostsOfOneSessionGetTheirOwnReplies) {
  const std::string id = Initialized();
  ASSERT_FALSE(id.empty());
  // Two connections used by one session at the same time.
  std::unique_ptr<HttpClient> slow = Server().Connect();
  std::unique_ptr<HttpClient> quick = Server().Connect();
  ASSERT_TRUE(slow && quick);
  ASSERT_TRUE(slow->Send(post(waitFor(1, "concurrent-go"), id)));
  ASSERT_TRUE(quick->Send(post(call(2, "run_command", R"({"command":"echo quick"})"), id)));

  // If the session handled its POSTs one at a time, this read could not get the quick reply,
  // because the slow command ends only after the Touch below.
  const std::optional<HttpResponse> quickAnswer = quick->ReadResponse();
  ASSERT_TRUE(quickAnswer.has_value());
  EXPECT_EQ(quickAnswer->body, event(echoed(2, "quick")));

  Touch("concurrent-go");
  const std::optional<HttpResponse> slowAnswer = slow->ReadResponse();
  ASSERT_TRUE(slowAnswer.has_value());
  EXPECT_EQ(slowAnswer->body, event(echoed(1, "concurrent-go")));
}

// The session must outlive a client that leaves while its call is running.
TEST_F(HttpServingTest, ClientLeavingDuringACallLeavesTheSessionUsable) {
  const std::string id = Initialized();
  ASSERT_FALSE(id.empty());
  {
    std::unique_ptr<HttpClient> leaving = Server().Connect();
    ASSERT_NE(leaving, nullptr);
    ASSERT_TRUE(leaving->Send(
        post(call(1, "run_command",
                  R"({"command":"while [ ! -e leave-go ]; do sleep 0.01; done; touch leave-done"})"),
             id)));
    // The connection is closed before any reply comes, while the command is still waiting for
    // leave-go.
    leaving->Abort();
  }
  Touch("leave-go");
  // leave-done shows the command ran to its end after the client had gone.
  ASSERT_TRUE(WaitForFile("leave-done"));
  // The reply finds no one to take it; the session goes on.
  const HttpResponse r = Server().RoundTrip(post(ping(2), id));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, event(pong(2)));
}

TEST_F(HttpServingTest, StandaloneStream) {
  const std::string id = Initialized();
  ASSERT_FALSE(id.empty());
  std::unique_ptr<HttpClient> first = Server().Connect();
  ASSERT_NE(first, nullptr);
  // A GET accepting the event stream opens the session's standalone stream.
  ASSERT_TRUE(first->Send(request("GET", id, "text/event-stream")));
  // The head comes at once, before any event.
  const std::optional<HttpResponse> head = first->ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Header("Cache-Control"), "no-cache, no-transform");
  EXPECT_EQ(head->Header("Connection"), "keep-alive");
  EXPECT_EQ(head->HeaderCount("Mcp-Session-Id"), 0U);

  // A second GET while the first stream is open gets 409.
  const HttpResponse conflict = Server().RoundTrip(request("GET", id, "text/event-stream"));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, "stream ID conflicts with ongoing stream\n");

  // Replies go to their POSTs, not to the standalone stream. (The server's
  // own list-changed notice may reach it, when this session was open within
  // moments of the start.)
  EXPECT_EQ(Server().RoundTrip(post(ping(1), id)).body, event(pong(1)));
  // Reads in 100ms windows; the loop ends at the first read that gets nothing in time. Any chunk
  // that does arrive must be the list-changed notice.
  while (const std::optional<std::string> chunk = first->ReadChunk(100ms)) {
    EXPECT_EQ(*chunk, event(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})"));
  }

  // Once the first client has gone, the stream is free again.
  first->Abort();
  std::unique_ptr<HttpClient> second;
  const auto deadline = std::chrono::steady_clock::now() + HttpWaitLimit;
  for (;;) {
    second = Server().Connect();
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->Send(request("GET", id, "text/event-stream")));
    const std::optional<HttpResponse> h = second->ReadHead();
    ASSERT_TRUE(h.has_value());
    if (h->status == 200) break;
    // Anything but 409 or 200 ends the test at once.
    ASSERT_EQ(h->status, 409);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stream stayed taken";
    // Pauses between tries and fails if the server has ended.
    ASSERT_FALSE(Server().Process().Wait(PollInterval));
  }

  // Closing the session ends the stream, which leaves the connection usable.
  const HttpResponse deleted = Server().RoundTrip(request("DELETE", id, ""));
  EXPECT_EQ(deleted.status, 204);
  // The DELETE ends this stream with a terminal chunk, but the connection stays open, so the same
  // client can send another GET, which now gets 404.
  EXPECT_EQ(second->ReadChunk(), "");
  const std::optional<HttpResponse> after = second->RoundTrip(request("GET", id, "text/event-stream"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 404);
}

TEST_F(HttpServingTest, DeleteWaitsForRunningCallsAndEndsTheirStreams) {
  const std::string id = Initialized();
  ASSERT_FALSE(id.empty());
  std::unique_ptr<HttpClient> calling = Server().Connect();
  ASSERT_NE(calling, nullptr);
  ASSERT_TRUE(calling->Send(post(waitFor(1, "delete-go"), id)));
  // Waits until the command has started, so the DELETE comes while the call is running.
  ASSERT_TRUE(WaitForFile("delete-go.started"));

  std::unique_ptr<HttpClient> deleting = Server().Connect();
  ASSERT_NE(deleting, nullptr);
  ASSERT_TRUE(deleting->Send(request("DELETE", id, "")));
  // The POST ends at once with an empty stream; the DELETE waits for the call.
  const std::optional<HttpResponse> head = calling->ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  // The POST's stream ends with no reply in it.
  EXPECT_EQ(calling->ReadChunk(), "");
  // Quiet checks that nothing arrives on the DELETE connection for 100ms, while the call is still
  // blocked.
  EXPECT_TRUE(deleting->Quiet(100ms));
  Touch("delete-go");
  // Once the command can finish, the DELETE is answered.
  const std::optional<HttpResponse> deleted = deleting->ReadResponse();
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->status, 204);
}

TEST_F(HttpServingTest, MalformedHttp) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // Each case is sent raw over a connection of its own; the server answers with an error status
  // and then closes.
  const std::vector<Case> cases = {
      {"not http", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET /mcp HTTP/9\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"bad header", "GET /mcp HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
      {"bad chunk", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"huge head",
       "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string((1 << 20) + 1024, 'a') + "\r\n\r\n",
       431},
  };
  for (const Case& tc : cases) {
    std::unique_ptr<HttpClient> c = Server().Connect();
    ASSERT_NE(c, nullptr);
    c->SendRaw(tc.bytes);
    const std::optional<HttpResponse> head = c->ReadHead();
    ASSERT_TRUE(head.has_value()) << tc.name;
    // The connection must be closed after the error answer.
    EXPECT_TRUE(c->WaitClosed()) << tc.name;
    EXPECT_EQ(head->status, tc.status) << tc.name;
  }

  // A body shorter than announced.
  std::unique_ptr<HttpClient> c = Server().Connect();
  ASSERT_NE(c, nullptr);
  // Content-Length says 100 but only the ten bytes of {"jsonrpc" follow.
  c->SendRaw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: " + std::string(BothTypes) +
             "\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\"");
  // Half-closing the write side lets the server see the body end early, so it answers 400 instead
  // of waiting for more bytes.
  c->CloseWrite();
  const std::optional<HttpResponse> r = c->ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "failed to read body\n");

  // A request cut off in its head, and a connection closed at once.
  c = Server().Connect();
  // Neither connection gets an answer or a check here; they only must not disturb the server.
  c->SendRaw("POST /mcp HTTP/1.1\r\nHost: 12");
  c->Abort();
  c = Server().Connect();
  c->Abort();

  // The server is unharmed.
  EXPECT_EQ(Server().RoundTrip(post(ping(1))).body, event(pong(1)));
}

TEST_F(HttpServingTest, KeepAliveAfterRefusals) {
  std::unique_ptr<HttpClient> c = Server().Connect();
  ASSERT_NE(c, nullptr);
  // A refused request whose body was not needed, then more on the same connection.
  HttpRequest put = request("PUT", "", BothTypes);
  put.body = "0123456789";
  std::optional<HttpResponse> r = c->RoundTrip(put);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 405);
  // No Connection header, so the server keeps the connection open after the refusal.
  EXPECT_EQ(r->Header("Connection").value_or(""), "");
  // A GET without a session gets 405, as in StatusAnswers.
  r = c->RoundTrip(request("GET", "", "text/event-stream"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 405);
  r = c->RoundTrip(post(ping(3)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, event(pong(3)));
  // Two requests sent at once are answered in order.
  ASSERT_TRUE(c->Send(post(ping(4))) && c->Send(post(ping(5))));
  r = c->ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, event(pong(4)));
  r = c->ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, event(pong(5)));
}

TEST_F(HttpServingTest, LargeBodiesAndReplies) {
  const std::string id = Initialized();
  ASSERT_FALSE(id.empty());
  // 3 << 20 = 3,145,728 bytes, the count the write_file reply must report.
  const std::string content(3 << 20, 'x');
  HttpRequest write = post(call(1, "write_file", R"({"path":"big.txt","content":")" + content + "\"}"), id);
  // The request also carries Expect: 100-continue, and the write must still succeed.
  write.headers.emplace_back("Expect", "100-continue");
  HttpResponse r = Server().RoundTrip(write);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("File written: big.txt (3145728 bytes)"), std::string::npos) << r.body.substr(0, 200);
  r = Server().RoundTrip(post(call(2, "read_file", R"({"path":"big.txt"})"), id));
  EXPECT_EQ(r.status, 200);
  // Only a run of 1 << 20 x characters is looked for, not the whole content.
  EXPECT_NE(r.body.find(std::string(1 << 20, 'x')), std::string::npos);
}

// ---- servers of their own ---------------------------------------------------------

// Present when the undefined-behaviour sanitizer checks dynamic types, as it
// does in the server built along with this test.
extern "C" void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*) __attribute__((weak));
// Weak references stay null unless the sanitizer runtime is linked into this test binary.
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void*, void*, void*) __attribute__((weak));

// True when either sanitizer handler is present.
bool checksDynamicTypes() {
  return __ubsan_handle_dynamic_type_cache_miss != nullptr ||
         __ubsan_handle_dynamic_type_cache_miss_abort != nullptr;
}

// Each test here runs a server of its own, with a work directory of its own.
class HttpListeningTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("NO_COLOR", "1", 1); }
  TempDir dir_;
};

TEST_F(HttpListeningTest, AddressInUseEndsWithTheListenError) {
  // A port this test holds.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname takes the size of addr and writes back the size it used.
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // RunProgram runs the server to its end; with the port already held, it is expected to fail and
  // end with status 1.
  const RunResult r =
      RunProgram(KESTRUN_BIN, {"-transport", "http", "-addr", address, "-workdir", dir_.path()});
  ::close(holder);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The whole stderr is compared: the ready line, the start line, then the listen error.
  EXPECT_EQ(r.err, "\u2713 Sandbox ready at " + dir_.path() +
                       "\n\u2139\uFE0F  Starting MCP server (HTTP mode) on " + address +
                       "\n\u2717 Server error: listen tcp " + address + ": bind: address already in use\n");
}

TEST_F(HttpListeningTest, AddressWithoutPort) {
  const RunResult r =
      RunProgram(KESTRUN_BIN, {"-transport", "http", "-addr", "localhost", "-workdir", dir_.path()});
  EXPECT_EQ(r.status, 1);
  // Only the end of stderr is compared.
  EXPECT_TRUE(
      r.err.ends_with("\u2717 Server error: listen tcp: address localhost: missing port in address\n"))
      << r.err;
}

TEST_F(HttpListeningTest, AcceptFailuresAreRetried) {
  // With few descriptors the server runs out of them while connections
  // wait; it reports, pauses and goes on once some are closed.
  if (checksDynamicTypes()) {
    // The sanitizer probes memory through a pipe of its own: without a free
    // descriptor it reports a fault that is not there and ends the server.
    GTEST_SKIP() << "the dynamic type check needs free descriptors";
  }
  std::unique_ptr<Child> child;
  uint16_t port = 0;
  // sh runs ulimit -n 24 and then replaces itself with the server; KESTRUN_BIN becomes $0 and the
  // other arguments $@, so the server runs with the lower descriptor limit.
  for (int attempt = 0; attempt < StartAttempts && !child; ++attempt) {
    port = FreeLoopbackPort();
    child = Child::Start(
        "/bin/sh", {"-c", "ulimit -n 24 && exec \"$0\" \"$@\"", KESTRUN_BIN, "-transport", "http", "-addr",
                    "127.0.0.1:" + std::to_string(port), "-workdir", dir_.path()});
    // Unlike in HttpServer::Start, a child that cannot be started ends the test.
    ASSERT_NE(child, nullptr);
    std::unique_ptr<HttpClient> probe;
    const auto deadline = std::chrono::steady_clock::now() + HttpWaitLimit;
    while (!probe && std::chrono::steady_clock::now() < deadline) {
      probe = HttpClient::Connect(port);
      // If the process has ended, as after a failed bind, this attempt is given up.
      if (!probe && child->Wait(PollInterval)) break;
    }
    // A child that never answered is dropped, and the next attempt uses a new port.
    if (!probe) child.reset();
  }
  ASSERT_NE(child, nullptr);

  // 40 connections are more than the 24-descriptor limit allows, so some accepts must fail.
  constexpr int Connections = 40;
  // Connections are held open so their descriptors stay in use.
  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < Connections; ++i) {
    std::unique_ptr<HttpClient> c = HttpClient::Connect(port);
    ASSERT_NE(c, nullptr);
    held.push_back(std::move(c));
  }
  // Expected stderr line: a timestamp, the accept error with too many open files, and a retry
  // after 5ms.
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp 127\.0\.0\.1:)" +
                        std::to_string(port) + R"(: accept4: too many open files; retrying in 5ms\n)");
  const auto deadline = std::chrono::steady_clock::now() + HttpWaitLimit;
  while (!std::regex_search(child->Stderr(), line) && std::chrono::steady_clock::now() < deadline) {
    // Fails, printing stderr, if the server ends while waiting for the line.
    ASSERT_FALSE(child->Wait(PollInterval)) << child->Stderr();
  }
  EXPECT_TRUE(std::regex_search(child->Stderr(), line)) << child->Stderr();

  // Closing the held connections frees descriptors; the server must then accept a new connection
  // and answer a ping.
  held.clear();
  std::unique_ptr<HttpClient> c = HttpClient::Connect(port);
  ASSERT_NE(c, nullptr) << child->Stderr();
  const std::optional<HttpResponse> r = c->RoundTrip(post(ping(1)));
  ASSERT_TRUE(r.has_value()) << child->Stderr();
  EXPECT_EQ(r->body, event(pong(1)));
  // Wait(0ms) returns false while the server is still running.
  EXPECT_FALSE(child->Wait(0ms));
}

}  // namespace
}  // namespace kestrun::e2e
