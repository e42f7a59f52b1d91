/*
 * Tests the MCP Session. JSON-RPC text is decoded and fed to Accept, and whatever the session
 * sends comes back through a FakeSink callback, split into replies and notifications. Each session
 * is backed by a McpServer with two tools. "wait" blocks at a Gate under its key argument, so
 * tests can hold calls open and release them in a chosen order. "echo" returns its text as a
 * failed result. The tests pin exact reply bytes, the initialization gate, protocol version
 * negotiation, concurrency and reply order of tool calls, reuse of ids, and the difference between
 * Close and Finish.
 */
#include "mcp/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/jsonrpc.hpp"
#include "mcp/mcp_server.hpp"

namespace kestrun::mcp {
namespace {

using namespace std::chrono_literals;

// Bound on every wait for something another thread does.
constexpr auto WaitLimit = 10s;

// These are the exact bytes every open session receives when a tool is added to the server after
// the session opened.
constexpr std::string_view ListChanged =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})";

// Collects what a session sends.
class FakeSink {
 public:
  // The sink can be called from handler threads, so every access takes mu_. A message sent with a
  // reply-to id counts as a reply, and one without counts as a notification. Each push wakes all
  // waiters.
  Session::Sink Make() {
    return [this](const std::optional<Id>& inReplyTo, std::string json) {
      const std::lock_guard lock(mu_);
      if (inReplyTo) {
        replies_.push_back(std::move(json));
      } else {
        notifications_.push_back(std::move(json));
      }
      cv_.notify_all();
    };
  }

  // The replies sent so far, once there are at least n of them.
  std::vector<std::string> WaitReplies(std::size_t n) {
    std::unique_lock lock(mu_);
    // The wait is capped at WaitLimit. On timeout the failure is recorded and the replies so far
    // are still returned, so callers must check the size before indexing.
    EXPECT_TRUE(cv_.wait_for(lock, WaitLimit, [&] { return replies_.size() >= n; }))
        << "only " << replies_.size() << " of " << n << " replies";
    return replies_;
  }
  std::vector<std::string> Replies() {
    const std::lock_guard lock(mu_);
    return replies_;
  }
  std::vector<std::string> WaitNotifications(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, WaitLimit, [&] { return notifications_.size() >= n; }));
    return notifications_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> replies_;
  std::vector<std::string> notifications_;
};

// Lets tool calls block until the test opens them, and counts the calls
// waiting at the gate.
class Gate {
 public:
  // The call is counted and waiters are notified before it blocks, so WaitWaiting can see that a
  // handler has reached the gate. It goes on once its key or all keys are opened, or after
  // WaitLimit whatever happens.
  void Pass(const std::string& key) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    // Bounded so that a failing test cannot hang the suite.
    cv_.wait_for(lock, WaitLimit, [&] { return all_ || open_.contains(key); });
    --waiting_;
  }
  void Open(const std::string& key) {
    const std::lock_guard lock(mu_);
    // The map is used as a set; opening a key that is already open changes nothing.
    open_.insert({key, true});
    cv_.notify_all();
  }
  void OpenAll() {
    const std::lock_guard lock(mu_);
    all_ = true;
    cv_.notify_all();
  }
  // This counts calls blocked at the gate right now, because the count drops as each call leaves.
  // It returns false if fewer than n are waiting within WaitLimit.
  bool WaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, WaitLimit, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, bool> open_;
  bool all_ = false;
  int waiting_ = 0;
};

Message Decode(std::string_view text) {
  Result<Message> msg = DecodeMessageText(text);
  EXPECT_TRUE(msg.has_value()) << text;
  // If the text does not decode, the failure is recorded and an empty Message is returned, so the
  // test goes on.
  return msg ? std::move(*msg) : Message{};
}

