// Running shell command lines and Node.js scripts: spawning, output capture,
// the time limit, and the temporary script files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "sandbox/executor.hpp"
#include "sandbox/unique_fd.hpp"

namespace kestrun::sandbox {

// How long output is still collected once the shell has ended, for the
// background jobs that hold its pipes open and may never close them.
inline constexpr int64_t OutputGraceNanos = 200'000'000;

// Attempts at a free temporary script name before giving up.
inline constexpr int MaxTempNameDraws = 10000;

// The time limit of a run in nanoseconds: timeoutSec seconds when it is at
// least 1, else DefaultTimeoutSec; saturates instead of overflowing.
[[nodiscard]] int64_t timeLimitNanos(int64_t timeoutSec);

// Runs `/bin/sh -c command` in dir (used as given) for at most limitNanos.
[[nodiscard]] ExecResult runShell(std::string_view command, const std::string& dir, int64_t limitNanos);

// text as one shell word: single-quoted, each ' written as '\''.
[[nodiscard]] std::string shellQuote(std::string_view text);

// Draws the number in a temporary script's name.
using NameDraw = uint32_t (*)();

// A random number from a generator private to the calling thread.
[[nodiscard]] uint32_t randomTempNumber();

struct TempScript {
  std::string path;
  UniqueFd fd;  // open for writing
};

// Creates dir/sandbox-<n>.js exclusively with mode 0600, drawing n again
// while the name is taken.
[[nodiscard]] Result<TempScript> createTempScript(std::string_view dir, NameDraw draw);

}  // namespace kestrun::sandbox
