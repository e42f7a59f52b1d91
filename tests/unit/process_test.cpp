/*
 * Tests the sandbox executor. RunCommand runs a shell command in a working directory under a time
 * limit. It returns stdout and stderr with trailing newlines trimmed, an exit code that is -1
 * after a signal or time-out, and start failures in Error. The tests cover directories and PWD,
 * truncation of each stream, signal state, inherited descriptors, concurrent runs and leaks over
 * many runs. RunNodeJS writes its script to a temporary sandbox-<n>.js file in the run directory,
 * and the tests check that the file is removed afterwards. createTempScript and timeLimitNanos are
 * also tested directly.
 */
#include "sandbox/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/executor.hpp"
#include "sandbox_test_support.hpp"

namespace kestrun::sandbox {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using testing::SandboxTest;

// The time limit used by most runs; it also bounds the elapsed-time checks.
constexpr int64_t ShortLimitSec = 5;

class CommandRuns : public SandboxTest {
 protected:
  // Every CommandRuns test gets an Executor rooted at the "wd" directory of the SandboxTest area,
  // and the test stops if it cannot be created.
  void SetUp() override {
    SandboxTest::SetUp();
    wd_ = At("wd");
    auto ex = Executor::New(wd_);
    ASSERT_TRUE(ex.has_value()) << ex.error().message;
    ex_ = std::move(*ex);
  }

  ExecResult Run(std::string_view command, std::string_view dir = "",
                 int64_t timeoutSec = ShortLimitSec) const {
    return ex_.RunCommand(command, dir, timeoutSec);
  }

  // Names in dir matching sandbox-<digits>.js.
  static std::vector<std::string> TempScriptsIn(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("sandbox-") && name.ends_with(".js")) found.push_back(name);
    }
    return found;
  }

  // Node tests are skipped when no node is on the shell's PATH.
  static bool NodeAvailable() {
    return std::system("command -v node >/dev/null 2>&1") == 0;  // NOLINT(cert-env33-c)
  }

  std::string wd_;
  Executor ex_;
};

