// Streamable HTTP figures of kestrun, each beside a reference measured in the
// same run:
// - ping round trips per second over keep-alive connections (wrk, one thread
//   and one initialized session per connection) beside nginx answering the
//   same POST /mcp with the same fixed event, driven by the same wrk script;
// - the same rates again while 1,000 GET event streams are held open, each on
//   its own session, beside the rates without them;
// - the resident memory that 10,000 initialized idle sessions add, per session.
// Everything runs on loopback ports and is stopped at the end; every wait is
// bounded.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- the plan -----------------------------------------------------------------

constexpr std::array<int, 3> PingConnections{1, 8, 64};
constexpr std::array<int, 2> StreamPingConnections{1, 64};
constexpr int MaxConnections = PingConnections.back();
constexpr int Rounds = 7;         // runs per figure; the median is shown
constexpr int WrkSeconds = 2;     // length of one measured wrk run
constexpr int WarmUpSeconds = 1;  // an unrecorded wrk run before the first measurement
constexpr int IdleSessions = 10000;
constexpr int GetStreams = 1000;

// ---- targets ----------------------------------------------------------------------

constexpr double TargetRatioAt1 = 0.7;          // of nginx, at 1 connection
constexpr double TargetRatioAtMany = 0.5;       // of nginx, at 64 connections
constexpr double TargetRatioWithStreams = 0.9;  // of the ratio to nginx without streams: "full rate"
constexpr double TargetKiBPerSession = 4.0;

// ---- limits on every wait -------------------------------------------------------------

constexpr auto ReplyLimit = 10s;  // one HTTP answer to the bench's own client
constexpr auto ReadyLimit = 20s;  // a started server accepting connections
constexpr auto WrkGrace = 30s;    // beyond its run time, before wrk is killed
constexpr auto StopLimit = 5s;    // a stopped child gone, before it is killed
constexpr auto PollStep = 10ms;   // between checks while waiting for a child
constexpr int StartAttempts = 5;  // free ports tried for one server
constexpr std::size_t ReadChunk = 65536;
constexpr int Hex = 16;
constexpr std::size_t SessionIdLength = 26;
constexpr std::size_t RangeTextBytes = 32;
constexpr double MicrosPerSecond = 1e6;
constexpr std::size_t ExtraDescriptors = 512;  // beyond the streams: wrk, sessions, files

const std::string PingEvent = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";
const std::string PingBody = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string InitializeBody =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"bench_http","version":"1"}}})";
const std::string InitializedBody = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// ---- failing and cleaning up ------------------------------------------------------

// Children to stop on every way out, readable from a signal handler.
constexpr std::size_t MaxChildren = 16;
std::array<std::atomic<pid_t>, MaxChildren> childPids{};
std::array<std::atomic<int>, MaxChildren> childStopSignals{};
std::string tempDir;

void stopChild(pid_t pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  const auto deadline = Clock::now() + StopLimit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(PollStep);
  }
}

void cleanUp() {
  for (std::size_t i = 0; i < MaxChildren; ++i) {
    const pid_t pid = childPids[i].exchange(0);
    stopChild(pid, childStopSignals[i].load());
  }
  if (!tempDir.empty()) {
    std::error_code ignored;
    fs::remove_all(tempDir, ignored);
    tempDir.clear();
  }
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_http: %s\n", what.c_str());
  cleanUp();
  std::exit(1);
}

[[noreturn]] void failErrno(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

// Set by a signal: the children are stopped at once, and the bench ends
// (removing its files) at its next check.
std::atomic<bool> interrupted{false};

extern "C" void onSignal(int) {
  for (std::size_t i = 0; i < MaxChildren; ++i) {
    const pid_t pid = childPids[i].load();
    if (pid > 0) ::kill(pid, childStopSignals[i].load());
  }
  interrupted.store(true);
}

void checkInterrupted() {
  if (interrupted.load()) fail("interrupted");
}

// ---- child processes ----------------------------------------------------------------

fs::path findProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');) dirs.push_back(dir);
  }
  dirs.emplace_back("/usr/sbin");
  dirs.emplace_back("/usr/local/sbin");
  for (const std::string& dir : dirs) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  fail(name + " not found (scripts/bootstrap installs it)");
}

