// kestrun: an MCP server that gives an AI client a sandbox. Start-up runs in a
// fixed order: options, console silence, -version, -help, the executor, then
// exactly one transport, which serves for the rest of the process's life.
#include <malloc.h>
#include <unistd.h>

#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/flags.hpp"
#include "error/error.hpp"
#include "logger/logger.hpp"
#include "sandbox/executor.hpp"
#include "server/server.hpp"

namespace {

using namespace kestrun;

// Every call handles buffers of up to a few megabytes (outputs, escaped
// replies). Served from the heap and kept there when freed, they are reused
// by the next call instead of being mapped and faulted in afresh each time.
// One arena: the per-thread arenas of the worker threads hand such memory
// back to the system on every free, whatever the thresholds say; small
// allocations still come from each thread's own cache without the lock.
constexpr int AllocatorMapThreshold = 16 << 20;
constexpr int AllocatorTrimThreshold = 32 << 20;
constexpr int AllocatorArenas = 1;

void tuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, AllocatorMapThreshold);
  mallopt(M_TRIM_THRESHOLD, AllocatorTrimThreshold);
  mallopt(M_ARENA_MAX, AllocatorArenas);
}

int stop(const cli::Stop& outcome) {
  cli::WriteText(STDERR_FILENO, outcome.stderrText);
  return outcome.status;
}

Status serve(const server::Server& srv, const cli::Options& options) {
  if (options.transport == cli::StdioTransport) return srv.ServeStdio();
  return srv.ServeHTTP(options.addr);
}

int dispatch(const server::Server& srv, const cli::Options& options) {
  if (options.transport != cli::StdioTransport && options.transport != cli::HTTPTransport) {
    logger::Error("Unknown transport: %s (use stdio or http)", options.transport);
    return cli::ExitFailure;
  }
  if (const Status served = serve(srv, options); !served) {
    logger::Error("Server error: %v", served.error());
    return cli::ExitFailure;
  }
  return cli::ExitOK;
}

}  // namespace

int main(int argc, char** argv) {
  tuneAllocator();
  const std::vector<std::string_view> argVector(argv, argv + argc);
  const std::span<const std::string_view> args(argVector);
  const std::string_view program = args.empty() ? std::string_view() : args.front();

  const cli::ParseResult parsed = cli::Parse(args.empty() ? args : args.subspan(1));
  if (const auto* usage = std::get_if<cli::ShowUsage>(&parsed)) return stop(cli::StopFor(*usage, program));
  if (const auto* error = std::get_if<cli::ParseError>(&parsed)) return stop(cli::StopFor(*error, program));
  // Options is what remains; get_if rather than get, so that nothing can throw out of main.
  const auto* const found = std::get_if<cli::Options>(&parsed);
  if (found == nullptr) return cli::ExitFailure;
  const cli::Options& options = *found;

  logger::SilentMode = options.transport == cli::StdioTransport;

  if (options.version) {
    cli::WriteText(STDOUT_FILENO, cli::VersionText());
    return cli::ExitOK;
  }
  if (options.help) {
    cli::WritePieces(cli::HelpPieces());
    return cli::ExitOK;
  }

  const Result<sandbox::Executor> executor = sandbox::Executor::New(options.workDir);
  if (!executor) {
    logger::Error("Failed to initialize sandbox: %v", executor.error());
    return cli::ExitFailure;
  }
  logger::Success("Sandbox ready at %s", executor->WorkDir);

  const std::unique_ptr<server::Server> srv = server::Server::New(*executor);
  return dispatch(*srv, options);
}