std::string StringArg(const boost::json::object& args, std::string_view key) {
  const boost::json::value* v = args.if_contains(key);
  // A missing or non-string member yields an empty string, so a wait call without a key blocks
  // under the empty key.
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

class SessionTest : public ::testing::Test {
 protected:
  // Both tools use the schema {"type":"object"}, which accepts any arguments object, so the
  // handlers read their members loosely.
  SessionTest() {
    ToolDefinition wait{"wait", "Blocks at the gate under its key, then answers with the key.",
                        boost::json::parse(R"({"type":"object"})").as_object()};
    server_.AddTool(std::move(wait), [this](const boost::json::object& args) -> Result<ToolResult> {
      const std::string key = StringArg(args, "key");
      gate_.Pass(key);
      return ToolResult{"done " + key, false};
    });
    ToolDefinition echo{"echo", "Answers with its text as a failed result.",
                        boost::json::parse(R"({"type":"object"})").as_object()};
    server_.AddTool(std::move(echo), [](const boost::json::object& args) -> Result<ToolResult> {
      return ToolResult{StringArg(args, "text"), true};
    });
    // The close callback counts its calls, so tests can check it runs exactly once.
    session_ = Session::Open(server_, sink_.Make(), [this] {
      const std::lock_guard lock(closedMu_);
      ++closedCalls_;
    });
  }

  // The gate is opened first so any handler still blocked can return. Otherwise WaitClosed could
  // be held up for as long as WaitLimit.
  ~SessionTest() override {
    gate_.OpenAll();
    session_->Close();
    session_->WaitClosed();
  }

  void Send(std::string_view text) { session_->Accept(Decode(text)); }

  // Sends one request and returns the one reply it gets.
  std::string Ask(std::string_view text) {
    // Counting the replies before sending lets Ask return the reply this request caused. This
    // assumes no other reply arrives in between. An empty string means no reply came within
    // WaitLimit.
    const std::size_t before = sink_.Replies().size();
    Send(text);
    const std::vector<std::string> replies = sink_.WaitReplies(before + 1);
    return replies.size() > before ? replies[before] : std::string();
  }

  void Initialize() {
    // The reply is discarded; the call only moves the session to Initialized and records the
    // requested version.
    Ask(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  }

  // This builds a tools/call for the wait tool. The key is pasted into the JSON without escaping.
  std::string Call(int id, std::string_view key) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"wait","arguments":{"key":")" + std::string(key) +
           R"("}}})";
  }
  // The wait handler returns false for isError, so the expected reply has no isError member.
  static std::string CallReply(int id, std::string_view key) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"result":{"content":[{"type":"text","text":"done )" + std::string(key) + R"("}]}})";
  }

  // This name and version are what initialize echoes back in serverInfo.
  McpServer server_{{"kestrun", "1.0.0"}};
  FakeSink sink_;
  Gate gate_;
  std::shared_ptr<Session> session_;
  std::mutex closedMu_;
  int closedCalls_ = 0;
};

TEST_F(SessionTest, GateRefusesAllButInitializePingAndInitializedBeforeInitialize) {
  // An unknown method is refused by the initialization gate with code 0 before the method table is
  // consulted, which is why it gets no "method not found" error.
  EXPECT_EQ(
      Ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":0,"message":"method \"tools/list\" is invalid during session initialization"}})");
  // Even a method outside the table is refused by the gate first.
  EXPECT_EQ(
      Ask(R"({"jsonrpc":"2.0","id":2,"method":"no/such"})"),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":0,"message":"method \"no/such\" is invalid during session initialization"}})");
  EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // A refused notification is dropped: the next reply is the ping's.
  Send(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
  // A refused notification is dropped silently. Sending "notifications/initialized" before
  // initialize does not move the state off Open.
  Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  EXPECT_EQ(session_->CurrentState(), Session::State::Open);
  EXPECT_FALSE(session_->RequestedProtocolVersion().has_value());

  // After initialize, before "notifications/initialized", everything passes.
  Initialize();
  // initialize alone moves the session to Initialized and records the version. Other methods pass
  // without waiting for "notifications/initialized".
  EXPECT_EQ(session_->CurrentState(), Session::State::Initialized);
  EXPECT_EQ(session_->RequestedProtocolVersion(), "2025-06-18");
  const std::string list = Ask(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})");
  EXPECT_TRUE(list.starts_with(R"({"jsonrpc":"2.0","id":5,"result":{"tools":[{"description":"Answers)"))
      << list;
}