class Child {
 public:
  // Starts argv with its output in outFile (standard output and error). The
  // child gets stopSignal when this process dies first.
  Child(const std::vector<std::string>& argv, const fs::path& outFile, int stopSignal) : stop_(stopSignal) {
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (std::string& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) failErrno("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, stopSignal);
      if (::getppid() != parent) ::_exit(1);
      const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (out < 0 || in < 0) ::_exit(1);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execv(args[0], args.data());
      ::_exit(1);
    }
    for (slot_ = 0; slot_ < MaxChildren; ++slot_) {
      if (childPids[slot_].load() != 0) continue;
      childStopSignals[slot_].store(stopSignal);
      childPids[slot_].store(pid_);
      break;
    }
    if (slot_ == MaxChildren) {
      ::kill(pid_, SIGKILL);
      fail("too many children");
    }
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t Pid() const { return pid_; }

  // Whether the child has ended; its status is then kept.
  bool Ended() {
    if (ended_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) forget();
    return ended_;
  }
  // Waits for the child to end by itself, killing it after limit; its exit
  // status, or -1 when it was killed or ended by a signal.
  int Wait(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!Ended()) {
      checkInterrupted();
      if (Clock::now() >= deadline) {
        Stop();
        return -1;
      }
      std::this_thread::sleep_for(PollStep);
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  void Stop() {
    if (ended_) return;
    childPids[slot_].store(0);
    stopChild(pid_, stop_);
    ended_ = true;
  }

 private:
  void forget() {
    ended_ = true;
    childPids[slot_].store(0);
  }
  pid_t pid_ = -1;
  int stop_;
  std::size_t slot_ = 0;
  bool ended_ = false;
  int status_ = 0;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- sockets -----------------------------------------------------------------------

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A loopback port that was free a moment ago.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) failErrno("socket");
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    failErrno("bind");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) failErrno("socket");
  const sockaddr_in a = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // without chunk framing

  [[nodiscard]] std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One keep-alive HTTP/1.1 connection of the bench's own client, blocking,
// every read bounded by ReplyLimit.
class Connection {
 public:
  explicit Connection(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) failErrno("socket");
    const sockaddr_in a = loopback(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) failErrno("connect");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Post(const std::string& body, const std::string& sessionId) {
    std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n";
    if (!sessionId.empty()) req += "Mcp-Session-Id: " + sessionId + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    send(req);
  }
  void Get(const std::string& sessionId) {
    send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
         "\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + sessionId + "\r\n\r\n");
  }

  // The status line and headers of the next answer.
  Response ReadHead() {
    const auto deadline = Clock::now() + ReplyLimit;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) fill(deadline);
    Response r;
    std::stringstream lines(buf_.substr(0, end));
    buf_.erase(0, end + 4);
    std::string line;
    std::getline(lines, line);
    if (line.rfind("HTTP/1.", 0) != 0 || line.size() < std::string_view("HTTP/1.1 200").size()) {
      fail("bad status line: " + line);
    }
    r.status = std::atoi(line.c_str() + std::string_view("HTTP/1.1 ").size());
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      const auto start = line.find_first_not_of(' ', colon + 1);
      r.headers[name] = start == std::string::npos ? std::string() : line.substr(start);
    }
    return r;
  }

  // The next whole answer, its body framed by Content-Length or chunks.
  Response Read() {
    Response r = ReadHead();
    const auto deadline = Clock::now() + ReplyLimit;
    if (r.Header("transfer-encoding") == "chunked") {
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) fill(deadline);
        const std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, Hex);
        while (buf_.size() < eol + 2 + size + 2) fill(deadline);
        r.body.append(buf_, eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (const std::string length = r.Header("content-length"); !length.empty()) {
      const std::size_t size = std::stoul(length);
      while (buf_.size() < size) fill(deadline);
      r.body = buf_.substr(0, size);
      buf_.erase(0, size);
    }
    return r;
  }

  // Nothing has arrived and the peer has not closed: a quiet open stream.
  [[nodiscard]] bool Quiet() const {
    if (!buf_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  void send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failErrno("send");
      off += static_cast<std::size_t>(n);
    }
  }
  void fill(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int ready = left.count() <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(left.count()));
    checkInterrupted();
    if (ready < 0 && errno == EINTR) return;
    if (ready < 0) failErrno("poll");
    if (ready == 0) fail("no answer within " + std::to_string(ReplyLimit.count()) + " s");
    char chunk[ReadChunk];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) fail("connection closed by the server");
    buf_.append(chunk, static_cast<std::size_t>(n));
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

