/*
 * Tests the HTTP session layer: session id generation, the per-session SessionEntry, and the
 * SessionTable that finds entries by id. Each SessionEntryTest fixture builds an McpServer with a
 * "block" tool held by a Gate, and opens an entry named "ID" whose close callback records the id.
 * Tests hand messages in with Offer, run them with Drain, and pull replies from response or
 * standalone streams with Take. A shared Wake, built on an io_context that is never run, is the
 * signal the tests inspect with TryTake to see whether the entry has asked its caller to look
 * again. Teardown opens the gate before closing, so a held tool call can end and WaitClosed can
 * return.
 */
#include "mcp/http_sessions.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrun::mcp {
namespace {

using namespace std::chrono_literals;

// Bound on every wait for something another thread does.
constexpr auto WaitLimit = 10s;

// Records a test failure naming the text when decoding fails, and returns an empty Message so the
// test can go on instead of crashing on a missing value.
Message Decode(std::string_view text) {
  Result<Message> msg = DecodeMessageText(text);
  EXPECT_TRUE(msg.has_value()) << text;
  return msg ? std::move(*msg) : Message{};
}
// Ping builds a request with a numeric id, and Pong builds the exact reply text the entry is
// expected to produce for it; for example, Ping(3) is answered by Pong(3).
std::string Ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}
std::string Pong(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
}

