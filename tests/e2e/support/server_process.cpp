/*
 * Starts the server under test as a child process and inspects it, and what it leaves behind, from
 * the outside. startServer wraps the program in /bin/sh only when a resource limit is asked for;
 * because the script ends in exec, the server keeps the shell's process id and stays a direct
 * child, which ChildPid finds through /proc. StdioServer talks line by line through Child and
 * needs Initialize before Call; HttpServerProcess polls until the server listens, and OpenSession
 * gives the id that Exchange sends. The free functions read the /proc entries of a pid, while
 * MarkedProcessReaper, the sanitizer probe and TmpfsMount are separate helpers for fault tests.
 */
#include "support/server_process.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace kestrun::e2e {

namespace {

using namespace std::chrono_literals;

// Attempts at starting a server on a port that another process may take first.
constexpr int StartAttempts = 5;
// Pause between checks of something a process does on its own.
constexpr auto PollInterval = 10ms;
// Rounds of killing marked processes: a process may fork between a scan and
// the kill, so scans repeat until one finds nothing.
constexpr int ReapRounds = 50;

// The limits are set inside a shell that then becomes the server, so they
// hold from the server's first instruction on.
constexpr const char* ShellPath = "/bin/sh";
// The HTTP server listens on one address.
constexpr std::size_t ListeningSockets = 1;
// How /proc shows a socket descriptor's target.
constexpr std::string_view SocketLinkPrefix = "socket:";

// Builds a script of ulimit commands joined by && and ending in exec "$@". Example: descriptors 32
// with the other limits at 0 gives ulimit -n 32 && exec "$@", run as sh -c script limited program
// args..., so a failing ulimit keeps the server from starting at all. NO_COLOR is set in this
// process's own environment, which the child inherits, and it stays set here afterwards.
std::unique_ptr<Child> startServer(const std::string& program, const std::vector<std::string>& args,
                                   const ProcessLimits& limits) {
  ::setenv("NO_COLOR", "1", 1);
  std::string script;
  // A value of 0 appends nothing and leaves the inherited limit.
  const auto limit = [&script](std::string_view option, std::size_t value) {
    if (value != 0)
      script.append("ulimit ").append(option).append(" ").append(std::to_string(value)).append(" && ");
  };
  limit("-n", static_cast<std::size_t>(limits.descriptors));
  limit("-s", limits.stackKiB);
  limit("-v", limits.addressSpaceKiB);
  // With no limits the program is started directly, without a shell.
  if (script.empty()) return Child::Start(program, args);
  script.append(R"(exec "$@")");
  // limited becomes the shell's $0, so "$@" begins with program and then its arguments.
  std::vector<std::string> shellArgs{"-c", script, "limited", program};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return Child::Start(ShellPath, shellArgs);
}

}  // namespace

