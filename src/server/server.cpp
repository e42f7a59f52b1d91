/*
 * Builds the MCP service and turns executor outcomes into tool results. New creates the Server on
 * the heap and then registers five typed tools, each pairing a definition (name, description, JSON
 * input schema) with a lambda that captures this and forwards the parsed argument record to its
 * handler. Each handler writes one console line, makes one executor call and shapes the outcome
 * through textContent, errorContent or execResultToContent. The result builders and codePreview
 * are free functions, so they can be called without a Server.
 */
#include "server/server.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <initializer_list>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "logger/logger.hpp"

namespace kestrun::server {

namespace {

constexpr std::string_view RunCommandName = "run_command";
constexpr std::string_view WriteFileName = "write_file";
constexpr std::string_view ReadFileName = "read_file";
constexpr std::string_view ListFilesName = "list_files";
constexpr std::string_view RunNodeJSName = "run_nodejs";

constexpr std::string_view RunCommandDescription =
    "Execute a shell command in the Alpine Linux sandbox(nodejs, npm installed). Returns stdout, stderr, and "
    "exit "
    "code.";
constexpr std::string_view WriteFileDescription =
    "Write content to a file in the sandbox. Creates parent directories as needed. Relative paths are "
    "resolved "
    "under /workspace.";
constexpr std::string_view ReadFileDescription =
    "Read the content of a file in the sandbox. Relative paths are resolved under /workspace.";
constexpr std::string_view ListFilesDescription =
    "List files and directories. Defaults to /workspace. Directories are suffixed with /.";
constexpr std::string_view RunNodeJSDescription =
    "Execute inline Node.js code in the sandbox. The code is written to a temporary file and run with "
    "`node`. "
    "Returns stdout, stderr, and exit code.";

constexpr std::string_view CommandDescription = "The shell command to execute (run via /bin/sh -c).";
constexpr std::string_view WriteFilePathDescription =
    "File path to write (absolute or relative to /workspace).";
constexpr std::string_view ContentDescription = "Content to write to the file.";
constexpr std::string_view ReadFilePathDescription =
    "File path to read (absolute or relative to /workspace).";
constexpr std::string_view ListFilesPathDescription =
    "Directory path to list (absolute or relative to /workspace). Defaults to /workspace.";
constexpr std::string_view CodeDescription = "Node.js source code to execute.";

// Appended only when codePreview cuts the code, so a cut preview is CodePreviewBytes + 3 bytes
// long.
constexpr std::string_view PreviewEllipsis = "...";
// Goes between names only: the listing has no trailing newline, and an empty directory gives empty
// text.
constexpr std::string_view ListSeparator = "\n";
// Room for the ExecResult text's keys, indentation and exit code.
constexpr std::size_t ExecResultOverhead = 96;

// The defaults that the descriptions announce are the executor's built-in
// ones, not the work directory in use: the catalogue is the same everywhere.
std::string commandWorkDirDescription() {
  return "Working directory for the command. Defaults to " + std::string(sandbox::DefaultWorkDir) + ".";
}
std::string nodeWorkDirDescription() {
  return "Working directory for node. Defaults to " + std::string(sandbox::DefaultWorkDir) + ".";
}
std::string timeoutDescription() {
  return "Execution timeout in seconds. Defaults to " + std::to_string(sandbox::DefaultTimeoutSec) + ".";
}

// Reports the byte count the caller passes, not characters: path "a.txt" with 5 bytes gives "File
// written: a.txt (5 bytes)". The path is shown as the client sent it, not as the executor resolved
// it.
std::string fileWrittenText(std::string_view path, std::size_t bytes) {
  std::string text("File written: ");
  text.append(path).append(" (").append(std::to_string(bytes)).append(" bytes)");
  return text;
}

// name and type only view string literals, but description is an owned string because three of the
// descriptions are built at run time by the helpers above.
struct PropertySpec {
  std::string_view name;
  std::string_view type;
  std::string description;
};

// Gives {"type":"object","properties":{...},"required":[...],"additionalProperties":false},
// leaving "required" out when the list is empty, as for list_files. A repeated property name keeps
// the last spec, because the object assignment overwrites the earlier entry.
boost::json::object inputSchema(std::initializer_list<PropertySpec> properties,
                                std::initializer_list<std::string_view> required) {
  boost::json::object props;
  for (const PropertySpec& p : properties) {
    props[p.name] = boost::json::object{{"type", p.type}, {"description", p.description}};
  }
  boost::json::object schema{{"type", "object"}, {"properties", std::move(props)}};
  if (required.size() > 0) {
    boost::json::array names;
    for (std::string_view name : required) names.emplace_back(name);
    schema["required"] = std::move(names);
  }
  schema["additionalProperties"] = false;
  return schema;
}

mcp::ToolDefinition definition(std::string_view name, std::string_view description,
                               boost::json::object schema) {
  return mcp::ToolDefinition{std::string(name), std::string(description), std::move(schema)};
}

}  // namespace

// The constructor is private, so std::make_unique cannot reach it and plain new is used. Tools are
// registered only after allocation because their lambdas capture this, and the heap object keeps
// that address for as long as the returned pointer owns it.
std::unique_ptr<Server> Server::New(const sandbox::Executor& executor) {
  std::unique_ptr<Server> s(new Server(executor));
  s->initMCPServer();
  return s;
}

// The tools are added to a local server that is moved into mcpServer only at the end, so mcpServer
// stays null until all five are registered.
void Server::initMCPServer() {
  auto created = std::make_unique<mcp::McpServer>(
      mcp::Implementation{std::string(ServerName), std::string(ServerVersion)});

  created->AddTypedTool<runCommandArgs>(
      definition(RunCommandName, RunCommandDescription,
                 inputSchema({{"command", "string", std::string(CommandDescription)},
                              {"workdir", "string", commandWorkDirDescription()},
                              {"timeout_sec", "integer", timeoutDescription()}},
                             {"command"})),
      [this](const runCommandArgs& a) { return handleRunCommand(a); });
  created->AddTypedTool<writeFileArgs>(
      definition(WriteFileName, WriteFileDescription,
                 inputSchema({{"path", "string", std::string(WriteFilePathDescription)},
                              {"content", "string", std::string(ContentDescription)}},
                             {"path", "content"})),
      [this](const writeFileArgs& a) { return handleWriteFile(a); });
  created->AddTypedTool<readFileArgs>(
      definition(ReadFileName, ReadFileDescription,
                 inputSchema({{"path", "string", std::string(ReadFilePathDescription)}}, {"path"})),
      [this](const readFileArgs& a) { return handleReadFile(a); });
  created->AddTypedTool<listFilesArgs>(
      definition(ListFilesName, ListFilesDescription,
                 inputSchema({{"path", "string", std::string(ListFilesPathDescription)}}, {})),
      [this](const listFilesArgs& a) { return handleListFiles(a); });
  created->AddTypedTool<runNodeJSArgs>(
      definition(RunNodeJSName, RunNodeJSDescription,
                 inputSchema({{"code", "string", std::string(CodeDescription)},
                              {"workdir", "string", nodeWorkDirDescription()},
                              {"timeout_sec", "integer", timeoutDescription()}},
                             {"code"})),
      [this](const runNodeJSArgs& a) { return handleRunNodeJS(a); });

  mcpServer = std::move(created);
}

// Nothing is checked here: any failure, timeout included, arrives inside the ExecResult and is
// rendered with the output.
mcp::ToolResult Server::handleRunCommand(const runCommandArgs& args) const {
  logger::Info("run_command: %s", args.Command);
  return execResultToContent(executor.RunCommand(args.Command, args.WorkDir, args.TimeoutSec));
}

mcp::ToolResult Server::handleWriteFile(const writeFileArgs& args) const {
  logger::Info("write_file: %s (%d bytes)", args.Path, args.Content.size());
  // On failure the handler returns only the executor's message, as a compact {"error":...} result
  // with isError set.
  if (const Status written = executor.WriteFile(args.Path, args.Content); !written) {
    return errorContent(written.error());
  }
  return textContent(fileWrittenText(args.Path, args.Content.size()));
}

mcp::ToolResult Server::handleReadFile(const readFileArgs& args) const {
  logger::Info("read_file: %s", args.Path);
  Result<std::string> content = executor.ReadFile(args.Path);
  if (!content) return errorContent(content.error());
  return textContent(std::move(*content));
}

mcp::ToolResult Server::handleListFiles(const listFilesArgs& args) const {
  logger::Info("list_files: %s", args.Path);
  const Result<std::vector<std::string>> names = executor.ListFiles(args.Path);
  if (!names) return errorContent(names.error());
  // Counts one separator per name, one more than the join writes, so the single reserve covers the
  // whole text.
  std::size_t size = 0;
  for (const std::string& name : *names) size += name.size() + ListSeparator.size();
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (i > 0) text.append(ListSeparator);
    text.append((*names)[i]);
  }
  return textContent(std::move(text));
}

