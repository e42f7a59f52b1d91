// A small blocking HTTP/1.1 client over loopback, for conversations with the
// server's HTTP transport:
//
//   auto c = HttpClient::Connect(port);
//   HttpRequest r;  // POST /mcp unless changed
//   r.headers = {{"Accept", "application/json, text/event-stream"}};
//   r.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
//   c->Send(r);
//   std::optional<HttpResponse> head = c->ReadHead();     // status and headers
//   std::optional<std::string> chunk = c->ReadChunk();    // one event per chunk
//   std::optional<HttpResponse> whole = c->ReadResponse(); // or a whole answer
//
// Every wait is bounded; a connection left open is closed at destruction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun::e2e {

// Bound on each wait for the server.
inline constexpr std::chrono::milliseconds HttpWaitLimit{std::chrono::seconds(20)};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "POST";
  std::string target = "/mcp";
  // Sent in this order. A Host header naming the server's address is added
  // in front unless one is given here; Content-Length is added for a
  // non-empty body or a POST unless given.
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // in the order received
  std::string body;     // without the chunk framing

  // The first value of the header name (letter case ignored), if any.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
  [[nodiscard]] std::size_t HeaderCount(std::string_view name) const;
};

class HttpClient {
 public:
  // Connects to host (an IPv4 or IPv6 literal) at port; null on failure.
  static std::unique_ptr<HttpClient> Connect(uint16_t port, const std::string& host = "127.0.0.1");

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  bool Send(const HttpRequest& request);
  // Bytes as they are, for requests that are not well-formed.
  bool SendRaw(std::string_view bytes);

  // The status line and headers of the next response; its body is left to
  // ReadChunk or ReadBody.
  std::optional<HttpResponse> ReadHead(std::chrono::milliseconds timeout = HttpWaitLimit);
  // The data of the next chunk of a chunked body, exactly as one chunk
  // carried it; "" for the last chunk. nullopt when none arrives in time or
  // the connection ends first.
  std::optional<std::string> ReadChunk(std::chrono::milliseconds timeout = HttpWaitLimit);
  // The body of a response whose head was read: by Content-Length, chunks,
  // or up to the end of the connection.
  std::optional<std::string> ReadBody(const HttpResponse& head,
                                      std::chrono::milliseconds timeout = HttpWaitLimit);
  // A whole response (not for HEAD requests).
  std::optional<HttpResponse> ReadResponse(std::chrono::milliseconds timeout = HttpWaitLimit);
  std::optional<HttpResponse> RoundTrip(const HttpRequest& request,
                                        std::chrono::milliseconds timeout = HttpWaitLimit);

  // Whether nothing arrives for window: no byte, and no end of the connection.
  bool Quiet(std::chrono::milliseconds window);
  // Whether the server closes the connection within timeout (bytes before
  // the end are dropped).
  bool WaitClosed(std::chrono::milliseconds timeout = HttpWaitLimit);
  // Ends what this side sends; the answer can still be read.
  bool CloseWrite();
  // Closes the connection at once, with a reset when the server still has
  // data for it.
  void Abort();

  [[nodiscard]] uint16_t Port() const { return port_; }
  [[nodiscard]] const std::string& Host() const { return host_; }

 private:
  HttpClient(int fd, uint16_t port, std::string host) : fd_(fd), port_(port), host_(std::move(host)) {}
  // Reads more into buf_; false on timeout, end or error.
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> readExact(std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_;
  uint16_t port_;
  std::string host_;
  std::string buf_;
  bool ended_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released), for a server started next. Another process may take it first:
// callers retry on a failed bind.
[[nodiscard]] uint16_t FreeLoopbackPort();

}  // namespace kestrun::e2e
