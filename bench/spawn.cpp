// The cost of a run: RunCommand("true") against a bare posix_spawn of the
// same shell with two drained pipes, and the throughput and peak memory of a
// run whose command writes 1 GiB to standard output.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox/executor.hpp"

// Passed to posix_spawn so each shell gets this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int SpawnRuns = 2000;
constexpr int WarmupRuns = 50;
// Upper bound on the ratio of RunCommand's median to the bare median; it is only printed as ok or
// MISSED and does not affect the exit status.
constexpr double TargetRatio = 1.10;
// 1 GiB, that is 1073741824 bytes, the amount the bulk command writes.
constexpr long long BulkBytes = 1LL << 30;
// Compared with this process's own peak RSS after the bulk run; like TargetRatio it is only
// reported.
constexpr double TargetPeakRssMiB = 32.0;
constexpr std::size_t DrainChunk = 64 * 1024;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Sorts a copy; for an even count it averages the two middle values, so the samples 1, 2, 3, 9
// give (2+3)/2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double peakRssMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is the lifetime peak in kilobytes, so dividing by 1024 gives MiB, and the
  // value never drops between calls.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The least a caller must do to run a command and collect its output:
// spawn with two pipes, drain both to end of file, reap. Returns bytes read.
long long bareRun(const char* command) {
  int out[2];
  int err[2];
  // Close-on-exec keeps the parent's pipe ends out of the shell; the adddup2 copies on 1 and 2 do
  // not carry the flag, so the child keeps only those.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // posix_spawn takes non-const char pointers; the strings are only read.
  std::array<char*, 4> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                            nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ) != 0) std::abort();
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // Reused across calls; what is read is only counted, never kept, so even 1 GiB of output passes
  // through 64 KiB.
  static thread_local std::array<char, DrainChunk> buf;
  std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
  // Counts the pipes not yet at end of file; end of file can arrive only because the parent closed
  // its write ends just above.
  int open = 2;
  long long total = 0;
  while (open > 0) {
    ::poll(fds.data(), fds.size(), -1);
    for (auto& p : fds) {
      // A retired entry has fd -1, which poll skips.
      if (p.fd < 0 || p.revents == 0) continue;
      // A read of zero (end of file) or an error both retire the pipe, so a hang-up also ends the
      // loop.
      const ssize_t n = ::read(p.fd, buf.data(), buf.size());
      if (n > 0) {
        total += n;
        continue;
      }
      ::close(p.fd);
      p.fd = -1;
      --open;
    }
  }
  // Reaping keeps thousands of runs from leaving zombies; the exit status is ignored, so the
  // result is only the byte count of stdout and stderr together.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return total;
}

}  // namespace

int main() {
  // mkdtemp fills in the Xs in place, so pattern then holds the directory's name.
  char pattern[] = "/tmp/kestrun-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  auto ex = kestrun::sandbox::Executor::New(dir);
  if (!ex) {
    std::fprintf(stderr, "%s\n", ex.error().message.c_str());
    return 1;
  }

  // Untimed runs of both before measuring; their results are dropped.
  for (int i = 0; i < WarmupRuns; ++i) {
    (void)ex->RunCommand("true", "", 30);
    bareRun("true");
  }
  std::vector<double> ours;
  std::vector<double> bare;
  ours.reserve(SpawnRuns);
  bare.reserve(SpawnRuns);
  for (int i = 0; i < SpawnRuns; ++i) {
    // Alternate which goes first so that drift in machine load hits both alike.
    const bool oursFirst = i % 2 == 0;
    // One run of each per iteration; when i is odd, oursFirst is false and k = 0 takes the bare
    // branch.
    for (int k = 0; k < 2; ++k) {
      const auto start = Clock::now();
      if ((k == 0) == oursFirst) {
        const auto r = ex->RunCommand("true", "", 30);
        ours.push_back(micros(Clock::now() - start));
        // A failed run is reported, but its time still counts.
        if (r.ExitCode != 0) std::fprintf(stderr, "run failed: %s\n", r.Error.c_str());
      } else {
        bareRun("true");
        bare.push_back(micros(Clock::now() - start));
      }
    }
  }
  const double oursMedian = median(ours);
  const double bareMedian = median(bare);
  const double ratio = oursMedian / bareMedian;

  // The peak only grows, so the gap to rssAfter is what the bulk run added.
  const double rssBefore = peakRssMiB();
  // Expands to head -c 1073741824 /dev/zero.
  const std::string bulkCommand = "head -c " + std::to_string(BulkBytes) + " /dev/zero";
  auto start = Clock::now();
  const auto bulk = ex->RunCommand(bulkCommand, "", 600);
  const double bulkSec = std::chrono::duration<double>(Clock::now() - start).count();
  const double rssAfter = peakRssMiB();
  start = Clock::now();
  // The same command through bareRun gives a reference time and checks that the full 1 GiB
  // arrives.
  const long long bareBytes = bareRun(bulkCommand.c_str());
  const double bareBulkSec = std::chrono::duration<double>(Clock::now() - start).count();
  const double mib = static_cast<double>(BulkBytes) / (1024.0 * 1024.0);
  // Correct only if RunCommand exited 0, kept more than MaxOutputBytes of stdout ending in
  // "[truncated, 1073741824 bytes total]", and the bare run read every byte.
  const bool bulkOk = bulk.ExitCode == 0 && bulk.Stdout.size() > kestrun::sandbox::MaxOutputBytes &&
                      bulk.Stdout.ends_with("[truncated, " + std::to_string(BulkBytes) + " bytes total]") &&
                      bareBytes == BulkBytes;

  std::printf("spawn: %d interleaved runs each, median wall time per run\n", SpawnRuns);
  std::printf("  %-44s %10.1f us\n", "RunCommand(\"true\")", oursMedian);
  std::printf("  %-44s %10.1f us\n", "bare posix_spawn /bin/sh -c true + drain", bareMedian);
  std::printf("  %-44s %10.3f    (target <= %.2f) %s\n", "ratio", ratio, TargetRatio,
              ratio <= TargetRatio ? "ok" : "MISSED");
  std::printf("bulk: %s\n", bulkCommand.c_str());
  std::printf("  %-44s %10.3f s  %8.0f MiB/s\n", "RunCommand", bulkSec, mib / bulkSec);
  std::printf("  %-44s %10.3f s  %8.0f MiB/s\n", "bare drain (reference)", bareBulkSec, mib / bareBulkSec);
  std::printf("  %-44s %10.3f\n", "time ratio", bulkSec / bareBulkSec);
  // RUSAGE_SELF counts this process, where RunCommand runs, and not its children, so memory held
  // for the collected output counts while head's memory does not.
  std::printf("  %-44s %10.1f MiB (before the bulk run: %.1f MiB; target <= %.0f) %s\n",
              "peak RSS of the process", rssAfter, rssBefore, TargetPeakRssMiB,
              rssAfter <= TargetPeakRssMiB ? "ok" : "MISSED");
  std::printf("  %-44s %10s\n", "result", bulkOk ? "correct" : "WRONG");

  // The error_code overload keeps a failed removal from throwing; it does not change the exit
  // status.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Only bulk correctness decides the exit status; missed targets are printed but do not fail the
  // run.
  return bulkOk ? 0 : 1;
}