// ---- the servers -------------------------------------------------------------------

struct Server {
  std::unique_ptr<Child> child;
  int port = 0;
};

// Starts a server on a free loopback port (argv gets the port from makeArgv)
// and waits until it accepts connections.
template <class MakeArgv>
Server startServer(const std::string& name, MakeArgv makeArgv, int stopSignal) {
  for (int attempt = 0; attempt < StartAttempts; ++attempt) {
    Server s;
    s.port = freePort();
    const fs::path log = fs::path(tempDir) / (name + "-" + std::to_string(s.port) + ".log");
    s.child = std::make_unique<Child>(makeArgv(s.port), log, stopSignal);
    const auto deadline = Clock::now() + ReadyLimit;
    while (!s.child->Ended() && Clock::now() < deadline) {
      checkInterrupted();
      if (accepts(s.port)) return s;
      std::this_thread::sleep_for(PollStep);
    }
    s.child->Stop();
    const std::string out = readFile(log);
    if (out.find("in use") == std::string::npos) fail(name + " did not start:\n" + out);
  }
  fail("no free port for " + name);
}

Server startKestrun(const fs::path& workdir) {
  ::setenv("NO_COLOR", "1", 1);
  return startServer(
      "kestrun",
      [&](int port) {
        return std::vector<std::string>{
            KESTRUN_BIN, "-transport",    "http", "-addr", "127.0.0.1:" + std::to_string(port),
            "-workdir",  workdir.string()};
      },
      SIGKILL);
}

fs::path benchFiles() {
  return fs::path(__FILE__).parent_path() / "http";
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// nginx from a generated copy of bench/http/nginx.conf.in in its own prefix,
// with as many workers as kestrun has I/O threads (one per core).
Server startNginx() {
  const fs::path nginx = findProgram("nginx");
  const std::string conf = readFile(benchFiles() / "nginx.conf.in");
  if (conf.empty()) fail("cannot read " + (benchFiles() / "nginx.conf.in").string());
  const fs::path prefix = fs::path(tempDir) / "nginx";
  fs::create_directories(prefix);
  const unsigned workers = std::max(1U, std::thread::hardware_concurrency());
  return startServer(
      "nginx",
      [&](int port) {
        std::string text = replaceAll(conf, "@PREFIX@", prefix.string());
        text = replaceAll(text, "@PORT@", std::to_string(port));
        text = replaceAll(text, "@WORKERS@", std::to_string(workers));
        // Workers run as the user that starts the bench, root included.
        text = replaceAll(text, "@USER@", ::geteuid() == 0 ? "user root;" : "");
        const fs::path file = prefix / "nginx.conf";
        std::ofstream(file) << text;
        return std::vector<std::string>{nginx.string(), "-p", prefix.string(), "-c",
                                        file.string(),  "-e", "stderr"};
      },
      SIGTERM);
}

// A new initialized session: initialize without a session id, then the
// initialized notification with the id the answer named.
std::string newSession(Connection& c) {
  c.Post(InitializeBody, "");
  const Response init = c.Read();
  const std::string id = init.Header("mcp-session-id");
  if (init.status != 200 || id.size() != SessionIdLength ||
      init.body.find("\"protocolVersion\"") == std::string::npos) {
    fail("initialize answered " + std::to_string(init.status) + " [" + id + "] " + init.body);
  }
  c.Post(InitializedBody, id);
  const Response done = c.Read();
  if (done.status != 202) fail("notifications/initialized answered " + std::to_string(done.status));
  return id;
}

void checkPing(Connection& c, const std::string& sessionId, const std::string& who) {
  c.Post(PingBody, sessionId);
  const Response r = c.Read();
  if (r.status != 200 || r.Header("content-type") != "text/event-stream" || r.body != PingEvent) {
    fail(who + " answered a ping with " + std::to_string(r.status) + " [" + r.Header("content-type") + "] " +
         r.body);
  }
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + std::strlen("VmRSS:"), nullptr, 10);
  }
  fail("no VmRSS for process " + std::to_string(pid));
}

