// The sessions of the streamable HTTP transport: each live session's
// connection state (its inbound queue, the event streams its replies and
// notifications go to, and its closing), and the table that names them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/session.hpp"

namespace kestrun::mcp {

// Messages a session's inbound queue holds; a POST waits while it is full.
inline constexpr std::size_t InboundQueueCapacity = 10;
// Characters of a session identifier, and the alphabet they come from.
inline constexpr std::size_t SessionIdLength = 26;
inline constexpr std::string_view SessionIdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// A fresh identifier from the system's secure random source: each character
// picked by the low 5 bits of one random byte.
[[nodiscard]] Result<std::string> NewSessionId();

// Wakes the one coroutine of a connection from any thread. A wake-up that
// comes while the coroutine is busy is kept, so none is lost; the coroutine
// checks again what it waits for after each one.
class Wake {
 public:
  explicit Wake(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}
  void Notify() { (void)channel_.try_send(boost::system::error_code{}); }
  template <class Token>
  auto AsyncWait(Token&& token) {
    return channel_.async_receive(std::forward<Token>(token));
  }
  // Takes a pending wake-up without waiting; whether there was one.
  bool TryTake() {
    return channel_.try_receive([](boost::system::error_code) {});
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// Where the messages of one response go: a POST's stream for the replies to
// its requests, or the session's standalone stream for a GET. The fields are
// guarded by the owning entry's lock; the one coroutine writing the
// response takes the ready events and writes them, so events never
// interleave.
struct EventStream {
  explicit EventStream(std::shared_ptr<Wake> w, bool isStandalone)
      : wake(std::move(w)), standalone(isStandalone) {}
  const std::shared_ptr<Wake> wake;
  const bool standalone;
  std::vector<std::string> ready;  // message texts not yet written
  std::size_t unanswered = 0;      // requests still waiting for a reply
  bool attached = true;            // false once its response has ended
};

// One session with its connection state.
class SessionEntry : public std::enable_shared_from_this<SessionEntry> {
 public:
  // Called with the entry once its session is Closed (after the handlers
  // still running when it was closed), before ClosedOrNotify says so.
  using ClosedHandler = std::function<void(const SessionEntry&)>;

  // Opens a session on server.
  static std::shared_ptr<SessionEntry> Open(McpServer& server, std::string id, ClosedHandler onClosed);

  [[nodiscard]] const std::string& SessionId() const { return id_; }
  [[nodiscard]] const Session& Core() const { return *session_; }

  // ---- event streams

  // A stream for the replies to ids, each routed to it. An id that is
  // already routed, or that repeats, is not counted: the session drops a
  // request whose id is in progress, so no reply would come for it here.
  std::shared_ptr<EventStream> OpenResponseStream(const std::vector<Id>& ids, std::shared_ptr<Wake> wake);

  enum class Attach { Attached, Busy, Closing };
  // The standalone stream, unless a response is attached to it already.
  std::pair<Attach, std::shared_ptr<EventStream>> AttachStandalone(std::shared_ptr<Wake> wake);

  enum class StreamState { Open, Answered, Closing };
  // Moves the stream's ready events into events (empty on entry). Answered:
  // every request of a response stream has its reply among those taken.
  // Closing: the session is closing; nothing more is to be written.
  StreamState Take(EventStream& stream, std::vector<std::string>& events);
  // The stream's response has ended: whatever comes for it from now on is
  // dropped, and the standalone stream is free again.
  void Detach(const std::shared_ptr<EventStream>& stream);

  // ---- the inbound queue

  // A message on its way to the session. While it waits for room, the entry
  // holds on to it and notifies wake when its state changes.
  struct HandOver {
    enum class State { Waiting, Queued, Refused };
    HandOver(Message m, std::shared_ptr<Wake> w) : msg(std::move(m)), wake(std::move(w)) {}
    Message msg;
    std::shared_ptr<Wake> wake;
    State state = State::Waiting;
  };
  // Queues h.msg, or registers h to wait for room (Waiting: it must stay
  // alive until Poll says otherwise), or refuses it once the session is
  // closing. After a message is queued, Drain hands it on.
  HandOver::State Offer(HandOver& h);
  [[nodiscard]] HandOver::State Poll(const HandOver& h) const;
  // Hands the queued messages to the session in order, on the calling
  // thread, unless another thread is doing so already (it then takes them
  // too). Handlers that block run on workers, so this returns promptly.
  void Drain();

  // ---- closing

  // Closing: nothing more is delivered, every waiter is woken, and the
  // session is closed with the replies of its running handlers discarded.
  void Close();
  [[nodiscard]] bool IsClosing() const;
  // Whether the session is Closed; when not, wake is notified once it is.
  bool ClosedOrNotify(const std::shared_ptr<Wake>& wake);
  // Blocks until the session is Closed. Not to be called on a thread that
  // its handlers need.
  void WaitClosed() { session_->WaitClosed(); }

  // Only through Open.
  struct Key {
    explicit Key() = default;
  };
  SessionEntry(Key, std::string id, ClosedHandler onClosed);

 private:
  // The session's sink: routes an outgoing message to its stream.
  void deliver(const std::optional<Id>& inReplyTo, std::string json);
  // Marks the entry closing; false when it was already.
  bool beginClose();
  void sessionClosed();

  const std::string id_;
  ClosedHandler onClosed_;
  std::shared_ptr<Session> session_;

  mutable std::mutex mu_;
  std::deque<Message> queue_;
  std::deque<HandOver*> waiters_;
  bool draining_ = false;
  std::unordered_map<Id, std::shared_ptr<EventStream>, IdHash> routes_;
  std::vector<std::shared_ptr<EventStream>> attached_;
  std::shared_ptr<EventStream> standalone_;
  bool closing_ = false;
  bool closed_ = false;
  std::vector<std::shared_ptr<Wake>> closedWaiters_;
};

// The live sessions by identifier. Its lock is held only while looking up,
// adding or removing.
class SessionTable {
 public:
  // The session named id, unless it is unknown or closing.
  [[nodiscard]] std::shared_ptr<SessionEntry> Find(std::string_view id) const;
  // False when the identifier is taken.
  bool Add(const std::shared_ptr<SessionEntry>& entry);
  // Removes entry, if the table holds it under its identifier.
  void Remove(const SessionEntry& entry);
  [[nodiscard]] std::vector<std::shared_ptr<SessionEntry>> All() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<SessionEntry>, Hash, std::equal_to<>> entries_;
};

}  // namespace kestrun::mcp
