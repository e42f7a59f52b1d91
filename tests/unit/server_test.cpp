/*
 * Tests the tool server end to end through its tool table. A fresh Executor on a temporary
 * directory backs a Server, and each test calls a tool by name with JSON argument text, then
 * compares the exact result text and error flag. The tests cover the published catalogue against
 * golden bytes and the result shapes of the command, Node.js and file tools. They also check that
 * bad arguments are refused before any handler runs, the single console line each handler logs,
 * and the helper functions that build results.
 */
#include "server/server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "logger/logger.hpp"

namespace kestrun::server {
namespace {

namespace fs = std::filesystem;

// The catalogue exactly as a client lists it: tools by name, members and
// schema members in byte order, "required" in its own order.
constexpr std::string_view ToolsListGolden =
    R"({"tools":[)"
    R"({"description":"List files and directories. Defaults to /workspace. Directories are suffixed with /.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"path":{"description":)"
    R"("Directory path to list (absolute or relative to /workspace). Defaults to /workspace.","type":"string"}},)"
    R"("type":"object"},"name":"list_files"},)"
    R"({"description":"Read the content of a file in the sandbox. Relative paths are resolved under /workspace.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"path":{"description":)"
    R"("File path to read (absolute or relative to /workspace).","type":"string"}},"required":["path"],)"
    R"("type":"object"},"name":"read_file"},)"
    R"({"description":"Execute a shell command in the Alpine Linux sandbox(nodejs, npm installed). Returns stdout, stderr, and exit code.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{)"
    R"("command":{"description":"The shell command to execute (run via /bin/sh -c).","type":"string"},)"
    R"("timeout_sec":{"description":"Execution timeout in seconds. Defaults to 30.","type":"integer"},)"
    R"("workdir":{"description":"Working directory for the command. Defaults to /workspace.","type":"string"}},)"
    R"("required":["command"],"type":"object"},"name":"run_command"},)"
    R"({"description":"Execute inline Node.js code in the sandbox. The code is written to a temporary file and run with `node`. Returns stdout, stderr, and exit code.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{)"
    R"("code":{"description":"Node.js source code to execute.","type":"string"},)"
    R"("timeout_sec":{"description":"Execution timeout in seconds. Defaults to 30.","type":"integer"},)"
    R"("workdir":{"description":"Working directory for node. Defaults to /workspace.","type":"string"}},)"
    R"("required":["code"],"type":"object"},"name":"run_nodejs"},)"
    R"({"description":"Write content to a file in the sandbox. Creates parent directories as needed. Relative paths are resolved under /workspace.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{)"
    R"("content":{"description":"Content to write to the file.","type":"string"},)"
    R"("path":{"description":"File path to write (absolute or relative to /workspace).","type":"string"}},)"
    R"("required":["path","content"],"type":"object"},"name":"write_file"}]})";

// A server on a fresh temporary work directory (never the default one).
class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The directory comes from temp_directory_path, so the executor never works in its default
    // directory. mkdtemp replaces the X characters in the buffer in place, which is why the
    // string's own data is passed.
    std::string tmpl = (fs::temp_directory_path() / "kestrun-server-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    Result<sandbox::Executor> exec = sandbox::Executor::New(dir.string());
    ASSERT_TRUE(exec.has_value()) << exec.error().message;
    // The test owns the executor, and Server::New takes it by reference (IdentityAndCatalogue
    // checks the server holds this same object). The executor must therefore outlive the server;
    // declaring server after executor and resetting it first in TearDown both keep that true.
    executor = std::make_unique<sandbox::Executor>(std::move(*exec));
    server = Server::New(*executor);
    // Handler console lines are silenced for every test except ConsoleLines, which turns them back
    // on.
    logger::SilentMode = true;
  }
  void TearDown() override {
    logger::SilentMode = false;
    // The server is destroyed before its work directory is removed. Removal errors go into ec and
    // are ignored, so cleanup never fails a test.
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  Result<mcp::ToolResult> call(std::string_view tool, const char* arguments) const {
    // A null pointer means the arguments are absent altogether, which is not the same as the JSON
    // literal null; list_files treats both as "no path".
    if (arguments == nullptr) return server->mcpServer->Tools().Call(tool, nullptr);
    const boost::json::value v = boost::json::parse(arguments);
    return server->mcpServer->Tools().Call(tool, &v);
  }
  mcp::ToolResult ok(std::string_view tool, const char* arguments) const {
    Result<mcp::ToolResult> res = call(tool, arguments);
    EXPECT_TRUE(res.has_value()) << tool << " " << arguments << ": " << res.error().message;
    // If the call is refused, EXPECT records the failure and a placeholder error result is
    // returned, so the caller's own checks still run and fail visibly instead of crashing.
    return res.value_or(mcp::ToolResult{"<refused>", true});
  }
  static std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir;
  std::unique_ptr<sandbox::Executor> executor;
  std::unique_ptr<Server> server;
};

TEST_F(ServerTest, IdentityAndCatalogue) {
  EXPECT_EQ(server->mcpServer->Identity().name, "kestrun");
  EXPECT_EQ(server->mcpServer->Identity().version, "1.0.0");
  // The server holds the test's own executor, not a copy of it.
  EXPECT_EQ(&server->executor, executor.get());
  // The work directory in use is a temporary one; the catalogue still names the default.
  const Result<std::string> listed = server->mcpServer->Tools().List("");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, ToolsListGolden);
  // Whatever the catalogue holds, its bytes are valid JSON.
  EXPECT_TRUE(boost::json::parse(*listed).is_object());
}

TEST_F(ServerTest, RunCommandResults) {
  struct Case {
    const char* arguments;
    const char* text;
    bool isError;
  };
  const Case cases[] = {
      {R"({"command":"echo hi"})", "{\n  \"stdout\": \"hi\",\n  \"stderr\": \"\",\n  \"exit_code\": 0\n}",
       false},
      // Standard error alone is no failure.
      {R"({"command":"echo warn >&2"})",
       "{\n  \"stdout\": \"\",\n  \"stderr\": \"warn\",\n  \"exit_code\": 0\n}", false},
      {R"({"command":"echo out; exit 3"})",
       "{\n  \"stdout\": \"out\",\n  \"stderr\": \"\",\n  \"exit_code\": 3\n}", true},
      {R"({"command":"printf '<a&b>\"\\\\'"})",
       "{\n  \"stdout\": \"\\u003ca\\u0026b\\u003e\\\"\\\\\",\n  \"stderr\": \"\",\n  \"exit_code\": 0\n}",
       false},
      {R"({"command":"printf 'x\\377y'"})",
       "{\n  \"stdout\": \"x\\ufffdy\",\n  \"stderr\": \"\",\n  \"exit_code\": 0\n}", false},
      // An integer spelled with a fraction is still an integer.
      {R"({"command":"echo ok","timeout_sec":3.0})",
       "{\n  \"stdout\": \"ok\",\n  \"stderr\": \"\",\n  \"exit_code\": 0\n}", false},
  };
  for (const Case& c : cases) {
    const mcp::ToolResult res = ok("run_command", c.arguments);
    EXPECT_EQ(res.text, c.text) << c.arguments;
    EXPECT_EQ(res.isError, c.isError) << c.arguments;
  }
}

TEST_F(ServerTest, RunCommandDefaultDirAndStartFailure) {
  // pwd prints the temporary directory. This shows that commands default to the executor's work
  // directory, even though the catalogue text names /workspace.
  EXPECT_EQ(ok("run_command", R"({"command":"pwd"})").text,
            "{\n  \"stdout\": \"" + dir.string() + "\",\n  \"stderr\": \"\",\n  \"exit_code\": 0\n}");

  // A command that cannot start reports why in an error member after the exit code.
  const mcp::ToolResult res = ok("run_command", R"({"command":"true","workdir":"/nonexistent/kestrun-dir"})");
  EXPECT_TRUE(res.isError);
  const boost::json::object obj = boost::json::parse(res.text).as_object();
  // A command that never started reports exit code -1 with a non-empty error member. The raw-text
  // checks also pin the member order and that error comes last.
  EXPECT_EQ(obj.at("exit_code").as_int64(), -1);
  EXPECT_FALSE(obj.at("error").as_string().empty());
  EXPECT_NE(res.text.find("\",\n  \"exit_code\": -1,\n  \"error\": \""), std::string::npos) << res.text;
  EXPECT_TRUE(res.text.ends_with("\"\n}")) << res.text;
}

TEST_F(ServerTest, FileToolsRoundTrip) {
  // The JSON escape decodes to é, which is two bytes in UTF-8, so "héllo" is reported as 6 bytes
  // and not 5 characters.
  const mcp::ToolResult written = ok("write_file", R"({"path":"a/b.txt","content":"h\u00e9llo"})");
  EXPECT_EQ(written.text, "File written: a/b.txt (6 bytes)");
  EXPECT_FALSE(written.isError);
  EXPECT_EQ(readAll(dir / "a" / "b.txt"), "h\xc3\xa9llo");

  const mcp::ToolResult read = ok("read_file", R"({"path":"a/b.txt"})");
  EXPECT_EQ(read.text, "h\xc3\xa9llo");
  EXPECT_FALSE(read.isError);

  // Absolute paths are used as they are.
  const std::string abs = (dir / "a" / "b.txt").string();
  // The absolute path is pasted into the JSON without escaping, which works only while the
  // temporary path contains no quote or backslash.
  const std::string args = R"({"path":")" + abs + R"("})";
  EXPECT_EQ(ok("read_file", args.c_str()).text, "h\xc3\xa9llo");

  EXPECT_EQ(ok("list_files", R"({"path":"a"})").text, "b.txt");
  // Absent arguments, JSON null, an empty object and an empty path all list the work directory
  // itself. Directory entries carry a trailing slash.
  for (const char* arguments : {static_cast<const char*>(nullptr), "null", "{}", R"({"path":""})"}) {
    const mcp::ToolResult listed = ok("list_files", arguments);
    EXPECT_EQ(listed.text, "a/") << (arguments ? arguments : "(absent)");
    EXPECT_FALSE(listed.isError);
  }
  std::ofstream(dir / "z.txt") << "z";
  // Entries are separated by newlines, with no newline after the last one.
  EXPECT_EQ(ok("list_files", "{}").text, "a/\nz.txt");
}

TEST_F(ServerTest, FileToolFailuresAreToolErrors) {
  fs::create_directory(dir / "empty");
  // An empty directory is a success with empty text, not an error.
  const mcp::ToolResult empty = ok("list_files", R"({"path":"empty"})");
  EXPECT_EQ(empty.text, "");
  EXPECT_FALSE(empty.isError);

  const mcp::ToolResult missing = ok("read_file", R"({"path":"missing.txt"})");
  EXPECT_TRUE(missing.isError);
  const std::string resolved = (dir / "missing.txt").string();
  // The relative path is resolved against the work directory before the message is built. The
  // resolved path therefore appears twice: once in the tool's own prefix and once in the open
  // failure it wraps.
  EXPECT_EQ(missing.text, R"({"error":"failed to read file )" + resolved + R"(: open )" + resolved +
                              R"(: no such file or directory"})");

  const mcp::ToolResult listMissing = ok("list_files", R"({"path":"nope"})");
  EXPECT_TRUE(listMissing.isError);
  EXPECT_TRUE(listMissing.text.starts_with(R"({"error":"failed to )")) << listMissing.text;

  // A parent that is a file cannot become a directory.
  std::ofstream(dir / "plain") << "x";
  // write_file has to create the parent "plain", which already exists as a file. The failure comes
  // back as an error object whose only member is error.
  const mcp::ToolResult blocked = ok("write_file", R"({"path":"plain/x.txt","content":""})");
  EXPECT_TRUE(blocked.isError);
  const boost::json::object obj = boost::json::parse(blocked.text).as_object();
  EXPECT_EQ(obj.size(), 1u);
  EXPECT_TRUE(obj.at("error").as_string().starts_with("failed to ")) << blocked.text;
}

