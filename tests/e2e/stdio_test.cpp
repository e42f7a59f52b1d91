// The stdio transport, driven through the built binary: conversations over
// pipes, framing, batches and how input endings map to exit statuses.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/process.hpp"

namespace kestrun::e2e {
namespace {

// Sent by the server without being asked. Its position relative to replies is not fixed, so the
// helpers below filter it out by exact match.
constexpr std::string_view ListChanged =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})";

// The exact tools/list reply. It lists five tools in name order, and every object has its keys
// sorted, so the comparison is byte for byte.
constexpr std::string_view ToolsListReply =
    R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)"
    R"({"description":"List files and directories. Defaults to /workspace. Directories are suffixed with /.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"path":{"description":"Directory path to list (absolute or relative to /workspace). Defaults to /workspace.","type":"string"}},"type":"object"},)"
    R"("name":"list_files"},)"
    R"({"description":"Read the content of a file in the sandbox. Relative paths are resolved under /workspace.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"path":{"description":"File path to read (absolute or relative to /workspace).","type":"string"}},"required":["path"],"type":"object"},)"
    R"("name":"read_file"},)"
    R"({"description":"Execute a shell command in the Alpine Linux sandbox(nodejs, npm installed). Returns stdout, stderr, and exit code.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"command":{"description":"The shell command to execute (run via /bin/sh -c).","type":"string"},"timeout_sec":{"description":"Execution timeout in seconds. Defaults to 30.","type":"integer"},"workdir":{"description":"Working directory for the command. Defaults to /workspace.","type":"string"}},"required":["command"],"type":"object"},)"
    R"("name":"run_command"},)"
    R"({"description":"Execute inline Node.js code in the sandbox. The code is written to a temporary file and run with `node`. Returns stdout, stderr, and exit code.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"code":{"description":"Node.js source code to execute.","type":"string"},"timeout_sec":{"description":"Execution timeout in seconds. Defaults to 30.","type":"integer"},"workdir":{"description":"Working directory for node. Defaults to /workspace.","type":"string"}},"required":["code"],"type":"object"},)"
    R"("name":"run_nodejs"},)"
    R"({"description":"Write content to a file in the sandbox. Creates parent directories as needed. Relative paths are resolved under /workspace.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"content":{"description":"Content to write to the file.","type":"string"},"path":{"description":"File path to write (absolute or relative to /workspace).","type":"string"}},"required":["path","content"],"type":"object"},)"
    R"("name":"write_file"}]}})";

// Builds an initialize request for id that asks for protocol revision version, with empty client
// capabilities.
std::string initialize(int id, std::string_view version) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":")" + std::string(version) +
         R"(","capabilities":{},"clientInfo":{"name":"e2e","version":"0"}}})";
}
// The reply expected for an accepted revision, which echoes version. The batch cases show that an
// unknown revision is answered with the server's own revision instead.
std::string initializeReply(int id, std::string_view version) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"capabilities":{"logging":{},"tools":{"listChanged":true}},"protocolVersion":")" +
         std::string(version) + R"(","serverInfo":{"name":"kestrun","version":"1.0.0"}}})";
}
constexpr std::string_view Initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}
std::string pong(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
}
// argumentsJson is spliced in as raw text, so it must already be a JSON object.
std::string call(int id, std::string_view tool, std::string_view argumentsJson) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(argumentsJson) + "}}";
}
// textJson must be a complete JSON string literal including its quotes. isError appends the flag
// after content, in the order the server writes its keys.
std::string textReply(int id, std::string_view textJson, bool isError = false) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"content":[{"type":"text","text":)" + std::string(textJson) + "}]" +
         (isError ? R"(,"isError":true)" : "") + "}}";
}

// The lines of out other than the unprompted list-changed notification,
// which may come first or not at all (when the input ended before it).
std::vector<std::string> replies(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits on line feeds and keeps a final line that has none. A trailing line feed adds no empty
  // line: "a\nb" gives {"a","b"}, and "a\n" gives {"a"}.
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(start, nl - start);
    // Only an exact match is dropped, so a notification joined to other text still shows up as a
    // mismatch.
    if (line != ListChanged) lines.push_back(std::move(line));
    start = nl + 1;
  }
  return lines;
}

