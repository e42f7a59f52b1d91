// One MCP session, free of I/O: the transport pushes decoded messages in, in
// arrival order, and the session hands every message it sends to the
// transport's sink. It owns the gate, the method table, the requests in
// progress, the reply encoding and the session states.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error/error.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/mcp_server.hpp"

namespace kestrun::mcp {

// Protocol revisions, newest first (the order in which they are listed).
inline constexpr std::array<std::string_view, 4> SupportedProtocolVersions = {"2025-11-25", "2025-06-18",
                                                                              "2025-03-26", "2024-11-05"};
// Answered to a client that asks for a revision outside the list, or none.
inline constexpr std::string_view FallbackProtocolVersion = "2025-06-18";

[[nodiscard]] bool IsSupportedProtocolVersion(std::string_view version);
// The revision an "initialize" asking for requested is answered with.
[[nodiscard]] std::string_view NegotiateProtocolVersion(std::string_view requested);

// Whether the session's method table has method.
[[nodiscard]] bool IsKnownMethod(std::string_view method);
// The checks a message passes before its params are decoded, in this order:
// the method is in the table, an id only where the method is a request, an id
// for every request, and params wherever they are required. The error is the
// one a session answers a request with. Replies always pass.
[[nodiscard]] Status CheckMessage(const Message& msg);

class Session final : public NotificationTarget, public std::enable_shared_from_this<Session> {
 public:
  // Receives each outgoing message, one at a time, under the session's write
  // lock: the encoded JSON text (no line feed) and, for a reply, the id of the
  // request it answers. Never called once the session is Closed.
  using Sink = std::function<void(const std::optional<Id>& inReplyTo, std::string json)>;

  enum class State { Open, Initialized, Closing, Closed };

  // Opens a session on server, connected for the server's notifications until
  // it is Closed. onClosed, if given, runs once when the session becomes
  // Closed, on the thread that finished its last handler (or that closed it).
  static std::shared_ptr<Session> Open(McpServer& server, Sink sink, std::function<void()> onClosed = {});

  // Takes the next incoming message. Replies are dropped, a request whose id
  // is still in progress is dropped, a cancellation acts at once, and the
  // rest is dispatched: "initialize" and notifications are handled before
  // this returns, other requests may still be running when it returns.
  // Messages passed after Close or Finish are ignored.
  void Accept(Message msg);

  // Closing: nothing more is accepted or sent; running handlers go on, and
  // once the last has finished the session is Closed. Safe to call from the
  // sink and more than once.
  void Close();
  // Like Close, except that the replies of the running handlers are still
  // sent: the end of a client's input, with its requests answered.
  void Finish();
  // Blocks until the session is Closed. Not to be called from a handler.
  void WaitClosed();

  [[nodiscard]] State CurrentState() const;
  [[nodiscard]] bool HasInitializeParams() const;
  // The "protocolVersion" of the latest initialize params, empty when the
  // client sent none; nullopt while there are no initialize params.
  [[nodiscard]] std::optional<std::string> RequestedProtocolVersion() const;

  bool Notify(std::string json, std::chrono::steady_clock::time_point deadline) override;

  // Only through Open.
  struct Key {
    explicit Key() = default;
  };
  Session(Key, McpServer& server, Sink sink, std::function<void()> onClosed);

 private:
  struct Reply;
  class TaskCount;

  void dispatch(Message msg);
  void handleRequest(const Message& msg, const boost::json::object& params);
  void handleNotification(const Message& msg, const boost::json::object& params);
  void callTool(Message msg);
  [[nodiscard]] bool inspectCancellation(const Message& msg);
  void respond(const Id& id, const Reply& reply);
  // Sends an encoded reply to the request id.
  void deliver(const Id& id, std::string json);
  void send(const std::optional<Id>& inReplyTo, std::string json);

  [[nodiscard]] bool beginTask();
  void addTask();
  void endTask();
  void stop(bool silence);

  McpServer& server_;
  const Sink sink_;
  std::function<void()> onClosed_;

  // Session state.
  mutable std::mutex stateMu_;
  std::condition_variable closedCv_;
  State state_ = State::Open;
  bool accepting_ = true;
  std::size_t running_ = 0;  // Accept calls, handlers and notifications under way
  bool finalizing_ = false;  // the last task is done; the transport is being told
  std::optional<boost::json::object> initializeParams_;
  std::string requestedVersion_;
  bool initialized_ = false;
  std::string logLevel_;
  std::unordered_map<Id, std::stop_source, IdHash> inProgress_;

  // Keeps "initialize" and notifications one at a time, in arrival order.
  std::mutex dispatchMu_;
  // Held for each send. The server's notifications give up on it at their
  // deadline (std::timed_mutex would do, but its timed wait is a call the
  // thread sanitizer cannot follow).
  class WriteLock {
   public:
    void lock();
    [[nodiscard]] bool tryLockUntil(std::chrono::steady_clock::time_point deadline);
    void unlock();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
  };
  WriteLock writeMu_;
  // Set when Closing; read under writeMu_, set without it (Close may run
  // inside the sink).
  std::atomic<bool> silenced_{false};
};

}  // namespace kestrun::mcp
