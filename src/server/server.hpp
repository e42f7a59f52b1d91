// The MCP service: the server identity, the five sandbox tools with their
// definitions and argument records, and the handlers that turn executor
// outcomes into tool results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "error/error.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/registry.hpp"
#include "sandbox/executor.hpp"

namespace kestrun::server {

inline constexpr std::string_view ServerName = "kestrun";
inline constexpr std::string_view ServerVersion = "1.0.0";

// The console line of run_nodejs shows at most this many bytes of the code.
inline constexpr std::size_t CodePreviewBytes = 80;

struct runCommandArgs {
  std::string Command;
  std::string WorkDir;
  int64_t TimeoutSec = 0;
  static auto Fields() {
    return std::tuple{mcp::StringField<runCommandArgs>{"command", &runCommandArgs::Command},
                      mcp::StringField<runCommandArgs>{"workdir", &runCommandArgs::WorkDir},
                      mcp::IntField<runCommandArgs>{"timeout_sec", &runCommandArgs::TimeoutSec}};
  }
};

struct writeFileArgs {
  std::string Path;
  std::string Content;
  static auto Fields() {
    return std::tuple{mcp::StringField<writeFileArgs>{"path", &writeFileArgs::Path},
                      mcp::StringField<writeFileArgs>{"content", &writeFileArgs::Content}};
  }
};

struct readFileArgs {
  std::string Path;
  static auto Fields() { return std::tuple{mcp::StringField<readFileArgs>{"path", &readFileArgs::Path}}; }
};

struct listFilesArgs {
  std::string Path;
  static auto Fields() { return std::tuple{mcp::StringField<listFilesArgs>{"path", &listFilesArgs::Path}}; }
};

struct runNodeJSArgs {
  std::string Code;
  std::string WorkDir;
  int64_t TimeoutSec = 0;
  static auto Fields() {
    return std::tuple{mcp::StringField<runNodeJSArgs>{"code", &runNodeJSArgs::Code},
                      mcp::StringField<runNodeJSArgs>{"workdir", &runNodeJSArgs::WorkDir},
                      mcp::IntField<runNodeJSArgs>{"timeout_sec", &runNodeJSArgs::TimeoutSec}};
  }
};

class Server {
 public:
  // A server whose mcpServer already holds the five tools. The handlers are
  // bound to the returned object, which therefore never moves.
  [[nodiscard]] static std::unique_ptr<Server> New(const sandbox::Executor& executor);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() = default;

  // Serve mcpServer until the transport ends.
  [[nodiscard]] Status ServeStdio() const;
  [[nodiscard]] Status ServeHTTP(std::string_view addr) const;

  // Each handler writes its console line, calls the executor once with the
  // arguments unchanged and shapes the outcome; none of them fails.
  [[nodiscard]] mcp::ToolResult handleRunCommand(const runCommandArgs& args) const;
  [[nodiscard]] mcp::ToolResult handleWriteFile(const writeFileArgs& args) const;
  [[nodiscard]] mcp::ToolResult handleReadFile(const readFileArgs& args) const;
  [[nodiscard]] mcp::ToolResult handleListFiles(const listFilesArgs& args) const;
  [[nodiscard]] mcp::ToolResult handleRunNodeJS(const runNodeJSArgs& args) const;

  const sandbox::Executor& executor;  // shared by every call, not owned
  std::unique_ptr<mcp::McpServer> mcpServer;

 private:
  explicit Server(const sandbox::Executor& exec) : executor(exec) {}
  void initMCPServer();
};

// Result builders: one text item each.
[[nodiscard]] mcp::ToolResult textContent(std::string text);
// {"error":"<message>"}, compact, with isError set.
[[nodiscard]] mcp::ToolResult errorContent(const Error& err);
// The ExecResult as indented JSON; isError for a non-zero exit or an error.
[[nodiscard]] mcp::ToolResult execResultToContent(const sandbox::ExecResult& result);

// The code as shown in the console line: whole up to CodePreviewBytes bytes,
// else cut there (possibly inside a character) and followed by "...".
[[nodiscard]] std::string codePreview(std::string_view code);

}  // namespace kestrun::server
