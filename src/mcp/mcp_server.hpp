// The MCP server: the identity announced to clients, the tool registry, the
// sessions connected to it (for the list-changed notification) and the worker
// threads on which blocking request handlers run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mcp/registry.hpp"

namespace kestrun::mcp {

// Quiet time after the last tool registration before the list-changed
// notification goes out, so a burst of registrations yields one notification.
inline constexpr std::chrono::milliseconds ListChangedDelay{10};
// Time limit shared by all the sends of one list-changed notification.
inline constexpr std::chrono::seconds ListChangedSendLimit{10};
// An idle worker thread ends after this long without work.
inline constexpr std::chrono::seconds WorkerIdleTimeout{30};

inline constexpr std::string_view ToolsListChangedMethod = "notifications/tools/list_changed";

// What the server's own notifications are sent to: a connected session.
class NotificationTarget {
 public:
  virtual ~NotificationTarget() = default;
  // Sends one encoded message unless the target is closing; gives up when
  // the deadline passes first. Returns whether it was sent.
  virtual bool Notify(std::string json, std::chrono::steady_clock::time_point deadline) = 0;
};

struct Implementation {
  std::string name;
  std::string version;
};

// Threads for handlers that block (tool calls). An idle thread is reused when
// there is one; otherwise a new thread starts, so the number of tasks running
// at once is not capped, except by the system: when no thread can be
// started, a task waits for a busy one. Idle threads end after
// WorkerIdleTimeout.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Runs the tasks already handed over, then joins every thread.
  ~WorkerPool();

  void Run(Task task);

 private:
  using Slot = std::list<std::thread>::iterator;
  void work(Slot self);
  void joinFinished(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable cv_;
  // Waiting for a thread: an idle one, one being started, or, when no more
  // can be started, the next one to finish its task.
  std::deque<Task> tasks_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<Slot> finished_;  // threads that ended on their own, still to be joined
};

class McpServer {
 public:
  explicit McpServer(Implementation identity);
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;
  ~McpServer();

  [[nodiscard]] const Implementation& Identity() const { return identity_; }

  // Registers a tool and schedules the one "notifications/tools/list_changed"
  // to the sessions connected when the delay runs out. Registration happens
  // before serving; the tool table is read without a lock afterwards.
  void AddTool(ToolDefinition def, Registry::Handler handler);
  template <class Args, class F>
  void AddTypedTool(ToolDefinition def, F handler) {
    {
      const std::lock_guard lock(mu_);
      registry_.AddTypedTool<Args>(std::move(def), std::move(handler));
      hasTools_ = true;
    }
    scheduleListChanged();
  }

  [[nodiscard]] const Registry& Tools() const { return registry_; }
  // Whether any tool is registered, which decides the "tools" capability.
  [[nodiscard]] bool HasTools() const;

  // A connected session receives the server's own notifications until it
  // disconnects; sessions do both themselves when they open and close.
  void Connect(const std::shared_ptr<NotificationTarget>& target);
  void Disconnect(const NotificationTarget* target);

  [[nodiscard]] WorkerPool& Workers() { return workers_; }

 private:
  void scheduleListChanged();
  void timerLoop(const std::stop_token& stop);
  void sendListChanged(std::unique_lock<std::mutex>& lock);

  Implementation identity_;
  Registry registry_;

  // Guards the tool table, the session list and the timer's due time.
  mutable std::mutex mu_;
  bool hasTools_ = false;
  std::vector<std::weak_ptr<NotificationTarget>> sessions_;
  std::condition_variable_any timerCv_;
  std::optional<std::chrono::steady_clock::time_point> listChangedDue_;
  // After what its tasks use (the sessions reach back to the lock and list).
  WorkerPool workers_;
  // Declared last: destroyed (stopped and joined) before what it uses.
  std::jthread timer_;
};

}  // namespace kestrun::mcp
