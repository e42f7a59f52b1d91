/*
 * Turns the arguments after the program name into an Options, a usage request or a ParseError, and
 * builds the texts printed before the service starts. Parse reads the arguments left to right and
 * looks each name up in optionTable. It writes the value through that row's member pointer into an
 * Options that starts out holding the defaults. The first error or "-h" ends parsing at once.
 * OptionListing, UsageText and StopFor render the same table as usage text with an exit status.
 * HelpPieces pairs each piece of help text with its descriptor, and WritePieces sends the pieces
 * out with raw write calls.
 */
#include "cli/flags.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace kestrun::cli {

namespace {

// Kind chooses which of an OptionDef's two member pointers is used; the other one is null.
enum class Kind { String, Bool };

// One row of optionTable. Only the member pointer that matches kind is set, and Parse and
// OptionListing dereference only that one.
struct OptionDef {
  std::string_view name;
  Kind kind;
  std::string_view usage;
  std::string Options::*text;  // string options
  bool Options::*flag;         // boolean options
};

// Sorted by name: the listing shows them in this order.
constexpr std::array<OptionDef, 5> optionTable{{
    {"addr", Kind::String, "HTTP listen address (only used when transport=http)", &Options::addr, nullptr},
    {"help", Kind::Bool, "Show help", nullptr, &Options::help},
    {"transport", Kind::String, "Transport mode: stdio or http", &Options::transport, nullptr},
    {"version", Kind::Bool, "Show version information", nullptr, &Options::version},
    {"workdir", Kind::String, "Sandbox working directory", &Options::workDir, nullptr},
}};

// Not an option of the program: asks the parser for its usage text.
constexpr std::string_view UsageOptionName = "h";

// The spellings parseBool accepts. Any other text, the empty one included, gives nullopt, which
// Parse reports as an invalidBoolean error.
constexpr std::array<std::string_view, 6> trueWords{"1", "t", "T", "TRUE", "true", "True"};
constexpr std::array<std::string_view, 6> falseWords{"0", "f", "F", "FALSE", "false", "False"};

constexpr std::string_view BannerSuffix = " - MCP server for Alpine Linux + Node.js sandbox\n";
constexpr std::array<std::string_view, 5> toolLines{
    "  run_command   - Execute a shell command in Alpine Linux\n",
    "  write_file    - Write content to a file in the sandbox\n",
    "  read_file     - Read content from a file in the sandbox\n",
    "  list_files    - List files in a directory\n",
    "  run_nodejs    - Execute inline Node.js code\n",
};

// Linear search with exact comparison, so "Addr" is undefined. The pointer returned points into
// the static table.
const OptionDef* findOption(std::string_view name) {
  const auto* it = std::find_if(optionTable.begin(), optionTable.end(),
                                [name](const OptionDef& option) { return option.name == name; });
  return it == optionTable.end() ? nullptr : it;
}

std::optional<bool> parseBool(std::string_view text) {
  if (std::find(trueWords.begin(), trueWords.end(), text) != trueWords.end()) return true;
  if (std::find(falseWords.begin(), falseWords.end(), text) != falseWords.end()) return false;
  return std::nullopt;
}

// Adds up the sizes first so that out allocates only once.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) out.append(part);
  return out;
}

ParseError undefinedOption(std::string_view name) {
  return {concat({"flag provided but not defined: -", name})};
}
ParseError badSyntax(std::string_view arg) {
  return {concat({"bad flag syntax: ", arg})};
}
ParseError missingArgument(std::string_view name) {
  return {concat({"flag needs an argument: -", name})};
}
ParseError invalidBoolean(std::string_view value, std::string_view name) {
  return {concat({"invalid boolean value ", Quote(value), " for -", name, ": parse error"})};
}

}  // namespace

