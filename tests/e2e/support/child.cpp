/*
 * Runs a program as a child with its standard input, output and error on pipes, and lets a test
 * talk to it line by line with bounded waits. Start puts three close-on-exec pipes onto the
 * child's descriptors and keeps the parent's ends. Write and WriteLine feed standard input, while
 * ReadLine and ReadRest take standard output from a buffer that fill tops up. Wait polls a pidfd
 * for exit and drains standard error into its own buffer meanwhile, then caches the status. The
 * destructor kills and reaps a child whose status was never collected.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

extern char** environ;

namespace kestrun::e2e {
namespace {

constexpr std::size_t ReadChunk = 65536;

// Milliseconds left for poll, clamped at zero: a passed deadline makes poll return at once, where
// a negative timeout would make it wait without end.
int msUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Takes fd by reference and resets it to -1, so a later call on the same variable closes nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::unique_ptr<Child> Child::Start(const std::string& program, const std::vector<std::string>& args) {
  // A child that stops reading must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);

  // Starting at -1 lets the cleanup loop below close only the pipes that were actually created.
  std::array<int, 2> in{-1, -1};
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
      ::pipe2(err.data(), O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) closeFd(fd);
    return nullptr;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only these duplicates survive exec, because every pipe end has O_CLOEXEC. Without that, the
  // child would hold the write end of its own stdin, and end of input would never arrive.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The parent ignores SIGPIPE, and an ignored signal stays ignored across exec. The child's
  // default action is therefore restored explicitly so that broken-pipe exits can be tested, and
  // its signal mask is cleared as well.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv holds pointers into argvStrings, so argvStrings must stay alive until posix_spawn
  // returns.
  std::vector<std::string> argvStrings;
  argvStrings.push_back(program);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copies of the child's ends are closed whether or not the spawn worked. End of
  // output is then seen as soon as the child and its descendants close theirs.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  if (spawned != 0) {
    closeFd(in[1]);
    closeFd(out[0]);
    closeFd(err[0]);
    return nullptr;
  }

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  // The pidfd becomes readable when the child exits, which lets Wait poll for exit and for stderr
  // in one call.
  child->pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  child->in_ = in[1];
  child->out_ = out[0];
  child->err_ = err[0];
  return child;
}

Child::~Child() {
  closeFd(in_);
  // A child never reaped by Wait is killed and waited for, so it cannot outlive the test or remain
  // a zombie.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  closeFd(pidFd_);
  closeFd(out_);
  closeFd(err_);
}

bool Child::Write(std::string_view bytes) {
  // Loops because write may accept only part of the bytes. A child that closed its stdin shows up
  // as a failed write returning false, since SIGPIPE is ignored in this process.
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Child::WriteLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  return Write(text);
}

void Child::CloseStdin() {
  closeFd(in_);
}

void Child::CloseStdout() {
  closeFd(out_);
  outEnded_ = true;
}

// Reads once from standard output, waiting until deadline; false when
// nothing more can arrive in time.
bool Child::fill(std::chrono::steady_clock::time_point deadline) {
  if (outEnded_) return false;
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, msUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout (ready 0) leaves outEnded_ unset, so a later call can still read data that arrives
    // after the deadline.
    if (ready <= 0) return false;
    char buf[ReadChunk];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means every writer closed the pipe. This is remembered so that later calls return
    // false at once.
    if (n <= 0) {
      outEnded_ = true;
      return false;
    }
    outBuf_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A line already buffered is returned without touching the pipe, and the bytes after it stay
    // in the buffer for the next call.
    if (const std::size_t nl = outBuf_.find('\n'); nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::string Child::ReadRest(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads until the output ends or the deadline passes, then hands over the whole buffer,
  // including a last line without a line feed.
  while (fill(deadline)) {
  }
  std::string rest;
  rest.swap(outBuf_);
  return rest;
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  // A status that is already known is returned without calling waitpid a second time, which could
  // not succeed after the reap.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Standard error keeps flowing meanwhile, so the child cannot block on it
    // (a closed descriptor, -1, is skipped by poll).
    std::array<pollfd, 2> p{pollfd{pidFd_, POLLIN, 0}, pollfd{err_, POLLIN, 0}};
    const int ready = ::poll(p.data(), p.size(), msUntil(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (ready == 0) return std::nullopt;
    // Stderr is drained before checking for exit, so a child blocked writing to a full stderr pipe
    // can go on and exit.
    if (p[1].revents != 0) drainStderr(0);
    if (p[0].revents != 0) break;
  }
  int st = 0;
  if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
  // A normal exit gives its own code, and death by signal is encoded above 128: SIGKILL (9)
  // becomes 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // Descendants may hold the pipe; take only what is there already.
  drainStderr(0);
  return status_;
}

void Child::drainStderr(int pollTimeoutMs) {
  for (;;) {
    if (err_ < 0) return;
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, pollTimeoutMs) <= 0) return;
    char buf[ReadChunk];
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      closeFd(err_);
      return;
    }
    errBuf_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Child::Stderr() {
  drainStderr(0);
  return errBuf_;
}

}  // namespace kestrun::e2e
