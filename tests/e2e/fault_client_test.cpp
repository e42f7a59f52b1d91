// Clients that go away or stop reading in the middle of a call, over stdio
// and over HTTP: the server ends by the broken-pipe signal on stdio, and over
// HTTP drops what the departed client would have received while it goes on
// serving everyone else, the abandoned session included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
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

// Pause between checks of something the server does on its own.
constexpr auto PollInterval = 10ms;

// Waits until path exists, or the bound passes, or the server ends.
bool waitForFile(const std::string& path, Child& server) {
  const auto deadline = std::chrono::steady_clock::now() + ChildWaitLimit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (server.Wait(PollInterval)) return false;
  }
  return true;
}

void touch(const std::string& path) {
  std::ofstream(path) << "";
}

// A command that marks its start, waits for the file go, then runs finish.
std::string gatedCommand(const TempDir& dir, const std::string& finish) {
  return "touch " + dir / "started" + "; while [ ! -e " + dir / "go" + " ]; do sleep 0.01; done; " + finish;
}

// Waits until a thread of pid is inside a write to its standard output.
bool waitUntilWritingOutput(pid_t pid, Child& server) {
  const auto deadline = std::chrono::steady_clock::now() + ChildWaitLimit;
  while (!WritingTo(pid, STDOUT_FILENO)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (server.Wait(PollInterval)) return false;
  }
  return true;
}

TEST(ClientGoneTest, StdioReaderClosedDuringACallEndsTheServerBySignal) {
  const struct {
    std::string name;
    std::string finish;      // what the call does once it may go on
    bool closeWhileWriting;  // else the reading end is closed before
  } cases[] = {
      {"closed before the reply", "echo done", false},
      // A reply far larger than a pipe holds: the write is cut off midway.
      {"closed while the reply is written", "head -c 1048576 /dev/zero | tr '\\0' x", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    std::unique_ptr<StdioServer> server = StdioServer::Start(KESTRUN_BIN, dir.path());
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->Initialize());
    const std::optional<pid_t> pid = server->Pid();
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(server->Send(ToolCall(1, "run_command", Args({{"command", gatedCommand(dir, tc.finish)}}))));
    ASSERT_TRUE(waitForFile(dir / "started", server->Process()));

    if (tc.closeWhileWriting) {
      touch(dir / "go");
      ASSERT_TRUE(waitUntilWritingOutput(*pid, server->Process()));
      server->Process().CloseStdout();
    } else {
      server->Process().CloseStdout();
      touch(dir / "go");
    }
    EXPECT_EQ(server->Process().Wait(), 128 + SIGPIPE) << server->Process().Stderr();
  }
}

class HttpClientGoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = HttpServerProcess::Start(KESTRUN_BIN, dir_.path());
    ASSERT_NE(server_, nullptr) << "the server did not start";
  }
  void TearDown() override {
    if (server_) {
      const std::string err = server_->Process().Stderr();
      EXPECT_EQ(err.find("connection failed"), std::string::npos) << err;
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }
  }

  // Whether the session answers a ping with id: a ping whose id is still
  // taken by a running call is dropped, so it is sent again until the bound.
  bool answersPing(const std::string& session, int64_t id) {
    const auto deadline = std::chrono::steady_clock::now() + HttpWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (server_->Exchange(PingRequest(id), session) == PongReply(id)) return true;
      if (server_->Process().Wait(PollInterval)) return false;
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<HttpServerProcess> server_;
};

