// Runs a program to completion for end-to-end tests and captures what it wrote.
//
//   RunResult r = RunProgram(KESTRUN_BIN, {"-version"}, {{"NO_COLOR", "1"}});
//   EXPECT_EQ(r.status, 0);
//   EXPECT_EQ(r.out, "...");
//
//   RunOptions o;  // for more control; assign the fields you need (g++ 12 warns
//   o.args = ...;  // when designated initializers skip a member)
//   o.stdinText = ...;
//   RunResult r = RunProgram(KESTRUN_BIN, o);
//
// Also TempDir, a fresh directory removed with its contents at scope exit.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrun::e2e {

// Changes to this process's environment for a child: a value sets the
// variable, nullopt removes it; every other variable is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunOptions {
  // Arguments after the program name.
  std::vector<std::string> args;
  EnvChanges env;
  // Working directory of the child; empty: this process's.
  std::string cwd;
  // Written to the child's standard input, which is then closed.
  std::string stdinText;
  // The child's argv[0]; empty: the program path.
  std::string argv0;
  // Gives the child a pseudo-terminal as standard output (set to raw mode, so
  // bytes arrive unchanged) instead of a pipe.
  bool stdoutIsTerminal = false;
  // The child is killed with SIGKILL when it runs longer than this.
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

struct RunResult {
  // The exit status, or 128 + the signal number when a signal ended the child,
  // or -1 when it could not be started (then err says why).
  int status = -1;
  bool timedOut = false;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Starts program, feeds stdinText, collects both output streams until the
// child has exited and closed them, and returns. Ignores SIGPIPE in the
// calling process so that a child that stops reading cannot end the test.
[[nodiscard]] RunResult RunProgram(const std::string& program, const RunOptions& options);

// Shorthand for the common case: arguments and environment changes only.
[[nodiscard]] RunResult RunProgram(const std::string& program, std::vector<std::string> args,
                                   EnvChanges env = {});

class TempDir {
 public:
  TempDir();  // under $TMPDIR or /tmp; aborts the test binary if it cannot be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // path() + "/" + name.
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kestrun::e2e
