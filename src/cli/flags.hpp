// The command line: the five options, their parser, and the texts the program
// prints before the service comes up (usage, help, version).
//
// Syntax: -name or --name; a string option takes "=value" or the next argument,
// whatever it looks like; a boolean option takes only "=value". Parsing stops
// at the first argument that is not an option (or a lone "-") and after "--".
#pragma once

#include "error/quote.hpp"

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrun::cli {

inline constexpr std::string_view ProgramName = "kestrun";
inline constexpr std::string_view Version = "1.0.0";

inline constexpr std::string_view StdioTransport = "stdio";
inline constexpr std::string_view HTTPTransport = "http";
inline constexpr std::string_view DefaultTransport = StdioTransport;
inline constexpr std::string_view DefaultAddr = ":8080";
inline constexpr std::string_view DefaultWorkDir = "/workspace";

inline constexpr int ExitOK = 0;
inline constexpr int ExitFailure = 1;   // start-up or serving failed
inline constexpr int ExitBadUsage = 2;  // malformed command line

struct Options {
  std::string transport{DefaultTransport};
  std::string addr{DefaultAddr};
  std::string workDir{DefaultWorkDir};
  bool help = false;
  bool version = false;

  bool operator==(const Options&) const = default;
};

// "-h" (or "--h", with or without a value): show the parser's usage text.
struct ShowUsage {
  bool operator==(const ShowUsage&) const = default;
};

// A malformed command line; message is the complaint line without its newline.
struct ParseError {
  std::string message;

  bool operator==(const ParseError&) const = default;
};

using ParseResult = std::variant<Options, ShowUsage, ParseError>;

// Parses the arguments that follow the program name. Arguments after the
// point where parsing stops are ignored.
[[nodiscard]] ParseResult Parse(std::span<const std::string_view> args);

// One entry per option, sorted by name:
//   "  -addr string\n    \tHTTP listen address (...) (default \":8080\")\n".
[[nodiscard]] std::string OptionListing();

// "Usage of <program>:\n" followed by the option listing.
[[nodiscard]] std::string UsageText(std::string_view program);

// What the process writes to standard error, and its exit status, when parsing
// does not yield options.
struct Stop {
  int status;
  std::string stderrText;
};
[[nodiscard]] Stop StopFor(const ShowUsage&, std::string_view program);
[[nodiscard]] Stop StopFor(const ParseError& error, std::string_view program);

// "kestrun v1.0.0\n".
[[nodiscard]] std::string VersionText();

// One piece of the help text and the descriptor it goes to.
struct OutputPiece {
  int fd;
  std::string text;

  bool operator==(const OutputPiece&) const = default;
};

// The help text in writing order: banner, blank line, option listing (to
// standard error), blank line, tool list.
[[nodiscard]] std::vector<OutputPiece> HelpPieces();

// Writes text to fd unbuffered, at once (continuing after a partial write);
// a failed write is ignored.
void WriteText(int fd, std::string_view text);

// Writes each piece with its own WriteText.
void WritePieces(std::span<const OutputPiece> pieces);

using kestrun::Quote;

}  // namespace kestrun::cli
