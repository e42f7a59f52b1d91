// ServeStdio on an arbitrary byte stream, delivered in arbitrary reads.
//
// The input reaches the transport through a sequenced-packet socket, so each
// write on the feeding side is exactly one read on the serving side: the
// fuzzer chooses how the stream is cut. The server has one trivial tool
// (echo), and never anything that runs a command. ServeStdio must return
// (the run's time limit catches a hang), and every line it writes must be
// one strict JSON text: a message object, or a batch reply of them. When the
// input is one JSON text per line, the replies must match its requests.
//
// Input: one byte that seeds the cutting, then the stream.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "json/read.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/stdio.hpp"
#include "support.hpp"

namespace {

namespace mcp = kestrun::mcp;

// Largest piece the stream is cut into.
constexpr std::size_t MaxPieceBytes = 64;
// A cutting seed of zero hands the stream over in pieces as large as one
// read of the transport takes: a longer packet would be cut short.
constexpr uint8_t WholeReads = 0;
constexpr std::size_t ReadBufferBytes = 4096;
constexpr std::string_view CancelledMethod = "notifications/cancelled";

mcp::McpServer& server() {
  static mcp::McpServer* built = [] {
    // A failed write on a closed socket is an error value, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    auto* s = new mcp::McpServer({"fuzz", "0"});
    s->AddTool({"echo", "Answers with its text.", {{"type", "object"}}},
               [](const boost::json::object& args) -> kestrun::Result<mcp::ToolResult> {
                 const auto* text = args.if_contains("text");
                 if (text == nullptr || !text->is_string()) return mcp::ToolResult{"no text", true};
                 return mcp::ToolResult{std::string(text->get_string()), false};
               });
    return s;
  }();
  return *built;
}

// Piece lengths from a small linear congruential sequence: deterministic for
// a given seed, and varied.
class Cutter {
 public:
  explicit Cutter(uint8_t seed) : state_(seed) {}
  std::size_t Next() {
    state_ = state_ * Multiplier + Increment;
    return 1 + static_cast<std::size_t>(state_ >> Shift) % MaxPieceBytes;
  }

 private:
  static constexpr uint32_t Multiplier = 1664525;
  static constexpr uint32_t Increment = 1013904223;
  static constexpr unsigned Shift = 16;
  uint32_t state_;
};

void feed(int fd, std::string_view stream, uint8_t seed) {
  Cutter cutter(seed);
  while (!stream.empty()) {
    const std::size_t n =
        std::min(seed == WholeReads ? mcp::StdioReadChunkBytes : cutter.Next(), stream.size());
    const ssize_t sent = ::send(fd, stream.data(), n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // The server stops reading once the input is unusable.
    if (sent < 0) break;
    stream.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(fd, SHUT_WR);
}

std::string drain(int fd) {
  std::string out;
  char buf[ReadBufferBytes];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool isMessage(const boost::json::value& v) {
  const auto* obj = v.if_object();
  return obj != nullptr && obj->contains("jsonrpc") && obj->at("jsonrpc") == "2.0";
}

// Ids compare as they read back once written.
mcp::Id written(const mcp::Id& id) {
  return id.IsNumber() ? id : mcp::Id(kestrun::fuzz::ReplaceInvalidUtf8(id.String()));
}
using IdCounts = std::unordered_map<mcp::Id, std::size_t, mcp::IdHash>;

// The requests of a stream whose every non-blank line is one JSON text (the
// framing then needs no model), counted by id; nothing when a line is not.
struct Requests {
  IdCounts ids;
  bool cancels = false;  // a cancelled request is not answered
};
std::optional<Requests> requestsIn(std::string_view stream) {
  Requests out;
  const auto take = [&out](const boost::json::value& v) {
    const auto msg = mcp::DecodeMessage(v);
    if (!msg) return;
    if (msg->kind == mcp::Message::Kind::Request) ++out.ids[written(*msg->id)];
    if (msg->method == CancelledMethod) out.cancels = true;
  };
  while (!stream.empty()) {
    const std::size_t end = std::min(stream.find('\n'), stream.size());
    const std::string_view line = stream.substr(0, end);
    stream.remove_prefix(std::min(end + 1, stream.size()));
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    const auto v = kestrun::json::Parse(line);
    if (!v) return std::nullopt;
    if (const auto* batch = v->if_array()) {
      for (const auto& m : *batch) take(m);
    } else {
      take(*v);
    }
  }
  return out;
}

// Checks that a line is one strict JSON text, a message or a batch of them,
// and counts the replies in it.
void checkLine(std::string_view line, IdCounts& replies) {
  boost::system::error_code ec;
  const boost::json::value v = kestrun::fuzz::StrictParse(line, ec);
  FUZZ_CHECK(!ec);
  const auto count = [&replies](const boost::json::value& m) {
    FUZZ_CHECK(isMessage(m));
    const auto msg = mcp::DecodeMessage(m);
    FUZZ_CHECK(msg.has_value());
    if (msg->kind == mcp::Message::Kind::Reply) ++replies[*msg->id];
  };
  if (const auto* batch = v.if_array()) {
    FUZZ_CHECK(!batch->empty());
    for (const auto& m : *batch) count(m);
  } else {
    count(v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t seed = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  int in[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, in) == 0);
  int out[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) == 0);

  std::string written;
  std::thread feeder(feed, in[1], stream, seed);
  std::thread reader([&written, fd = out[1]] { written = drain(fd); });
  const kestrun::Status served = mcp::ServeStdio(server(), in[0], out[0]);
  ::close(in[0]);
  // The reader sees the end of the output once the serving side is closed.
  ::close(out[0]);
  feeder.join();
  reader.join();
  ::close(in[1]);
  ::close(out[1]);

  if (!served) FUZZ_CHECK(!served.error().message.empty());
  IdCounts replies;
  std::string_view rest(written);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    FUZZ_CHECK(end != std::string_view::npos);
    checkLine(rest.substr(0, end), replies);
    rest.remove_prefix(end + 1);
  }

  // A stream read to its end has each request answered (once per id in
  // progress at a time, so at least once and at most as often as it was
  // sent), and nothing else.
  const std::optional<Requests> sent = served ? requestsIn(stream) : std::nullopt;
  if (!sent) return 0;
  for (const auto& [id, n] : replies) {
    const auto it = sent->ids.find(id);
    FUZZ_CHECK(it != sent->ids.end() && n <= it->second);
  }
  if (!sent->cancels) {
    for (const auto& [id, n] : sent->ids) FUZZ_CHECK(replies.contains(id));
  }
  return 0;
}
