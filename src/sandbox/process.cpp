// One run = one /bin/sh child, two pipes and a pidfd, all served by a single
// poll loop in the calling thread. Runs share nothing, so any number of
// threads may run commands at once.
#include "sandbox/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "sandbox/capped_output.hpp"
#include "sandbox/file_io.hpp"
#include "sandbox/paths.hpp"

extern char** environ;

namespace kestrun::sandbox {

namespace {

constexpr const char* ShellPath = "/bin/sh";
constexpr const char* NullDevice = "/dev/null";
constexpr int64_t NanosPerSecond = 1'000'000'000;
constexpr int64_t NoDeadline = -1;
constexpr int FirstUnstandardFd = 3;
constexpr std::string_view PwdAssignment = "PWD=";

constexpr std::string_view TempNamePrefix = "sandbox-";
constexpr std::string_view TempNameSuffix = ".js";
constexpr mode_t TempScriptMode = 0600;

// Called through syscall(2): the C library's declarations of these lack C
// linkage in this release, so its wrappers cannot be linked from C++.
int openPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}
void killByPidfd(int pidfd) {
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
}

int64_t nowNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * NanosPerSecond + ts.tv_nsec;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

ExecResult failedRun(const Error& err) {
  ExecResult r;
  r.ExitCode = -1;
  r.Error = err.message;
  return r;
}

Error startError(int errnum) {
  return SysError("fork/exec", ShellPath, errnum);
}
// A failure of the waiting machinery itself, after the shell was started.
Error waitError(std::string_view call, int errnum) {
  std::string msg(call);
  msg.append(": ").append(ErrnoText(errnum));
  return Error(std::move(msg));
}

// Blocks until the exited shell is reaped; its status is in info.
int reap(int pidfd, siginfo_t& info) {
  int rc = 0;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// The child's ends of the pipes must not sit on 0..2, where the other
// redirections would overwrite them; only a server started with closed
// standard descriptors ever gets such numbers.
bool keepAboveStandardFds(UniqueFd& fd) {
  if (fd.Get() >= FirstUnstandardFd) return true;
  const int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, FirstUnstandardFd);
  if (moved < 0) return false;
  fd.Reset(moved);
  return true;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  // Close-on-exec from birth: a child spawned at the same moment by another
  // thread must not hold our write end, or our end of file would wait on it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(startError(errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!keepAboveStandardFds(p.write)) return std::unexpected(startError(errno));
  return p;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    actionsOk_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attrOk_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actionsOk_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attrOk_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the error number of the first step that failed.
  int Prepare(const char* dir, int stdoutFd, int stderrFd) {
    if (!actionsOk_ || !attrOk_) return ENOMEM;
    // Default dispositions and an empty mask whatever the server ignores or
    // blocks (a server ignoring SIGPIPE must not make `yes | head` spin).
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    const auto flags = static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int rc = ::posix_spawnattr_setflags(&attr_, flags);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawn_file_actions_addchdir_np(&actions_, dir);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, stdoutFd, STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, stderrFd, STDERR_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, NullDevice, O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, FirstUnstandardFd);
    return rc;
  }

  [[nodiscard]] const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  [[nodiscard]] const posix_spawnattr_t* Attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actionsOk_ = false;
  bool attrOk_ = false;
};

// The server's own environment with PWD naming the run's directory. The
// strings stay the process's; only the pointer table is new.
std::vector<char*> childEnvironment(std::string& pwdAssignment) {
  std::size_t count = 0;
  for (char** e = environ; *e != nullptr; ++e) ++count;
  std::vector<char*> env;
  env.reserve(count + 2);
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, PwdAssignment.data(), PwdAssignment.size()) != 0) env.push_back(*e);
  }
  env.push_back(pwdAssignment.data());
  env.push_back(nullptr);
  return env;
}

void reapBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

timespec toTimespec(int64_t nanos) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(nanos / NanosPerSecond);
  ts.tv_nsec = static_cast<long>(nanos % NanosPerSecond);
  return ts;
}

// Index of each descriptor in the poll set.
enum PollSlot : std::size_t { StdoutSlot = 0, StderrSlot = 1, ChildSlot = 2, SlotCount = 3 };

}  // namespace

int64_t timeLimitNanos(int64_t timeoutSec) {
  const int64_t seconds = timeoutSec >= 1 ? timeoutSec : DefaultTimeoutSec;
  if (seconds > std::numeric_limits<int64_t>::max() / NanosPerSecond) {
    return std::numeric_limits<int64_t>::max();
  }
  return seconds * NanosPerSecond;
}

