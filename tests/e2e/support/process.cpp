/*
 * Runs a program as a child with its standard input, output and error on pipes, or its output on a
 * pseudo-terminal, and collects what it writes. RunProgram spawns the child with posix_spawn, then
 * runs one poll loop that feeds stdinText, drains both outputs and watches a pidfd for the exit. A
 * timeout kills the child, and after the exit, output is read for at most DrainGrace more. Fd owns
 * each descriptor so that every early return closes what was opened, and TempDir makes a unique
 * directory and deletes it with its contents.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

extern char** environ;

namespace kestrun::e2e {

namespace {

// After the child has exited, output still held open by its own children is
// read for this long at most.
constexpr std::chrono::milliseconds DrainGrace{2000};
constexpr std::size_t ReadChunk = 64 * 1024;
// A child killed by signal s reports 128 + s, so SIGKILL (9) gives 137.
constexpr int SignalStatusBase = 128;

// Move-only owner of one descriptor, where -1 means none. reset closes the descriptor and forgets
// it, so each descriptor is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends are close-on-exec, so the child keeps only the ends that dup2 places on 0, 1 and 2,
// since dup2 clears that flag on the copies.
bool makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return true;
}

std::string failure(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Copies this process's environment but drops every name listed in changes, then appends the
// listed names whose value is set, so a name mapped to nullopt is removed. For changes {"A": "1"},
// an inherited A=0 is replaced by A=1 at the end.
std::vector<std::string> childEnvironment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (!changes.contains(name)) env.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers point into texts, which must outlive their use and must not be resized. A trailing
// null ends the list, as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Returns -1 for a status that is neither a normal exit nor a signal.
int decodeStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return SignalStatusBase + WTERMSIG(wstatus);
  return -1;
}

// Reads what is available; closes fd at end of stream (or on EIO, which a
// pseudo-terminal reports once its other side is closed).
void drain(Fd& fd, std::string& into) {
  char buf[ReadChunk];
  // Does one read per call, leaving poll to decide when to read again. EINTR and EAGAIN leave fd
  // open so the read can be retried.
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

}  // namespace

RunResult RunProgram(const std::string& program, const RunOptions& options) {
  // Ignoring SIGPIPE makes a write to a child that closed its input fail with EPIPE instead of
  // ending this process.
  std::signal(SIGPIPE, SIG_IGN);
  RunResult result;

  Pipe in, out, err;
  if (!makePipe(in) || !makePipe(out) || !makePipe(err)) {
    result.err = failure("pipe");
    return result;
  }
  if (options.stdoutIsTerminal) {
    int master = -1;
    int slave = -1;
    // Raw mode keeps the terminal from changing the bytes, for example turning a newline into CR
    // LF.
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
      result.err = failure("openpty");
      return result;
    }
    // Assigning closes the stdout pipe's ends. The master is then read like a pipe and the slave
    // becomes the child's output. openpty does not set close-on-exec here, so the flag is set
    // below as for the pipes.
    out.read = Fd(master);
    out.write = Fd(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // The child starts with default signal handling whatever this process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // In the child, SIGPIPE is reset to default, undoing the ignore set above, and the signal mask
  // is emptied.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t noMask;
  sigemptyset(&noMask);
  posix_spawnattr_setsigmask(&attr, &noMask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv[0] is argv0 when given and the program path otherwise. The argument and environment
  // strings must live until posix_spawn returns.
  std::vector<std::string> argvTexts{options.argv0.empty() ? program : options.argv0};
  argvTexts.insert(argvTexts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envTexts = childEnvironment(options.env);
  std::vector<char*> argv = pointers(argvTexts);
  std::vector<char*> envp = pointers(envTexts);

  pid_t pid = -1;
  // posix_spawn takes a path with no PATH search and returns an error number instead of setting
  // errno, so errno is assigned before failure is called.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    errno = spawned;
    result.err = failure("posix_spawn");
    return result;
  }
  // The parent drops its copies of the child's ends; otherwise out and err would never reach end
  // of file while this process still held a write end.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  // A pidfd becomes readable when the child exits, so the exit can be watched in the same poll as
  // the output.
  Fd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exitFd.open()) {
    result.err = failure("pidfd_open");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return result;
  }

  std::string_view pendingInput = options.stdinText;
  // With no input, the write end closes at once so the child sees end of input. Otherwise it is
  // made non-blocking so that a full pipe never stalls the loop.
  if (pendingInput.empty()) {
    in.write.reset();
  } else {
    ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + options.timeout;
  std::optional<Clock::time_point> drainUntil;
  bool exited = false;

  while (true) {
    // The loop ends once the child has exited and both outputs have reached their end, or when the
    // drain period after the exit has run out.
    if (exited && !out.read.open() && !err.read.open()) break;
    const Clock::time_point now = Clock::now();
    if (drainUntil && now >= *drainUntil) break;
    // The kill happens only once; the loop then keeps waiting for the exit that the pidfd will
    // report.
    if (!exited && now >= deadline && !result.timedOut) {
      ::kill(pid, SIGKILL);
      result.timedOut = true;
    }

    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    const auto watch = [&](const Fd& fd, short events) {
      if (fd.open()) fds[count++] = pollfd{fd.get(), events, 0};
    };
    watch(in.write, POLLOUT);
    watch(out.read, POLLIN);
    watch(err.read, POLLIN);
    if (!exited) watch(exitFd, POLLIN);

    // Sleeps until the next thing is due: the end of draining, a grace period after a kill, or the
    // timeout. The +1 offsets the truncation to milliseconds, since 0.4 ms left becomes 0 and
    // would otherwise make the loop spin.
    const Clock::time_point wake = drainUntil ? *drainUntil : (result.timedOut ? now + DrainGrace : deadline);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    if (::poll(fds.data(), count, static_cast<int>(wait)) < 0 && errno != EINTR) break;

    for (std::size_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == in.write.get()) {
        const ssize_t n = ::write(fd, pendingInput.data(), pendingInput.size());
        if (n > 0) pendingInput.remove_prefix(static_cast<std::size_t>(n));
        // The input end closes when all of stdinText has been written or the write fails, for
        // example with EPIPE after the child closed its input.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || pendingInput.empty()) in.write.reset();
      } else if (fd == out.read.get()) {
        drain(out.read, result.out);
      } else if (fd == err.read.get()) {
        drain(err.read, result.err);
      } else if (fd == exitFd.get()) {
        int wstatus = 0;
        // The pidfd shows the child has exited, so waitpid reaps it without blocking. status is
        // left untouched if waitpid fails.
        if (::waitpid(pid, &wstatus, 0) == pid) result.status = decodeStatus(wstatus);
        exited = true;
        // The child's own children may still hold the outputs open, so draining is bounded by
        // DrainGrace from now.
        drainUntil = Clock::now() + DrainGrace;
        in.write.reset();
      }
    }
  }
  if (!exited) {
    // Only reached when poll itself failed.
    ::kill(pid, SIGKILL);
    int wstatus = 0;
    if (::waitpid(pid, &wstatus, 0) == pid) result.status = decodeStatus(wstatus);
  }
  return result;
}

RunResult RunProgram(const std::string& program, std::vector<std::string> args, EnvChanges env) {
  RunOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  return RunProgram(program, options);
}

// mkdtemp replaces the six X's with a unique suffix and creates the directory with owner-only
// access. A failure aborts the whole process.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrun-e2e-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = std::move(pattern);
}

// Removes the directory and its contents. Errors go into ignored rather than being thrown, so the
// destructor never throws.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kestrun::e2e