// Holds the "block" tool's calls until opened.
class Gate {
 public:
  // Counts the caller as entered and wakes WaitEntered before blocking, so a test learns the tool
  // call has started while it is still held; it returns only after Open.
  void Pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // open_ never goes back to false, so every later Pass returns at once; the fixture destructor
  // relies on this to release any call still held.
  void Open() {
    const std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if no call has entered within WaitLimit, so a tool call that never starts fails
  // the test instead of hanging it.
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, WaitLimit, [&] { return entered_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

class SessionEntryTest : public ::testing::Test {
 protected:
  // The "block" tool returns only after the gate opens, which gives tests a request that stays
  // running. The close callback is guarded by mu_ because it may run on a thread other than the
  // test's.
  SessionEntryTest() : server_(Implementation{"test", "0"}) {
    server_.AddTool({"block", "Waits at the gate.", boost::json::parse(R"({"type":"object"})").as_object()},
                    [this](const boost::json::object&) -> Result<ToolResult> {
                      gate_.Pass();
                      return ToolResult{"passed", false};
                    });
    entry_ = SessionEntry::Open(server_, "ID", [this](const SessionEntry& e) {
      const std::lock_guard lock(mu_);
      closedIds_.push_back(e.SessionId());
    });
  }
  // The gate opens before Close so that a call still held in Pass can finish; the last test shows
  // that the entry does not count as closed while a call is running, so WaitClosed would otherwise
  // never return.
  ~SessionEntryTest() override {
    gate_.Open();
    entry_->Close();
    entry_->WaitClosed();
  }

  // Hands text over; the queue is drained by Drain.
  SessionEntry::HandOver::State Offer(std::string_view text, std::unique_ptr<SessionEntry::HandOver>& h) {
    // The HandOver lives in the caller's unique_ptr because an offer that returns Waiting is later
    // checked with Poll, so it must outlive this call.
    h = std::make_unique<SessionEntry::HandOver>(Decode(text), wake_);
    return entry_->Offer(*h);
  }
  void Give(std::string_view text) {
    std::unique_ptr<SessionEntry::HandOver> h;
    // Give is for messages that must fit in the queue at once; tests that fill the queue use Offer
    // and check for Waiting themselves.
    EXPECT_EQ(Offer(text, h), SessionEntry::HandOver::State::Queued) << text;
  }
  void Drain() { entry_->Drain(); }

  // Everything taken from stream until it reports something other than
  // Open, or until limit passes.
  std::vector<std::string> TakeAll(EventStream& stream, SessionEntry::StreamState& last) {
    // Take is polled with yields because replies are produced asynchronously. The loop ends when
    // the state leaves Open, for example Answered once every awaited id has a reply, or when the
    // deadline passes, and it returns everything gathered so far.
    std::vector<std::string> all;
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    for (;;) {
      std::vector<std::string> events;
      last = entry_->Take(stream, events);
      all.insert(all.end(), events.begin(), events.end());
      if (last != SessionEntry::StreamState::Open || std::chrono::steady_clock::now() > deadline) return all;
      std::this_thread::yield();
    }
  }

  McpServer server_;
  Gate gate_;
  boost::asio::io_context io_;
  // A single wake is shared by every stream and hand-over in a test, so TryTake sees a signal from
  // any of them.
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>(io_.get_executor());
  std::shared_ptr<SessionEntry> entry_;
  std::mutex mu_;
  std::vector<std::string> closedIds_;
};

// Each of the 1000 ids must have SessionIdLength characters, all drawn from SessionIdAlphabet, and
// no two of them may be equal.
TEST(SessionIdTest, TwentySixCharactersOfTheAlphabet) {
  std::set<char> seen;
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const Result<std::string> id = NewSessionId();
    ASSERT_TRUE(id.has_value()) << id.error().message;
    ASSERT_EQ(id->size(), SessionIdLength);
    ASSERT_EQ(id->find_first_not_of(SessionIdAlphabet), std::string::npos) << *id;
    seen.insert(id->begin(), id->end());
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 1000U);
  // 26000 draws from 32 characters: every one of them shows up.
  EXPECT_EQ(seen.size(), SessionIdAlphabet.size());
}

// Stream a awaits ids 1 and 3, and stream b awaits id 2. The pings arrive as 3, 2, 1, and each
// reply lands on its own request's stream in arrival order, so a reads Pong(3) before Pong(1).
// Each stream ends Answered once all of its ids are answered.
TEST_F(SessionEntryTest, RepliesGoToTheStreamOfTheirRequest) {
  const std::shared_ptr<EventStream> a = entry_->OpenResponseStream({Id(int64_t{1}), Id(int64_t{3})}, wake_);
  const std::shared_ptr<EventStream> b = entry_->OpenResponseStream({Id(int64_t{2})}, wake_);
  for (const int id : {3, 2, 1}) Give(Ping(id));
  Drain();
  // After Drain, the wake has been signaled, which is how a waiting handler learns that replies
  // are ready.
  EXPECT_TRUE(wake_->TryTake());

  SessionEntry::StreamState state{};
  std::vector<std::string> events;
  EXPECT_EQ(TakeAll(*a, state), (std::vector<std::string>{Pong(3), Pong(1)}));
  EXPECT_EQ(state, SessionEntry::StreamState::Answered);
  EXPECT_EQ(TakeAll(*b, state), (std::vector<std::string>{Pong(2)}));
  EXPECT_EQ(state, SessionEntry::StreamState::Answered);
}

// The second stream lists id 1, which the first stream already awaits, and id 2 twice. Only one id
// 2 counts, so each stream awaits exactly one reply.
TEST_F(SessionEntryTest, IdsAlreadyRoutedAreNotAwaited) {
  const std::shared_ptr<EventStream> first = entry_->OpenResponseStream({Id(int64_t{1})}, wake_);
  const std::shared_ptr<EventStream> second =
      entry_->OpenResponseStream({Id(int64_t{1}), Id(int64_t{2}), Id(int64_t{2})}, wake_);
  EXPECT_EQ(first->unanswered, 1U);
  EXPECT_EQ(second->unanswered, 1U);
}

TEST_F(SessionEntryTest, DetachedStreamsDropTheirReplies) {
  const std::shared_ptr<EventStream> gone = entry_->OpenResponseStream({Id(int64_t{1})}, wake_);
  // After Detach, the reply to id 1 reaches no stream, and the detached stream's ready list stays
  // empty.
  entry_->Detach(gone);
  Give(Ping(1));
  Drain();
  EXPECT_TRUE(gone->ready.empty());
  // The id is free again, and its next reply reaches the next stream.
  const std::shared_ptr<EventStream> next = entry_->OpenResponseStream({Id(int64_t{1})}, wake_);
  EXPECT_EQ(next->unanswered, 1U);
  Give(Ping(1));
  Drain();
  SessionEntry::StreamState state{};
  EXPECT_EQ(TakeAll(*next, state), (std::vector<std::string>{Pong(1)}));
}

TEST_F(SessionEntryTest, StandaloneStreamTakesTheServersOwnMessages) {
  // Only one standalone stream may be attached at a time. A second attach gets Busy until Detach
  // frees the slot.
  auto [attached, stream] = entry_->AttachStandalone(wake_);
  ASSERT_EQ(attached, SessionEntry::Attach::Attached);
  EXPECT_EQ(entry_->AttachStandalone(wake_).first, SessionEntry::Attach::Busy);

  // A new tool makes the server announce a changed list to every session.
  server_.AddTool({"late", "d", boost::json::parse(R"({"type":"object"})").as_object()},
                  [](const boost::json::object&) -> Result<ToolResult> { return ToolResult{}; });
  std::vector<std::string> events;
  const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
  // The notification is sent asynchronously, so Take is polled until an event appears or WaitLimit
  // passes. The state stays Open because a standalone stream awaits no ids.
  while (events.empty() && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(entry_->Take(*stream, events), SessionEntry::StreamState::Open);
    std::this_thread::yield();
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})"}));

  entry_->Detach(stream);
  EXPECT_EQ(entry_->AttachStandalone(wake_).first, SessionEntry::Attach::Attached);
}

// Twelve ids are awaited. The first InboundQueueCapacity pings queue at once, and the literals 11
// and 12 assume that capacity is 10. The overflow offers get Waiting and do not signal the wake.
// After Drain they are queued and the wake fires, and the replies come back in id order 1 to 12,
// so the waiting offers join behind the earlier messages in the order they were made.
TEST_F(SessionEntryTest, QueueKeepsArrivalOrderAndMakesTheOverflowWait) {
  const std::shared_ptr<EventStream> stream = entry_->OpenResponseStream(
      {Id(int64_t{1}), Id(int64_t{2}), Id(int64_t{3}), Id(int64_t{4}), Id(int64_t{5}), Id(int64_t{6}),
       Id(int64_t{7}), Id(int64_t{8}), Id(int64_t{9}), Id(int64_t{10}), Id(int64_t{11}), Id(int64_t{12})},
      wake_);
  for (int id = 1; id <= static_cast<int>(InboundQueueCapacity); ++id) Give(Ping(id));
  std::unique_ptr<SessionEntry::HandOver> eleventh;
  std::unique_ptr<SessionEntry::HandOver> twelfth;
  EXPECT_EQ(Offer(Ping(11), eleventh), SessionEntry::HandOver::State::Waiting);
  EXPECT_EQ(Offer(Ping(12), twelfth), SessionEntry::HandOver::State::Waiting);
  EXPECT_FALSE(wake_->TryTake());

  Drain();
  EXPECT_EQ(entry_->Poll(*eleventh), SessionEntry::HandOver::State::Queued);
  EXPECT_EQ(entry_->Poll(*twelfth), SessionEntry::HandOver::State::Queued);
  EXPECT_TRUE(wake_->TryTake());

  std::vector<std::string> want;
  for (int id = 1; id <= 12; ++id) want.push_back(Pong(id));
  SessionEntry::StreamState state{};
  EXPECT_EQ(TakeAll(*stream, state), want);
  EXPECT_EQ(state, SessionEntry::StreamState::Answered);
}

// Close refuses both the waiting hand-over and any later Offer, and it signals the wake. Messages
// already queued are dropped, so Drain produces no replies and the stream reports Closing. With no
// call running, ClosedOrNotify reports the entry closed at once, and the callback has run exactly
// once with "ID".
TEST_F(SessionEntryTest, CloseRefusesWaitersAndEndsStreams) {
  const std::shared_ptr<EventStream> stream = entry_->OpenResponseStream({Id(int64_t{1})}, wake_);
  for (int id = 1; id <= static_cast<int>(InboundQueueCapacity); ++id) Give(Ping(id));
  std::unique_ptr<SessionEntry::HandOver> waiting;
  EXPECT_EQ(Offer(Ping(11), waiting), SessionEntry::HandOver::State::Waiting);

  entry_->Close();
  EXPECT_TRUE(entry_->IsClosing());
  EXPECT_EQ(entry_->Poll(*waiting), SessionEntry::HandOver::State::Refused);
  EXPECT_TRUE(wake_->TryTake());
  std::unique_ptr<SessionEntry::HandOver> late;
  EXPECT_EQ(Offer(Ping(12), late), SessionEntry::HandOver::State::Refused);

  // Nothing queued reaches the session any more.
  Drain();
  std::vector<std::string> events;
  EXPECT_EQ(entry_->Take(*stream, events), SessionEntry::StreamState::Closing);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(entry_->ClosedOrNotify(wake_));
  const std::lock_guard lock(mu_);
  EXPECT_EQ(closedIds_, std::vector<std::string>{"ID"});
}

// The entry is initialized first, so the blocking tools/call actually runs the tool. Once the tool
// has entered the gate, Close cannot finish: ClosedOrNotify returns false and arms the wake
// instead.
TEST_F(SessionEntryTest, ClosedOnlyOnceRunningCallsEndAndTheirRepliesAreDiscarded) {
  Give(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  const std::shared_ptr<EventStream> stream = entry_->OpenResponseStream({Id(int64_t{1})}, wake_);
  Give(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"block"}})");
  Drain();
  ASSERT_TRUE(gate_.WaitEntered());