TEST_F(SessionTest, InitializeNegotiatesTheRevisionAndAnswersWithExactBytes) {
  // The result's members come in sorted order, and a supported requested revision is echoed back
  // unchanged.
  EXPECT_EQ(
      Ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"logging":{},"tools":{"listChanged":true}},"protocolVersion":"2025-03-26","serverInfo":{"name":"kestrun","version":"1.0.0"}}})");

  // Supported revisions are echoed back. An unknown, padded or empty value, or no value at all,
  // falls back to the default revision. The member name is matched in any letter case.
  const struct {
    std::string params;
    std::string_view answered;
  } cases[] = {
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26 "})", "2025-06-18"},
      {R"({"protocolVersion":""})", "2025-06-18"},
      {R"({})", "2025-06-18"},
      {R"({"PROTOCOLVERSION":"2024-11-05"})", "2024-11-05"},
  };
  int id = 10;
  for (const auto& c : cases) {
    const std::string reply = Ask(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                                  R"(,"method":"initialize","params":)" + c.params + "}");
    EXPECT_NE(reply.find(R"("protocolVersion":")" + std::string(c.answered) + "\""), std::string::npos)
        << c.params << " -> " << reply;
  }
}

TEST_F(SessionTest, MethodTableAnswersWithExactBytes) {
  // logging/setLevel accepts any level string, and the list methods return empty lists. A cursor
  // that does not decode is refused with -32602.
  Initialize();
  // Unsupported methods get -32601. resources/read answers -32002 with the uri under data. A
  // notification method sent with an id gets -32600.
  const struct {
    std::string_view request;
    std::string_view reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{}})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel","params":{"level":"not-a-level"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":3,"result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list","params":{"cursor":""}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/templates/list","params":null})",
       R"({"jsonrpc":"2.0","id":5,"result":{"resourceTemplates":[]}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"prompts/list","params":{"cursor":"not base64!"}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"prompts/get","params":{"name":"a\"b"}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown prompt \"a\\\"b\""}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"resources/read","params":{"uri":"file:///x<y"}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32002,"message":"Resource not found","data":{"uri":"file:///x\u003cy"}}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"resources/subscribe","params":{"uri":"u"}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found: server does not support resource subscriptions"}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"resources/unsubscribe","params":{"uri":"u"}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"method not found: \"resources/unsubscribe\""}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"completion/complete","params":{}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32601,"message":"method not found: \"completion/complete\""}})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"no/such"})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32601,"message":"method not found: \"no/such\""}})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32600,"message":"invalid request: unexpected id for \"notifications/initialized\""}})"},
      {R"({"jsonrpc":"2.0","id":14,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":14,"error":{"code":-32600,"message":"invalid request: missing required \"params\""}})"},
      {R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":null})",
       R"({"jsonrpc":"2.0","id":15,"error":{"code":-32600,"message":"handling 'tools/call': invalid request: missing required \"params\""}})"},
      {R"({"jsonrpc":"2.0","id":16,"method":"tools/call","params":[1]})",
       R"({"jsonrpc":"2.0","id":16,"error":{"code":0,"message":"handling 'tools/call': unmarshaling \"[1]\" into a CallToolParams: cannot unmarshal array into CallToolParams"}})"},
      {R"({"jsonrpc":"2.0","id":17,"method":"logging/setLevel","params":{"Level":3}})",
       R"({"jsonrpc":"2.0","id":17,"error":{"code":0,"message":"handling 'logging/setLevel': unmarshaling \"{\\\"Level\\\":3}\" into a SetLoggingLevelParams: cannot unmarshal number into field \"level\" of type string"}})"},
      {R"({"jsonrpc":"2.0","id":18,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a<b"}}})",
       R"({"jsonrpc":"2.0","id":18,"result":{"content":[{"type":"text","text":"a\u003cb"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":19,"method":"tools/call","params":{"name":"Echo"}})",
       R"({"jsonrpc":"2.0","id":19,"error":{"code":-32602,"message":"unknown tool \"Echo\""}})"},
      // Ids: a fraction is cut off; a string stays a string.
      {R"({"jsonrpc":"2.0","id":7.5,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-2.9,"method":"ping"})", R"({"jsonrpc":"2.0","id":-2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", R"({"jsonrpc":"2.0","id":"7","result":{}})"},
      // Member names in any letter case.
      {R"({"JSONRPC":"2.0","ID":20,"Method":"ping"})", R"({"jsonrpc":"2.0","id":20,"result":{}})"},
  };
  // Absent params fails the presence check with -32600. Null params passes that check and fails
  // inside the handler under the "handling" prefix. Wrongly shaped params fail unmarshaling with
  // code 0. Numeric ids lose their fraction toward zero (7.5 becomes 7, -2.9 becomes -2).
  for (const auto& c : cases) EXPECT_EQ(Ask(c.request), c.reply) << c.request;
}