// Scans the numeric /proc entries for a process whose stat parent field equals this process's id
// and whose exe link equals the canonical program path. A program path that cannot be resolved
// gives nullopt.
std::optional<pid_t> ChildPid(const std::string& program) {
  std::error_code ec;
  const std::filesystem::path wanted = std::filesystem::canonical(program, ec);
  if (ec) return std::nullopt;
  const std::string parent = std::to_string(::getpid());
  std::optional<pid_t> found;
  for (std::filesystem::directory_iterator it("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit names are processes; entries such as self are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The parent's id is the second field after the command name, which is
    // in parentheses and may hold spaces.
    std::ifstream statFile(it->path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The last ')' is used because the command name itself may contain one.
    const std::size_t close = stat.rfind(')');
    // A stat too short to hold a state and a parent id is skipped, and so is one that could not be
    // read.
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    const std::size_t ppidStart = close + 4;  // ") S "
    const std::size_t ppidEnd = stat.find(' ', ppidStart);
    // The match is exact: with parent 123, a field of 1234 differs in length and is rejected
    // rather than matching as a prefix.
    if (stat.compare(ppidStart, ppidEnd - ppidStart, parent) != 0) continue;
    std::error_code linkError;
    // A failed read_symlink gives an empty path, so a process that exited or cannot be read does
    // not match.
    if (std::filesystem::read_symlink(it->path() / "exe", linkError) != wanted) continue;
    // A second match makes the answer ambiguous, so the scan stops with nullopt.
    if (found) return std::nullopt;
    found = static_cast<pid_t>(std::stol(name));
  }
  return found;
}

// ---- stdio ---------------------------------------------------------------------

std::unique_ptr<StdioServer> StdioServer::Start(const std::string& program, const std::string& workDir,
                                                const ProcessLimits& limits) {
  std::unique_ptr<Child> child = startServer(program, {"-workdir", workDir}, limits);
  if (!child) return nullptr;
  return std::unique_ptr<StdioServer>(new StdioServer(std::move(child), program));
}

// The initialize request uses id 0, and its reply must carry id 0 before the initialized
// notification goes out; the result is that notification's Send.
bool StdioServer::Initialize() {
  if (!Send(InitializeRequest(0))) return false;
  const std::optional<std::string> reply = NextReply();
  if (!reply || ReplyId(*reply) != 0) return false;
  return Send(InitializedNotification());
}

// One deadline covers the whole loop, so the lines it skips never stretch the total wait beyond
// timeout.
std::optional<std::string> StdioServer::NextReply(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // duration_cast truncates, so less than a millisecond left counts as expired.
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> line = child_->ReadLine(left);
    if (!line) return std::nullopt;
    // A line in which ReplyId finds no id is dropped. The first line with an id is returned,
    // whatever that id is.
    if (ReplyId(*line)) return line;
  }
}

// The reply is not matched to id; whatever reply comes next is decoded. raw tells the two failure
// steps apart in test output.
ToolReply StdioServer::Call(int64_t id, std::string_view tool, std::string_view argumentsJson,
                            std::chrono::milliseconds timeout) {
  ToolReply missing;
  if (!Send(ToolCall(id, tool, argumentsJson))) {
    missing.raw = "<not sent>";
    return missing;
  }
  const std::optional<std::string> line = NextReply(timeout);
  if (!line) {
    missing.raw = "<no reply>";
    return missing;
  }
  return DecodeToolReply(*line);
}

std::optional<pid_t> StdioServer::ServerPid(int64_t id) {
  // The command runs in a shell, whose $PPID is the id of the process that started it.
  const ToolReply r = Call(id, "run_command", Args({{"command", "echo $PPID"}}));
  const RunOutcome o = DecodeRunOutcome(r.text);
  if (!r.valid || !o.valid || o.exitCode != 0) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(o.out.c_str(), &end, 10);
  // Text with no digits (end still at the start) or an id that is not positive gives nullopt;
  // strtol ignores trailing text such as a line feed.
  if (end == o.out.c_str() || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// ---- HTTP ------------------------------------------------------------------------

std::unique_ptr<HttpServerProcess> HttpServerProcess::Start(const std::string& program,
                                                            const std::string& workDir,
                                                            const ProcessLimits& limits) {
  // FreeLoopbackPort picks a port that another process may still take before the server binds it,
  // so up to StartAttempts servers are started, each on a new port.
  for (int attempt = 0; attempt < StartAttempts; ++attempt) {
    const uint16_t port = FreeLoopbackPort();
    std::unique_ptr<Child> child = startServer(
        program, {"-transport", "http", "-addr", "127.0.0.1:" + std::to_string(port), "-workdir", workDir},
        limits);
    // A child that cannot be started is not a port clash, so there is no retry.
    if (!child) return nullptr;
    // Listening follows the start line at once; a failed bind ends the
    // process, and then another port is tried.
    const auto deadline = std::chrono::steady_clock::now() + HttpWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The probe connection is dropped at once; only its success counts.
      if (HttpClient::Connect(port)) {
        return std::unique_ptr<HttpServerProcess>(new HttpServerProcess(std::move(child), port, program));
      }
      // Wait returning true means the child exited, which is taken as a failed bind. If the
      // deadline passes while the child still runs, the attempt also ends and its handle is
      // released at the end of the iteration.
      if (child->Wait(PollInterval)) break;
    }
  }
  return nullptr;
}

// Polls until OpenSockets reports exactly ListeningSockets; nullopt also compares unequal, so an
// fd directory that cannot be read keeps the polling going. Gives false when no pid is found, the
// deadline passes or the child exits.
bool HttpServerProcess::OnlyListening() {
  const std::optional<pid_t> pid = Pid();
  if (!pid) return false;
  const auto deadline = std::chrono::steady_clock::now() + HttpWaitLimit;
  while (OpenSockets(*pid) != ListeningSockets) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (child_->Wait(PollInterval)) return false;
  }
  return true;
}

HttpRequest HttpServerProcess::Post(std::string body, std::string_view sessionId) {
  HttpRequest r;
  r.headers = {{"Accept", "application/json, text/event-stream"}};
  // The session header is added only for a non-empty id, which lets OpenSession's first request go
  // without one.
  if (!sessionId.empty()) r.headers.emplace_back("Mcp-Session-Id", std::string(sessionId));
  r.body = std::move(body);
  return r;
}

// Both steps use one connection. initialize must answer 200 with a non-empty Mcp-Session-Id, and
// the notification sent under that id must answer 202; any other outcome gives an empty string.
std::string HttpServerProcess::OpenSession() const {
  std::unique_ptr<HttpClient> c = Connect();
  if (!c) return {};
  const std::optional<HttpResponse> r = c->RoundTrip(Post(InitializeRequest(0)));
  if (!r || r->status != 200) return {};
  const std::string id = r->Header("Mcp-Session-Id").value_or("");
  if (id.empty()) return {};
  const std::optional<HttpResponse> initialized = c->RoundTrip(Post(InitializedNotification(), id));
  if (!initialized || initialized->status != 202) return {};
  return id;
}

std::optional<std::string> HttpServerProcess::Exchange(const std::string& body, std::string_view sessionId,
                                                       std::chrono::milliseconds timeout) const {
  std::unique_ptr<HttpClient> c = Connect();
  if (!c) return std::nullopt;
  const std::optional<HttpResponse> r = c->RoundTrip(Post(body, sessionId), timeout);
  // Any status other than 200 is treated the same as no answer.
  if (!r || r->status != 200) return std::nullopt;
  return EventData(r->body);
}

// ---- processes ----------------------------------------------------------------

namespace {

// The descriptors of process pid for which counts(its /proc link) holds.
template <class Counts>
std::optional<std::size_t> countDescriptors(pid_t pid, Counts counts) {
  // An error opening the directory (for example, the process has gone) or while iterating it gives
  // nullopt, so a partial count is never returned.
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  std::size_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (counts(it->path())) ++n;
  }
  return n;
}

}  // namespace