mcp::ToolResult Server::handleRunNodeJS(const runNodeJSArgs& args) const {
  // Only a preview is logged, so a long script adds at most CodePreviewBytes bytes plus "..." to
  // the console line.
  logger::Info("run_nodejs: %s", codePreview(args.Code));
  return execResultToContent(executor.RunNodeJS(args.Code, args.WorkDir, args.TimeoutSec));
}

mcp::ToolResult textContent(std::string text) {
  return mcp::ToolResult{std::move(text), false};
}

// The writer gets no second argument here, unlike execResultToContent, which gives the compact
// form that server.hpp promises.
mcp::ToolResult errorContent(const Error& err) {
  std::string text;
  json::Writer w(text);
  w.BeginObject();
  w.Key("error");
  w.String(err.message);
  w.EndObject();
  return mcp::ToolResult{std::move(text), true};
}

mcp::ToolResult execResultToContent(const sandbox::ExecResult& result) {
  std::string text;
  // The reservation is only a size hint: escaping can make the JSON strings longer than the raw
  // text, and the string then simply grows.
  text.reserve(ExecResultOverhead + result.Stdout.size() + result.Stderr.size() + result.Error.size());
  json::Writer w(text, true);
  w.BeginObject();
  w.Key("stdout");
  w.String(result.Stdout);
  w.Key("stderr");
  w.String(result.Stderr);
  w.Key("exit_code");
  w.Int(result.ExitCode);
  // The "error" key appears only when the executor set a message, so a clean run shows stdout,
  // stderr and exit_code alone.
  if (!result.Error.empty()) {
    w.Key("error");
    w.String(result.Error);
  }
  w.EndObject();
  // A run that exits 0 with no error message is a success. Exit 0 with an error message, or any
  // non-zero code, is marked isError, while the output is still returned.
  return mcp::ToolResult{std::move(text), result.ExitCode != 0 || !result.Error.empty()};
}

// With the 80-byte limit, a 100-byte script gives its first 80 bytes plus "...", and an 80-byte
// script is returned whole.
std::string codePreview(std::string_view code) {
  if (code.size() <= CodePreviewBytes) return std::string(code);
  std::string preview(code.substr(0, CodePreviewBytes));
  preview.append(PreviewEllipsis);
  return preview;
}

}  // namespace kestrun::server