// Zero or negative seconds give the 30-second default. Positive seconds are multiplied by 1e9, so
// 9223372036 still fits under the int64 maximum, while 9223372037 would overflow and saturates to
// the maximum instead.
TEST(RunTimeLimit, DefaultsBelowOneSecondAndSaturates) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t sec;
    int64_t nanos;
  } cases[] = {
      {0, 30'000'000'000},
      {-5, 30'000'000'000},
      {std::numeric_limits<int64_t>::min(), 30'000'000'000},
      {1, 1'000'000'000},
      {9'223'372'036, 9'223'372'036'000'000'000},
      {9'223'372'037, max},
      {max, max},
  };
  for (const auto& c : cases) EXPECT_EQ(timeLimitNanos(c.sec), c.nanos) << c.sec;
}

// All trailing newlines are trimmed, so 'a' followed by three newlines gives "a". A shell killed
// by a signal exits -1 but keeps output already written. cat ends at once because its input is
// empty. For the 127 case only "not found" is checked, since the rest of the shell's message
// varies.
TEST_F(CommandRuns, ReportsOutputsAndExitCodes) {
  const struct {
    std::string command;
    std::string out;
    std::string err;
    int64_t exitCode;
  } cases[] = {
      {"echo hi", "hi", "", 0},
      {"printf 'a\\n\\n\\n'", "a", "", 0},
      {"echo out; echo err >&2; exit 3", "out", "err", 3},
      {"exit 255", "", "", 255},
      {"kill -9 $$", "", "", -1},
      {"echo partial; kill -TERM $$", "partial", "", -1},
      {"cat", "", "", 0},  // standard input is the null device
      {"", "", "", 0},
      {"no-such-command-xyz", "", "", 127},
      {"echo 'a b'|tr ' ' '\\n'&&false", "a\nb", "", 1},
  };
  for (const auto& c : cases) {
    const ExecResult r = Run(c.command);
    EXPECT_EQ(r.Stdout, c.out) << c.command;
    if (c.exitCode == 127) {
      EXPECT_THAT(r.Stderr, HasSubstr("not found")) << c.command;
    } else {
      EXPECT_EQ(r.Stderr, c.err) << c.command;
    }
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.command;
    EXPECT_EQ(r.Error, "") << c.command;
  }
}

// The test process's PWD is set to "/stale" to show that the child gets a PWD matching its own
// directory rather than inheriting it, with exactly one PWD entry. A relative directory, or one
// with "./" and doubled slashes, becomes the clean absolute path, and pwd -P shows its canonical
// form.
TEST_F(CommandRuns, RunsInTheWorkingDirectoryWithPwdSet) {
  ASSERT_EQ(::mkdir(At("other").c_str(), 0755), 0);
  const std::string relative = std::filesystem::relative(At("other")).string();
  ASSERT_EQ(::setenv("PWD", "/stale", 1), 0);
  const struct {
    std::string dir;
    std::string want;
  } cases[] = {
      {"", wd_},
      {At("other"), At("other")},
      {At("./other//"), At("other")},
      {relative, At("other")},
  };
  for (const auto& c : cases) {
    const ExecResult r = Run("echo \"$PWD\"; pwd -P; env | grep -c '^PWD='", c.dir);
    const std::string real = std::filesystem::canonical(c.want).string();
    EXPECT_EQ(r.Stdout, c.want + "\n" + real + "\n1") << "dir " << c.dir;
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  }
}

// A missing directory is reported as a chdir error, and a regular file used as the directory as a
// fork/exec error. In both cases nothing runs, the exit code is -1 and both outputs are empty.
TEST_F(CommandRuns, StartFailuresAreReportedInTheResult) {
  Put(At("plain"), "x");
  const struct {
    std::string dir;
    std::string error;
  } cases[] = {
      {At("missing"), "chdir " + At("missing") + ": no such file or directory"},
      {At("plain"), "fork/exec /bin/sh: not a directory"},
  };
  for (const auto& c : cases) {
    const ExecResult r = Run("echo should-not-run", c.dir);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, "");
  }
}

TEST_F(CommandRuns, TimeLimitKillsTheShellAndKeepsEarlierOutput) {
  const auto start = Clock::now();
  // The endless loop runs under a 1-second limit; elapsed time must be at least that limit and
  // well under the cap of 10 seconds.
  const ExecResult r = Run("echo before; while true; do :; done", "", 1);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Stdout, "before");
  EXPECT_GE(elapsed, std::chrono::seconds(1));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

// Background jobs and pipeline members may hold the pipes long after the
// shell is gone; the run must not wait for them.
TEST_F(CommandRuns, StopsCollectingShortlyAfterTheShellEnds) {
  // A background sleep still holding the pipes must not delay a normal exit. A pipeline member
  // outliving a timed-out shell must not delay the time-out result either.
  const struct {
    std::string command;
    int64_t timeoutSec;
    std::string out;
    int64_t exitCode;
  } cases[] = {
      {"sleep 30 & echo started", ShortLimitSec, "started", 0},
      {"echo first; sleep 100 | cat", 1, "first", -1},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    const ExecResult r = Run(c.command, "", c.timeoutSec);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(r.Stdout, c.out) << c.command;
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.command;
    EXPECT_EQ(r.Error, "") << c.command;
    EXPECT_LT(elapsed, std::chrono::seconds(c.timeoutSec + 5)) << c.command;
  }
}

// Each stream is cut at MaxOutputBytes and gets a note with the full byte count. For example,
// 1048577 bytes keep MaxOutputBytes bytes and report 1048577, while 1048575 bytes plus a trimmed
// newline stay whole. Heavy stderr does not truncate stdout, and NUL bytes are kept as they are.
TEST_F(CommandRuns, EachStreamIsCutOnItsOwn) {
  const std::string a = "head -c 1048577 /dev/zero | tr '\\0' a";
  const struct {
    std::string command;
    std::string out;
    std::string err;
  } cases[] = {
      {a, std::string(MaxOutputBytes, 'a') + "\n... [truncated, 1048577 bytes total]", ""},
      {"head -c 1048575 /dev/zero | tr '\\0' a; echo", std::string(MaxOutputBytes - 1, 'a'), ""},
      {a + "; head -c 3000000 /dev/zero | tr '\\0' b >&2",
       std::string(MaxOutputBytes, 'a') + "\n... [truncated, 1048577 bytes total]",
       std::string(MaxOutputBytes, 'b') + "\n... [truncated, 3000000 bytes total]"},
      {"echo small; head -c 50000000 /dev/zero >&2", "small",
       std::string(MaxOutputBytes, '\0') + "\n... [truncated, 50000000 bytes total]"},
  };
  for (const auto& c : cases) {
    const ExecResult r = Run(c.command, "", 30);
    // Compares with == inside EXPECT_TRUE so a failure prints sizes instead of megabytes of text.
    EXPECT_TRUE(r.Stdout == c.out) << c.command << ": stdout of " << r.Stdout.size() << " bytes";
    EXPECT_TRUE(r.Stderr == c.err) << c.command << ": stderr of " << r.Stderr.size() << " bytes";
    EXPECT_EQ(r.ExitCode, 0) << c.command;
  }
}

// The test process ignores SIGPIPE and blocks SIGUSR1 on this thread, and the child must start
// with neither. "yes | head -1" ends quickly and quietly only if yes dies of SIGPIPE. The second
// run reads the signal masks of its own grep process, and the parent's settings are restored
// before any assertion.
TEST_F(CommandRuns, ChildStartsWithDefaultSignalsAndEmptyMask) {
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  sigset_t block;
  sigset_t savedMask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &savedMask), 0);

  const auto start = Clock::now();
  const ExecResult yes = Run("yes | head -1");
  const auto elapsed = Clock::now() - start;
  const ExecResult status = Run("grep -E '^Sig(Blk|Ign):' /proc/self/status");

  ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ::sigaction(SIGPIPE, &saved, nullptr);

  EXPECT_EQ(yes.Stdout, "y");
  EXPECT_EQ(yes.Stderr, "");  // an ignored SIGPIPE would make yes complain of a broken pipe
  EXPECT_EQ(yes.ExitCode, 0);
  EXPECT_LT(elapsed, std::chrono::seconds(ShortLimitSec));
  // Both values start with every bit set, so a failed parse cannot pass the zero checks below.
  unsigned long long blocked = ~0ULL;
  unsigned long long ignored = ~0ULL;
  ASSERT_EQ(std::sscanf(status.Stdout.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << status.Stdout;
  EXPECT_EQ(blocked, 0ULL);
  // The C library itself leaves its two internal thread signals (32, 33)
  // ignored in every child it spawns; every other signal must be default.
  constexpr unsigned long long libcInternal = (1ULL << 31) | (1ULL << 32);
  EXPECT_EQ(ignored & ~libcInternal, 0ULL) << status.Stdout;
}

TEST_F(CommandRuns, ChildInheritsOnlyTheStandardDescriptors) {
  // Deliberately inheritable: the child must still not see it.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const ExecResult r = Run("ls /proc/self/fd; readlink /proc/self/fd/0");
  ::close(leaky);
  // ls itself holds the directory it reads, as fd 3.
  EXPECT_EQ(r.Stdout, "0\n1\n2\n3\n/dev/null");
  EXPECT_EQ(r.ExitCode, 0);
}

TEST_F(CommandRuns, CommandTextReachesTheShellUnchanged) {
  const std::string nasty = "it's \"quoted\" $HOME `x` \\ \t end";
  // The text is quoted for the shell here, so an exact match shows that RunCommand passes the
  // command text without altering it.
  const ExecResult r = Run("printf %s " + shellQuote(nasty));
  EXPECT_EQ(r.Stdout, nasty);
  EXPECT_EQ(r.ExitCode, 0);
}

// Six threads make 15 runs each. Every run echoes a unique tag and exits with its thread number.
// Each thread counts only in its own element of mismatches, so the threads share no counter.
TEST_F(CommandRuns, ConcurrentRunsKeepTheirOwnOutput) {
  constexpr int Threads = 6;
  constexpr int RunsEach = 15;
  std::vector<std::thread> workers;
  std::vector<int> mismatches(Threads, 0);
  for (int t = 0; t < Threads; ++t) {
    workers.emplace_back([this, t, &mismatches] {
      for (int i = 0; i < RunsEach; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        const ExecResult r = Run("echo " + tag + "; echo e" + tag + " >&2; exit " + std::to_string(t));
        if (r.Stdout != tag || r.Stderr != "e" + tag || r.ExitCode != t) ++mismatches[t];
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < Threads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// Counts the entries in a directory. The iterator's own descriptor appears in each count of
// /proc/self/fd, so counts taken before and after stay comparable.
std::size_t entriesIn(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// After 10000 runs, the descriptor and thread counts must match the starting ones. waitid with
// WNOWAIT only checks whether a child exists without reaping it, and it fails with ECHILD when
// none is left.
TEST_F(CommandRuns, ManyRunsLeaveNoDescriptorProcessOrThreadBehind) {
  constexpr int Count = 10000;
  const std::size_t fdsBefore = entriesIn("/proc/self/fd");
  const std::size_t tasksBefore = entriesIn("/proc/self/task");
  int failures = 0;
  for (int i = 0; i < Count; ++i) {
    const ExecResult r = Run("true");
    if (r.ExitCode != 0 || !r.Error.empty()) ++failures;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(entriesIn("/proc/self/fd"), fdsBefore);
  EXPECT_EQ(entriesIn("/proc/self/task"), tasksBefore);
  // No child at all remains: neither a zombie nor a running one.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The first run shows the script's output and that no temporary file remains. The second script
// checks from inside that its file sits in the working directory, is the only sandbox script
// there, and has mode 600.
TEST_F(CommandRuns, NodeScriptRunsInItsOwnTemporaryFile) {
  if (!NodeAvailable()) GTEST_SKIP() << "node is not installed";
  const ExecResult r = ex_.RunNodeJS("console.log(1)", "", ShortLimitSec);
  EXPECT_EQ(r.Stdout, "1");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_THAT(TempScriptsIn(wd_), IsEmpty());

  const ExecResult self = ex_.RunNodeJS(
      "const fs = require('fs'), path = require('path');\n"
      "console.log(path.dirname(__filename) === process.cwd());\n"
      "console.log(fs.readdirSync('.').filter((n) => /^sandbox-\\d+\\.js$/.test(n)).join());\n"
      "console.log((fs.statSync(__filename).mode & 0o777).toString(8));",
      "", ShortLimitSec);
  EXPECT_EQ(self.ExitCode, 0) << self.Stderr;
  EXPECT_THAT(self.Stdout, MatchesRegex("true\nsandbox-[1-9][0-9]*\\.js\n600"));
  EXPECT_THAT(TempScriptsIn(wd_), IsEmpty());
}

// A thrown error gives exit 1 with the message on stderr and Error left empty, and an empty script
// runs cleanly. A directory with a quote and a space, with a trailing slash or given relative, all
// reach the same canonical directory. A script killed by the time limit still has its file
// removed.
TEST_F(CommandRuns, NodeFailuresAndUnusualDirectories) {
  if (!NodeAvailable()) GTEST_SKIP() << "node is not installed";
  const ExecResult thrown = ex_.RunNodeJS("throw new Error('boom')", "", ShortLimitSec);
  EXPECT_EQ(thrown.ExitCode, 1);
  EXPECT_THAT(thrown.Stderr, HasSubstr("Error: boom"));
  EXPECT_EQ(thrown.Error, "");

  const ExecResult empty = ex_.RunNodeJS("", "", ShortLimitSec);
  EXPECT_EQ(empty.ExitCode, 0);
  EXPECT_EQ(empty.Stdout, "");

  const std::string odd = At("it's a dir");
  ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
  const std::string relative = std::filesystem::relative(odd).string();
  for (const std::string& dir : {odd, odd + "/", relative}) {
    const ExecResult r = ex_.RunNodeJS("console.log(process.cwd())", dir, ShortLimitSec);
    EXPECT_EQ(r.Stdout, std::filesystem::canonical(odd).string()) << dir << ": " << r.Stderr;
    EXPECT_EQ(r.ExitCode, 0) << dir;
  }
  EXPECT_THAT(TempScriptsIn(odd), IsEmpty());

  const ExecResult slow = ex_.RunNodeJS("setInterval(() => {}, 1000)", "", 1);
  EXPECT_EQ(slow.ExitCode, -1);
  EXPECT_EQ(slow.Error, "");
  EXPECT_THAT(TempScriptsIn(wd_), IsEmpty());
}

TEST_F(CommandRuns, NodeTempFileCreationFailure) {
  const std::string missing = At("missing");
  // With a missing directory, the Error names the path it tried to open, and the directory is not
  // created.
  const ExecResult r = ex_.RunNodeJS("console.log(1)", missing, ShortLimitSec);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_THAT(r.Error, StartsWith("failed to create temp file: open " + missing + "/sandbox-"));
  EXPECT_THAT(r.Error, MatchesRegex(".*/sandbox-[0-9]+\\.js: no such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The stub always returns 7, so every candidate name is sandbox-7.js; drawsMade counts how many
// names were tried.
int drawsMade = 0;
uint32_t alwaysSeven() {
  ++drawsMade;
  return 7;
}

// With sandbox-7.js taken, createTempScript tries exactly MaxTempNameDraws names and then fails.
// The pattern in the error has a single slash even when dir ends with "/", and the existing file
// is left untouched. A real draw gives a number with no leading zero and at most ten digits, and
// the file gets mode 0600.
TEST_F(CommandRuns, TempNameGivesUpAfterTheLastDraw) {
  Put(wd_ + "/sandbox-7.js", "taken");
  for (const std::string& dir : {wd_, wd_ + "/"}) {
    drawsMade = 0;
    auto script = createTempScript(dir, alwaysSeven);
    ASSERT_FALSE(script.has_value());
    EXPECT_EQ(script.error().message, "createtemp " + wd_ + "/sandbox-*.js: file already exists");
    EXPECT_EQ(drawsMade, MaxTempNameDraws);
  }
  EXPECT_EQ(Slurp(wd_ + "/sandbox-7.js"), "taken");

  auto fresh = createTempScript(wd_ + "/", randomTempNumber);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_THAT(fresh->path, MatchesRegex(".*/wd/sandbox-(0|[1-9][0-9]{0,9})\\.js"));
  EXPECT_EQ(ModeOf(fresh->path), 0600U);
}

}  // namespace
}  // namespace kestrun::sandbox