std::optional<std::size_t> OpenDescriptors(pid_t pid) {
  return countDescriptors(pid, [](const std::filesystem::path&) { return true; });
}

// Reads each thread's /proc syscall file. A thread blocked in a call shows the call number
// followed by the first argument, here the descriptor, in hexadecimal. A running thread shows a
// word instead, so the extraction fails and that thread is skipped.
bool WritingTo(pid_t pid, int fd) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // The call's number and its arguments in hexadecimal: "20 0x1 ...".
    std::ifstream in(it->path() / "syscall");
    long call = -1;
    std::string firstArg;
    if (!(in >> call >> firstArg)) continue;
    // strtol with base 16 accepts the 0x prefix: 0x2 gives 2 and matches fd 2.
    if ((call == SYS_write || call == SYS_writev) && std::strtol(firstArg.c_str(), nullptr, 16) == fd)
      return true;
  }
  return false;
}

// The line reads like VmSize: 12345 kB. strtoull skips the spaces after the 7-character key and
// stops at the unit; a missing line or unreadable file gives nullopt.
std::optional<std::size_t> AddressSpaceKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:"))
      return static_cast<std::size_t>(std::strtoull(line.c_str() + 7, nullptr, 10));
  }
  return std::nullopt;
}

std::optional<std::size_t> OpenSockets(pid_t pid) {
  return countDescriptors(pid, [](const std::filesystem::path& link) {
    // Closed since it was listed: not counted.
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
    // A socket descriptor links to a target that begins with socket:, followed by a bracketed
    // inode.
    return !ec && target.native().starts_with(SocketLinkPrefix);
  });
}

