// Malformed and unusual HTTP against the running server: broken request
// lines and headers, a head over the size limit, bodies cut short, bytes
// that are not HTTP at all, and requests pipelined on one connection. Each is
// answered with a 4xx status or ends its connection cleanly; the server then
// answers normal requests and holds no descriptor for the connections it
// dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/mcp_messages.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"

namespace kestrun::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view BothTypes = "application/json, text/event-stream";
// Sizes around the server's limit on a request head (1 MiB) and on what it
// reads ahead while a response streams (64 KiB).
constexpr std::size_t OverHeadLimit = (std::size_t{1} << 20) + 4096;
constexpr std::size_t HeaderLineBytes = 64;
constexpr std::size_t BeyondReadAhead = std::size_t{200} << 10;

// How the client leaves a connection after sending its bytes.
enum class Ending {
  KeepOpen,    // waits for the answer with its side open
  CloseWrite,  // ends what it sends, then reads the answer
  Abort,       // resets the connection at once
};

// The status of a refusal, or Closed: the connection ended without one.
constexpr int Closed = 0;

std::string postHead(std::string_view extraHeaders) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: " + std::string(BothTypes) + "\r\n" +
         std::string(extraHeaders) + "\r\n";
}

// A complete POST of body without a session.
std::string rawPost(const std::string& body) {
  return postHead("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

std::string manyHeaders(std::size_t totalBytes) {
  std::string out = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (std::size_t i = 0; out.size() < totalBytes; ++i) {
    std::string line = "X-Filler-" + std::to_string(i) + ": ";
    line.append(HeaderLineBytes - line.size() - 2, 'v').append("\r\n");
    out += line;
  }
  return out + "\r\n";
}

std::string allBytes() {
  std::string out;
  for (int b = 0; b < 256; ++b) out.push_back(static_cast<char>(255 - b));
  return out;
}

class MalformedHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = HttpServerProcess::Start(KESTRUN_BIN, dir_.path());
    ASSERT_NE(server_, nullptr) << "the server did not start";
  }
  void TearDown() override {
    if (!server_) return;
    const std::string err = server_->Process().Stderr();
    // A connection that threw, or a sanitizer's report, shows only here.
    EXPECT_EQ(err.find("connection failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("http: "), std::string::npos) << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  }

  // A normal request on a new connection is answered.
  bool Answers() { return server_->Exchange(PingRequest(1), "") == PongReply(1); }

  TempDir dir_;
  std::unique_ptr<HttpServerProcess> server_;
};

TEST_F(MalformedHttpTest, EachIsRefusedOrClosedAndTheServerServesOn) {
  const struct Case {
    std::string name;
    std::string bytes;
    Ending ending;
    int status;
  } cases[] = {
      // Request lines.
      {"method alone", "GET\r\n\r\n", Ending::KeepOpen, 400},
      {"no version", "GET /mcp\r\n\r\n", Ending::KeepOpen, 400},
      {"unknown version", "GET /mcp HTTP/2.7\r\nHost: 127.0.0.1\r\n\r\n", Ending::KeepOpen, 400},
      {"three words too many", "GET /mcp HTTP/1.1 extra words\r\n\r\n", Ending::KeepOpen, 400},
      {"space before the method", " GET /mcp HTTP/1.1\r\n\r\n", Ending::KeepOpen, 400},
      {"bare line feeds", "GET /mcp HTTP/1.1\nHost: 127.0.0.1\n\n", Ending::KeepOpen, 400},
      {"NUL in the target", std::string("GET /m\0cp HTTP/1.1\r\n\r\n", 22), Ending::KeepOpen, 400},
      {"blank lines only", "\r\n\r\n\r\n", Ending::KeepOpen, 400},
      // Headers.
      {"space before a colon", "GET /mcp HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", Ending::KeepOpen, 400},
      {"control byte in a value", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\x01z\r\n\r\n",
       Ending::KeepOpen, 400},
      {"head over the limit in many headers", manyHeaders(OverHeadLimit), Ending::KeepOpen, 431},
      {"target over the limit", "GET /" + std::string(OverHeadLimit, 'a') + " HTTP/1.1\r\n\r\n",
       Ending::KeepOpen, 431},
      {"head cut short", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAcc", Ending::CloseWrite, Closed},
      {"head cut short, reset", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAcc", Ending::Abort, Closed},
      // Body framing.
      {"length not a number", postHead("Content-Length: ten\r\n"), Ending::KeepOpen, 400},
      {"two lengths", postHead("Content-Length: 2\r\nContent-Length: 3\r\n") + "{}", Ending::KeepOpen, 400},
      {"chunk size overflows", postHead("Transfer-Encoding: chunked\r\n") + "fffffffffffffffff1\r\n",
       Ending::KeepOpen, 400},
      {"body cut short", postHead("Content-Length: 100\r\n") + R"({"jsonrpc":"2.0",)", Ending::CloseWrite,
       400},
      {"chunked body cut short", postHead("Transfer-Encoding: chunked\r\n") + "40\r\n{\"jsonrpc\"",
       Ending::CloseWrite, 400},
      {"body cut short, reset", postHead("Content-Length: 100\r\n") + R"({"jsonrpc":"2.0",)", Ending::Abort,
       Closed},
      // A declared length is a claim: nothing near it is set aside up front.
      {"length far beyond memory", postHead("Content-Length: 1099511627776\r\n") + R"({"jsonrpc":"2.0",)",
       Ending::CloseWrite, 400},
      {"length beyond any string", postHead("Content-Length: 18446744073709551615\r\n") + "{}",
       Ending::CloseWrite, 400},
      // Not HTTP at all.
      {"every byte value", allBytes(), Ending::KeepOpen, 400},
      {"a TLS greeting", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), Ending::CloseWrite,
       400},
      {"text without an end of line", "hello there", Ending::CloseWrite, Closed},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<HttpClient> c = server_->Connect();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->SendRaw(tc.bytes));
    if (tc.ending == Ending::Abort) {
      c->Abort();
    } else {
      if (tc.ending == Ending::CloseWrite) c->CloseWrite();
      const std::optional<HttpResponse> head = c->ReadHead();
      EXPECT_EQ(head ? head->status : Closed, tc.status);
      EXPECT_TRUE(c->WaitClosed()) << "the connection stayed open";
    }
    ASSERT_TRUE(Answers()) << "the server stopped answering";
  }

  EXPECT_TRUE(server_->OnlyListening()) << "sockets of ended connections are left open";
}

TEST_F(MalformedHttpTest, PipelinedRequestsAreAnsweredInOrder) {
  const std::string session = server_->OpenSession();
  ASSERT_FALSE(session.empty());
  const auto post = [&](const std::string& body) {
    return postHead("Mcp-Session-Id: " + session + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n") +
           body;
  };
  const std::string slow = ToolCall(2, "run_command", Args({{"command", "sleep 0.3; echo first"}}));
  // The second request arrives while the first one's answer streams, and
  // the one after it is bigger than what is read ahead meanwhile.
  const std::string big =
      ToolCall(4, "write_file", Args({{"path", "big.txt"}, {"content", std::string(BeyondReadAhead, 'b')}}));

  std::unique_ptr<HttpClient> c = server_->Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendRaw(post(slow) + post(PingRequest(3)) + post(big) + post(PingRequest(5))));

  const std::optional<HttpResponse> first = c->ReadResponse();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  const ToolReply firstReply = DecodeToolReply(EventData(first->body).value_or(""));
  EXPECT_EQ(firstReply.id, 2) << first->body;
  EXPECT_EQ(DecodeRunOutcome(firstReply.text).out, "first") << first->body;

  const std::optional<HttpResponse> second = c->ReadResponse();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(EventData(second->body), PongReply(3));

  const std::optional<HttpResponse> third = c->ReadResponse();
  ASSERT_TRUE(third.has_value());
  const ToolReply written = DecodeToolReply(EventData(third->body).value_or(""));
  EXPECT_EQ(written.id, 4) << third->body;
  EXPECT_FALSE(written.isError) << third->body;

  const std::optional<HttpResponse> fourth = c->ReadResponse();
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(EventData(fourth->body), PongReply(5));
  EXPECT_TRUE(c->Quiet(50ms)) << "more answers than requests";
}

TEST_F(MalformedHttpTest, GarbageAfterPipelinedRequestsEndsTheConnectionAfterTheirAnswers) {
  std::unique_ptr<HttpClient> c = server_->Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendRaw(rawPost(PingRequest(1)) + rawPost(PingRequest(2)) + "NONSENSE\r\n\r\n"));
  for (const int id : {1, 2}) {
    const std::optional<HttpResponse> r = c->ReadResponse();
    ASSERT_TRUE(r.has_value()) << id;
    EXPECT_EQ(EventData(r->body), PongReply(id));
  }
  const std::optional<HttpResponse> refused = c->ReadHead();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(Answers());
}

}  // namespace
}  // namespace kestrun::e2e