// Each test gets a fresh temporary directory that is passed to the server as -workdir. Pipe covers
// whole-input runs that end at end of input, and Start covers interactive conversations.
class StdioServingTest : public ::testing::Test {
 protected:
  // Runs the server on input, which is then closed.
  RunResult Pipe(const std::string& input) {
    RunOptions options;
    options.args = {"-workdir", dir_.path()};
    options.stdinText = input;
    return RunProgram(KESTRUN_BIN, options);
  }

  std::unique_ptr<Child> Start() {
    std::unique_ptr<Child> c = Child::Start(KESTRUN_BIN, {"-workdir", dir_.path()});
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // Callers ASSERT on the result.
    EXPECT_NE(c, nullptr);
    return c;
  }

  // The next line that is not the list-changed notification.
  static std::string NextReply(Child& c) {
    // Skips any number of list-changed lines. When output ends or times out, it returns a
    // placeholder, so the caller's comparison fails with a readable value.
    for (;;) {
      std::optional<std::string> line = c.ReadLine();
      if (!line) return "<no line>";
      if (*line != ListChanged) return *line;
    }
  }

  // Every server run uses this directory as its work directory, and the flag files the tests
  // create go under it.
  TempDir dir_;
};

TEST_F(StdioServingTest, ListChangedArrivesUnprompted) {
  std::unique_ptr<Child> c = Start();
  ASSERT_NE(c, nullptr);
  // The notification must be the very first line, written before any input is sent.
  EXPECT_EQ(c->ReadLine(), ListChanged);
  c->CloseStdin();
  EXPECT_EQ(c->Wait(), 0);
  EXPECT_EQ(c->Stderr(), "");
}

