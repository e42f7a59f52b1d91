// Listening for the HTTP transport: the listen address, the listening
// socket with the error texts its failures read as, and the policy for
// accept failures that pass (retry with a growing pause, reported on
// standard error) and those that end serving.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace kestrun::mcp {

// The port an address without one ("" stands for ":http") listens on.
inline constexpr uint16_t DefaultHttpPort = 80;
// Pending connections the kernel holds before they are accepted.
inline constexpr int ListenBacklog = 4096;
// The pause after a failed accept starts here and doubles up to the maximum.
inline constexpr std::chrono::milliseconds FirstAcceptPause{5};
inline constexpr std::chrono::milliseconds MaxAcceptPause{1000};

// A listen address split into its host (without brackets; empty: every
// local interface) and its port, possibly still a service name.
struct ListenAddress {
  std::string host;
  std::string port;
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};
[[nodiscard]] Result<ListenAddress> SplitListenAddress(std::string_view addr);

// A listening TCP socket, non-blocking and closed on exec.
struct Listener {
  int fd = -1;
  std::string name;  // the address as error texts show it: ":8080", "127.0.0.1:8080", "[::1]:8080"
};

// Listens on addr: ":8080" on every interface (both IP versions where the
// system has IPv6), "" as ":http", "host:port" with the host resolved (its
// first IPv4 address preferred), "[::1]:port". A failure reads as "listen
// tcp <address>: <call>: <reason>", such as "listen tcp 127.0.0.1:8080: bind:
// address already in use", or "listen tcp: <reason>" when the address does
// not resolve.
[[nodiscard]] Result<Listener> Listen(std::string_view addr);

// Whether a failed accept may succeed when tried again (out of descriptors
// or memory, a connection aborted before it was taken ...).
[[nodiscard]] bool IsTemporaryAcceptError(int errnum);
// "accept tcp <listener>: accept4: <reason>".
[[nodiscard]] Error AcceptError(std::string_view listenerName, int errnum);
// The pause after current: FirstAcceptPause when there was none, else
// double, at most MaxAcceptPause.
[[nodiscard]] std::chrono::milliseconds NextAcceptPause(std::chrono::milliseconds current);
// A pause as "5ms", "640ms", "1s".
[[nodiscard]] std::string FormatPause(std::chrono::milliseconds pause);
// A line for standard error with its local date and time prefix:
// "2006/01/02 15:04:05 <text>\n".
[[nodiscard]] std::string StampedLine(std::string_view text, std::time_t now);
// The line reporting a retried accept:
// "2006/01/02 15:04:05 http: Accept error: <error>; retrying in <pause>\n".
[[nodiscard]] std::string AcceptRetryLine(const Error& err, std::chrono::milliseconds pause, std::time_t now);

}  // namespace kestrun::mcp
