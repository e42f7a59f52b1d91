/*
 * Turns a listen address string into a bound, listening, non-blocking TCP socket, and holds the
 * policy for accept failures. Listen splits the address with SplitListenAddress and turns the port
 * text into a number through resolvePort. An empty host then gets a dual-stack wildcard socket;
 * any other host goes through resolveHost. bindAndListen finishes both paths and owns the
 * descriptor from then on: it closes it on failure and hands it to the Listener on success. The
 * remaining functions serve a retrying accept loop: they classify errno, grow the pause and build
 * the stamped report line.
 */
#include "mcp/http_listen.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace kestrun::mcp {

namespace {

// An empty address falls back to this, so Listen("") uses the "http" service, which resolves to
// port 80.
constexpr std::string_view DefaultListenAddress = ":http";
constexpr std::string_view Network = "tcp";
// Decimal ports above this are refused rather than truncated to 16 bits.
constexpr uint32_t MaxPort = 65535;
// Buffer for one services-database entry.
constexpr std::size_t ServiceEntryBytes = 1024;
// Services every system knows, for one without a services database.
constexpr std::array<std::pair<std::string_view, uint16_t>, 2> WellKnownPorts = {
    std::pair<std::string_view, uint16_t>{"http", 80}, std::pair<std::string_view, uint16_t>{"https", 443}};

Error addressError(std::string_view addr, std::string_view why) {
  return Error("address " + std::string(addr) + ": " + std::string(why));
}
// "listen tcp: <cause>" for an address that cannot be used at all.
Error listenError(const Error& cause) {
  return Wrap("listen " + std::string(Network) + ": ", cause);
}
// "listen tcp <name>: <call>: <reason>" for a failed system call.
Error listenCallError(std::string_view name, std::string_view call, int errnum) {
  return Error("listen " + std::string(Network) + " " + std::string(name) + ": " + std::string(call) + ": " +
               ErrnoText(errnum));
}

// Lowercases only the first character, so that a gai_strerror sentence continues the "lookup
// <host>: " prefix in lower case.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// An empty port yields 0, which bind treats as "any free port". A port made only of digits is
// parsed as decimal: "08080" gives 8080, while "70000" or an overflowing run of digits gives
// "invalid port". Anything else is looked up as a tcp service and then in WellKnownPorts, so
// "http" and "https" work even without a services database.
Result<uint16_t> resolvePort(std::string_view port) {
  if (port.empty()) return uint16_t{0};
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || n > MaxPort) return std::unexpected(addressError(port, "invalid port"));
    return static_cast<uint16_t>(n);
  }
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  std::array<char, ServiceEntryBytes> buf{};
  if (::getservbyname_r(name.c_str(), std::string(Network).c_str(), &entry, buf.data(), buf.size(), &found) ==
          0 &&
      found != nullptr) {
    // s_port holds the port in network byte order inside an int, so it is narrowed to 16 bits
    // before ntohs.
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  for (const auto& [service, number] : WellKnownPorts) {
    if (service == port) return number;
  }
  return std::unexpected(Error("lookup " + std::string(Network) + "/" + name + ": unknown port"));
}

// A socket address with its length and the text errors show for it.
struct Resolved {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string name;
};

std::string endpointName(const sockaddr_storage& addr) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text.data(), text.size());
    return std::string(text.data()) + ":" + std::to_string(ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
  ::inet_ntop(AF_INET6, &in6.sin6_addr, text.data(), text.size());
  std::string name("[");
  name.append(text.data()).append("]:").append(std::to_string(ntohs(in6.sin6_port)));
  return name;
}

// The host is resolved without a service, so the port is written into the chosen address
// afterwards. For EAI_SYSTEM the reason comes from errno, because gai_strerror gives only a
// generic text for it.
Result<Resolved> resolveHost(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? ErrnoText(errno) : lowerFirst(::gai_strerror(rc));
    return std::unexpected(Error("lookup " + host + ": " + reason));
  }
  // Picks the first IPv4 entry; if there is none, the first IPv6 entry. Other families are
  // skipped. A host with both kinds of address is therefore listened on over IPv4 only.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
  }
  if (pick == nullptr) {
    ::freeaddrinfo(list);
    return std::unexpected(Error("lookup " + host + ": no suitable address found"));
  }
  Resolved out;
  // The chosen entry is copied out before the list is freed, because pick points into that list.
  std::memcpy(&out.addr, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  ::freeaddrinfo(list);
  if (out.addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(out.addr).sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6&>(out.addr).sin6_port = htons(port);
  }
  out.name = endpointName(out.addr);
  return out;
}

// Builds the any-address of the given family. Its name has no host part, ":8080" for port 8080,
// matching how the wildcard listener is shown in errors.
Resolved wildcard(int family, uint16_t port) {
  Resolved out;
  if (family == AF_INET6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out.addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    in6.sin6_port = htons(port);
    out.len = sizeof(sockaddr_in6);
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(out.addr);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    in.sin_port = htons(port);
    out.len = sizeof(sockaddr_in);
  }
  // Built from characters: g++ 12 at -O3 takes a string literal assigned
  // here for an overlapping copy (a false -Wrestrict).
  const std::string digits = std::to_string(port);
  out.name.reserve(digits.size() + 1);
  out.name.push_back(':');
  out.name.append(digits);
  return out;
}

// The non-blocking and close-on-exec flags are set at creation, so there is no moment when the
// descriptor lacks them.
int openSocket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

// fail reads errno before close, since close may overwrite it. The descriptor is closed on every
// failure path and belongs to the returned Listener on success.
Result<Listener> bindAndListen(int fd, const Resolved& where) {
  const auto fail = [&](std::string_view call) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(listenCallError(where.name, call, err));
  };
  const int on = 1;
  // SO_REUSEADDR lets a restarted server bind a port that still has connections in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where.addr), where.len) != 0) return fail("bind");
  if (::listen(fd, ListenBacklog) != 0) return fail("listen");
  return Listener{fd, where.name};
}

}  // namespace

