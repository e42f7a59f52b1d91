/*
 * Checks the command-line layer through its pure functions. Parse turns an argument vector into a
 * ParseResult holding Options, ShowUsage or ParseError, and StopFor turns the two non-Options
 * outcomes into an exit status plus the exact text for standard error. Listing is the option block
 * that OptionListing, UsageText, StopFor and HelpPieces must reproduce byte for byte. Quote is
 * tested on its own because describe and the boolean error messages both rely on it. WritePieces
 * is tested against real pipes.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrun::cli {
namespace {

// The option listing, byte for byte.
constexpr std::string_view Listing =
    "  -addr string\n"
    "    \tHTTP listen address (only used when transport=http) (default \":8080\")\n"
    "  -help\n"
    "    \tShow help\n"
    "  -transport string\n"
    "    \tTransport mode: stdio or http (default \"stdio\")\n"
    "  -version\n"
    "    \tShow version information\n"
    "  -workdir string\n"
    "    \tSandbox working directory (default \"/workspace\")\n";

// Renders a result readably for failure messages. String fields pass through Quote so empty values
// stay visible; Options{.transport = ""} prints transport="" rather than leaving a gap between two
// spaces.
std::string describe(const ParseResult& r) {
  if (const auto* o = std::get_if<Options>(&r)) {
    return "Options{transport=" + Quote(o->transport) + " addr=" + Quote(o->addr) +
           " workDir=" + Quote(o->workDir) + " help=" + (o->help ? "true" : "false") +
           " version=" + (o->version ? "true" : "false") + "}";
  }
  // Anything that is neither Options nor ShowUsage is read as ParseError; std::get throws
  // std::bad_variant_access if the result holds some other alternative.
  if (std::holds_alternative<ShowUsage>(r)) return "ShowUsage";
  return "ParseError{" + std::get<ParseError>(r).message + "}";
}

// One table row. The first argument is not treated as a program name: an args list starting with
// "extra" stops parsing at once.
struct ParseCase {
  std::vector<std::string_view> args;
  ParseResult want;
  int wantStatus;  // exit status when parsing ends the process; ignored for Options
};

// Keeps error rows short. The message must equal Parse's text exactly, including Quote's escaping
// of the offending value.
ParseError bad(std::string message) {
  return ParseError{std::move(message)};
}

TEST(ParseTest, ArgumentVectors) {
  // Rows use designated initializers, so each Options names only the fields that differ from its
  // defaults. Every ParseError row expects status 2 and every ShowUsage row expects status 0.
  const std::vector<ParseCase> cases = {
      {{}, Options{}, 0},
      // Both hyphen forms, "=value" and next-argument values.
      {{"-transport", "http"}, Options{.transport = "http"}, 0},
      {{"--transport", "http"}, Options{.transport = "http"}, 0},
      {{"-transport=http"}, Options{.transport = "http"}, 0},
      {{"--addr=:9000", "-workdir", "/tmp/w"}, Options{.addr = ":9000", .workDir = "/tmp/w"}, 0},
      {{"-addr=a=b"}, Options{.addr = "a=b"}, 0},
      // The next argument is the value whatever it looks like.
      {{"-addr", "-version"}, Options{.addr = "-version"}, 0},
      {{"-workdir", "--"}, Options{.workDir = "--"}, 0},
      {{"-transport", ""}, Options{.transport = ""}, 0},
      // Empty values.
      {{"-workdir="}, Options{.workDir = ""}, 0},
      {{"--transport="}, Options{.transport = ""}, 0},
      // Booleans: alone, every truth value, and never the next argument.
      {{"-help"}, Options{.help = true}, 0},
      {{"--version"}, Options{.version = true}, 0},
      {{"-help=1"}, Options{.help = true}, 0},
      {{"-help=t"}, Options{.help = true}, 0},
      {{"-help=T"}, Options{.help = true}, 0},
      {{"-help=TRUE"}, Options{.help = true}, 0},
      {{"-help=true"}, Options{.help = true}, 0},
      {{"-help=True"}, Options{.help = true}, 0},
      {{"-version", "-version=0"}, Options{}, 0},
      {{"-version", "-version=f"}, Options{}, 0},
      {{"-version", "-version=F"}, Options{}, 0},
      {{"-version", "-version=FALSE"}, Options{}, 0},
      {{"-version", "-version=false"}, Options{}, 0},
      {{"-version", "-version=False"}, Options{}, 0},
      {{"-help", "false", "-version"}, Options{.help = true}, 0},
      {{"-help=yes"}, bad("invalid boolean value \"yes\" for -help: parse error"), 2},
      {{"--version=tRUE"}, bad("invalid boolean value \"tRUE\" for -version: parse error"), 2},
      {{"-version="}, bad("invalid boolean value \"\" for -version: parse error"), 2},
      {{"-help=a\"b\\\n"}, bad("invalid boolean value \"a\\\"b\\\\\\n\" for -help: parse error"), 2},
      // Last occurrence wins.
      {{"-transport", "a", "--transport=b", "-addr=x", "-addr", "y"},
       Options{.transport = "b", .addr = "y"},
       0},
      // Parsing stops at a non-option, a lone "-", and after "--"; the rest is ignored.
      {{"extra", "-version"}, Options{}, 0},
      {{"-transport", "http", "extra", "-x", "-h"}, Options{.transport = "http"}, 0},
      {{"-", "-version"}, Options{}, 0},
      {{"--", "-version"}, Options{}, 0},
      {{"-help", "--", "-bogus"}, Options{.help = true}, 0},
      // -h asks for the usage text, wherever it is met.
      {{"-h"}, ShowUsage{}, 0},
      {{"--h"}, ShowUsage{}, 0},
      {{"-h=x"}, ShowUsage{}, 0},
      {{"-transport", "http", "-h", "-bogus"}, ShowUsage{}, 0},
      // Undefined names are reported as typed, without hyphens or value.
      {{"-Help"}, bad("flag provided but not defined: -Help"), 2},
      {{"-x=1"}, bad("flag provided but not defined: -x"), 2},
      {{"--x"}, bad("flag provided but not defined: -x"), 2},
      {{"-version", "-hh", "-h"}, bad("flag provided but not defined: -hh"), 2},
      // Bad syntax.
      {{"---x"}, bad("bad flag syntax: ---x"), 2},
      {{"-=x"}, bad("bad flag syntax: -=x"), 2},
      {{"--=x"}, bad("bad flag syntax: --=x"), 2},
      {{"-help", "---"}, bad("bad flag syntax: ---"), 2},
      // A string option that ends the line without a value.
      {{"-addr"}, bad("flag needs an argument: -addr"), 2},
      {{"-transport", "http", "--workdir"}, bad("flag needs an argument: -workdir"), 2},
  };

  for (const ParseCase& c : cases) {
    std::string label;
    // Builds a label such as [-addr][x] for the row, so an empty argument still shows up as [].
    for (std::string_view a : c.args) label.append("[").append(a).append("]");
    // Attaches the label to every failure reported in this iteration; it is dropped when the loop
    // body ends.
    SCOPED_TRACE(label);

    const ParseResult got = Parse(c.args);
    EXPECT_EQ(got, c.want) << "got " << describe(got) << ", want " << describe(c.want);

    // ShowUsage exits with status 0 yet still writes the usage text to standard error. The program
    // name comes from StopFor's second argument, not from the parsed arguments.
    if (const auto* usage = std::get_if<ShowUsage>(&got)) {
      const Stop stop = StopFor(*usage, "prog");
      EXPECT_EQ(stop.status, c.wantStatus);
      EXPECT_EQ(stop.stderrText, "Usage of prog:\n" + std::string(Listing));
    } else if (const auto* error = std::get_if<ParseError>(&got)) {
      const Stop stop = StopFor(*error, "prog");
      EXPECT_EQ(stop.status, c.wantStatus);
      // An error stop prints the message, a newline, then the same usage text. For [-addr] that is
      // "flag needs an argument: -addr\nUsage of prog:\n" followed by Listing, with status 2.
      EXPECT_EQ(stop.stderrText, error->message + "\nUsage of prog:\n" + std::string(Listing));
    }
  }
}

// UsageText is a header line followed by OptionListing. The name is not shortened to its last path
// component, and an empty name leaves "Usage of :".
TEST(UsageTest, ListingAndUsageBytes) {
  EXPECT_EQ(OptionListing(), Listing);
  // The program name is shown exactly as invoked.
  EXPECT_EQ(UsageText("/usr/local/bin/kestrun"), "Usage of /usr/local/bin/kestrun:\n" + std::string(Listing));
  EXPECT_EQ(UsageText(""), "Usage of :\n" + std::string(Listing));
}

// HelpPieces is compared as a whole vector because order matters across descriptors: the banner
// and tool list go to standard output, while the option listing between them goes to standard
// error.
TEST(UsageTest, VersionAndHelpPieces) {
  EXPECT_EQ(VersionText(), "kestrun v1.0.0\n");

  const std::vector<OutputPiece> want = {
      {STDOUT_FILENO, "kestrun v1.0.0 - MCP server for Alpine Linux + Node.js sandbox\n"},
      {STDOUT_FILENO, "\n"},
      {STDERR_FILENO, std::string(Listing)},
      {STDOUT_FILENO, "\n"},
      {STDOUT_FILENO, "Tools exposed:\n"},
      {STDOUT_FILENO, "  run_command   - Execute a shell command in Alpine Linux\n"},
      {STDOUT_FILENO, "  write_file    - Write content to a file in the sandbox\n"},
      {STDOUT_FILENO, "  read_file     - Read content from a file in the sandbox\n"},
      {STDOUT_FILENO, "  list_files    - List files in a directory\n"},
      {STDOUT_FILENO, "  run_nodejs    - Execute inline Node.js code\n"},
  };
  EXPECT_EQ(HelpPieces(), want);
}

TEST(QuoteTest, EscapesQuotesBackslashesAndNonPrintable) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", R"("")"},
      {"maybe", R"("maybe")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"50% off", R"("50% off")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Printable non-ASCII stays as UTF-8, U+FFFD included.
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Non-printable code points: C1 control, no-break space, line separator,
      // byte order mark, a non-character, private use beyond the BMP, a tag.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      // Bytes that are not UTF-8: stray, truncated, overlong, surrogate, too large.
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xc3", R"("\xc3")"},
      {"\xe2\x9c", R"("\xe2\x9c")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  // The input is echoed through Quote as well, so control bytes in a failing case print legibly.
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << "input " << Quote(in);
}

// Two pipes stand in for standard output and error. The interleaved pieces check that WritePieces
// writes each piece to its own descriptor in sequence order, giving "ac" on one pipe and "b" on
// the other.
TEST(WriteTest, PiecesGoToTheirDescriptorsInOrder) {
  int first[2];
  int second[2];
  ASSERT_EQ(pipe(first), 0);
  ASSERT_EQ(pipe(second), 0);
  const std::vector<OutputPiece> pieces = {{first[1], "a"}, {second[1], "b"}, {first[1], "c"}};
  WritePieces(pieces);
  // Both write ends must be closed before reading; otherwise read would block waiting for more
  // data instead of returning 0 at end of file.
  close(first[1]);
  close(second[1]);
  const auto readAll = [](int fd) {
    std::string out;
    char buf[64];
    // Reads until read returns 0 at end of file or -1 on error, appending only the bytes actually
    // read.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return out;
  };
  EXPECT_EQ(readAll(first[0]), "ac");
  EXPECT_EQ(readAll(second[0]), "b");
}

}  // namespace
}  // namespace kestrun::cli