TEST_F(SessionTest, InitializeParamsMissingOrNull) {
  // Absent params fails the presence check with -32600, while null params reaches the handler and
  // fails there with code 0. A numeric protocolVersion fails unmarshaling with code 0.
  EXPECT_EQ(
      Ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"invalid request: missing required \"params\""}})");
  EXPECT_EQ(
      Ask(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":null})"),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":0,"message":"handling 'initialize': missing required \"params\""}})");
  EXPECT_EQ(
      Ask(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":1}})"),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":0,"message":"handling 'initialize': unmarshaling \"{\\\"protocolVersion\\\":1}\" into a InitializeParams: cannot unmarshal number into field \"protocolVersion\" of type string"}})");
  // None of these initialized the session.
  EXPECT_FALSE(session_->HasInitializeParams());
}

TEST_F(SessionTest, NotificationsNeverAnswer) {
  Initialize();
  // None of these produce a reply: unknown notifications, a ping without an id, progress without
  // params, initialized with array params or sent twice, and a reply from the client.
  for (const std::string_view n : {
           R"({"jsonrpc":"2.0","method":"no/such"})",
           R"({"jsonrpc":"2.0","method":"ping"})",  // a request without an id
           R"({"jsonrpc":"2.0","method":"notifications/progress"})",
           R"({"jsonrpc":"2.0","method":"notifications/initialized","params":[]})",
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
           R"({"jsonrpc":"2.0","id":99,"result":{}})",  // a reply from the client
       }) {
    Send(n);
  }
  EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Only initialize and the final ping were answered, which shows every message above went
  // unanswered.
  EXPECT_EQ(sink_.Replies().size(), 2u);  // initialize and ping
}

TEST_F(SessionTest, PingIsAnsweredWhileACallRuns) {
  Initialize();
  Send(Call(1, "slow"));
  // Waiting until the handler is at the gate makes sure the ping arrives while the call is really
  // running.
  ASSERT_TRUE(gate_.WaitWaiting(1));
  EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  gate_.Open("slow");
  // Three replies come back: initialize, the ping, and finally the call.
  EXPECT_EQ(sink_.WaitReplies(3).back(), CallReply(1, "slow"));
}

TEST_F(SessionTest, RepliesGoOutInTheOrderHandlersFinish) {
  Initialize();
  Send(Call(1, "first"));
  Send(Call(2, "second"));
  ASSERT_TRUE(gate_.WaitWaiting(2));
  // Releasing the second call first shows that replies go out as handlers finish, not in request
  // order.
  gate_.Open("second");
  EXPECT_EQ(sink_.WaitReplies(2).back(), CallReply(2, "second"));
  gate_.Open("first");
  EXPECT_EQ(sink_.WaitReplies(3).back(), CallReply(1, "first"));
}

TEST_F(SessionTest, RequestReusingAnIdInProgressIsDropped) {
  Initialize();
  Send(Call(1, "k"));
  ASSERT_TRUE(gate_.WaitWaiting(1));
  // Numeric id 1 is still in progress, so this ping is dropped and never answered. The string "1"
  // counts as a different id.
  Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // The string "1" is another id.
  EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","id":"1","method":"ping"})"),
            R"({"jsonrpc":"2.0","id":"1","result":{}})");
  gate_.Open("k");
  const std::vector<std::string> replies = sink_.WaitReplies(3);
  EXPECT_EQ(replies.back(), CallReply(1, "k"));
  // Once answered, the id is free again.
  EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // The four replies are initialize, the string-id ping, the call, and the later ping. The dropped
  // ping never got a reply.
  EXPECT_EQ(sink_.Replies().size(), 4u);
}

TEST_F(SessionTest, CancelledCallIsStillAnswered) {
  Initialize();
  Send(Call(5, "c"));
  ASSERT_TRUE(gate_.WaitWaiting(1));
  // Neither a valid cancellation nor malformed ones (a boolean id, string params) stop the handler
  // or suppress its reply.
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,"reason":"bored"}})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":true}})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":"x"})");
  gate_.Open("c");
  EXPECT_EQ(sink_.WaitReplies(2).back(), CallReply(5, "c"));
}

