/*
 * Gives each streamable HTTP session a random identifier, links it to a Session, and tracks the
 * live sessions in a table. Inbound messages pass through a bounded queue: Offer puts them in it
 * or makes them wait their turn, and Drain hands them to the session one at a time. Replies and
 * notifications from the session come back through deliver. A reply goes to the stream whose POST
 * carried its request id, and anything else goes to the one standalone GET stream. Everything
 * except the session object is guarded by mu_. Closing sets closing_ once and wakes every waiter.
 * Later, sessionClosed takes the entry out of the table and only then wakes those waiting for the
 * final close.
 */
#include "mcp/http_sessions.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <unordered_set>

namespace kestrun::mcp {

namespace {

constexpr unsigned SessionIdCharMask = 0x1f;
// The mask picks one of 32 characters, so the alphabet must have exactly 32. Since 256 is a
// multiple of 32, each character is chosen by 8 of the 256 byte values.
static_assert(SessionIdAlphabet.size() == SessionIdCharMask + 1);

constexpr std::string_view RandomSourceName = "getrandom";

}  // namespace

Result<std::string> NewSessionId() {
  std::array<uint8_t, SessionIdLength> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may fill fewer bytes than asked, so the loop resumes at filled. A call interrupted
    // by a signal is retried.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(std::string(RandomSourceName) + ": " + ErrnoText(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  std::string id(SessionIdLength, '\0');
  // For example, byte 197 gives 197 & 31 = 5, which picks 'F'.
  for (std::size_t i = 0; i < bytes.size(); ++i) id[i] = SessionIdAlphabet[bytes[i] & SessionIdCharMask];
  return id;
}

// ---- SessionEntry -------------------------------------------------------------

std::shared_ptr<SessionEntry> SessionEntry::Open(McpServer& server, std::string id, ClosedHandler onClosed) {
  // make_shared needs a public constructor, so the Key tag stands in for restricting callers to
  // Open.
  auto entry = std::make_shared<SessionEntry>(Key{}, std::move(id), std::move(onClosed));
  // Weak: the entry owns the session, not the other way round.
  const std::weak_ptr<SessionEntry> weak = entry;
  // Both callbacks hold only a weak reference. Once the entry is gone, outgoing messages and the
  // close signal are dropped instead of touching freed memory.
  entry->session_ = Session::Open(
      server,
      [weak](const std::optional<Id>& inReplyTo, std::string json) {
        if (const std::shared_ptr<SessionEntry> self = weak.lock()) self->deliver(inReplyTo, std::move(json));
      },
      [weak] {
        if (const std::shared_ptr<SessionEntry> self = weak.lock()) self->sessionClosed();
      });
  return entry;
}

SessionEntry::SessionEntry(Key, std::string id, ClosedHandler onClosed)
    : id_(std::move(id)), onClosed_(std::move(onClosed)) {}

std::shared_ptr<EventStream> SessionEntry::OpenResponseStream(const std::vector<Id>& ids,
                                                              std::shared_ptr<Wake> wake) {
  // The stream is built before taking the lock. While closing, it is returned with no routes, and
  // Take then reports Closing.
  auto stream = std::make_shared<EventStream>(std::move(wake), false);
  const std::lock_guard lock(mu_);
  if (closing_) return stream;
  for (const Id& id : ids) {
    // An id that is already routed keeps its first stream and is not counted here. For ids {1, 1,
    // 2}, unanswered becomes 2.
    if (routes_.try_emplace(id, stream).second) ++stream->unanswered;
  }
  attached_.push_back(stream);
  return stream;
}

std::pair<SessionEntry::Attach, std::shared_ptr<EventStream>> SessionEntry::AttachStandalone(
    std::shared_ptr<Wake> wake) {
  const std::lock_guard lock(mu_);
  if (closing_) return {Attach::Closing, nullptr};
  // Only one GET can hold the standalone stream until Detach frees it.
  if (standalone_) return {Attach::Busy, nullptr};
  standalone_ = std::make_shared<EventStream>(std::move(wake), true);
  attached_.push_back(standalone_);
  return {Attach::Attached, standalone_};
}

SessionEntry::StreamState SessionEntry::Take(EventStream& stream, std::vector<std::string>& events) {
  const std::lock_guard lock(mu_);
  if (closing_) return StreamState::Closing;
  events.swap(stream.ready);
  // A standalone stream is never Answered; it stays Open until closing.
  if (!stream.standalone && stream.unanswered == 0) return StreamState::Answered;
  return StreamState::Open;
}

void SessionEntry::Detach(const std::shared_ptr<EventStream>& stream) {
  // Declared before the lock, so the dropped texts are freed after mu_ is released.
  std::vector<std::string> dropped;
  const std::lock_guard lock(mu_);
  // deliver checks this flag and discards later messages. Routes to this stream stay, so replies
  // still clear them.
  stream->attached = false;
  dropped.swap(stream->ready);
  if (standalone_ == stream) standalone_.reset();
  std::erase(attached_, stream);
}

void SessionEntry::deliver(const std::optional<Id>& inReplyTo, std::string json) {
  std::shared_ptr<Wake> wake;
  {
    const std::lock_guard lock(mu_);
    if (closing_) return;
    std::shared_ptr<EventStream> stream;
    if (inReplyTo) {
      const auto route = routes_.find(*inReplyTo);
      if (route == routes_.end()) return;
      // The route is consumed even if the stream has detached, so the same id can be routed again.
      stream = std::move(route->second);
      routes_.erase(route);
      --stream->unanswered;
    } else {
      stream = standalone_;
    }
    // No response to write it to: the client has gone, or no GET is attached.
    if (!stream || !stream->attached) return;
    stream->ready.push_back(std::move(json));
    wake = stream->wake;
  }
  // Notified after the lock is released, so the woken coroutine can take mu_ straight away.
  wake->Notify();
}

SessionEntry::HandOver::State SessionEntry::Offer(HandOver& h) {
  const std::lock_guard lock(mu_);
  if (closing_) {
    h.state = HandOver::State::Refused;
  } else if (!waiters_.empty() || queue_.size() >= InboundQueueCapacity) {
    h.state = HandOver::State::Waiting;
    waiters_.push_back(&h);
  } else {
    queue_.push_back(std::move(h.msg));
    h.state = HandOver::State::Queued;
  }
  return h.state;
}

SessionEntry::HandOver::State SessionEntry::Poll(const HandOver& h) const {
  const std::lock_guard lock(mu_);
  // Drain and beginClose change state under mu_, so it is read under mu_ as well.
  return h.state;
}

void SessionEntry::Drain() {
  {
    const std::lock_guard lock(mu_);
    // Only one thread drains. A second caller returns, and the active loop picks up its message
    // because it checks the queue again on each pass.
    if (draining_) return;
    draining_ = true;
  }
  for (;;) {
    Message msg;
    std::shared_ptr<Wake> moved;
    {
      const std::lock_guard lock(mu_);
      if (closing_ || queue_.empty()) {
        draining_ = false;
        return;
      }
      msg = std::move(queue_.front());
      queue_.pop_front();
      // The room just made goes to the longest waiting message.
      if (!waiters_.empty()) {
        // Moving the oldest waiter into the freed slot keeps the queue within
        // InboundQueueCapacity.
        HandOver* next = waiters_.front();
        waiters_.pop_front();
        queue_.push_back(std::move(next->msg));
        next->state = HandOver::State::Queued;
        moved = next->wake;
      }
    }
    // mu_ is released first because deliver, which the session calls, takes mu_ as well.
    if (moved) moved->Notify();
    session_->Accept(std::move(msg));
  }
}

bool SessionEntry::beginClose() {
  std::deque<Message> discarded;
  std::vector<std::shared_ptr<Wake>> wakes;
  {
    const std::lock_guard lock(mu_);
    // False on the second call, so Close closes the session at most once.
    if (closing_) return false;
    closing_ = true;
    discarded.swap(queue_);
    for (HandOver* w : waiters_) {
      w->state = HandOver::State::Refused;
      wakes.push_back(w->wake);
    }
    waiters_.clear();
    for (const std::shared_ptr<EventStream>& s : attached_) wakes.push_back(s->wake);
    // Replies still pending are now dropped. Woken streams learn from Take that the session is
    // closing.
    routes_.clear();
  }
  for (const std::shared_ptr<Wake>& w : wakes) w->Notify();
  return true;
}

void SessionEntry::Close() {
  if (beginClose()) session_->Close();
}

bool SessionEntry::IsClosing() const {
  const std::lock_guard lock(mu_);
  return closing_;
}

bool SessionEntry::ClosedOrNotify(const std::shared_ptr<Wake>& wake) {
  const std::lock_guard lock(mu_);
  if (closed_) return true;
  // Each wake is registered once, however often a caller asks.
  if (std::find(closedWaiters_.begin(), closedWaiters_.end(), wake) == closedWaiters_.end()) {
    closedWaiters_.push_back(wake);
  }
  return false;
}

void SessionEntry::sessionClosed() {
  // Covers a session that closed by itself; after Close this call returns false and does nothing.
  beginClose();
  // Out of the table before anyone learns that it is closed.
  if (onClosed_) onClosed_(*this);
  std::vector<std::shared_ptr<Wake>> wakes;
  {
    const std::lock_guard lock(mu_);
    // Waiters arriving after this see closed_ and are not registered, so none misses the wake-up.
    closed_ = true;
    wakes.swap(closedWaiters_);
  }
  for (const std::shared_ptr<Wake>& w : wakes) w->Notify();
}

// ---- SessionTable -------------------------------------------------------------------

std::shared_ptr<SessionEntry> SessionTable::Find(std::string_view id) const {
  std::shared_ptr<SessionEntry> entry;
  {
    const std::lock_guard lock(mu_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    entry = it->second;
  }
  // The entry's own lock is taken after the table lock is released, so the two locks are never
  // held together.
  if (entry->IsClosing()) return nullptr;
  return entry;
}

bool SessionTable::Add(const std::shared_ptr<SessionEntry>& entry) {
  const std::lock_guard lock(mu_);
  // A duplicate identifier returns false and leaves the existing entry in place.
  return entries_.try_emplace(entry->SessionId(), entry).second;
}

void SessionTable::Remove(const SessionEntry& entry) {
  std::shared_ptr<SessionEntry> removed;  // released after the lock
  const std::lock_guard lock(mu_);
  // The pointer check stops a newer entry under the same identifier from being removed by a stale
  // one.
  if (const auto it = entries_.find(entry.SessionId()); it != entries_.end() && it->second.get() == &entry) {
    removed = std::move(it->second);
    entries_.erase(it);
  }
}

// A snapshot. Entries added or removed afterwards are not reflected in it.
std::vector<std::shared_ptr<SessionEntry>> SessionTable::All() const {
  const std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<SessionEntry>> out;
  out.reserve(entries_.size());
  for (const auto& kv : entries_) out.push_back(kv.second);
  return out;
}

}  // namespace kestrun::mcp
