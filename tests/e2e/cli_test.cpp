// The program's command line and start-up, driven through the built binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace kestrun::e2e {
namespace {

// The option table, sorted by name, that both the help path and the usage path write to standard
// error.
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

// Standard output of -help. The two empty lines between the title and the tool list are part of
// the expected text.
constexpr std::string_view HelpOut =
    "kestrun v1.0.0 - MCP server for Alpine Linux + Node.js sandbox\n"
    "\n"
    "\n"
    "Tools exposed:\n"
    "  run_command   - Execute a shell command in Alpine Linux\n"
    "  write_file    - Write content to a file in the sandbox\n"
    "  read_file     - Read content from a file in the sandbox\n"
    "  list_files    - List files in a directory\n"
    "  run_nodejs    - Execute inline Node.js code\n";

// The ready and failure line prefixes on standard error. They are checked with colour turned off
// except in the colour test.
constexpr std::string_view Ready = "\u2713 Sandbox ready at ";
constexpr std::string_view Failed = "\u2717 ";

// Every run sets NO_COLOR so the expected strings can carry no escape codes.
const EnvChanges NoColor = {{"NO_COLOR", "1"}};

RunResult run(std::vector<std::string> args, const std::string& cwd = "") {
  RunOptions options;
  options.args = std::move(args);
  options.env = NoColor;
  options.cwd = cwd;
  return RunProgram(KESTRUN_BIN, options);
}

// Usage begins with the program name exactly as passed in argv[0], then the option table.
std::string usage(const std::string& program) {
  return "Usage of " + program + ":\n" + std::string(Listing);
}

bool isDir(const std::string& path) {
  return std::filesystem::is_directory(path);
}

// -version wins over -help, -transport and an unusable -addr, in any position, including in the
// -version=true form. The work directory is checked once after all cases to show that no case
// reaches the sandbox set-up.
TEST(CliTest, VersionComesFirstAndTouchesNothing) {
  TempDir tmp;
  const std::string work = tmp / "never-made";
  const std::vector<std::vector<std::string>> cases = {
      {"-version"},
      {"--version", "-workdir", work},
      {"-help", "-version", "-workdir", work},
      {"-transport", "stdio", "-version"},
      {"-transport=http", "-addr", "bad address", "-version=true", "-workdir=" + work},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kestrun v1.0.0\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(work));
}

// Help writes its text to standard output and the option table to standard error, exits 0, and
// also comes before any directory is made. "True" is accepted as a boolean value.
TEST(CliTest, HelpSplitsBetweenStdoutAndStderr) {
  TempDir tmp;
  const std::string work = tmp / "never-made";
  const std::vector<std::vector<std::string>> cases = {
      {"-help"},
      {"--help", "-workdir", work},
      {"-help=True", "-transport", "http"},
      {"-help", "false", "-h"},  // "false" is not the option's value: it ends parsing
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, HelpOut);
    EXPECT_EQ(r.err, Listing);
  }
  EXPECT_FALSE(std::filesystem::exists(work));
}

// -h, --h and -h=x all print only the usage and exit 0, even with -version after them. The second
// run shows that the usage names the argv[0] given, spaces and all.
TEST(CliTest, ShortHShowsUsageWithTheInvokedName) {
  for (const std::string arg : {"-h", "--h", "-h=x"}) {
    SCOPED_TRACE(arg);
    const RunResult r = run({arg, "-version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage(KESTRUN_BIN));
  }
  RunOptions options;
  options.args = {"-h"};
  options.env = NoColor;
  options.argv0 = "./bin/my server";
  const RunResult r = RunProgram(KESTRUN_BIN, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, usage("./bin/my server"));
}

// Each malformed line exits 2, with the message first and the usage after it. Flag names are
// case-sensitive (-Help), and a control byte in a value is shown escaped.
TEST(CliTest, MalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-transport", "http", "--Help=1"}, "flag provided but not defined: -Help"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-help=\x01"}, "invalid boolean value \"\\x01\" for -help: parse error"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"---version"}, "bad flag syntax: ---version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + usage(KESTRUN_BIN));
  }
}