TEST_F(SessionTest, ManyCallsRunAtOnce) {
  Initialize();
  constexpr int calls = 64;
  // 64 calls are sent at once. WaitWaiting(64) succeeding shows all of them are in their handlers
  // together. Their reply order is unknown, so replies are sorted before comparing.
  for (int i = 0; i < calls; ++i) Send(Call(100 + i, "all"));
  // All of them are inside their handler at the same time: nothing caps them.
  ASSERT_TRUE(gate_.WaitWaiting(calls));
  gate_.Open("all");
  const std::vector<std::string> replies = sink_.WaitReplies(1 + calls);
  std::vector<std::string> calls_answered(replies.begin() + 1, replies.end());
  std::sort(calls_answered.begin(), calls_answered.end());
  std::vector<std::string> expected;
  for (int i = 0; i < calls; ++i) expected.push_back(CallReply(100 + i, "all"));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls_answered, expected);
}

TEST_F(SessionTest, CloseDiscardsTheRepliesOfRunningHandlers) {
  Initialize();
  Send(Call(1, "k"));
  ASSERT_TRUE(gate_.WaitWaiting(1));
  // Close moves the session to Closing at once, while the handler is still blocked. After that the
  // ping is ignored and the handler's reply is discarded, leaving only initialize's reply.
  session_->Close();
  EXPECT_EQ(session_->CurrentState(), Session::State::Closing);
  // Nothing is accepted any more.
  Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  gate_.Open("k");
  session_->WaitClosed();
  EXPECT_EQ(session_->CurrentState(), Session::State::Closed);
  EXPECT_EQ(sink_.Replies().size(), 1u);
  const std::lock_guard lock(closedMu_);
  // The close callback ran exactly once.
  EXPECT_EQ(closedCalls_, 1);
}

TEST_F(SessionTest, FinishSendsTheRepliesOfRunningHandlers) {
  Initialize();
  Send(Call(1, "k"));
  ASSERT_TRUE(gate_.WaitWaiting(1));
  // Finish stops accepting new requests, so ping 2 gets no reply, but it still sends the reply of
  // the call already running.
  session_->Finish();
  Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  gate_.Open("k");
  session_->WaitClosed();
  const std::vector<std::string> replies = sink_.Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], CallReply(1, "k"));
  // A second close changes nothing.
  session_->Close();
  const std::lock_guard lock(closedMu_);
  EXPECT_EQ(closedCalls_, 1);
}

TEST_F(SessionTest, ListChangedGoesToConnectedSessionsAfterRegistration) {
  FakeSink other;
  // The second session is opened without a close callback. It has to be closed here, because the
  // fixture's destructor closes only session_.
  const std::shared_ptr<Session> second = Session::Open(server_, other.Make());
  server_.AddTool({"late", "d", boost::json::parse(R"({"type":"object"})").as_object()},
                  [](const boost::json::object&) -> Result<ToolResult> { return ToolResult{}; });
  // Adding a tool sends the exact ListChanged notification to every open session.
  EXPECT_EQ(other.WaitNotifications(1).front(), ListChanged);
  EXPECT_EQ(sink_.WaitNotifications(1).back(), ListChanged);
  second->Close();
  second->WaitClosed();
}

// CheckMessage first looks up the method, so an unknown name fails even for a notification. It
// then matches the id against the method's kind: a notification method must have no id and a
// request must have one. Last it checks that params are present where required, with null counting
// as present. A message with no method, such as a client reply, passes. IsKnownMethod matches the
// name case-sensitively.
TEST(SessionChecks, CheckMessageRunsLookupKindAndParamsPresenceInOrder) {
  const struct {
    std::string_view message;
    std::string_view error;  // empty: passes
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"no/such"})", R"(method not found: "no/such")"},
      {R"({"jsonrpc":"2.0","method":"no/such"})", R"(method not found: "no/such")"},
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})",
       R"(invalid request: unexpected id for "notifications/initialized")"},
      {R"({"jsonrpc":"2.0","method":"tools/call"})", R"(invalid request: missing id for "tools/call")"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", R"(invalid request: missing required "params")"},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})",
       R"(invalid request: missing required "params")"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":null})", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", ""},
  };
  for (const auto& c : cases) {
    const Status st = CheckMessage(Decode(c.message));
    EXPECT_EQ(st ? std::string() : st.error().message, c.error) << c.message;
  }
  EXPECT_TRUE(IsKnownMethod("resources/templates/list"));
  EXPECT_FALSE(IsKnownMethod("Ping"));
}

}  // namespace
}  // namespace kestrun::mcp