// Collects the numbers of the open descriptors and returns the smallest one missing: with 0, 1, 2
// and 4 open, the result is 3. An error while listing gives nullopt.
std::optional<int> LowestFreeDescriptor(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  std::set<int> used;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    used.insert(std::atoi(it->path().filename().c_str()));
  }
  int free = 0;
  while (used.contains(free)) ++free;
  return free;
}

// Splits each environ at its NUL bytes and compares every entry exactly, so NAME=v does not match
// NAME=value. An environment that cannot be read comes back empty and matches nothing.
std::vector<pid_t> MarkedProcesses(std::string_view entry) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    // The name must be digits to its end, and this process is left out even if it carries the
    // entry.
    if (end == name.c_str() || *end != '\0' || pid == self) continue;
    std::ifstream environ(it->path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    for (std::size_t start = 0; start < env.size();) {
      std::size_t stop = env.find('\0', start);
      // The last entry may have no closing NUL, so the end of the data closes it.
      if (stop == std::string::npos) stop = env.size();
      if (std::string_view(env).substr(start, stop - start) == entry) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
      start = stop + 1;
    }
  }
  return found;
}

// Returns the first scan's count. Later rounds only catch processes forked in between, and they
// stop at the first empty scan or after ReapRounds.
std::size_t MarkedProcessReaper::KillAll() {
  std::size_t found = 0;
  for (int round = 0; round < ReapRounds; ++round) {
    // A killed process that is not yet reaped shows an empty environment,
    // so only live ones are found again.
    const std::vector<pid_t> marked = MarkedProcesses(entry_);
    if (round == 0) found = marked.size();
    if (marked.empty()) break;
    // The result of kill is ignored, since a process may exit between the scan and the signal.
    for (const pid_t pid : marked) ::kill(pid, SIGKILL);
  }
  return found;
}

// ---- sanitizers ---------------------------------------------------------------

// Present when the undefined-behaviour sanitizer checks dynamic types.
extern "C" void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*) __attribute__((weak));
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void*, void*, void*) __attribute__((weak));

// The weak declarations resolve to null unless the sanitizer runtime is linked into this binary,
// so a handler that is not null shows the checks are built in.
bool DynamicTypeChecksNeedDescriptors() {
  return __ubsan_handle_dynamic_type_cache_miss != nullptr ||
         __ubsan_handle_dynamic_type_cache_miss_abort != nullptr;
}

// ---- tmpfs --------------------------------------------------------------------

std::unique_ptr<TmpfsMount> TmpfsMount::Mount(const std::string& dir, std::string_view sizeOption,
                                              std::string& why) {
  const std::string options(sizeOption);
  // sizeOption is passed as the tmpfs mount data, and the mount allows no setuid bits or device
  // files. A refusal, for example for lack of privilege, is reported through why instead of ending
  // the test.
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why = "mount tmpfs on " + dir + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<TmpfsMount>(new TmpfsMount(dir));
}

// The result of umount2 is ignored, because a destructor cannot report it.
TmpfsMount::~TmpfsMount() {
  // Lazily: a process that still stands in it must not keep it mounted.
  ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace kestrun::e2e