// An unknown transport fails only after the sandbox is ready, so it exits 1 with the ready line
// followed by the failure line. The value is echoed verbatim, including an empty value, a trailing
// space, or "%s %d", which is printed as text rather than used as a format.
TEST(CliTest, UnknownTransportStillBringsUpTheSandbox) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    std::string workDir;  // as shown in the ready line
    std::string shown;    // the transport value as shown in the error line
  };
  const std::vector<Case> cases = {
      {{"-transport", "HTTP", "-workdir", tmp / "a"}, tmp / "a", "HTTP"},
      {{"--transport=Stdio", "--workdir=" + (tmp / "b/c")}, tmp / "b/c", "Stdio"},
      {{"-transport=", "-workdir", tmp / "d"}, tmp / "d", ""},
      {{"-help=false", "-transport", "stdio ", "-workdir", tmp / "e"}, tmp / "e", "stdio "},
      // The work directory is shown as given, not cleaned or made absolute.
      {{"-workdir", "./rel//x/", "-transport", "%s %d"}, "./rel//x/", "%s %d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = run(c.args, tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(Ready) + c.workDir + "\n" + std::string(Failed) +
                         "Unknown transport: " + c.shown + " (use stdio or http)\n");
  }
  // The directories exist afterwards, including the nested b/c and rel/x. The relative one is made
  // under the child's working directory, tmp.
  for (const std::string dir : {"a", "b/c", "d", "e", "rel/x"}) EXPECT_TRUE(isDir(tmp / dir)) << dir;
}

// The work directory lies under a regular file, so creating it fails on that file with "not a
// directory".
TEST(CliTest, WorkDirThatCannotBeCreated) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  const std::string work = tmp / "file/sub";

  const RunResult loud = run({"-transport", "http", "-workdir", work});
  EXPECT_EQ(loud.status, 1);
  EXPECT_EQ(loud.out, "");
  EXPECT_EQ(loud.err, std::string(Failed) + "Failed to initialize sandbox: failed to create work directory " +
                          work + ": mkdir " + (tmp / "file") + ": not a directory\n");

  // Over stdio the console log is silent: the same failure writes nothing.
  const RunResult silent = run({"-workdir", work});
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "");
}

// The only line allowed on standard output in stdio mode, a compact JSON-RPC notification.
constexpr std::string_view ListChangedLine =
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\",\"params\":{}}\n";

// Words after parsing stops, and words after "--", are left unread, so each case starts the stdio
// service. The run must end before the harness's time limit.
TEST(CliTest, StdioModeWritesNoConsoleLine) {
  TempDir tmp;
  // Parsing stops at "extra", so -version is never seen and the service starts over stdio.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-workdir", tmp / "a", "extra", "-version"},
           {"-transport", "stdio", "-workdir", tmp / "b", "--", "-help"},
       }) {
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult r = run(args);
    EXPECT_FALSE(r.timedOut);
    // Standard output carries only the protocol: at most the list-changed
    // notice, when the session was open before its 10 ms delay ran out.
    EXPECT_THAT(r.out, testing::AnyOf("", ListChangedLine));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(isDir(tmp / "a"));
  EXPECT_TRUE(isDir(tmp / "b"));
}

// Colour appears only when standard output is a terminal, NO_COLOR is unset or empty, and TERM is
// not exactly "dumb". "DUMB" still gets colour, and a pipe never does. The ready line is bold
// green and the failure line bold red, each reset after its newline.
TEST(CliTest, ColourFollowsTheTerminalAndTheEnvironment) {
  TempDir tmp;
  const std::string work = tmp / "w";
  const std::string text = std::string(Ready) + work + "\n";
  const std::string error = std::string(Failed) + "Unknown transport: x (use stdio or http)\n";
  const std::string colored =
      "\x1b[32;1m" + text + "\x1b[0m" + "\x1b[31;1m" + error + "\x1b[0m";  // reset after each newline
  struct Case {
    bool terminal;
    EnvChanges env;
    bool wantColour;
  };
  const std::vector<Case> cases = {
      {true, {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}}, true},
      {true, {{"NO_COLOR", ""}, {"TERM", "DUMB"}}, true},
      {true, {{"NO_COLOR", "1"}, {"TERM", "xterm"}}, false},
      {true, {{"NO_COLOR", std::nullopt}, {"TERM", "dumb"}}, false},
      {false, {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env) + (c.terminal ? " terminal" : " pipe"));
    RunOptions options;
    options.args = {"-transport", "x", "-workdir", work};
    options.env = c.env;
    options.stdoutIsTerminal = c.terminal;
    const RunResult r = RunProgram(KESTRUN_BIN, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.wantColour ? colored : text + error);
  }
}

}  // namespace
}  // namespace kestrun::e2e
