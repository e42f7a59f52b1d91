/*
 * Speaks HTTP/1.1 to a test server over one blocking TCP socket, with every read bounded by a
 * deadline. fill appends received bytes to buf_, and readLine and readExact consume them from the
 * front. Because of that, ReadHead, ReadChunk and ReadBody must be called in the order the
 * response is framed: the head first, then its body or its chunks. Once the peer ends the stream
 * or a read fails, ended_ stays set, and later reads return only what is still buffered. Send
 * builds the request text and SendRaw writes all of it.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace kestrun::e2e {

namespace {

// Size of the stack buffer for each recv, so one fill call appends at most this many bytes.
constexpr std::size_t ReadBytes = 65536;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares ASCII letters without regard to case; it is used for header names and the chunked
// value. Unequal lengths fail before any character is compared.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Gives poll the milliseconds left until the deadline, clamped to zero. A passed deadline then
// makes poll return at once instead of waiting forever on a negative value.
int msUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  return static_cast<int>(std::max<int64_t>(left, 0));
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

}  // namespace

// Scans in arrival order and returns the first match, so a repeated header yields its earliest
// value. HeaderCount counts every occurrence.
std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t HttpResponse::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); }));
}

std::unique_ptr<HttpClient> HttpClient::Connect(uint16_t port, const std::string& host) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  if (host.find(':') != std::string::npos) {
    family = AF_INET6;
    auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) return nullptr;
    len = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(addr);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) return nullptr;
    len = sizeof in;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return nullptr;
  }
  // TCP_NODELAY sends small writes at once instead of holding them back for coalescing. A failure
  // to set it is ignored.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::unique_ptr<HttpClient>(new HttpClient(fd, port, host));
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// send may write only part of the view, so the loop drops what was sent and retries the rest.
// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
bool HttpClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool HttpClient::Send(const HttpRequest& request) {
  // For the default request with host "::1" and port 8080, this builds "POST /mcp HTTP/1.1".
  // Unless the caller gave a Host header, it then adds "Host: [::1]:8080", bracketing the IPv6
  // literal, before the caller's headers.
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  if (!hasHeader(request.headers, "Host")) {
    const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    out += "Host: " + host + ":" + std::to_string(port_) + "\r\n";
  }
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  // Content-Length is added only when the caller set neither framing header and there is a body or
  // the method is POST. A bodiless POST therefore still sends "Content-Length: 0".
  if (!hasHeader(request.headers, "Content-Length") && !hasHeader(request.headers, "Transfer-Encoding") &&
      (!request.body.empty() || request.method == "POST")) {
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += request.body;
  return SendRaw(out);
}

// Waits for readability no later than deadline, then does one recv and returns true only if bytes
// were appended. EINTR from poll or recv retries with the remaining time. A zero-byte recv or a
// recv error marks the connection ended for good.
bool HttpClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, msUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    std::array<char, ReadBytes> chunk{};
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buf_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
}

// Returns the text before the first CRLF and removes it, with the CRLF, from buf_. A bare LF does
// not end a line. Lines already buffered are still returned after the connection has ended.
std::optional<std::string> HttpClient::readLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (const std::size_t end = buf_.find("\r\n"); end != std::string::npos) {
      std::string line = buf_.substr(0, end);
      buf_.erase(0, end + 2);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// Consumes exactly n bytes, reading until enough are buffered. Any surplus stays in buf_ for the
// next call, and an n of zero succeeds without reading.
std::optional<std::string> HttpClient::readExact(std::size_t n,
                                                 std::chrono::steady_clock::time_point deadline) {
  while (buf_.size() < n) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

// One deadline covers the whole head, including any interim responses that are skipped.
std::optional<HttpResponse> HttpClient::ReadHead(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::string> statusLine = readLine(deadline);
  if (!statusLine) return std::nullopt;
  // Interim answers (100 Continue) come before the real one.
  while (statusLine->starts_with("HTTP/1.1 1")) {
    // An interim response has no body, so its header lines are read and dropped up to the empty
    // line that ends them.
    while (true) {
      const std::optional<std::string> line = readLine(deadline);
      if (!line) return std::nullopt;
      if (line->empty()) break;
    }
    statusLine = readLine(deadline);
    if (!statusLine) return std::nullopt;
  }
  HttpResponse head;
  const std::size_t sp = statusLine->find(' ');
  if (sp == std::string::npos || !statusLine->starts_with("HTTP/1.")) return std::nullopt;
  // The three characters after the first space are the status: in "HTTP/1.1 204 No Content", sp is
  // 8 and code is "204". A code that does not start with a digit fails the parse.
  const std::string_view code = std::string_view(*statusLine).substr(sp + 1, 3);
  if (std::from_chars(code.data(), code.data() + code.size(), head.status).ec != std::errc())
    return std::nullopt;
  for (;;) {
    const std::optional<std::string> line = readLine(deadline);
    if (!line) return std::nullopt;
    if (line->empty()) return head;
    const std::size_t colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    // The value is everything after the first colon, with leading spaces removed and trailing ones
    // kept, so "Content-Type:  text/plain" gives "text/plain". Repeated names are each kept as
    // their own entry.
    std::string value = line->substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    head.headers.emplace_back(line->substr(0, colon), std::move(value));
  }
}

// Reads one chunk: a size line, that many data bytes, then the CRLF that must follow them. For the
// last chunk, "0", the empty line after it is also consumed, and a trailer header in that place
// makes the read fail.
std::optional<std::string> HttpClient::ReadChunk(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::optional<std::string> sizeLine = readLine(deadline);
  if (!sizeLine) return std::nullopt;
  std::size_t size = 0;
  // The size is parsed in base 16, so a size line "1a" means 26 data bytes.
  const auto [end, ec] = std::from_chars(sizeLine->data(), sizeLine->data() + sizeLine->size(), size, 16);
  if (ec != std::errc() || sizeLine->empty()) return std::nullopt;
  std::optional<std::string> data = readExact(size, deadline);
  if (!data) return std::nullopt;
  const std::optional<std::string> crlf = readLine(deadline);
  if (!crlf || !crlf->empty()) return std::nullopt;
  return data;
}

// Framing is chosen in this order: chunked Transfer-Encoding, then Content-Length, then an empty
// body for 204 and 304, and otherwise everything until the server closes.
std::optional<std::string> HttpClient::ReadBody(const HttpResponse& head, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (const std::optional<std::string> te = head.Header("Transfer-Encoding");
      te && equalFold(*te, "chunked")) {
    std::string body;
    for (;;) {
      const std::optional<std::string> chunk =
          ReadChunk(std::max(std::chrono::milliseconds(msUntil(deadline)), std::chrono::milliseconds(0)));
      if (!chunk) return std::nullopt;
      if (chunk->empty()) return body;
      body += *chunk;
    }
  }
  if (const std::optional<std::string> length = head.Header("Content-Length")) {
    std::size_t n = 0;
    // A Content-Length that does not start with a digit fails. Otherwise the body is exactly that
    // many bytes, and any bytes beyond it stay buffered for the next response.
    if (std::from_chars(length->data(), length->data() + length->size(), n).ec != std::errc())
      return std::nullopt;
    return readExact(n, deadline);
  }
  if (head.status == 204 || head.status == 304) return std::string();
  // Reads until fill stops. Only an end of stream counts as a complete body, and a timeout returns
  // nullopt.
  while (fill(deadline)) {
  }
  if (!ended_) return std::nullopt;
  // Whatever was buffered becomes the body, including bytes read before this call.
  std::string body = std::move(buf_);
  buf_.clear();
  return body;
}

// Head and body each get their own full timeout, so the whole call may take up to twice timeout.
std::optional<HttpResponse> HttpClient::ReadResponse(std::chrono::milliseconds timeout) {
  std::optional<HttpResponse> response = ReadHead(timeout);
  if (!response) return std::nullopt;
  std::optional<std::string> body = ReadBody(*response, timeout);
  if (!body) return std::nullopt;
  response->body = std::move(*body);
  return response;
}

std::optional<HttpResponse> HttpClient::RoundTrip(const HttpRequest& request,
                                                  std::chrono::milliseconds timeout) {
  if (!Send(request)) return std::nullopt;
  return ReadResponse(timeout);
}

// Bytes already buffered, or a connection that has already ended, count as activity. Otherwise one
// fill over window must time out without data and without the connection ending.
bool HttpClient::Quiet(std::chrono::milliseconds window) {
  if (!buf_.empty() || ended_) return false;
  return !fill(std::chrono::steady_clock::now() + window) && !ended_;
}

// Discards all bytes that arrive before the end. Returns false if the deadline passes while the
// connection is still open.
bool HttpClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) buf_.clear();
  return ended_;
}

// Half-closes the connection: the server sees end of input while this side can still read.
bool HttpClient::CloseWrite() {
  return ::shutdown(fd_, SHUT_WR) == 0;
}

void HttpClient::Abort() {
  if (fd_ < 0) return;
  // Lingering on with a zero time makes close discard unsent data and send a reset instead of
  // closing normally.
  const linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd_);
  // Setting fd_ to -1 keeps the destructor from closing the descriptor again, and ended_ makes
  // later reads fail at once.
  fd_ = -1;
  ended_ = true;
}

// Binds a loopback socket to port 0 so the kernel picks a free port, reads it back with
// getsockname and releases it. Returns 0 when the socket cannot be created or bound.
uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace kestrun::e2e
