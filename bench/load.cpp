// Load on kestrun, with its memory and descriptors watched:
//   1. a thousand concurrent one-second run_command calls over HTTP, spread
//      over fifty sessions, each call on a POST of its own, all in flight at
//      once: the wall time (ideal: one second) and whether every reply was
//      right;
//   2. a hundred thousand sequential tool calls over stdio (mostly file
//      calls, some commands), with the server's resident memory and open
//      descriptors sampled every ten thousand calls;
//   3. ten thousand HTTP sessions opened (initialize) and ended (DELETE) one
//      after another, with resident memory before and after.
// Memory and descriptors must stay flat; the program ends with status 1 when
// a reply is wrong or missing, or when descriptors or memory grow.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Passed to every posix_spawn call, so the server and the reference shells get this process's
// environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// 1. Concurrent calls over HTTP.
constexpr int Sessions = 50;
// 50 sessions x 20 calls gives the 1000 concurrent calls; each call picks its session by index
// modulo Sessions.
constexpr int CallsPerSession = 20;
constexpr int ConcurrentCalls = Sessions * CallsPerSession;
// Bounds the whole concurrent phase; bareSpawns uses the same limit for its reference run.
constexpr auto ConcurrentLimit = 120s;
// 2. Sequential calls over stdio.
constexpr int SequentialCalls = 100'000;
// 100000 / 10000 gives ten samples; the first, taken after 10000 calls, is the baseline that flat
// compares the later samples against.
constexpr int SampleEvery = 10'000;
// 1000 of the 100000 calls run a command; every other call is a file call.
constexpr int CommandEvery = 100;  // one run_command per this many calls
// Names repeat modulo 50, so the written directory never holds more than 50 files, however many
// calls run.
constexpr int WrittenFiles = 50;   // write_file cycles over this many names
// Files f0.txt to f9.txt are created under listed/ for list_files; read_file always reads f3.txt.
constexpr int ListedFiles = 10;
// Checked before each call, not while waiting for a reply; ReplyLimit covers a single wait.
constexpr auto SequentialLimit = 600s;
// 3. Sessions opened and deleted.
constexpr int SessionCycles = 10'000;
// Runs before the baseline sample, so allocations made on first use are not counted as growth.
constexpr int WarmUpCycles = 1'000;
// 10000 / 2000 gives five samples after the baseline sample at zero.
constexpr int SessionSampleEvery = 2'000;
// The deadline is set before the warm-up, so the warm-up cycles count against this limit too.
constexpr auto SessionLimit = 300s;

// Waits for a single answer or line.
constexpr auto ReplyLimit = 30s;
// Applies to each start attempt separately, up to StartAttempts times.
constexpr auto StartLimit = 20s;
constexpr auto StartPollInterval = 10ms;
constexpr int StartAttempts = 5;
// Size of the stack buffer for each read or recv.
constexpr std::size_t ReadBytes = 65536;

// Growth that still counts as flat, between the first sample after warm-up
// and the last: allocator noise, not a leak (a leak of even 100 bytes a
// call would show as 9 MiB over the sequential calls).
constexpr long FlatRssKiB = 2048;

// The Accept value on every HTTP request, so the server may answer with plain JSON or with an
// event stream.
constexpr std::string_view BothTypes = "application/json, text/event-stream";

// Ends with status 1, the same status as a failed check, so setup errors also fail the run.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_load: %s\n", what.c_str());
  std::exit(1);
}

// Milliseconds left until the deadline, clamped at 0, for use as a poll timeout; once the deadline
// has passed, poll returns at once.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// ---- the server process -----------------------------------------------------------

