#include "mcp/mcp_server.hpp"

#include <algorithm>
#include <system_error>

#include "mcp/jsonrpc.hpp"

namespace kestrun::mcp {

WorkerPool::~WorkerPool() {
  std::list<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    threads.swap(threads_);
    finished_.clear();
  }
  for (std::thread& t : threads) t.join();
}

void WorkerPool::Run(Task task) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    // The pool is going away: a thread started now would never be joined.
    lock.unlock();
    task();
    return;
  }
  joinFinished(lock);
  tasks_.push_back(std::move(task));
  if (tasks_.size() <= idle_) {
    cv_.notify_one();
    return;
  }
  // A new thread takes it from the queue. The task is queued first so that
  // it is not lost when no thread can be started (the system's limit on
  // threads or on address space): then it waits for a worker that is busy
  // now, or, with none at all, runs here.
  const Slot slot = threads_.emplace(threads_.end());
  try {
    *slot = std::thread(&WorkerPool::work, this, slot);
    return;
  } catch (const std::system_error&) {
    threads_.erase(slot);
  }
  // Threads that ended on their own take no more tasks.
  if (threads_.size() > finished_.size()) return;
  Task here = std::move(tasks_.back());
  tasks_.pop_back();
  lock.unlock();
  here();
}

void WorkerPool::joinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::list<std::thread> done;
  for (const Slot slot : finished_) done.splice(done.end(), threads_, slot);
  finished_.clear();
  // Each has released the lock for the last time; joining only waits for it to return.
  lock.unlock();
  for (std::thread& t : done) t.join();
  lock.lock();
}

void WorkerPool::work(Slot self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = cv_.wait_for(lock, WorkerIdleTimeout, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (tasks_.empty()) {
      if (!woken || stopping_) break;
      continue;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  // On stop the destructor owns the handles and joins them all.
  if (!stopping_) finished_.push_back(self);
}

McpServer::McpServer(Implementation identity) : identity_(std::move(identity)) {}

McpServer::~McpServer() = default;

void McpServer::AddTool(ToolDefinition def, Registry::Handler handler) {
  {
    const std::lock_guard lock(mu_);
    registry_.AddTool(std::move(def), std::move(handler));
    hasTools_ = true;
  }
  scheduleListChanged();
}

bool McpServer::HasTools() const {
  const std::lock_guard lock(mu_);
  return hasTools_;
}

void McpServer::Connect(const std::shared_ptr<NotificationTarget>& target) {
  const std::lock_guard lock(mu_);
  sessions_.push_back(target);
}

void McpServer::Disconnect(const NotificationTarget* target) {
  const std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const std::weak_ptr<NotificationTarget>& s) {
    const std::shared_ptr<NotificationTarget> held = s.lock();
    return !held || held.get() == target;
  });
}

void McpServer::scheduleListChanged() {
  const std::lock_guard lock(mu_);
  listChangedDue_ = std::chrono::steady_clock::now() + ListChangedDelay;
  if (!timer_.joinable()) {
    try {
      timer_ = std::jthread([this](const std::stop_token& stop) { timerLoop(stop); });
    } catch (const std::system_error&) {
      // No thread can be started now (the system's limit on threads or on
      // address space): this change goes unannounced, and the next
      // registration tries again. Serving does not depend on it.
    }
  }
  timerCv_.notify_all();
}

void McpServer::timerLoop(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!listChangedDue_) {
      timerCv_.wait(lock, stop, [&] { return listChangedDue_.has_value(); });
      continue;
    }
    const auto due = *listChangedDue_;
    // A registration in the meantime moves the due time: wait again.
    if (timerCv_.wait_until(lock, stop, due, [&] { return listChangedDue_ != due; })) continue;
    if (stop.stop_requested()) break;
    listChangedDue_.reset();
    sendListChanged(lock);
  }
}

void McpServer::sendListChanged(std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<NotificationTarget>> targets;
  targets.reserve(sessions_.size());
  for (const std::weak_ptr<NotificationTarget>& s : sessions_) {
    if (std::shared_ptr<NotificationTarget> held = s.lock()) targets.push_back(std::move(held));
  }
  lock.unlock();
  if (!targets.empty()) {
    const std::string json = EncodeNotification(ToolsListChangedMethod, "{}");
    const auto deadline = std::chrono::steady_clock::now() + ListChangedSendLimit;
    for (const std::shared_ptr<NotificationTarget>& t : targets) (void)t->Notify(json, deadline);
  }
  targets.clear();
  lock.lock();
}

}  // namespace kestrun::mcp