ExecResult runShell(std::string_view command, const std::string& dir, int64_t limitNanos) {
  const int64_t deadline = saturatingAdd(nowNanos(), limitNanos);

  if (dir.find('\0') != std::string::npos) return failedRun(SysError("chdir", dir, EINVAL));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return failedRun(SysError("chdir", dir, errno));
  if (command.find('\0') != std::string_view::npos) return failedRun(startError(EINVAL));

  auto outPipe = makePipe();
  if (!outPipe) return failedRun(outPipe.error());
  auto errPipe = makePipe();
  if (!errPipe) return failedRun(errPipe.error());

  SpawnSetup setup;
  if (int rc = setup.Prepare(dir.c_str(), outPipe->write.Get(), errPipe->write.Get()); rc != 0) {
    return failedRun(startError(rc));
  }
  std::string pwd(PwdAssignment);
  pwd.append(absolutePath(dir));
  std::vector<char*> env = childEnvironment(pwd);
  std::string commandLine(command);
  std::array<char*, 4> argv{const_cast<char*>(ShellPath), const_cast<char*>("-c"), commandLine.data(),
                            nullptr};

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, ShellPath, setup.Actions(), setup.Attr(), argv.data(), env.data());
  // The child holds its own copies; ours must go so that end of file can come.
  outPipe->write.Reset();
  errPipe->write.Reset();
  if (spawned != 0) return failedRun(startError(spawned));

  UniqueFd child(openPidfd(pid));
  if (!child.Valid()) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    reapBlocking(pid);
    return failedRun(waitError("pidfd_open", err));
  }

  std::array<CappedOutput, 2> outputs;
  std::array<pollfd, SlotCount> fds{};
  fds[StdoutSlot] = {outPipe->read.Get(), POLLIN, 0};
  fds[StderrSlot] = {errPipe->read.Get(), POLLIN, 0};
  fds[ChildSlot] = {child.Get(), POLLIN, 0};
  int openStreams = 2;
  bool killed = false;
  bool exited = false;
  int64_t graceEnd = 0;
  siginfo_t info{};
  std::optional<Error> failure;

  while (!exited || openStreams > 0) {
    const int64_t until = exited ? graceEnd : (killed ? NoDeadline : deadline);
    timespec wait{};
    const timespec* timeout = nullptr;
    if (until != NoDeadline) {
      const int64_t now = nowNanos();
      if (now >= until) {
        if (exited) break;  // grace over: background jobs keep the pipes, we stop listening
        // Only the shell: what it started is left to itself.
        killByPidfd(child.Get());
        killed = true;
        continue;
      }
      wait = toTimespec(until - now);
      timeout = &wait;
    }
    if (::ppoll(fds.data(), fds.size(), timeout, nullptr) < 0) {
      if (errno == EINTR) continue;
      // Polling cannot go on; end the shell so that nothing is left unreaped.
      failure = waitError("poll", errno);
      if (!exited) {
        killByPidfd(child.Get());
        reap(child.Get(), info);
      }
      break;
    }
    for (std::size_t slot : {StdoutSlot, StderrSlot}) {
      if (fds[slot].fd < 0 || fds[slot].revents == 0) continue;
      const ssize_t n = outputs[slot].ReadFrom(fds[slot].fd);
      if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
      fds[slot].fd = -1;  // end of file, or a stream that can no longer be read
      --openStreams;
    }
    if (fds[ChildSlot].fd >= 0 && (fds[ChildSlot].revents & POLLIN) != 0) {
      if (reap(child.Get(), info) != 0) failure = waitError("wait", errno);
      exited = true;
      fds[ChildSlot].fd = -1;
      graceEnd = saturatingAdd(nowNanos(), OutputGraceNanos);
    }
  }

  ExecResult r;
  r.Stdout = std::move(outputs[StdoutSlot]).Finish();
  r.Stderr = std::move(outputs[StderrSlot]).Finish();
  if (failure) {
    r.ExitCode = -1;
    r.Error = std::move(failure->message);
  } else {
    r.ExitCode = info.si_code == CLD_EXITED ? info.si_status : -1;
  }
  return r;
}

std::string shellQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

uint32_t randomTempNumber() {
  thread_local std::mt19937 generator = [] {
    std::array<uint32_t, 8> seed{};
    if (::getrandom(seed.data(), sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      // Exclusive creation keeps names safe; the seed only spreads them.
      seed[0] = static_cast<uint32_t>(nowNanos());
      seed[1] = static_cast<uint32_t>(::gettid());
    }
    std::seed_seq sequence(seed.begin(), seed.end());
    return std::mt19937(sequence);
  }();
  return static_cast<uint32_t>(generator());
}

Result<TempScript> createTempScript(std::string_view dir, NameDraw draw) {
  std::string prefix(dir);
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  prefix.append(TempNamePrefix);
  for (int attempt = 0; attempt < MaxTempNameDraws; ++attempt) {
    std::string path = prefix;
    path.append(std::to_string(draw())).append(TempNameSuffix);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, TempScriptMode);
    if (fd >= 0) return TempScript{std::move(path), UniqueFd(fd)};
    if (errno != EEXIST) return std::unexpected(SysError("open", path, errno));
  }
  std::string pattern = std::move(prefix);
  pattern.append("*").append(TempNameSuffix);
  return std::unexpected(Error("createtemp " + pattern + ": file already exists"));
}

ExecResult Executor::RunCommand(std::string_view command, std::string_view workDir,
                                int64_t timeoutSec) const {
  const std::string dir(workDir.empty() ? std::string_view(WorkDir) : workDir);
  return runShell(command, dir, timeLimitNanos(timeoutSec));
}

ExecResult Executor::RunNodeJS(std::string_view code, std::string_view workDir, int64_t timeoutSec) const {
  const std::string dir(workDir.empty() ? std::string_view(WorkDir) : workDir);
  auto script = createTempScript(dir, randomTempNumber);
  if (!script) return failedRun(Wrap("failed to create temp file: ", script.error()));

  // Not copyable: a copy would unlink the file a second time.
  class RemoveOnReturn {
   public:
    explicit RemoveOnReturn(const std::string& path) : path_(path) {}
    RemoveOnReturn(const RemoveOnReturn&) = delete;
    RemoveOnReturn& operator=(const RemoveOnReturn&) = delete;
    ~RemoveOnReturn() { ::unlink(path_.c_str()); }

   private:
    const std::string& path_;
  } remove{script->path};

  if (auto written = writeAll(script->fd.Get(), code, script->path); !written) {
    return failedRun(Wrap("failed to write code: ", written.error()));
  }
  script->fd.Reset();
  return RunCommand("node " + shellQuote(absolutePath(script->path)), dir, timeoutSec);
}

}  // namespace kestrun::sandbox
