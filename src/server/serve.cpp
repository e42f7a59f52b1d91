#include <unistd.h>

#include "logger/logger.hpp"
#include "mcp/http.hpp"
#include "mcp/stdio.hpp"
#include "server/server.hpp"

namespace kestrun::server {

Status Server::ServeStdio() const {
  Status served = mcp::ServeStdio(*mcpServer, STDIN_FILENO, STDOUT_FILENO);
  // The session is over: nothing more is read.
  ::close(STDIN_FILENO);
  return served;
}

Status Server::ServeHTTP(std::string_view addr) const {
  logger::Info("Starting MCP server (HTTP mode) on %s", addr);
  return mcp::ServeHTTP(*mcpServer, addr);
}

}  // namespace kestrun::server