// ---- wrk ------------------------------------------------------------------------------

// Processor time (user and system) that a process and its direct children
// (the workers of nginx) have used so far, in clock ticks.
long cpuTicks(pid_t root) {
  long total = 0;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = readFile(e.path() / "stat");
    // Fields after the command name in parentheses: state, ppid, ... utime (14th field), stime (15th).
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::stringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    const pid_t pid = std::stoi(name);
    if (pid != root && ppid != root) continue;
    constexpr int SkippedFields = 9;  // pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
    std::string skip;
    for (int i = 0; i < SkippedFields; ++i) fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    total += utime + stime;
  }
  return total;
}

struct WrkRun {
  double rate = 0;      // requests per second
  double requests = 0;  // completed in the whole run
  std::string problems;
};

double numberAfter(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + label.size(), nullptr);
}

// The number that ends right before label, as in "12345 requests in".
double numberBefore(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return -1;
  const auto start = text.find_last_of(" \n", at - 1);
  return std::strtod(text.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr);
}

// One wrk run of seconds against port with connections connections, each
// on its own thread and so on its own session of sessionsFile.
WrkRun runWrk(int port, int connections, int seconds, const fs::path& sessionsFile) {
  static const fs::path wrk = findProgram("wrk");
  const fs::path out = fs::path(tempDir) / "wrk.out";
  const std::string n = std::to_string(connections);
  Child child({wrk.string(), "-t", n, "-c", n, "-d", std::to_string(seconds) + "s", "-s",
               (benchFiles() / "ping.lua").string(), "http://127.0.0.1:" + std::to_string(port) + "/mcp",
               "--", sessionsFile.string()},
              out, SIGKILL);
  const int status = child.Wait(std::chrono::seconds(seconds) + WrkGrace);
  const std::string text = readFile(out);
  WrkRun run;
  run.rate = numberAfter(text, "Requests/sec:");
  run.requests = numberBefore(text, " requests in ");
  if (status != 0 || run.rate <= 0 || run.requests <= 0) {
    fail("wrk failed (status " + std::to_string(status) + "):\n" + text);
  }
  for (const char* bad : {"Non-2xx or 3xx responses:", "Socket errors:"}) {
    if (const auto at = text.find(bad); at != std::string::npos) {
      run.problems += text.substr(at, text.find('\n', at) - at) + "; ";
    }
  }
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A server under test: where wrk sends its requests and whose processor
// time is counted.
struct Target {
  const char* name;
  int port;
  pid_t pid;
};

// Rates and processor time per request of one target, run by run.
struct Runs {
  std::vector<double> rate, cpuMicros;
};

// The runs of kestrun and nginx: run i of each was measured right after the
// other.
struct Paired {
  Runs kestrun, nginx;

  [[nodiscard]] std::vector<double> Ratios() const {
    std::vector<double> r;
    for (std::size_t i = 0; i < kestrun.rate.size(); ++i) r.push_back(kestrun.rate[i] / nginx.rate[i]);
    return r;
  }
  [[nodiscard]] double Ratio() const { return median(Ratios()); }
  [[nodiscard]] std::string Range() const {
    const std::vector<double> r = Ratios();
    const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
    std::array<char, RangeTextBytes> text{};
    std::snprintf(text.data(), text.size(), "%.2f-%.2f", *lo, *hi);
    return text.data();
  }
};

struct PingFigures {
  std::map<int, Paired> runs;  // by connections
  std::string problems;
};

// Rounds of wrk runs, kestrun and nginx in turn (their order alternating
// from round to round, so that drift of the machine hits both alike).
template <std::size_t N>
PingFigures measurePings(const std::array<int, N>& connections, const Target& kestrun, const Target& nginx,
                         const fs::path& sessionsFile) {
  static const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  PingFigures f;
  for (int round = 0; round < Rounds; ++round) {
    for (const int c : connections) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool kestrunTurn = (turn + round) % 2 == 0;
        const Target& t = kestrunTurn ? kestrun : nginx;
        Runs& runs = kestrunTurn ? f.runs[c].kestrun : f.runs[c].nginx;
        const long ticks = cpuTicks(t.pid);
        const WrkRun run = runWrk(t.port, c, WrkSeconds, sessionsFile);
        const double used = static_cast<double>(cpuTicks(t.pid) - ticks) / ticksPerSecond;
        runs.rate.push_back(run.rate);
        runs.cpuMicros.push_back(used * MicrosPerSecond / run.requests);
        if (!run.problems.empty()) {
          f.problems +=
              std::string(t.name) + " at " + std::to_string(c) + " connections: " + run.problems + "\n";
        }
      }
    }
  }
  return f;
}

