// The streamable HTTP transport: any number of sessions at the path "/mcp",
// client messages in POST bodies, replies and the server's own messages as
// Server-Sent Events. An I/O context per core, each run by a thread of its
// own; one coroutine per connection; requests of a connection one after
// another (HTTP/1.1 keep-alive); no time limit on anything.
#pragma once

#include <cstddef>
#include <string_view>

#include "error/error.hpp"
#include "mcp/mcp_server.hpp"

namespace kestrun::mcp {

// Largest request head (request line and header fields) read.
inline constexpr std::size_t MaxRequestHeadBytes = std::size_t{1} << 20;
// A body the handler did not need is read and dropped up to this size, so
// that the connection can serve its next request; beyond it the connection
// is closed after the answer.
inline constexpr std::size_t DiscardBodyBytes = std::size_t{256} << 10;

// Serves server on addr (see Listen) until listening fails, at once, or
// accepting a connection fails for a reason that does not pass; returns
// that error. It never returns otherwise.
[[nodiscard]] Status ServeHTTP(McpServer& server, std::string_view addr);

}  // namespace kestrun::mcp