TEST_F(StdioServingTest, ConversationNegotiatesListsAndCallsEveryTool) {
  std::unique_ptr<Child> c = Start();
  ASSERT_NE(c, nullptr);
  c->WriteLine(initialize(1, "2025-03-26"));
  EXPECT_EQ(NextReply(*c), initializeReply(1, "2025-03-26"));
  c->WriteLine(Initialized);
  c->WriteLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(NextReply(*c), ToolsListReply);

  // The content escapes one accented e, which takes two bytes in UTF-8. The reported size is h (1)
  // + the e (2) + llo (3) = 6 bytes.
  c->WriteLine(call(3, "write_file", R"({"path":"sub/a.txt","content":"h\u00e9llo"})"));
  EXPECT_EQ(NextReply(*c), textReply(3, R"j("File written: sub/a.txt (6 bytes)")j"));
  c->WriteLine(call(4, "read_file", R"({"path":"sub/a.txt"})"));
  // read_file returns the raw UTF-8 bytes unescaped inside the JSON string.
  EXPECT_EQ(NextReply(*c), textReply(4, "\"h\xc3\xa9llo\""));
  c->WriteLine(call(5, "list_files", "{}"));
  // The work directory started empty, so the only entry is the directory the write created, marked
  // as a directory by its trailing slash.
  EXPECT_EQ(NextReply(*c), textReply(5, R"("sub/")"));
  c->WriteLine(call(6, "read_file", R"({"path":"missing"})"));
  // Only the shape is checked: the text is a JSON-encoded object with an error key, and isError is
  // set. The message itself is left free.
  const std::string missing = NextReply(*c);
  EXPECT_TRUE(missing.starts_with(
      R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"{\"error\":)"))
      << missing;
  EXPECT_TRUE(missing.ends_with(R"(}],"isError":true}})")) << missing;
  c->WriteLine(call(7, "run_command", R"({"command":"echo hi; echo '<&>' >&2; exit 3"})"));
  EXPECT_EQ(
      NextReply(*c),
      textReply(
          7, R"("{\n  \"stdout\": \"hi\",\n  \"stderr\": \"\\u003c\\u0026\\u003e\",\n  \"exit_code\": 3\n}")",
          true));
  // 6*7 prints 42. Exit code 0 leaves isError out of the reply.
  c->WriteLine(call(8, "run_nodejs", R"j({"code":"console.log(6*7)"})j"));
  EXPECT_EQ(NextReply(*c),
            textReply(8, R"("{\n  \"stdout\": \"42\",\n  \"stderr\": \"\",\n  \"exit_code\": 0\n}")"));

  // Closing stdin is what ends the conversation. The server must then exit 0 and write nothing to
  // stderr.
  c->CloseStdin();
  EXPECT_EQ(c->Wait(), 0);
  EXPECT_EQ(c->Stderr(), "");
}

TEST_F(StdioServingTest, PingIsAnsweredWhileACommandRuns) {
  std::unique_ptr<Child> c = Start();
  ASSERT_NE(c, nullptr);
  c->WriteLine(initialize(1, "2025-06-18"));
  EXPECT_EQ(NextReply(*c), initializeReply(1, "2025-06-18"));
  // The command ends only once the test has seen the ping's reply.
  const std::string flag = dir_ / "go";
  // The shell loop checks for the flag every 10 ms. The explicit 20 s timeout bounds the loop if
  // the flag never appears.
  c->WriteLine(call(
      2, "run_command",
      R"({"command":"while [ ! -e )" + flag + R"( ]; do sleep 0.01; done; echo done","timeout_sec":20})"));
  c->WriteLine(ping(3));
  // If requests were handled one at a time, this pong could not arrive while the command waits,
  // and NextReply would give up after its bounded wait.
  EXPECT_EQ(NextReply(*c), pong(3));
  // Creating the flag lets the loop end, so the command's reply can only come after the pong.
  std::ofstream(flag).put('x');
  EXPECT_EQ(NextReply(*c),
            textReply(2, R"("{\n  \"stdout\": \"done\",\n  \"stderr\": \"\",\n  \"exit_code\": 0\n}")"));
  c->CloseStdin();
  EXPECT_EQ(c->Wait(), 0);
}

TEST_F(StdioServingTest, EndOfInputWaitsForRunningCallsAndAnswersThem) {
  // The input is written and closed at once, so end of input comes while the half-second command
  // is still running. Its reply must still be written before the zero exit.
  const RunResult r = Pipe(initialize(1, "2025-06-18") + "\n" + std::string(Initialized) + "\n" +
                           call(2, "run_command", R"({"command":"sleep 0.5; echo late"})") + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      replies(r.out),
      (std::vector<std::string>{
          initializeReply(1, "2025-06-18"),
          textReply(2, R"("{\n  \"stdout\": \"late\",\n  \"stderr\": \"\",\n  \"exit_code\": 0\n}")")}));
  EXPECT_EQ(r.err, "");
}

TEST_F(StdioServingTest, FramingAndExitStatuses) {
  // Each case is a separate run. Blank, whitespace-only and CRLF lines are skipped, and a value
  // may span lines. Two values on one line, a trailing space, bad JSON, a non-message object or a
  // wrong version tag all end the run with status 1 and empty stderr. Replies already written
  // before the failure stay in the output.
  const struct {
    std::string name;
    std::string input;
    int status;
    std::vector<std::string> replies;
  } cases[] = {
      {"clean end", ping(1) + "\n", 0, {pong(1)}},
      {"nothing at all", "", 0, {}},
      {"blank lines and CRLF",
       "\n\r\n  \t\n" + ping(1) + "\r\n\r\n" + ping(2) + "\r\n\n",
       0,
       {pong(1), pong(2)}},
      {"last line without a line feed", ping(1) + "\n" + ping(2), 0, {pong(1), pong(2)}},
      {"a message split over lines",
       "{\"jsonrpc\":\n\"2.0\",\"id\":1,\n\"method\":\"ping\"}\n",
       0,
       {pong(1)}},
      {"two messages on one line", ping(1) + ping(2) + "\n", 1, {}},
      {"a trailing space", ping(1) + " \n", 1, {}},
      {"invalid JSON", "{\"jsonrpc\":\"2.0\",]\n", 1, {}},
      {"end inside a text", ping(1) + "\n{\"jsonrpc\":\"2.0\",", 1, {pong(1)}},
      {"not a message object", "{}\n", 1, {}},
      {"a wrong version tag",
       R"({"jsonrpc":"1.0","id":1,"method":"ping"})"
       "\n",
       1,
       {}},
  };
  // Each failure is tagged with the case name, so a single run reports every mismatching case.
  for (const auto& c : cases) {
    const RunResult r = Pipe(c.input);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(replies(r.out), c.replies) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST_F(StdioServingTest, Batches) {
  const std::string initialized(Initialized);
  // Batch replies are one array in the batch's own order, not id order, with no entry for
  // notifications. A batch of only notifications writes nothing. Once initialize settles on the
  // revision the server also reports for unknown requests, a batch ends the run with status 1. The
  // other tested revision still allows batches. Empty batches, repeated ids and undecodable
  // elements also give status 1.
  const struct {
    std::string name;
    std::string input;
    int status;
    std::vector<std::string> replies;
  } cases[] = {
      {"before initialize, in batch order",
       "[" + ping(2) + "," + ping(1) + "]\n",
       0,
       {"[" + pong(2) + "," + pong(1) + "]"}},
      {"a request and a notification", "[" + initialized + "," + ping(1) + "]\n", 0, {"[" + pong(1) + "]"}},
      {"only notifications", "[" + initialized + "]\n" + ping(1) + "\n", 0, {pong(1)}},
      {"after initialize for 2025-03-26",
       initialize(1, "2025-03-26") + "\n[" + ping(2) + "]\n",
       0,
       {initializeReply(1, "2025-03-26"), "[" + pong(2) + "]"}},
      {"after initialize for 2025-06-18",
       initialize(1, "2025-06-18") + "\n[" + ping(2) + "]\n",
       1,
       {initializeReply(1, "2025-06-18")}},
      {"after initialize for an unknown revision",
       initialize(1, "1999-01-01") + "\n[" + ping(2) + "]\n",
       1,
       {initializeReply(1, "2025-06-18")}},
      {"empty", "[]\n", 1, {}},
      {"a repeated id", "[" + ping(1) + "," + ping(1) + "]\n", 1, {}},
      {"an element that does not decode", "[" + ping(1) + ",{}]\n", 1, {}},
  };
  for (const auto& c : cases) {
    const RunResult r = Pipe(c.input);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(replies(r.out), c.replies) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// A batch reply is written only once its slowest member finishes, while a request sent after the
// batch is answered on its own first.
TEST_F(StdioServingTest, BatchReplyWaitsForItsSlowestRequest) {
  std::unique_ptr<Child> c = Start();
  ASSERT_NE(c, nullptr);
  c->WriteLine(initialize(1, "2025-03-26"));
  EXPECT_EQ(NextReply(*c), initializeReply(1, "2025-03-26"));
  const std::string flag = dir_ / "go";
  // The fast ping comes first in the batch and the command that blocks on the flag second; the
  // reply array keeps that order.
  c->WriteLine("[" + ping(4) + "," +
               call(2, "run_command",
                    R"({"command":"while [ ! -e )" + flag + R"( ]; do sleep 0.01; done","timeout_sec":20})") +
               "]");
  // A later request on its own is not held back by the batch.
  c->WriteLine(ping(3));
  EXPECT_EQ(NextReply(*c), pong(3));
  // Only now can the command end, which releases the whole batch reply.
  std::ofstream(flag).put('x');
  EXPECT_EQ(NextReply(*c),
            "[" + pong(4) + "," +
                textReply(2, R"("{\n  \"stdout\": \"\",\n  \"stderr\": \"\",\n  \"exit_code\": 0\n}")") +
                "]");
  c->CloseStdin();
  EXPECT_EQ(c->Wait(), 0);
}

// With its stdout closed, the server's next write hits a broken pipe. Start restores SIGPIPE's
// default action in the child, so the process dies by that signal, and Wait reports 128 plus the
// signal number.
TEST_F(StdioServingTest, BrokenPipeEndsTheProcessBySignal) {
  std::unique_ptr<Child> c = Start();
  ASSERT_NE(c, nullptr);
  c->CloseStdout();
  c->WriteLine(ping(1));
  EXPECT_EQ(c->Wait(), 128 + SIGPIPE);
}

}  // namespace
}  // namespace kestrun::e2e
