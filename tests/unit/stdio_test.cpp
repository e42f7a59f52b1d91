#include "mcp/stdio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "mcp/mcp_server.hpp"

namespace kestrun::mcp {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view ListChanged =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})";

std::string ping(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"ping"})";
}
std::string pong(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{}})";
}
std::string initialize(std::string_view version) {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
         std::string(version) + R"("}})";
}

// An unnamed temporary file, for input and output whose reads are not
// split by timing: a read of a regular file returns as much as is asked for.
class TempFile {
 public:
  TempFile() : f_(std::tmpfile()) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { std::fclose(f_); }
  [[nodiscard]] int Fd() const { return ::fileno(f_); }
  void Write(std::string_view text) const {
    ASSERT_EQ(::pwrite(Fd(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }
  [[nodiscard]] std::string Read() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(Fd(), buf, sizeof buf, at)) > 0; at += n)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  std::FILE* f_;
};

class StdioTransportTest : public ::testing::Test {
 protected:
  StdioTransportTest() {
    server_.AddTool({"echo", "Answers with the length of its text and the text.",
                     boost::json::parse(R"({"type":"object"})").as_object()},
                    [](const boost::json::object& args) -> Result<ToolResult> {
                      const std::string text(args.at("text").as_string());
                      return ToolResult{std::to_string(text.size()) + ":" + text, false};
                    });
  }

  // Serves input from a file; returns what ServeStdio returned and the lines
  // written, without the list-changed notification (whose timing is its own).
  Status Serve(std::string_view input, std::vector<std::string>& lines) {
    const TempFile in;
    const TempFile out;
    in.Write(input);
    const Status st = ServeStdio(server_, in.Fd(), out.Fd());
    const std::string written = out.Read();
    lines.clear();
    for (std::size_t start = 0; start < written.size();) {
      const std::size_t nl = written.find('\n', start);
      EXPECT_NE(nl, std::string::npos) << "every message ends with a line feed";
      if (nl == std::string::npos) break;
      if (std::string line = written.substr(start, nl - start); line != ListChanged) lines.push_back(line);
      start = nl + 1;
    }
    return st;
  }

  McpServer server_{{"kestrun", "1.0.0"}};
};

TEST_F(StdioTransportTest, MessagesSpanningManyReads) {
  // Three reads' worth of text in one argument, then a ping in the same read
  // as the end of the big message.
  const std::string big(StdioReadChunkBytes * 3 - 100, 'x');
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" + big +
      R"("}}})";
  std::vector<std::string> lines;
  ASSERT_TRUE(Serve(initialize("2025-06-18") + "\n" + call + "\n" + ping("2") + "\n", lines));
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" +
                            std::to_string(big.size()) + ":" + big + R"("}]}})";
  // The call runs on a worker: its reply may come before or after the ping's.
  ASSERT_EQ(lines.size(), 3u);
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines[1], reply);
  EXPECT_EQ(lines[2], pong("2"));
}

TEST_F(StdioTransportTest, NextTextMayFollowWithoutLineFeedOnlyInALaterRead) {
  // The first message's last byte is the last byte of the first read.
  std::string first = ping("1");
  first.insert(first.size() - 1, StdioReadChunkBytes - first.size(), ' ');
  ASSERT_EQ(first.size(), StdioReadChunkBytes);
  std::vector<std::string> lines;
  EXPECT_TRUE(Serve(first + ping("2") + "\n", lines));
  EXPECT_EQ(lines, (std::vector<std::string>{pong("1"), pong("2")}));

  // One byte earlier, both texts arrive in the same read.
  first.erase(first.size() - 2, 1);
  const Status st = Serve(first + ping("2") + "\n", lines);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid trailing data at the end of stream");
  EXPECT_TRUE(lines.empty());
}

TEST_F(StdioTransportTest, WhatEndsServing) {
  const struct {
    std::string input;
    std::string error;  // empty: ends without an error
    std::vector<std::string> lines;
  } cases[] = {
      {"", "", {}},
      {" \r\n\t\n", "", {}},
      {ping("1") + "\r\n\n" + ping("2"), "", {pong("1"), pong("2")}},
      {ping("1") + "\t\n", "invalid trailing data at the end of stream", {}},
      {ping("1") + "\n" + ping("2") + ping("3") + "\n",
       "invalid trailing data at the end of stream",
       {pong("1")}},
      {ping("1") + "\n{\"jsonrpc\":", "unexpected EOF", {pong("1")}},
      {"[]\n", "empty batch", {}},
      {"{}\n", R"(invalid message version tag ""; expected "2.0")", {}},
      {"[" + ping("1") + ",{}]\n", R"(invalid message version tag ""; expected "2.0")", {}},
      {"[" + ping("1") + "," + ping("1") + "]\n", R"(duplicate message ID "1")", {}},
      {"[" + ping(R"("a")") + "," + ping("2") + "," + ping(R"("a")") + "]\n",
       R"(duplicate message ID "a")",
       {}},
      {"[" + ping("1") + "," + ping(R"("1")") + "]\n", "", {"[" + pong("1") + "," + pong(R"("1")") + "]"}},
      {initialize("2025-06-18") + "\n[" + ping("1") + "]\n",
       "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-06-18)",
       {}},
      {initialize("2025-11-25") + "\n[" + ping("1") + "]\n",
       "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-11-25)",
       {}},
      {initialize("9") + "\n[" + ping("1") + "]\n",
       "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-06-18)",
       {}},
      // No revision named counts as 2025-03-26, which still batches.
      {initialize("") + "\n[" + ping("1") + "]\n", "", {"[" + pong("1") + "]"}},
      {initialize("2024-11-05") + "\n[" + ping("1") + "]\n", "", {"[" + pong("1") + "]"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    const Status st = Serve(c.input, lines);
    EXPECT_EQ(st ? std::string() : st.error().message, c.error) << c.input;
    // The initialize reply, when there is one, is not part of the table.
    if (!lines.empty() && lines.front().starts_with(R"({"jsonrpc":"2.0","id":0,)"))
      lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines) << c.input;
  }
}

TEST_F(StdioTransportTest, FailedWriteEndsServingWithItsError) {
  std::array<int, 2> in{};
  ASSERT_EQ(::pipe(in.data()), 0);
  const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  auto served = std::async(std::launch::async, [&] { return ServeStdio(server_, in[0], readOnly); });
  // The input stays open: only the failed write can end serving.
  const std::string line = ping("1") + "\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  const Status st = served.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write /dev/stdout: bad file descriptor");
  ::close(in[0]);
  ::close(in[1]);
  ::close(readOnly);
}

}  // namespace
}  // namespace kestrun::mcp
