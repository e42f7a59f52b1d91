// The sandbox: the work directory, the resolution of client paths, the file
// operations and the runs of shell commands and Node.js code. It confines
// nothing: commands and files act with the rights of the server process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace kestrun::sandbox {

// Each output stream and each file read is cut to this many bytes.
inline constexpr std::size_t MaxOutputBytes = 1048576;
// The time limit of a run when the caller asks for less than one second.
inline constexpr int64_t DefaultTimeoutSec = 30;
// The work directory used when none is given.
inline constexpr std::string_view DefaultWorkDir = "/workspace";

// The outcome of a command or Node.js run. Every failure is reported here.
struct ExecResult {
  std::string Stdout;
  std::string Stderr;
  int64_t ExitCode = 0;  // 0..255, or -1 for a signal or a failed start
  std::string Error;     // why the run did not take place; empty otherwise
};

class Executor {
 public:
  // Creates the work directory (with missing parents, mode 0755) and returns
  // an Executor whose WorkDir is workDir, or DefaultWorkDir when it is empty.
  static Result<Executor> New(std::string_view workDir);

  // The work directory exactly as chosen by New: neither cleaned nor made absolute.
  std::string WorkDir;

  // Absolute paths unchanged; relative ones joined to WorkDir and cleaned lexically.
  [[nodiscard]] std::string resolvePath(std::string_view path) const;

  [[nodiscard]] Status WriteFile(std::string_view path, std::string_view content) const;
  [[nodiscard]] Result<std::string> ReadFile(std::string_view path) const;
  [[nodiscard]] Result<std::vector<std::string>> ListFiles(std::string_view path) const;

  // Runs `/bin/sh -c command` in workDir (WorkDir when empty) under a limit of
  // timeoutSec seconds (DefaultTimeoutSec when below 1).
  [[nodiscard]] ExecResult RunCommand(std::string_view command, std::string_view workDir,
                                      int64_t timeoutSec) const;
  // Writes code to a fresh sandbox-<n>.js in the working directory and runs node on it.
  [[nodiscard]] ExecResult RunNodeJS(std::string_view code, std::string_view workDir,
                                     int64_t timeoutSec) const;
};

// Cuts s to MaxOutputBytes with the truncation notice, or strips its trailing
// line feeds when it fits.
[[nodiscard]] std::string truncate(std::string s);

}  // namespace kestrun::sandbox