TEST_F(ServerTest, RunNodeJS) {
  // The j delimiter is needed because the code contains `)"`, which would end an unmarked raw
  // string.
  const mcp::ToolResult res = ok("run_nodejs", R"j({"code":"console.log(6*7)"})j");
  EXPECT_EQ(res.text, "{\n  \"stdout\": \"42\",\n  \"stderr\": \"\",\n  \"exit_code\": 0\n}");
  EXPECT_FALSE(res.isError);

  const mcp::ToolResult thrown = ok("run_nodejs", R"j({"code":"process.exit(5)"})j");
  EXPECT_TRUE(thrown.isError);
  // A nonzero exit from process.exit sets isError, the same way a failing shell command does.
  EXPECT_EQ(boost::json::parse(thrown.text).at("exit_code").as_int64(), 5);
}

// Catalogue schemas refuse arguments before any handler runs. The schema's text is wrapped in an
// "invalid params: validating "arguments": " prefix with code -32602. An unknown tool name is
// matched case-sensitively and refused with the same code.
TEST_F(ServerTest, CatalogueSchemasRefuseBadArguments) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {"run_command", "{}",
       R"(invalid params: validating "arguments": validating root: required: missing properties: ["command"])"},
      {"run_command", R"({"command":"true","timeout_sec":"3"})",
       R"(invalid params: validating "arguments": validating root: validating /properties/timeout_sec: type: 3 has type "string", want "integer")"},
      {"run_command", R"({"command":"true","timeout_sec":3.5})",
       R"(invalid params: validating "arguments": validating root: validating /properties/timeout_sec: type: 3.5 has type "number", want "integer")"},
      {"run_command", R"({"command":"true","cwd":"/"})",
       R"(invalid params: validating "arguments": validating root: unexpected additional properties ["cwd"])"},
      {"write_file", "{}",
       R"(invalid params: validating "arguments": validating root: required: missing properties: ["path" "content"])"},
      {"read_file", R"({"path":null})",
       R"(invalid params: validating "arguments": validating root: validating /properties/path: type: null has type "null", want "string")"},
      {"list_files", R"({"Path":"x"})",
       R"(invalid params: validating "arguments": validating root: unexpected additional properties ["Path"])"},
      {"Run_Command", R"({"command":"true"})", R"(unknown tool "Run_Command")"},
  };
  for (const Case& c : cases) {
    const Result<mcp::ToolResult> res = call(c.tool, c.arguments);
    ASSERT_FALSE(res.has_value()) << c.tool << " " << c.arguments;
    EXPECT_EQ(res.error().message, c.message);
    EXPECT_EQ(res.error().Code(), -32602);
  }
  // The schema tests accept 1e19 as an integer, yet this call is still refused as invalid params
  // with a message naming timeout_sec. So the refusal comes from a check beyond the schema itself.
  const Result<mcp::ToolResult> huge = call("run_command", R"({"command":"true","timeout_sec":1e19})");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Code(), -32602);
  EXPECT_TRUE(huge.error().message.starts_with("invalid params: ")) << huge.error().message;
  EXPECT_NE(huge.error().message.find("timeout_sec"), std::string::npos) << huge.error().message;
}

