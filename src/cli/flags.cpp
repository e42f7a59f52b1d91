#include "cli/flags.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace kestrun::cli {

namespace {

enum class Kind { String, Bool };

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

// --- quoting -------------------------------------------------------------

constexpr char32_t MaxASCII = 0x7F;
constexpr char32_t FirstPrintableASCII = 0x20;
constexpr char32_t MaxBMP = 0xFFFF;
constexpr int ShortEscapeDigits = 4;  // \uXXXX
constexpr int LongEscapeDigits = 8;   // \UXXXXXXXX
constexpr int ByteEscapeDigits = 2;   // \xXX

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Code points above ASCII that are not printable: C1 controls, spaces other
// than U+0020, line and paragraph separators, format characters and private
// use areas, sorted. (Unassigned code points count as printable.)
constexpr auto nonPrintable = std::to_array<CodeRange>({
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},     {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},     {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},     {0x205F, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},   {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
});

static_assert(std::is_sorted(nonPrintable.begin(), nonPrintable.end(),
                             [](const CodeRange& a, const CodeRange& b) { return a.last < b.first; }));

constexpr char32_t NonCharacterMask = 0xFFFE;  // U+xFFFE and U+xFFFF in every plane

bool isPrintable(char32_t r) {
  if (r <= MaxASCII) return r >= FirstPrintableASCII && r < MaxASCII;
  if ((r & NonCharacterMask) == NonCharacterMask) return false;
  const auto* it =
      std::upper_bound(nonPrintable.begin(), nonPrintable.end(), r,
                       [](char32_t value, const CodeRange& range) { return value < range.first; });
  return it == nonPrintable.begin() || r > std::prev(it)->last;
}

// Decodes one UTF-8 sequence at the start of s; width 0 means the first byte
// does not start a valid sequence (overlong forms and surrogates included).
struct Decoded {
  char32_t rune;
  std::size_t width;
};

Decoded decodeRune(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto continuation = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  constexpr unsigned char lo = 0x80;
  constexpr unsigned char hi = 0xBF;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!continuation(1, lo, hi)) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (byte(1) & 0x3Fu)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo1 = b0 == 0xE0 ? 0xA0 : lo;
    const unsigned char hi1 = b0 == 0xED ? 0x9F : hi;
    if (!continuation(1, lo1, hi1) || !continuation(2, lo, hi)) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo1 = b0 == 0xF0 ? 0x90 : lo;
    const unsigned char hi1 = b0 == 0xF4 ? 0x8F : hi;
    if (!continuation(1, lo1, hi1) || !continuation(2, lo, hi) || !continuation(3, lo, hi)) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) |
                                  ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu)),
            4};
  }
  return {0, 0};
}

void appendHex(std::string& out, std::string_view lead, std::uint32_t value, int digits) {
  constexpr std::string_view hexDigits = "0123456789abcdef";
  out.append(lead);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(hexDigits[(value >> shift) & 0xFu]);
}

void appendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r <= MaxASCII) {
    appendHex(out, "\\x", r, ByteEscapeDigits);
  } else if (r <= MaxBMP) {
    appendHex(out, "\\u", r, ShortEscapeDigits);
  } else {
    appendHex(out, "\\U", r, LongEscapeDigits);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const Decoded d = decodeRune(text);
    if (d.width == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(text[0]), ByteEscapeDigits);
      text.remove_prefix(1);
      continue;
    }
    if (d.rune == '"' || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (isPrintable(d.rune)) {
      out.append(text.substr(0, d.width));
    } else {
      appendEscaped(out, d.rune);
    }
    text.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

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
    if (name.front() == '-' || name.front() == '=') return badSyntax(arg);
    ++next;

    std::optional<std::string_view> value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const OptionDef* option = findOption(name);
    if (option == nullptr) {
      if (name == UsageOptionName) return ShowUsage{};
      return undefinedOption(name);
    }
    if (option->kind == Kind::Bool) {
      if (!value) {
        options.*(option->flag) = true;
        continue;
      }
      const std::optional<bool> truth = parseBool(*value);
      if (!truth) return invalidBoolean(*value, name);
      options.*(option->flag) = *truth;
      continue;
    }
    if (!value) {
      if (next == args.size()) return missingArgument(name);
      value = args[next++];
    }
    options.*(option->text) = std::string(*value);
  }
  return options;
}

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

Stop StopFor(const ShowUsage&, std::string_view program) {
  return {ExitOK, UsageText(program)};
}

Stop StopFor(const ParseError& error, std::string_view program) {
  return {ExitBadUsage, concat({error.message, "\n", UsageText(program)})};
}

std::string VersionText() {
  return concat({ProgramName, " v", Version, "\n"});
}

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

void WritePieces(std::span<const OutputPiece> pieces) {
  for (const OutputPiece& piece : pieces) WriteText(piece.fd, piece.text);
}

}  // namespace kestrun::cli
