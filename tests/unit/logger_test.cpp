/*
 * Tests the logger. DecideColor chooses colour from NO_COLOR, TERM and whether the output is a
 * terminal. RenderLine fills placeholders from typed arguments and never reads an argument as a
 * format. WriteLine sends the style, the line and the reset as separate writes when colour is on.
 * Info, Success and Error write to standard error unless SilentMode is set. The expected bytes are
 * written out locally, so a changed header constant is caught instead of being copied into the
 * expectation.
 */
#include "logger/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::logger {
namespace {

// Byte values written out independently of the header's constants.
constexpr std::string_view InfoGlyph = "\xE2\x84\xB9\xEF\xB8\x8F\x20\x20";
constexpr std::string_view SuccessGlyph = "\xE2\x9C\x93\x20";
constexpr std::string_view ErrorGlyph = "\xE2\x9C\x97\x20";
constexpr std::string_view CyanBold = "\x1B\x5B\x33\x36\x3B\x31\x6D";
constexpr std::string_view GreenBold = "\x1B\x5B\x33\x32\x3B\x31\x6D";
constexpr std::string_view YellowBold = "\x1B\x5B\x33\x33\x3B\x31\x6D";
constexpr std::string_view RedBold = "\x1B\x5B\x33\x31\x3B\x31\x6D";
constexpr std::string_view Reset = "\x1B\x5B\x30\x6D";

// Converts each argument with detail::toArg into a fixed-size array and renders it through
// RenderLine, which checks formatting without writing anything.
template <class... Args>
std::string render(std::string_view prefix, std::string_view format, const Args&... args) {
  const std::array<detail::Arg, sizeof...(Args)> packed{detail::toArg(args)...};
  return detail::RenderLine(prefix, format, packed);
}

// Reads everything currently buffered in a non-blocking descriptor.
std::string readAvailable(int fd) {
  std::string out;
  char buf[4096];
  // The loop stops when read returns 0 or -1. On a non-blocking pipe, read returns -1 once the
  // buffer is empty instead of waiting, so this takes exactly what is already there.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Points standard error at a pipe for the lifetime of the object.
class StderrCapture {
 public:
  // The pipe is non-blocking so that take never waits. The original standard error is saved with
  // dup before dup2 replaces it, so it can be put back.
  StderrCapture() {
    EXPECT_EQ(pipe2(pipe_, O_NONBLOCK), 0);
    saved_ = dup(STDERR_FILENO);
    dup2(pipe_[1], STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    close(pipe_[0]);
    close(pipe_[1]);
  }
  // Puts standard error back before reading, so nothing written after this call ends up in the
  // pipe. The call returns everything written since construction that the pipe held.
  std::string take() {
    restore();
    return readAvailable(pipe_[0]);
  }

 private:
  // Resetting saved_ to -1 makes a second call, as from the destructor after take, do nothing.
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

// A case with terminal set to false never wants colour, whatever the other two values are.
TEST(ColorDecisionTest, Table) {
  struct Case {
    std::optional<std::string_view> noColor;
    std::optional<std::string_view> term;
    bool terminal;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, true},
      {std::nullopt, "xterm-256color", true, true},
      {std::nullopt, std::nullopt, false, false},
      {std::nullopt, "xterm", false, false},
      // NO_COLOR counts when non-empty, whatever its value.
      {"1", std::nullopt, true, false},
      {"0", "xterm", true, false},
      {"false", "xterm", true, false},
      {"", std::nullopt, true, true},
      {"", "xterm", false, false},
      // TERM must be exactly "dumb".
      {std::nullopt, "dumb", true, false},
      {std::nullopt, "DUMB", true, true},
      {std::nullopt, "Dumb", true, true},
      {std::nullopt, "dumb ", true, true},
      {std::nullopt, "", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideColor(c.noColor, c.term, c.terminal), c.want)
        << "NO_COLOR=" << c.noColor.value_or("<unset>") << " TERM=" << c.term.value_or("<unset>")
        << " terminal=" << c.terminal;
  }
}

TEST(StyleTest, OpeningAndResetSequences) {
  EXPECT_EQ(ColorInfo.open, CyanBold);
  EXPECT_EQ(ColorSuccess.open, GreenBold);
  EXPECT_EQ(ColorWarning.open, YellowBold);
  EXPECT_EQ(ColorError.open, RedBold);
  EXPECT_EQ(ResetSequence, Reset);
}

// The %s and %d placeholders accept strings, string views, literals, and signed and unsigned
// integers of several widths. %v prints an Error's message. The prefix goes before the text, and a
// newline is appended.
TEST(RenderTest, PrefixesAndPlaceholders) {
  const std::size_t bytes = 1234;
  const std::int64_t negative = -42;
  const std::uint64_t huge = UINT64_MAX;
  const std::string path = "/tmp/a b";

  EXPECT_EQ(render(InfoPrefix, "write_file: %s (%d bytes)", path, bytes),
            std::string(InfoGlyph) + "write_file: /tmp/a b (1234 bytes)\n");
  EXPECT_EQ(render(SuccessPrefix, "Sandbox ready at %s", std::string_view("/workspace")),
            std::string(SuccessGlyph) + "Sandbox ready at /workspace\n");
  EXPECT_EQ(render(ErrorPrefix, "Server error: %v", kestrun::Error("listen tcp :1: bind: permission denied")),
            std::string(ErrorGlyph) + "Server error: listen tcp :1: bind: permission denied\n");
  EXPECT_EQ(render("", "%d %d %d %d", negative, huge, static_cast<short>(-7), 0u),
            "-42 18446744073709551615 -7 0\n");
  EXPECT_EQ(render("", "%s|%s", "literal", std::string()), "literal|\n");
}

TEST(RenderTest, ValuesAreNeverFormats) {
  // A client's text full of verbs prints unchanged, and takes no other value.
  EXPECT_EQ(render("", "run_command: %s", std::string_view("date +%Y-%m-%d %s %v %%")),
            "run_command: date +%Y-%m-%d %s %v %%\n");
  EXPECT_EQ(render("", "%s then %d", "100%", 7), "100% then 7\n");
  EXPECT_EQ(render("", "%v", kestrun::Error("50%d done")), "50%d done\n");
}

// "%%" prints a single '%'. A missing argument renders "%!d(MISSING)", and surplus arguments are
// dropped. Unknown verbs stay as written, and a lone trailing '%' gives "%!(NOVERB)".
TEST(RenderTest, MalformedFormats) {
  EXPECT_EQ(render("", "100%% sure"), "100% sure\n");
  EXPECT_EQ(render("", "a %s b %d", "x"), "a x b %!d(MISSING)\n");
  EXPECT_EQ(render("", "only %s", "x", "surplus"), "only x\n");
  EXPECT_EQ(render("", "%q %x"), "%q %x\n");
  EXPECT_EQ(render("", "trailing %"), "trailing %!(NOVERB)\n");
}

// With colour on, the line is sent in three writes, so the reset arrives after the newline. With
// colour off, a single write carries the text.
TEST(WriteLineTest, ColourIsThreeWritesWithResetAfterNewline) {
  // A sequenced-packet socket keeps the boundary of every write.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv), 0);
  const auto records = [&] {
    std::vector<std::string> out;
    char buf[4096];
    for (ssize_t n; (n = recv(sv[1], buf, sizeof buf, 0)) > 0;)
      out.emplace_back(buf, static_cast<std::size_t>(n));
    return out;
  };
  const std::string text = std::string(ErrorGlyph) + "Server error: E\n";

  detail::WriteLine(sv[0], true, ColorError, text);
  EXPECT_EQ(records(), (std::vector<std::string>{std::string(RedBold), text, std::string(Reset)}));

  detail::WriteLine(sv[0], false, ColorError, text);
  EXPECT_EQ(records(), std::vector<std::string>{text});

  close(sv[0]);
  close(sv[1]);
}

TEST(LineFunctionTest, WriteToStandardErrorUnlessSilent) {
  ASSERT_FALSE(SilentMode);  // its state when the process starts
  // The expectation follows the process's own ColorEnabled, so the test holds whether or not its
  // standard error was a terminal.
  const auto colored = [](std::string_view open, std::string text) {
    return ColorEnabled() ? std::string(open) + text + std::string(Reset) : text;
  };

  StderrCapture capture;
  Info("list_files: %s", "/w");
  Success("Sandbox ready at %s", "/w");
  Error("Failed to initialize sandbox: %v", kestrun::Error("mkdir /w: permission denied"));
  EXPECT_EQ(capture.take(),
            colored(CyanBold, std::string(InfoGlyph) + "list_files: /w\n") +
                colored(GreenBold, std::string(SuccessGlyph) + "Sandbox ready at /w\n") +
                colored(RedBold, std::string(ErrorGlyph) +
                                     "Failed to initialize sandbox: mkdir /w: permission denied\n"));

  StderrCapture silenced;
  // SilentMode is set back to false before the check, so a failure here does not silence later
  // tests.
  SilentMode = true;
  Info("run_command: %s", "true");
  Success("Sandbox ready at %s", "/w");
  Error("Server error: %v", kestrun::Error("boom"));
  SilentMode = false;
  EXPECT_EQ(silenced.take(), "");
}

}  // namespace
}  // namespace kestrun::logger
