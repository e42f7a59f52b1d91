#include "mcp/stdio.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/read.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/session.hpp"

namespace kestrun::mcp {

namespace {

// Names the descriptors carry in system error texts.
constexpr std::string_view InputName = "/dev/stdin";
constexpr std::string_view OutputName = "/dev/stdout";

// Batches are refused from this revision on.
constexpr std::string_view BatchlessVersion = "2025-06-18";
// The batch revision of an initialize that named no revision.
constexpr std::string_view UnnamedBatchVersion = "2025-03-26";

Error trailingDataError() {
  return Error("invalid trailing data at the end of stream");
}
Error unexpectedEofError() {
  return Error("unexpected EOF");
}
Error emptyBatchError() {
  return Error("empty batch");
}
Error batchUnsupportedError(std::string_view revision) {
  return Error("JSON-RPC batching is not supported in " + std::string(BatchlessVersion) +
               " and later (request version: " + std::string(revision) + ")");
}
Error duplicateIdError(const Id& id) {
  return Error("duplicate message ID " + Quote(id.Text()));
}
Error seenRequestError(const Id& id) {
  return Wrapf(InvalidRequest(), "batch contains previously seen request " + id.Text());
}

constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether a batch may be read: the revision the session's initialize asked
// for decides, and batches are fine before any initialize.
std::string_view batchRevision(const std::optional<std::string>& requested) {
  if (!requested) return {};
  if (IsSupportedProtocolVersion(*requested)) return *requested;
  if (requested->empty()) return UnnamedBatchVersion;
  return FallbackProtocolVersion;
}

// Writes a and b with as few writev calls as the descriptor allows: one for
// any message a pipe or terminal takes whole.
Status writeAll(int fd, std::string_view a, std::string_view b) {
  std::array<iovec, 2> iov{iovec{const_cast<char*>(a.data()), a.size()},
                           iovec{const_cast<char*>(b.data()), b.size()}};
  std::size_t first = 0;
  while (first < iov.size()) {
    const ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write", OutputName, errno));
    }
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

// A parser handler that builds nothing: the reader only learns from it where
// a JSON text ends and whether it is well-formed, as the bytes arrive.
struct Validator {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  using ec = boost::system::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_string_part(sv, std::size_t, ec&) { return true; }
  bool on_string(sv, std::size_t, ec&) { return true; }
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(int64_t, sv, ec&) { return true; }
  bool on_uint64(uint64_t, sv, ec&) { return true; }
  bool on_double(double, sv, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

boost::json::parse_options readerOptions() {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = json::kMaxDepth;
  return options;
}

// The writing side: frames each message, holds the replies of batches until
// a batch is complete, and remembers the first failed write.
class Output {
 public:
  Output(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

  // The session's sink; the session calls it under its write lock.
  void Write(const std::optional<Id>& inReplyTo, std::string json) {
    const std::lock_guard lock(mu_);
    if (writeError_) return;
    if (inReplyTo) {
      if (const auto route = routes_.find(*inReplyTo); route != routes_.end()) {
        const std::shared_ptr<Batch> batch = route->second.batch;
        batch->replies[route->second.slot] = std::move(json);
        routes_.erase(route);
        if (--batch->missing == 0) write(joinBatch(*batch));
        return;
      }
    }
    write(json);
  }

  // Routes the replies to ids into one combined reply. Fails, tracking
  // nothing, when an id repeats or an earlier batch still waits for it.
  Status Track(const std::vector<Id>& ids) {
    const std::lock_guard lock(mu_);
    std::unordered_set<Id, IdHash> seen;
    for (const Id& id : ids) {
      if (!seen.insert(id).second) return std::unexpected(duplicateIdError(id));
      if (routes_.contains(id)) return std::unexpected(seenRequestError(id));
    }
    auto batch = std::make_shared<Batch>();
    batch->replies.resize(ids.size());
    batch->missing = ids.size();
    for (std::size_t i = 0; i < ids.size(); ++i) routes_.emplace(ids[i], Route{batch, i});
    return {};
  }

  [[nodiscard]] std::optional<Error> WriteError() {
    const std::lock_guard lock(mu_);
    return writeError_;
  }

 private:
  struct Batch {
    std::vector<std::string> replies;
    std::size_t missing = 0;
  };
  struct Route {
    std::shared_ptr<Batch> batch;
    std::size_t slot = 0;
  };

  static std::string joinBatch(const Batch& batch) {
    std::size_t size = batch.replies.size() + 1;
    for (const std::string& r : batch.replies) size += r.size();
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (std::size_t i = 0; i < batch.replies.size(); ++i) {
      if (i != 0) out.push_back(',');
      out.append(batch.replies[i]);
    }
    out.push_back(']');
    return out;
  }

  void write(std::string_view json) {
    if (Status written = writeAll(fd_, json, "\n"); !written) {
      writeError_ = std::move(written.error());
      // Wake the reader so that it closes the session.
      const uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
    }
  }

  const int fd_;
  const int wakeFd_;
  std::mutex mu_;
  std::unordered_map<Id, Route, IdHash> routes_;
  std::optional<Error> writeError_;
};

// The reading side: splits the input into JSON texts and hands each message
// to the session in order.
class Input {
 public:
  Input(int fd, int wakeFd, Session& session, Output& output)
      : fd_(fd), wakeFd_(wakeFd), session_(session), output_(output), parser_(readerOptions()) {}

  enum class End { Eof, Woken };

  // Reads until the end of the input, a wake-up, or an input error.
  Result<End> Run() {
    std::string buffer(StdioReadChunkBytes, '\0');
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wakeFd_, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SysError("poll", InputName, errno));
      }
      if (fds[1].revents != 0) return End::Woken;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(SysError("read", InputName, errno));
      }
      if (n == 0) {
        if (inText_) return std::unexpected(unexpectedEofError());
        return End::Eof;
      }
      if (Status fed = feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !fed) {
        return std::unexpected(std::move(fed.error()));
      }
    }
  }

 private:
  // Frames the bytes of one read into texts and handles each complete one.
  Status feed(std::string_view chunk) {
    std::size_t pos = 0;
    while (pos < chunk.size()) {
      if (!inText_) {
        while (pos < chunk.size() && isSpace(chunk[pos])) ++pos;
        if (pos == chunk.size()) break;
        inText_ = true;
        parser_.reset();
        pending_.clear();
      }
      const std::size_t start = pos;
      boost::system::error_code ec;
      pos += parser_.write_some(true, chunk.data() + start, chunk.size() - start, ec);
      if (ec) return std::unexpected(Error(ec.message()));
      if (!parser_.done()) {
        pending_.append(chunk.substr(start));
        break;
      }
      // The parser also takes the white space after a text; the text ends at
      // its last other byte, which is in this chunk unless it was only that
      // white space that ended a number read earlier.
      std::size_t end = pos;
      while (end > start && isSpace(chunk[end - 1])) --end;
      if (end > start && end < chunk.size() && chunk[end] != '\n' && chunk[end] != '\r') {
        return std::unexpected(trailingDataError());
      }
      inText_ = false;
      Status handled;
      if (pending_.empty()) {
        handled = handle(chunk.substr(start, end - start));
      } else {
        pending_.append(chunk.substr(start, end - start));
        handled = handle(pending_);
        pending_.clear();
      }
      if (!handled) return handled;
      pos = end;
    }
    return {};
  }

  Status handle(std::string_view text) {
    Result<boost::json::value> value = json::Parse(text);
    if (!value) return std::unexpected(std::move(value.error()));
    if (boost::json::array* batch = value->if_array()) return handleBatch(*batch);
    Result<Message> msg = DecodeMessage(*value);
    if (!msg) return std::unexpected(std::move(msg.error()));
    session_.Accept(std::move(*msg));
    return {};
  }

  Status handleBatch(boost::json::array& batch) {
    if (batch.empty()) return std::unexpected(emptyBatchError());
    std::vector<Message> msgs;
    msgs.reserve(batch.size());
    for (const boost::json::value& element : batch) {
      Result<Message> msg = DecodeMessage(element);
      if (!msg) return std::unexpected(std::move(msg.error()));
      msgs.push_back(std::move(*msg));
    }
    batch.clear();  // the messages hold copies of the params now
    const std::optional<std::string> requested = session_.RequestedProtocolVersion();
    if (const std::string_view revision = batchRevision(requested); revision >= BatchlessVersion) {
      return std::unexpected(batchUnsupportedError(revision));
    }
    std::vector<Id> ids;
    for (const Message& m : msgs) {
      if (m.kind == Message::Kind::Request) ids.push_back(*m.id);
    }
    if (!ids.empty()) {
      if (Status tracked = output_.Track(ids); !tracked) return tracked;
    }
    for (Message& m : msgs) session_.Accept(std::move(m));
    return {};
  }

  const int fd_;
  const int wakeFd_;
  Session& session_;
  Output& output_;
  boost::json::basic_parser<Validator> parser_;
  bool inText_ = false;
  std::string pending_;  // the start of a text that spans reads
};

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Status ServeStdio(McpServer& server, int inFd, int outFd) {
  const UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.Get() < 0) return std::unexpected(SysError("eventfd", InputName, errno));
  Output output(outFd, wake.Get());
  const std::shared_ptr<Session> session =
      Session::Open(server, [&output](const std::optional<Id>& inReplyTo, std::string json) {
        output.Write(inReplyTo, std::move(json));
      });

  Input input(inFd, wake.Get(), *session, output);
  const Result<Input::End> read = input.Run();
  if (read && *read == Input::End::Eof) {
    session->Finish();
  } else {
    session->Close();
  }
  // The sink refers to output: no handler may outlive this frame.
  session->WaitClosed();

  if (!read) return std::unexpected(read.error());
  if (std::optional<Error> failed = output.WriteError()) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace kestrun::mcp