TEST_F(HttpClientGoneTest, ClosedMidCallAndMidGetTheServerServesOnAndTheSessionAnswers) {
  const std::string leaving = server_->OpenSession();
  const std::string other = server_->OpenSession();
  ASSERT_FALSE(leaving.empty());
  ASSERT_FALSE(other.empty());

  // A two-second call whose client goes away while it runs.
  std::unique_ptr<HttpClient> caller = server_->Connect();
  ASSERT_NE(caller, nullptr);
  const std::string command = "touch " + dir_ / "call.started" + "; sleep 2; touch " + dir_ / "call.done";
  ASSERT_TRUE(caller->Send(
      HttpServerProcess::Post(ToolCall(1, "run_command", Args({{"command", command}})), leaving)));
  ASSERT_TRUE(waitForFile(dir_ / "call.started", server_->Process()));
  caller->Abort();

  // A standalone stream of the same session whose client goes away.
  std::unique_ptr<HttpClient> getter = server_->Connect();
  ASSERT_NE(getter, nullptr);
  HttpRequest get;
  get.method = "GET";
  get.headers = {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", leaving}};
  ASSERT_TRUE(getter->Send(get));
  const std::optional<HttpResponse> head = getter->ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  getter->Abort();

  // Meanwhile other clients, and other requests of the session, are served.
  const std::optional<std::string> otherReply =
      server_->Exchange(ToolCall(7, "run_command", Args({{"command", "echo other"}})), other);
  ASSERT_TRUE(otherReply.has_value());
  const ToolReply decoded = DecodeToolReply(*otherReply);
  EXPECT_FALSE(decoded.isError) << decoded.raw;
  EXPECT_EQ(DecodeRunOutcome(decoded.text).out, "other") << decoded.raw;
  EXPECT_EQ(server_->Exchange(PingRequest(2), leaving), PongReply(2));

  // Once the call is over its reply is dropped, and its id is free again.
  ASSERT_TRUE(waitForFile(dir_ / "call.done", server_->Process()));
  EXPECT_TRUE(answersPing(leaving, 1));

  // The standalone stream is free again for a new GET.
  const auto deadline = std::chrono::steady_clock::now() + HttpWaitLimit;
  std::optional<int> status;
  while (std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<HttpClient> again = server_->Connect();
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(again->Send(get));
    const std::optional<HttpResponse> h = again->ReadHead();
    ASSERT_TRUE(h.has_value());
    status = h->status;
    if (status != 409) break;
    ASSERT_FALSE(server_->Process().Wait(PollInterval));
  }
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(server_->Process().Wait(0ms)) << "the server ended";
  EXPECT_TRUE(server_->OnlyListening()) << "the departed clients' sockets are left open";
}

TEST_F(HttpClientGoneTest, AClientThatStopsReadingHoldsUpNoOne) {
  const std::string session = server_->OpenSession();
  ASSERT_FALSE(session.empty());

  // Control bytes are escaped twice on their way out (in the result text,
  // then in the reply): some 14 MiB, far more than the socket buffers hold
  // while the client reads nothing.
  const std::string flood = "head -c 1048576 /dev/zero | tr '\\0' '\\001'";
  std::unique_ptr<HttpClient> stalled = server_->Connect();
  ASSERT_NE(stalled, nullptr);
  ASSERT_TRUE(stalled->Send(HttpServerProcess::Post(
      ToolCall(1, "run_command", Args({{"command", flood + "; " + flood + " >&2"}})), session)));
  const std::optional<HttpResponse> head = stalled->ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);

  // Its reply is stuck in a full socket; the same session and other
  // clients are answered all the same.
  EXPECT_EQ(server_->Exchange(PingRequest(2), session), PongReply(2));
  const std::optional<std::string> written = server_->Exchange(
      ToolCall(3, "write_file", Args({{"path", "after.txt"}, {"content", "still here"}})), session);
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(DecodeToolReply(*written).isError) << *written;
  const std::string fresh = server_->OpenSession();
  EXPECT_FALSE(fresh.empty());

  stalled->Abort();
  EXPECT_TRUE(answersPing(session, 1));
  EXPECT_FALSE(server_->Process().Wait(0ms)) << "the server ended";
  EXPECT_TRUE(server_->OnlyListening()) << "the departed client's socket is left open";
}

}  // namespace
}  // namespace kestrun::e2e