class ServerProcess {
 public:
  // With pipes for stdio; for HTTP, standard input and output are the null
  // device. Standard error (the console log) goes to the null device too.
  ServerProcess(const std::vector<std::string>& args, bool withPipes) {
    // Kept at -1 when withPipes is false; the destructor only closes to_ and from_ when they are
    // not negative.
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // O_CLOEXEC keeps the parent's pipe ends out of the server; the dup2 copies made onto
    // descriptors 0 and 1 do not carry the flag, so those survive the exec.
    if (withPipes && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (withPipes) {
      // The server reads its input from in[0] and writes its output to out[1].
      posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Standard error goes to the null device in both modes.
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{KESTRUN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> ptrs;
    // The pointers refer into argv, which must stay alive until posix_spawn returns.
    for (std::string& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    // posix_spawn returns an error number instead of setting errno, so any nonzero result counts
    // as failure.
    if (::posix_spawn(&pid_, KESTRUN_BIN, &fa, nullptr, ptrs.data(), environ) != 0) fail("spawn kestrun");
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends; otherwise reading from out[0] would never see end of
    // file after the server exits, and readLine could not report that it ended.
    if (withPipes) {
      ::close(in[0]);
      ::close(out[1]);
      // to_ feeds the server's standard input and from_ reads its standard output.
      to_ = in[1];
      from_ = out[0];
    }
  }
  // Closing to_ ends the server's input, then SIGKILL is sent anyway, and waitpid reaps the child.
  // In HTTP mode to_ and from_ are -1, so only the kill and the wait happen.
  ~ServerProcess() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Copying is deleted because the destructor kills the pid and closes its descriptors; a copy
  // would do both twice. HttpServer builds the object in place with emplace.
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] pid_t Pid() const { return pid_; }

  // Loops over partial writes and retries after EINTR; a write that returns 0 or fails any other
  // way ends the run.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(to_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("write to the server");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line that is a reply (it has an id); notifications are skipped.
  std::string ReadReply() {
    // One deadline covers the whole wait, including any notifications skipped before the reply.
    const Clock::time_point deadline = Clock::now() + ReplyLimit;
    for (;;) {
      const std::string line = readLine(deadline);
      // A plain substring test: a line counts as a reply only if the server writes "id" followed
      // directly by a colon, with no space between them.
      if (line.find("\"id\":") != std::string::npos) return line;
    }
  }

 private:
  // scanned_ records how much of buf_ has already been searched for a newline, so a partial line
  // of 70000 bytes is not scanned again after the next read. It resets to 0 once a line is
  // removed.
  std::string readLine(Clock::time_point deadline) {
    for (;;) {
      if (const std::size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      pollfd p{from_, POLLIN, 0};
      // Poll waits until the deadline; a timeout (0) or an error other than EINTR ends the run.
      const int ready = ::poll(&p, 1, msLeft(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) fail("no reply from the server in time");
      char chunk[ReadBytes];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 is end of file: the server closed its standard output, most likely because it
      // exited.
      if (n <= 0) fail("the server ended");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  // Bytes read but not yet returned as a line; a read can leave part of the next line here.
  std::string buf_;
  std::size_t scanned_ = 0;
};

// VmRSS in /proc/<pid>/status is given in kB after the six-character label; strtol skips the
// spaces before the number. Returns -1 if the line is missing or the file cannot be read.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Counts the entries in /proc/<pid>/fd. The error_code overloads avoid exceptions; any error gives
// -1, which then differs from the first sample and counts as a change in flat.
long openFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// ---- messages ------------------------------------------------------------------

std::string initialize(int id) {
  // The client's handshake request under the given id; the reply body is never inspected, only its
  // status or its presence.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
         R"("clientInfo":{"name":"bench","version":"1"}}})";
}
// Has no id, so over stdio no reply comes back; over HTTP the server answers it with 202.
const std::string Initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// tool and args are inserted verbatim, so args must already be the text of a JSON object and tool
// must need no escaping.
std::string call(int id, std::string_view tool, std::string_view args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(args) + "}}";
}

// The text item and isError of a tool reply to id; nullopt when it is not one.
struct ToolText {
  std::string text;
  bool isError = false;
};
// Requires an integer id equal to the expected id, a result object and a non-empty content array
// whose first item has a string text. Any other shape, for example an error reply that has no
// result member, gives nullopt, which callers count as wrong. isError is true only when it is
// present and is the boolean true.
std::optional<ToolText> toolText(std::string_view json, int id) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(boost::json::string_view(json.data(), json.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::value* gotId = v.get_object().if_contains("id");
  if (gotId == nullptr || !gotId->is_int64() || gotId->get_int64() != id) return std::nullopt;
  const boost::json::value* result = v.get_object().if_contains("result");
  if (result == nullptr || !result->is_object()) return std::nullopt;
  const boost::json::value* content = result->get_object().if_contains("content");
  if (content == nullptr || !content->is_array() || content->get_array().empty()) return std::nullopt;
  const boost::json::value& item = content->get_array()[0];
  if (!item.is_object() || !item.get_object().contains("text") || !item.get_object().at("text").is_string()) {
    return std::nullopt;
  }
  ToolText t;
  t.text = std::string(item.get_object().at("text").get_string());
  const boost::json::value* isError = result->get_object().if_contains("isError");
  t.isError = isError != nullptr && isError->is_bool() && isError->get_bool();
  return t;
}

// Whether a run_command text says the command ran and exited with 0.
bool ranClean(const std::string& text) {
  // Parses the tool's text as JSON itself. {"exit_code":0} passes; {"exit_code":1}, an object with
  // an error member, or text that is not JSON does not.
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const boost::json::value* code = v.get_object().if_contains("exit_code");
  return code != nullptr && code->is_int64() && code->get_int64() == 0 && !v.get_object().contains("error");
}

// ---- HTTP ------------------------------------------------------------------------

uint16_t freeLoopbackPort() {
  // Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The socket
  // is then closed so the server can bind that port; if socket or bind fails, the result is 0.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A blocking connect; it returns -1 on failure so the caller decides whether that is fatal.
// TCP_NODELAY sends the small requests at once, without Nagle's delay.
int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The session header is added only when a session id is given, since initialize has none;
// Content-Type only for POST. DELETE with id "abc" becomes "DELETE /mcp HTTP/1.1", the Host,
// Accept and Mcp-Session-Id: abc headers, and Content-Length: 0.
std::string request(std::string_view method, std::string_view sessionId, std::string_view body) {
  std::string out(method);
  out.append(" /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: ").append(BothTypes).append("\r\n");
  if (!sessionId.empty()) out.append("Mcp-Session-Id: ").append(sessionId).append("\r\n");
  if (method == "POST") out.append("Content-Type: application/json\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return out;
}

struct Response {
  int status = 0;
  std::string sessionId;
  std::string body;  // chunk framing removed
};

// Parses one complete response from the front of buf; nullopt while it is
// incomplete. The server answers with Content-Length or chunks.
std::optional<Response> takeResponse(std::string& buf) {
  // Nothing is parsed until all headers have arrived; buf is left unchanged when it returns early.
  const std::size_t headEnd = buf.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  Response r;
  const std::string_view head(buf.data(), headEnd);
  // The status code is the three characters after "HTTP/1.1 ": in "HTTP/1.1 200 OK" they sit at
  // offsets 9 to 11.
  if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) fail("not an HTTP answer");
  std::from_chars(head.data() + 9, head.data() + 12, r.status);
  std::optional<std::size_t> length;
  bool chunked = false;
  // The first CRLF ends the status line; each pass takes the text up to the next CRLF, and the
  // last header runs to the end of head. Names are lowercased, so "Mcp-Session-Id" and
  // "mcp-session-id" both match.
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string_view line =
        head.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](char c) { return static_cast<char>(std::tolower(c)); });
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      if (name == "content-length") {
        std::size_t n = 0;
        std::from_chars(value.data(), value.data() + value.size(), n);
        // With no Content-Length and no chunked encoding, the body is taken as empty.
        length = n;
      } else if (name == "transfer-encoding") {
        chunked = value == "chunked";
      } else if (name == "mcp-session-id") {
        r.sessionId = std::string(value);
      }
    }
    pos = next;
  }
  std::size_t pos = headEnd + 4;
  // Each chunk is a hex size line, CRLF, the data and a closing CRLF, and a size of 0 ends the
  // body. For "5\r\nhello\r\n0\r\n\r\n" the body becomes "hello". If any piece is incomplete,
  // nullopt is returned and buf is left as it was.
  if (chunked) {
    for (;;) {
      const std::size_t lineEnd = buf.find("\r\n", pos);
      if (lineEnd == std::string::npos) return std::nullopt;
      std::size_t size = 0;
      // from_chars stops at the first character that is not hex, so anything after the size on
      // that line is ignored.
      std::from_chars(buf.data() + pos, buf.data() + lineEnd, size, 16);
      if (buf.size() < lineEnd + 2 + size + 2) return std::nullopt;
      r.body.append(buf, lineEnd + 2, size);
      pos = lineEnd + 2 + size + 2;
      if (size == 0) break;
    }
  } else {
    const std::size_t n = length.value_or(0);
    if (buf.size() < pos + n) return std::nullopt;
    r.body.assign(buf, pos, n);
    pos += n;
  }
  // Only the bytes of this response are removed; anything that follows stays in buf for the next
  // call.
  buf.erase(0, pos);
  return r;
}

// One blocking exchange on a keep-alive connection.
Response exchange(int fd, std::string& buf, const std::string& req) {
  std::string_view out(req);
  while (!out.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("send");
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  const Clock::time_point deadline = Clock::now() + ReplyLimit;
  for (;;) {
    // Parsing is tried before polling, because an earlier read may already have brought the whole
    // response.
    if (std::optional<Response> r = takeResponse(buf)) return std::move(*r);
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) fail("no HTTP answer in time");
    char chunk[ReadBytes];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("the connection ended before the answer");
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// Takes the payload of the first "data: " line of an event-stream body, up to its newline. If
// there is none, the result is empty, and toolText then rejects it.
std::string eventData(const std::string& body) {
  const std::size_t start = body.find("data: ");
  if (start == std::string::npos) return {};
  const std::size_t end = body.find('\n', start);
  return body.substr(start + 6, end == std::string::npos ? end : end - start - 6);
}

class HttpServer {
 public:
  explicit HttpServer(const std::string& workdir) {
    // Each attempt picks a fresh port; the loop stops as soon as process_ holds a server that
    // accepted a connection.
    for (int attempt = 0; attempt < StartAttempts && !process_; ++attempt) {
      port_ = freeLoopbackPort();
      process_.emplace(std::vector<std::string>{"-transport", "http", "-addr",
                                                "127.0.0.1:" + std::to_string(port_), "-workdir", workdir},
                       false);
      const Clock::time_point deadline = Clock::now() + StartLimit;
      bool up = false;
      // The server counts as started once a connection succeeds; that probe connection is closed
      // at once.
      while (!up && Clock::now() < deadline) {
        const int fd = connectLoopback(port_);
        if (fd >= 0) {
          ::close(fd);
          up = true;
          break;
        }
        int status = 0;
        // A nonzero waitpid means the child has ended or cannot be waited for, so this attempt
        // stops without waiting out StartLimit.
        if (::waitpid(process_->Pid(), &status, WNOHANG) != 0) break;  // the port was taken
        std::this_thread::sleep_for(StartPollInterval);
      }
      // Destroying the ServerProcess kills the child if it still runs, so the next attempt starts
      // from nothing.
      if (!up) process_.reset();
    }
    if (!process_) fail("the HTTP server did not start");
  }
  [[nodiscard]] uint16_t Port() const { return port_; }
  // Valid after construction, because the constructor ends the run unless process_ holds a server.
  [[nodiscard]] pid_t Pid() const { return process_->Pid(); }

  // initialize and initialized on a connection of their own; the session id.
  [[nodiscard]] std::string OpenSession() const {
    const int fd = connectLoopback(port_);
    if (fd < 0) fail("connect");
    std::string buf;
    const Response init = exchange(fd, buf, request("POST", "", initialize(0)));
    if (init.status != 200 || init.sessionId.empty()) fail("initialize failed");
    if (exchange(fd, buf, request("POST", init.sessionId, Initialized)).status != 202)
      fail("initialized failed");
    ::close(fd);
    return init.sessionId;
  }

 private:
  uint16_t port_ = 0;
  std::optional<ServerProcess> process_;
};

// ---- 1. concurrent calls --------------------------------------------------------

// The floor the machine sets: as many /bin/sh -c "sleep 1" spawned at once by
// this process, each with two output pipes drained to their end, as the
// server does for a call; the wall time until every one has ended.
double bareSpawns(int count) {
  struct Run {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
  };
  // All count processes are spawned before any is waited for, so their runs overlap, as the
  // server's concurrent runs do.
  std::vector<Run> runs(static_cast<std::size_t>(count));
  const Clock::time_point start = Clock::now();
  for (Run& r : runs) {
    int o[2];
    int e[2];
    // Two pipes per run; the parent keeps both read ends, so 1000 runs hold 2000 descriptors here,
    // which is why main raises the descriptor limit.
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) fail("pipe (descriptors?)");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, e[1], STDERR_FILENO);
    char sh[] = "/bin/sh";
    char c[] = "-c";
    char cmd[] = "sleep 1";
    char* argv[] = {sh, c, cmd, nullptr};
    if (::posix_spawn(&r.pid, sh, &fa, nullptr, argv, environ) != 0) fail("spawn /bin/sh");
    posix_spawn_file_actions_destroy(&fa);
    ::close(o[1]);
    ::close(e[1]);
    r.out = o[0];
    r.err = e[0];
  }
  const Clock::time_point deadline = start + ConcurrentLimit;
  std::vector<pollfd> open;
  for (const Run& r : runs) {
    open.push_back({r.out, POLLIN, 0});
    open.push_back({r.err, POLLIN, 0});
  }
  // Any event leads to a read, and the output is discarded. A read of 0 or an error closes the
  // descriptor and moves the last entry into its place without advancing i, so the moved entry is
  // checked in the same pass.
  while (!open.empty() && Clock::now() < deadline) {
    if (::poll(open.data(), open.size(), msLeft(deadline)) < 0 && errno != EINTR) fail("poll");
    for (std::size_t i = 0; i < open.size();) {
      char buf[ReadBytes];
      if (open[i].revents != 0 && ::read(open[i].fd, buf, sizeof buf) <= 0) {
        ::close(open[i].fd);
        open[i] = open.back();
        open.pop_back();
      } else {
        ++i;
      }
    }
  }
  // Every run is reaped, even after a timeout; waitpid blocks until each child has ended.
  for (const Run& r : runs) {
    int status = 0;
    ::waitpid(r.pid, &status, 0);
  }
  if (!open.empty()) fail("the reference spawns ran past their time limit");
  return seconds(Clock::now() - start);
}

// CPU seconds process pid has used itself (its children not included).
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses: utime and stime
  // are the 12th and 13th of them.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  // close + 2 skips the ')' and the space after it; fields[0] is the process state.
  std::size_t pos = close + 2;
  while (pos < stat.size() && fields.size() < 13) {
    const std::size_t next = stat.find(' ', pos);
    fields.push_back(stat.substr(pos, next - pos));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  if (fields.size() < 13) return -1;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / ticks;
}

// One per call, each on its own connection: out shrinks as send accepts bytes, in collects the
// answer, and done with answeredAt is set once a whole response or end of file is seen.
struct InFlight {
  int fd = -1;
  int id = 0;
  std::string out;  // request bytes not yet sent
  std::string in;
  bool done = false;
  Clock::time_point answeredAt;
};

bool concurrentCalls(const std::string& workdir) {
  std::printf("1. %d concurrent run_command \"sleep 1\" calls over HTTP, %d sessions x %d calls\n",
              ConcurrentCalls, Sessions, CallsPerSession);
  HttpServer server(workdir);
  std::vector<std::string> sessions;
  // Sessions are opened one at a time before timing starts, so the handshakes are not part of the
  // measured time.
  for (int s = 0; s < Sessions; ++s) sessions.push_back(server.OpenSession());

  std::vector<InFlight> calls(ConcurrentCalls);
  // Call index i uses session i % 50: ids 1, 51, 101 and so on all go to session 0, 20 calls per
  // session.
  for (int i = 0; i < ConcurrentCalls; ++i) {
    InFlight& c = calls[static_cast<std::size_t>(i)];
    c.id = i + 1;
    c.fd = connectLoopback(server.Port());
    // Set non-blocking after the blocking connect, so the sends below never stall on a full socket
    // buffer.
    if (c.fd < 0) fail("connect (descriptors?)");
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    c.out = request("POST", sessions[static_cast<std::size_t>(i % Sessions)],
                    call(c.id, "run_command", R"({"command":"sleep 1"})"));
  }

  // CPU is read just before the first send, so the difference covers only the concurrent calls.
  const double cpuBefore = cpuSeconds(server.Pid());
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + ConcurrentLimit;
  // The first pass sends what each socket accepts; any remainder waits for POLLOUT. Failed or zero
  // sends are left for the poll loop.
  for (InFlight& c : calls) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
  }
  // Time to make one send on every connection, not necessarily to deliver every byte.
  const Clock::time_point allSent = Clock::now();
  int remaining = ConcurrentCalls;
  std::vector<pollfd> fds;
  std::vector<InFlight*> owners;
  // The poll set is rebuilt each round from the calls still open, asking for POLLOUT only while
  // request bytes remain.
  while (remaining > 0 && Clock::now() < deadline) {
    fds.clear();
    owners.clear();
    for (InFlight& c : calls) {
      if (c.done) continue;
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      owners.push_back(&c);
    }
    if (::poll(fds.data(), fds.size(), msLeft(deadline)) < 0 && errno != EINTR) fail("poll");
    for (std::size_t k = 0; k < fds.size(); ++k) {
      InFlight& c = *owners[k];
      if ((fds[k].revents & POLLOUT) != 0) {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
      }
      // POLLHUP and POLLERR also lead to a recv, so a connection the server closed is noticed.
      if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[ReadBytes];
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n > 0) c.in.append(chunk, static_cast<std::size_t>(n));
      // takeResponse removes what it parses, so it runs on a copy; c.in stays whole for the final
      // check after the loop.
      std::string whole = c.in;
      // End of file also counts as done; whether that call is correct is decided by the parse
      // after the loop.
      if (n == 0 || takeResponse(whole)) {
        c.done = true;
        c.answeredAt = Clock::now();
        --remaining;
      }
    }
  }
  const Clock::time_point end = Clock::now();
  const double serverCpu = cpuSeconds(server.Pid()) - cpuBefore;
  // The reference runs after the server's calls have ended, so the two do not compete for the
  // machine.
  const double reference = bareSpawns(ConcurrentCalls);

  int correct = 0;
  std::vector<double> latencies;
  // A call counts as correct only with status 200, an event data line carrying the matching id, no
  // isError, and exit_code 0 with no error.
  for (InFlight& c : calls) {
    ::close(c.fd);
    if (!c.done) continue;
    // Latency is measured from the common start, not from each call's own send.
    latencies.push_back(seconds(c.answeredAt - start));
    std::optional<Response> r = takeResponse(c.in);
    if (!r || r->status != 200) continue;
    const std::optional<ToolText> t = toolText(eventData(r->body), c.id);
    if (t && !t->isError && ranClean(t->text)) ++correct;
  }
  // Sorted, so index size / 2 is the median.
  std::sort(latencies.begin(), latencies.end());
  std::printf("   all %d requests sent in        %8.3f s\n", ConcurrentCalls, seconds(allSent - start));
  std::printf("   wall time, first send to last reply %8.3f s   (ideal ~1 s)\n", seconds(end - start));
  std::printf("   reference: %d bare spawns of /bin/sh -c \"sleep 1\" at once %8.3f s   ratio %.2f\n",
              ConcurrentCalls, reference, seconds(end - start) / reference);
  std::printf("   server CPU time (its own, not its children's) %.3f s\n", serverCpu);
  if (!latencies.empty()) {
    std::printf("   reply times: first %.3f s, median %.3f s, last %.3f s\n", latencies.front(),
                latencies[latencies.size() / 2], latencies.back());
  }
  std::printf("   replies answered %d of %d, correct (exit_code 0, no error) %d of %d  %s\n",
              ConcurrentCalls - remaining, ConcurrentCalls, correct, ConcurrentCalls,
              correct == ConcurrentCalls ? "ok" : "FAILED");
  return correct == ConcurrentCalls;
}

// ---- 2. sequential calls over stdio ----------------------------------------------

struct Sample {
  int calls;
  double callsPerSecond;
  long rss;
  long fds;
};

// RSS may grow by at most 2048 KiB from the first sample to the last, and descriptors must equal
// the first sample at every sample. With a first sample of 30000 KiB and a last of 31500 KiB, RSS
// passes; one sample with 13 descriptors against a first of 12 fails. Both callers pass at least
// one sample.
bool flat(const std::vector<Sample>& samples, const char* what) {
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  const long rssGrowth = last.rss - first.rss;
  bool fdsFlat = true;
  for (const Sample& s : samples) fdsFlat = fdsFlat && s.fds == first.fds;
  const bool rssFlat = rssGrowth <= FlatRssKiB;
  std::printf("   %s: RSS %+ld KiB from the first sample to the last (flat: <= %ld KiB) %s; descriptors %s\n",
              what, rssGrowth, FlatRssKiB, rssFlat ? "ok" : "GROWS", fdsFlat ? "constant, ok" : "CHANGE");
  return rssFlat && fdsFlat;
}

bool sequentialCalls(const std::string& workdir) {
  std::printf(
      "2. %d sequential tool calls over stdio (read_file, list_files, write_file; run_command \"true\" "
      "every %d)\n",
      SequentialCalls, CommandEvery);
  // Fixtures inside the shared workdir: listed/f0.txt to f9.txt, each holding "file " and its
  // number, and an empty written/.
  const std::string listed = workdir + "/listed";
  std::filesystem::create_directories(listed);
  std::filesystem::create_directories(workdir + "/written");
  for (int i = 0; i < ListedFiles; ++i)
    std::ofstream(listed + "/f" + std::to_string(i) + ".txt") << "file " << i;

  // Runs over stdio with pipes; no port is involved in this part.
  ServerProcess server({"-workdir", workdir}, true);
  // The initialize reply is read and dropped. The initialized notification gets no reply, so the
  // next ReadReply returns the reply to call 1.
  server.Send(initialize(0) + "\n");
  server.ReadReply();
  server.Send(Initialized + "\n");

  const std::string readCall = R"({"path":"listed/f3.txt"})";
  const std::string listCall = R"({"path":"listed"})";
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + SequentialLimit;
  Clock::time_point windowStart = start;
  std::vector<Sample> samples;
  int wrong = 0;
  std::string firstWrong;
  std::printf("   %9s %12s %10s %6s\n", "calls", "calls/s", "RSS KiB", "fds");
  for (int i = 1; i <= SequentialCalls; ++i) {
    if (Clock::now() > deadline) fail("the sequential stdio calls ran past their time limit");
    std::string msg;
    // Every 100th call is run_command; the rest go by i % 3, where 0 is read_file, 1 is list_files
    // and 2 is write_file. So i = 100 runs a command, 101 writes, 102 reads, and 103 lists.
    switch (i % CommandEvery == 0 ? 3 : i % 3) {
      case 0:
        msg = call(i, "read_file", readCall);
        break;
      case 1:
        msg = call(i, "list_files", listCall);
        break;
      case 2:
        // The name cycles modulo WrittenFiles: i = 101 writes w1.txt with content "call 101".
        msg = call(i, "write_file",
                   R"({"path":"written/w)" + std::to_string(i % WrittenFiles) + R"(.txt","content":"call )" +
                       std::to_string(i) + "\"}");
        break;
      default:
        msg = call(i, "run_command", R"({"command":"true"})");
        break;
    }
    msg.push_back('\n');
    server.Send(msg);
    const std::string reply = server.ReadReply();
    // Checks only that the reply has the right id and a text item and is not an error; the text
    // itself is not compared. Only the first wrong reply is kept for the report.
    const std::optional<ToolText> t = toolText(reply, i);
    if (!t || t->isError) {
      if (wrong++ == 0) firstWrong = reply;
    }
    if (i % SampleEvery == 0) {
      const Clock::time_point now = Clock::now();
      // The rate is 10000 calls divided by the seconds since the previous sample.
      samples.push_back(
          {i, SampleEvery / seconds(now - windowStart), rssKiB(server.Pid()), openFds(server.Pid())});
      windowStart = now;
      const Sample& s = samples.back();
      std::printf("   %9d %12.0f %10ld %6ld\n", s.calls, s.callsPerSecond, s.rss, s.fds);
      std::fflush(stdout);
    }
  }
  std::printf("   total %.1f s, %.0f calls/s; wrong or missing replies: %d%s%s\n",
              seconds(Clock::now() - start), SequentialCalls / seconds(Clock::now() - start), wrong,
              wrong != 0 ? ", first: " : "", firstWrong.c_str());
  // flat runs even when replies were wrong, so both results are printed.
  const bool isFlat = flat(samples, "stdio");
  return isFlat && wrong == 0;
}

// ---- 3. sessions opened and deleted ------------------------------------------------

bool sessionChurn(const std::string& workdir) {
  std::printf("3. %d HTTP sessions opened (initialize) and deleted (DELETE), one after another\n",
              SessionCycles);
  // A fresh server, so parts 1 and 2 leave nothing behind in its memory.
  HttpServer server(workdir);
  const long fresh = rssKiB(server.Pid());
  // One keep-alive connection carries every cycle, so only sessions churn, not connections.
  const int fd = connectLoopback(server.Port());
  if (fd < 0) fail("connect");
  std::string buf;
  int wrong = 0;
  // initialize without a session id, then DELETE with the new id, expecting 204; a failed
  // initialize skips the DELETE. No initialized notification is sent.
  const auto cycle = [&] {
    const Response init = exchange(fd, buf, request("POST", "", initialize(1)));
    if (init.status != 200 || init.sessionId.empty()) {
      ++wrong;
      return;
    }
    if (exchange(fd, buf, request("DELETE", init.sessionId, "")).status != 204) ++wrong;
  };
  const Clock::time_point deadline = Clock::now() + SessionLimit;
  for (int i = 0; i < WarmUpCycles; ++i) cycle();
  std::vector<Sample> samples;
  const long before = rssKiB(server.Pid());
  const long fdsBefore = openFds(server.Pid());
  // The baseline sample, taken after warm-up with a rate of 0, is the first sample flat compares
  // against.
  samples.push_back({0, 0, before, fdsBefore});
  std::printf("   RSS fresh %ld KiB; after %d warm-up sessions %ld KiB, %ld descriptors\n", fresh,
              WarmUpCycles, before, fdsBefore);
  Clock::time_point windowStart = Clock::now();
  for (int i = 1; i <= SessionCycles; ++i) {
    if (Clock::now() > deadline) fail("the session cycles ran past their time limit");
    cycle();
    if (i % SessionSampleEvery == 0) {
      const Clock::time_point now = Clock::now();
      samples.push_back(
          {i, SessionSampleEvery / seconds(now - windowStart), rssKiB(server.Pid()), openFds(server.Pid())});
      windowStart = now;
      std::printf("   %6d sessions  %8.0f sessions/s  RSS %ld KiB  %ld descriptors\n", i,
                  samples.back().callsPerSecond, samples.back().rss, samples.back().fds);
      std::fflush(stdout);
    }
  }
  ::close(fd);
  // The last sample is the one at 10000 cycles, because 10000 divides evenly by 2000.
  const long after = samples.back().rss;
  std::printf("   RSS before %ld KiB, after %ld KiB, difference %+ld KiB; failed cycles: %d\n", before, after,
              after - before, wrong);
  const bool isFlat = flat(samples, "sessions");
  return isFlat && wrong == 0;
}

}  // namespace

// With no arguments every part runs; arguments name the parts to run ("1 3").
int main(int argc, char** argv) {
  // With no arguments every part runs; "1 3" runs parts 1 and 3.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto wanted = [&](std::string_view part) {
    return args.empty() || std::find(args.begin(), args.end(), part) != args.end();
  };
  // A thousand connections here, and as many again in the server, plus the
  // pipes of a thousand runs: the soft descriptor limit goes up to the hard one.
  rlimit files{};
  // The soft limit is raised to the hard limit; if this fails it is ignored, and a low limit then
  // shows up as a failed pipe or connect in part 1.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  ::signal(SIGPIPE, SIG_IGN);

  // mkdtemp replaces the X characters and creates the directory; all three parts share it as the
  // server's workdir.
  char tmpl[] = "/tmp/kestrun-load-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
  const std::string workdir = tmpl;

  bool ok = true;
  // The part is called before && is evaluated, so every wanted part runs even after an earlier one
  // failed.
  if (wanted("1")) ok = concurrentCalls(workdir) && ok;
  // Flushed between parts, so each part's report is written out before the next part starts.
  std::fflush(stdout);
  if (wanted("2")) ok = sequentialCalls(workdir) && ok;
  std::fflush(stdout);
  if (wanted("3")) ok = sessionChurn(workdir) && ok;

  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing; it does not change the result.
  std::filesystem::remove_all(workdir, ignored);
  std::printf("%s\n", ok ? "load: all replies right, memory and descriptors flat" : "load: FAILED");
  return ok ? 0 : 1;
}