// Example: {"-transport=http", "--addr", ":9000", "x"}. The first sets transport to "http"; the
// second has no '=', so it takes ":9000" and next becomes 3; "x" does not start with '-', so the
// loop stops and "x" is never read.
ParseResult Parse(std::span<const std::string_view> args) {
  Options options;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option, or a lone "-"
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      hyphens = 2;
    }
    std::string_view name = arg.substr(hyphens);
    // Both checks leave name non-empty: one hyphen needs size 2 or more, two hyphens need size 3
    // or more. "---x" and "-=x" are rejected, with the whole argument in the message.
    if (name.front() == '-' || name.front() == '=') return badSyntax(arg);
    // next moves past the option before its value is sought, so a string option without '=' reads
    // the argument that follows it.
    ++next;

    std::optional<std::string_view> value;
    // The split is at the first '=': "-addr=a=b" gives "a=b", and "-addr=" gives an empty value,
    // which a string option accepts.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const OptionDef* option = findOption(name);
    if (option == nullptr) {
      // "h" is tested only when the table lookup fails, and any "=value" after it is dropped.
      if (name == UsageOptionName) return ShowUsage{};
      return undefinedOption(name);
    }
    if (option->kind == Kind::Bool) {
      // A bare boolean never takes the next argument: in "-help false", "false" is the first
      // non-option and parsing stops there.
      if (!value) {
        options.*(option->flag) = true;
        continue;
      }
      const std::optional<bool> truth = parseBool(*value);
      if (!truth) return invalidBoolean(*value, name);
      options.*(option->flag) = *truth;
      continue;
    }
    // The next argument is taken whatever it looks like, "-version" included.
    if (!value) {
      // Example: {"-workdir"} leaves next equal to size 1, so this is an error.
      if (next == args.size()) return missingArgument(name);
      value = args[next++];
    }
    options.*(option->text) = std::string(*value);
  }
  return options;
}

// A default-constructed Options supplies the defaults shown, such as " (default \":8080\")" for
// addr.
std::string OptionListing() {
  const Options defaults;
  std::string out;
  for (const OptionDef& option : optionTable) {
    out.append("  -").append(option.name);
    if (option.kind == Kind::String) out.append(" string");
    out.append("\n    \t").append(option.usage);
    // Only defaults other than the zero value are shown.
    if (option.kind == Kind::String && !(defaults.*(option.text)).empty()) {
      out.append(" (default ").append(Quote(defaults.*(option.text))).append(")");
    } else if (option.kind == Kind::Bool && defaults.*(option.flag)) {
      out.append(" (default true)");
    }
    out.push_back('\n');
  }
  return out;
}

std::string UsageText(std::string_view program) {
  return concat({"Usage of ", program, ":\n", OptionListing()});
}

// Usage was asked for, so the status is ExitOK, though the text still goes to standard error.
Stop StopFor(const ShowUsage&, std::string_view program) {
  return {ExitOK, UsageText(program)};
}

// The complaint line comes first, then the full usage, with status ExitBadUsage.
Stop StopFor(const ParseError& error, std::string_view program) {
  return {ExitBadUsage, concat({error.message, "\n", UsageText(program)})};
}

std::string VersionText() {
  return concat({ProgramName, " v", Version, "\n"});
}

// Pieces keep their writing order; the option listing is the only piece sent to standard error.
std::vector<OutputPiece> HelpPieces() {
  std::vector<OutputPiece> pieces{
      {STDOUT_FILENO, concat({ProgramName, " v", Version, BannerSuffix})},
      {STDOUT_FILENO, "\n"},
      {STDERR_FILENO, OptionListing()},
      {STDOUT_FILENO, "\n"},
      {STDOUT_FILENO, "Tools exposed:\n"},
  };
  for (std::string_view line : toolLines) pieces.push_back({STDOUT_FILENO, std::string(line)});
  return pieces;
}

// Each partial write drops n bytes from the front and loops. EINTR retries, and any other error
// abandons the rest silently.
void WriteText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Each piece is written separately and unbuffered, in vector order, so the two streams interleave
// on a shared terminal in this order.
void WritePieces(std::span<const OutputPiece> pieces) {
  for (const OutputPiece& piece : pieces) WriteText(piece.fd, piece.text);
}

}  // namespace kestrun::cli