const char* verdict(bool ok) {
  return ok ? "ok" : "MISSED";
}

}  // namespace

int main() {
  struct sigaction onStop {};
  onStop.sa_handler = onSignal;  // no SA_RESTART: waits return early and see the flag
  ::sigemptyset(&onStop.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &onStop, nullptr);
  // Every stream is a connection at both ends, and the children inherit the limit.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t wanted = 2 * (GetStreams + MaxConnections) + ExtraDescriptors;
  if (files.rlim_cur < wanted) {
    files.rlim_cur = std::min(wanted, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < wanted) fail("too few file descriptors: " + std::to_string(files.rlim_cur));
  }

  char tmpl[] = "/tmp/kestrun-bench-http-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) failErrno("mkdtemp");
  tempDir = tmpl;
  const fs::path workdir = fs::path(tempDir) / "work";
  const fs::path sessionsFile = fs::path(tempDir) / "sessions";

  Server kestrun = startKestrun(workdir);
  Server nginx = startNginx();

  // One session per wrk connection, each checked with a ping of its own; the
  // reference answers the same ping with the same event.
  {
    Connection c(kestrun.port);
    std::ofstream out(sessionsFile);
    for (int i = 0; i < MaxConnections; ++i) {
      const std::string id = newSession(c);
      checkPing(c, id, "kestrun");
      out << id << "\n";
    }
    Connection ref(nginx.port);
    checkPing(ref, "", "nginx");
  }

  runWrk(kestrun.port, MaxConnections, WarmUpSeconds, sessionsFile);
  runWrk(nginx.port, MaxConnections, WarmUpSeconds, sessionsFile);
  const Target kestrunTarget{"kestrun", kestrun.port, kestrun.child->Pid()};
  const Target nginxTarget{"nginx", nginx.port, nginx.child->Pid()};
  const PingFigures plain = measurePings(PingConnections, kestrunTarget, nginxTarget, sessionsFile);

  // GET streams held open, each on a session of its own.
  const long rssBeforeStreams = rssKiB(kestrun.child->Pid());
  std::vector<std::unique_ptr<Connection>> streams;
  {
    Connection c(kestrun.port);
    for (int i = 0; i < GetStreams; ++i) {
      const std::string id = newSession(c);
      auto s = std::make_unique<Connection>(kestrun.port);
      s->Get(id);
      const Response head = s->ReadHead();
      if (head.status != 200 || head.Header("content-type") != "text/event-stream") {
        fail("GET stream answered " + std::to_string(head.status));
      }
      streams.push_back(std::move(s));
    }
  }
  const long rssWithStreams = rssKiB(kestrun.child->Pid());
  const PingFigures withStreams =
      measurePings(StreamPingConnections, kestrunTarget, nginxTarget, sessionsFile);
  const auto open = std::count_if(streams.begin(), streams.end(), [](const auto& s) { return s->Quiet(); });
  streams.clear();
  kestrun.child->Stop();

  // Idle sessions in a fresh server: resident memory before and after.
  long rssBefore = 0, rssAfter = 0;
  {
    Server fresh = startKestrun(workdir);
    Connection c(fresh.port);
    const std::string first = newSession(c);
    checkPing(c, first, "kestrun");
    rssBefore = rssKiB(fresh.child->Pid());
    std::string last;
    for (int i = 0; i < IdleSessions; ++i) last = newSession(c);
    rssAfter = rssKiB(fresh.child->Pid());
    checkPing(c, first, "kestrun");
    checkPing(c, last, "kestrun");
  }
  nginx.child->Stop();

  std::printf(
      "HTTP ping round trips: medians of %d runs of %d s each; wrk with one thread and one initialized\n"
      "session per keep-alive connection; nginx answering the same POST with the same event. ratio: median\n"
      "of the run-by-run ratios of the rates (their range beside it); CPU: processor time of the server\n"
      "(all its threads, user and system) per request\n",
      Rounds, WrkSeconds);
  std::printf("%-11s %13s %13s %6s %11s %13s %13s   %s\n", "connections", "kestrun req/s", "nginx req/s",
              "ratio", "range", "kestrun CPU", "nginx CPU", "target");
  for (const int c : PingConnections) {
    const Paired& p = plain.runs.at(c);
    const double target = c == 1 ? TargetRatioAt1 : c == MaxConnections ? TargetRatioAtMany : 0;
    std::printf("%-11d %13.0f %13.0f %6.2f %11s %10.1f us %10.1f us   ", c, median(p.kestrun.rate),
                median(p.nginx.rate), p.Ratio(), p.Range().c_str(), median(p.kestrun.cpuMicros),
                median(p.nginx.cpuMicros));
    if (target > 0) {
      std::printf(">= %.2f %s\n", target, verdict(p.Ratio() >= target));
    } else {
      std::printf("-\n");
    }
  }

  std::printf(
      "\nThe same with %d GET streams held open, each on its own session (%ld of them still open and\n"
      "quiet afterwards); \"without\": the kestrun figures of the table above. The machine's speed drifts\n"
      "between the two tables, so the target compares kestrun's ratio to nginx with the streams open to\n"
      "its ratio to nginx without them (\"held\")\n",
      GetStreams, static_cast<long>(open));
  std::printf("%-11s %13s %13s %6s %13s %6s %11s %6s %13s %13s   %s\n", "connections", "kestrun req/s",
              "without req/s", "ratio", "nginx req/s", "ratio", "range", "held", "kestrun CPU", "without CPU",
              "target (held)");
  for (const int c : StreamPingConnections) {
    const Paired& p = withStreams.runs.at(c);
    const Paired& without = plain.runs.at(c);
    const double k = median(p.kestrun.rate), b = median(without.kestrun.rate);
    const double held = p.Ratio() / without.Ratio();
    std::printf("%-11d %13.0f %13.0f %6.2f %13.0f %6.2f %11s %6.2f %10.1f us %10.1f us   >= %.2f %s\n", c, k,
                b, k / b, median(p.nginx.rate), p.Ratio(), p.Range().c_str(), held,
                median(p.kestrun.cpuMicros), median(without.kestrun.cpuMicros), TargetRatioWithStreams,
                verdict(held >= TargetRatioWithStreams));
  }

  const double perSession = static_cast<double>(rssAfter - rssBefore) / IdleSessions;
  const double perStream = static_cast<double>(rssWithStreams - rssBeforeStreams) / GetStreams;
  std::printf("\nResident memory (VmRSS) of kestrun\n");
  std::printf("%-34s %10ld KiB -> %10ld KiB   %6.2f KiB each   target <= %.1f %s\n",
              "10000 initialized idle sessions", rssBefore, rssAfter, perSession, TargetKiBPerSession,
              verdict(perSession <= TargetKiBPerSession));
  std::printf("%-34s %10ld KiB -> %10ld KiB   %6.2f KiB each   (session and stream)\n",
              "1000 sessions with a GET stream", rssBeforeStreams, rssWithStreams, perStream);

  int status = 0;
  const std::string problems = plain.problems + withStreams.problems;
  if (!problems.empty()) {
    std::printf("\nwrk reported failed requests, so the rates above are not valid:\n%s", problems.c_str());
    status = 1;
  }
  if (open != GetStreams) {
    std::printf("\n%ld of %d GET streams ended or received data during the runs\n",
                static_cast<long>(GetStreams - open), GetStreams);
    status = 1;
  }
  cleanUp();
  return status;
}