// The split is made at the last colon. "" becomes host "" and port "http"; "[::1]:8080" becomes
// "::1" and "8080"; "::1:80" is refused with "too many colons". "[::1]" and "[::1]x:80" get
// "missing port", and "[::1]:80:90" gets "too many colons". "host:" is accepted with an empty
// port.
Result<ListenAddress> SplitListenAddress(std::string_view addr) {
  if (addr.empty()) addr = DefaultListenAddress;
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(addressError(addr, "missing port in address"));
  ListenAddress out;
  if (addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return std::unexpected(addressError(addr, "missing ']' in address"));
    if (close + 1 != colon) {
      if (close + 1 == addr.size() || addr[close + 1] != ':') {
        return std::unexpected(addressError(addr, "missing port in address"));
      }
      return std::unexpected(addressError(addr, "too many colons in address"));
    }
    out.host.assign(addr.substr(1, close - 1));
    if (out.host.find_first_of("[]") != std::string::npos) {
      return std::unexpected(addressError(addr, "unexpected '[' in address"));
    }
  } else {
    out.host.assign(addr.substr(0, colon));
    if (out.host.find(':') != std::string::npos) {
      return std::unexpected(addressError(addr, "too many colons in address"));
    }
    if (out.host.find_first_of("[]") != std::string::npos) {
      return std::unexpected(addressError(addr, "unexpected ']' in address"));
    }
  }
  out.port.assign(addr.substr(colon + 1));
  return out;
}

Result<Listener> Listen(std::string_view addr) {
  const Result<ListenAddress> split = SplitListenAddress(addr);
  if (!split) return std::unexpected(listenError(split.error()));
  const Result<uint16_t> port = resolvePort(split->port);
  if (!port) return std::unexpected(listenError(port.error()));

  if (split->host.empty()) {
    // Every interface of both IP versions through one IPv6 socket, or IPv4
    // alone on a system without IPv6.
    int fd = openSocket(AF_INET6);
    // The code falls back to IPv4 only when IPv6 sockets fail with EAFNOSUPPORT. Any other socket
    // failure is reported as it is.
    if (fd >= 0) {
      const int off = 0;
      // Clearing IPV6_V6ONLY makes this one socket also accept IPv4 clients as mapped addresses,
      // whatever the system default is.
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(listenCallError(wildcard(AF_INET6, *port).name, "setsockopt", err));
      }
      return bindAndListen(fd, wildcard(AF_INET6, *port));
    }
    if (errno != EAFNOSUPPORT)
      return std::unexpected(listenCallError(wildcard(AF_INET6, *port).name, "socket", errno));
    fd = openSocket(AF_INET);
    if (fd < 0) return std::unexpected(listenCallError(wildcard(AF_INET, *port).name, "socket", errno));
    return bindAndListen(fd, wildcard(AF_INET, *port));
  }

  // With a host named, the socket family follows the address that resolveHost chose.
  const Result<Resolved> where = resolveHost(split->host, *port);
  if (!where) return std::unexpected(listenError(where.error()));
  const int fd = openSocket(where->addr.ss_family);
  if (fd < 0) return std::unexpected(listenCallError(where->name, "socket", errno));
  return bindAndListen(fd, *where);
}

// These codes cover running out of descriptors, buffers or memory, an interrupted call, and
// connections that were aborted or reset before they were taken. They are transient, so accepting
// again can succeed.
bool IsTemporaryAcceptError(int errnum) {
  switch (errnum) {
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

Error AcceptError(std::string_view listenerName, int errnum) {
  return Error("accept " + std::string(Network) + " " + std::string(listenerName) +
               ": accept4: " + ErrnoText(errnum));
}

// A zero pause means no failure yet. The sequence is 5, 10, 20, 40, 80, 160, 320, 640 and then
// 1000 ms from there on.
std::chrono::milliseconds NextAcceptPause(std::chrono::milliseconds current) {
  if (current.count() == 0) return FirstAcceptPause;
  return std::min(current * 2, MaxAcceptPause);
}

// Whole seconds print as "1s". Longer pauses with a fraction keep three padded digits with
// trailing zeros removed: 1500 gives "1.5s", 1050 gives "1.05s" and 1005 gives "1.005s". Pauses
// under a second print in milliseconds, and 0 gives "0ms".
std::string FormatPause(std::chrono::milliseconds pause) {
  constexpr int64_t MillisPerSecond = 1000;
  const int64_t ms = pause.count();
  if (ms != 0 && ms % MillisPerSecond == 0) return std::to_string(ms / MillisPerSecond) + "s";
  if (ms >= MillisPerSecond) {
    std::string frac = std::to_string(ms % MillisPerSecond);
    frac.insert(0, 3 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    return std::to_string(ms / MillisPerSecond) + "." + frac + "s";
  }
  return std::to_string(ms) + "ms";
}

std::string StampedLine(std::string_view text, std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  // The buffer is sized from a sample of the format, including its terminating NUL. strftime
  // returns the length without the NUL, so n is used rather than the buffer size.
  std::array<char, sizeof "2006/01/02 15:04:05 "> stamp{};
  const std::size_t n = std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(stamp.data(), n).append(text).push_back('\n');
  return line;
}

// With a 20 ms pause the line ends in "retrying in 20ms" followed by a line feed.
std::string AcceptRetryLine(const Error& err, std::chrono::milliseconds pause, std::time_t now) {
  return StampedLine("http: Accept error: " + err.message + "; retrying in " + FormatPause(pause), now);
}

}  // namespace kestrun::mcp
