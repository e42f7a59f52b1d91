#include <unistd.h>

#include "mcp/stdio.hpp"
#include "server/server.hpp"

namespace kestrun::server {

Status Server::ServeStdio() const {
  Status served = mcp::ServeStdio(*mcpServer, STDIN_FILENO, STDOUT_FILENO);
  // The session is over: nothing more is read.
  ::close(STDIN_FILENO);
  return served;
}

}  // namespace kestrun::server
