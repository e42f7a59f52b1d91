// The stdio transport: one session over a pair of file descriptors, one JSON
// text per line each way, with JSON-RPC batches for the older revisions.
#pragma once

#include <cstddef>

#include "error/error.hpp"
#include "mcp/mcp_server.hpp"

namespace kestrun::mcp {

// Bytes asked for by each read of the input.
inline constexpr std::size_t StdioReadChunkBytes = 65536;

// Serves one session on server, reading messages from inFd and writing each
// outgoing message to outFd as one write of its JSON text and a line feed.
// At the end of the input the requests already read are answered, then it
// returns no error. Unusable input (invalid JSON, a second text on one line,
// a message that does not decode, a batch that is refused) and a failed
// write end the session with that error, once its running handlers are done.
// A broken pipe on outFd is left to SIGPIPE's default action.
[[nodiscard]] Status ServeStdio(McpServer& server, int inFd, int outFd);

}  // namespace kestrun::mcp