// Each handler writes exactly one console line, before the work, with the
// path as sent and the byte count of the content.
TEST_F(ServerTest, ConsoleLines) {
  // The code is 100 bytes, above the 80-byte preview limit, so the logged line shows the first 80
  // bytes followed by "...".
  const std::string longCode = "//" + std::string(98, 'x');  // 100 bytes
  struct Case {
    const char* tool;
    std::string arguments;
    std::string line;
  };
  // The line shows the path exactly as sent (nope/../missing is not normalized) and the content's
  // byte count. With no path, list_files prints nothing after the colon.
  const Case cases[] = {
      {"run_command", R"({"command":"exit 0"})", "run_command: exit 0\n"},
      {"write_file", R"({"path":"a/b.txt","content":"h\u00e9llo"})", "write_file: a/b.txt (6 bytes)\n"},
      {"read_file", R"({"path":"nope/../missing"})", "read_file: nope/../missing\n"},
      {"list_files", "{}", "list_files: \n"},
      {"run_nodejs", R"({"code":"1"})", "run_nodejs: 1\n"},
      {"run_nodejs", R"({"code":")" + longCode + R"("})", "run_nodejs: " + longCode.substr(0, 80) + "...\n"},
  };
  // SetUp silenced logging, and this test needs the lines to appear.
  logger::SilentMode = false;
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    (void)ok(c.tool, c.arguments.c_str());
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // The first and last positions of the info prefix are equal only if it occurs at most once;
    // together with the find above, that means exactly one line.
    EXPECT_EQ(out.find(logger::InfoPrefix), out.rfind(logger::InfoPrefix)) << "one line only: " << out;
  }
  // A refused call leaves no trace.
  testing::internal::CaptureStderr();
  (void)call("run_command", "{}");
  // Schema refusal happens before the handler, so a refused call logs nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ResultBuildersTest, Shapes) {
  EXPECT_EQ(codePreview(""), "");
  EXPECT_EQ(codePreview(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(codePreview(std::string(81, 'a')), std::string(80, 'a') + "...");
  // The cut counts bytes, even inside a character.
  const std::string multi = std::string(79, 'y') + "\xc3\xa9" + "z";
  // The cut falls after 80 bytes: 79 y's plus the first byte of é's two-byte sequence. This leaves
  // an incomplete UTF-8 sequence before the ellipsis.
  EXPECT_EQ(codePreview(multi), std::string(79, 'y') + "\xc3" + "...");

  // textContent passes its text through unescaped and does not mark it as an error.
  const mcp::ToolResult text = textContent("plain <text>");
  EXPECT_EQ(text.text, "plain <text>");
  EXPECT_FALSE(text.isError);

  const mcp::ToolResult err = errorContent(Error("open \"x\": <denied>\n\xff"));
  EXPECT_EQ(err.text, R"({"error":"open \"x\": \u003cdenied\u003e\n\ufffd"})");
  EXPECT_TRUE(err.isError);

  // The four fields print as stdout, stderr, exit_code and error, in that order. A non-empty error
  // marks the result as an error even when the exit code is 0, while exit 0 with no error does
  // not.
  const mcp::ToolResult killed = execResultToContent({"", "partial\n", -1, "signal: killed"});
  EXPECT_EQ(killed.text,
            "{\n  \"stdout\": \"\",\n  \"stderr\": \"partial\\n\",\n  \"exit_code\": -1,\n  \"error\": "
            "\"signal: killed\"\n}");
  EXPECT_TRUE(killed.isError);
  EXPECT_TRUE(execResultToContent({"", "", 0, "could not start"}).isError);
  EXPECT_FALSE(execResultToContent({"a", "b", 0, ""}).isError);
}

}  // namespace
}  // namespace kestrun::server