  entry_->Close();
  EXPECT_FALSE(entry_->ClosedOrNotify(wake_));
  // Empties the wake, so the check after the gate opens sees only the signal from the running call
  // ending.
  while (wake_->TryTake()) {
  }
  gate_.Open();
  entry_->WaitClosed();
  EXPECT_TRUE(wake_->TryTake());
  EXPECT_TRUE(entry_->ClosedOrNotify(wake_));
  EXPECT_TRUE(stream->ready.empty());
}

// Add refuses a second entry under an id that is already present. Each entry's close callback
// removes it, so the table holds only open sessions.
TEST(SessionTableTest, FindsOpenSessionsOnly) {
  McpServer server(Implementation{"test", "0"});
  SessionTable table;
  auto open = [&](std::string id) {
    return SessionEntry::Open(server, std::move(id), [&table](const SessionEntry& e) { table.Remove(e); });
  };
  const std::shared_ptr<SessionEntry> a = open("A");
  const std::shared_ptr<SessionEntry> twin = open("A");
  ASSERT_TRUE(table.Add(a));
  EXPECT_FALSE(table.Add(twin));
  EXPECT_EQ(table.Find("A"), a);
  EXPECT_EQ(table.Find("B"), nullptr);

  // Closing an entry that is not the table's leaves the table's alone.
  twin->Close();
  EXPECT_EQ(table.Find("A"), a);
  a->Close();
  EXPECT_EQ(table.Find("A"), nullptr);
  EXPECT_TRUE(table.All().empty());
}

}  // namespace
}  // namespace kestrun::mcp
