// cli::Parse on arbitrary argument vectors.
//
// Besides not failing, parsing must stop where it says it does: options
// parsed to completion are unchanged by more arguments after a plain word,
// and nothing after "--" or a lone "-" is read. Every option value comes from
// the command line. The texts printed on a stop carry the parser's verdict.
//
// Input: the arguments, separated by NUL bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/flags.hpp"
#include "support.hpp"

namespace {

namespace cli = kestrun::cli;

// Appended after the arguments: a word that stops parsing, then more options.
constexpr std::string_view StopWord = "x";
constexpr std::string_view LateOption = "-transport=late";

std::vector<std::string_view> split(std::string_view input) {
  std::vector<std::string_view> args;
  if (input.empty()) return args;
  for (;;) {
    const std::size_t end = input.find('\0');
    args.push_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return args;
}

// Whether value is the whole of some argument or what follows an "=" in one.
bool fromCommandLine(const std::vector<std::string_view>& args, std::string_view value) {
  for (const std::string_view a : args) {
    if (a == value) return true;
    const std::size_t eq = a.find('=');
    if (eq != std::string_view::npos && a.substr(eq + 1) == value) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> args = split({reinterpret_cast<const char*>(data), size});
  const cli::ParseResult result = cli::Parse(args);

  if (const auto* options = std::get_if<cli::Options>(&result)) {
    const cli::Options defaults;
    FUZZ_CHECK(options->transport == defaults.transport || fromCommandLine(args, options->transport));
    FUZZ_CHECK(options->addr == defaults.addr || fromCommandLine(args, options->addr));
    FUZZ_CHECK(options->workDir == defaults.workDir || fromCommandLine(args, options->workDir));

    std::vector<std::string_view> longer = args;
    longer.push_back(StopWord);
    longer.push_back(LateOption);
    FUZZ_CHECK(cli::Parse(longer) == result);
  } else if (const auto* error = std::get_if<cli::ParseError>(&result)) {
    FUZZ_CHECK(!error->message.empty());
    const cli::Stop stop = cli::StopFor(*error, cli::ProgramName);
    FUZZ_CHECK(stop.status == cli::ExitBadUsage);
    FUZZ_CHECK(stop.stderrText == error->message + "\n" + cli::UsageText(cli::ProgramName));
  } else {
    const cli::Stop stop = cli::StopFor(std::get<cli::ShowUsage>(result), cli::ProgramName);
    FUZZ_CHECK(stop.status == cli::ExitOK);
    FUZZ_CHECK(stop.stderrText == cli::UsageText(cli::ProgramName));
  }

  for (const std::string_view end : {std::string_view("--"), std::string_view("-")}) {
    std::vector<std::string_view> ended{end};
    ended.insert(ended.end(), args.begin(), args.end());
    FUZZ_CHECK(cli::Parse(ended) == cli::ParseResult(cli::Options{}));
  }
  return 0;
}
