/*
 * Covers the listening side. SplitListenAddress parses host:port text, and Listen binds a TCP
 * socket and reports failures in a fixed format. NextAcceptPause, FormatPause,
 * IsTemporaryAcceptError and AcceptRetryLine compute the pause, classification and log line used
 * after a failed accept. HeldPort keeps a loopback port bound and listening so that Listen can be
 * made to fail with address already in use.
 */
#include "mcp/http_listen.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace kestrun::mcp {
namespace {

using namespace std::chrono_literals;

// A loopback port held by the test for its lifetime.
class HeldPort {
 public:
  // Binds port 0 on the loopback address so the kernel picks a free port, then reads that port
  // back with getsockname. Any failing step returns early with port_ still 0, so Ok() is false; an
  // opened descriptor is still closed by the destructor.
  explicit HeldPort(int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      len = sizeof in6;
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(addr);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof in;
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    // The port is stored in network byte order inside the family-specific structure, so it is
    // converted with ntohs.
    port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  [[nodiscard]] std::string Port() const { return std::to_string(port_); }
  [[nodiscard]] bool Ok() const { return port_ != 0; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// An empty address gives an empty host and the service http, and a trailing colon gives an empty
// port. A bracketed host may hold colons and a zone; without brackets, more than one colon is
// refused. Every error names the whole address.
TEST(HttpListenTest, SplitsAddresses) {
  struct Case {
    std::string_view addr;
    Result<ListenAddress> want;
  };
  auto fail = [](std::string m) { return std::unexpected(Error(std::move(m))); };
  const std::vector<Case> cases = {
      {"", ListenAddress{"", "http"}},
      {":8080", ListenAddress{"", "8080"}},
      {"localhost:80", ListenAddress{"localhost", "80"}},
      {"127.0.0.1:", ListenAddress{"127.0.0.1", ""}},
      {"[::1]:8080", ListenAddress{"::1", "8080"}},
      {"[fe80::1%lo]:1", ListenAddress{"fe80::1%lo", "1"}},
      {"localhost", fail("address localhost: missing port in address")},
      {"::1:80", fail("address ::1:80: too many colons in address")},
      {"[::1]", fail("address [::1]: missing port in address")},
      {"[::1]x:80", fail("address [::1]x:80: missing port in address")},
      {"[::1]:80:80", fail("address [::1]:80:80: too many colons in address")},
      {"[::1:80", fail("address [::1:80: missing ']' in address")},
  };
  for (const Case& tc : cases) {
    const Result<ListenAddress> got = SplitListenAddress(tc.addr);
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << tc.addr;
    if (got) {
      EXPECT_EQ(*got, *tc.want) << tc.addr;
    } else {
      EXPECT_EQ(got.error().message, tc.want.error().message) << tc.addr;
    }
  }
}

TEST(HttpListenTest, ListensOrSaysWhyNot) {
  const Result<Listener> listener = Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  EXPECT_EQ(listener->name, "127.0.0.1:0");
  ::close(listener->fd);

  const HeldPort held;
  ASSERT_TRUE(held.Ok());
  struct Case {
    std::string addr;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + held.Port(), "listen tcp 127.0.0.1:" + held.Port() + ": bind: address already in use"},
      {"localhost:" + held.Port(), "listen tcp 127.0.0.1:" + held.Port() + ": bind: address already in use"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
      {"8080", "listen tcp: address 8080: missing port in address"},
  };
  for (const Case& tc : cases) {
    const Result<Listener> failed = Listen(tc.addr);
    ASSERT_FALSE(failed.has_value()) << tc.addr;
    EXPECT_EQ(failed.error().message, tc.message) << tc.addr;
  }

  // Runs only when the host can bind the IPv6 loopback address.
  const HeldPort held6(AF_INET6);
  if (held6.Ok()) {
    const Result<Listener> failed = Listen("[::1]:" + held6.Port());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "listen tcp [::1]:" + held6.Port() + ": bind: address already in use");
  }
}

// From zero the pause starts at 5ms and doubles, capped at one second: after 640ms, doubling to
// 1280ms is cut to 1s. The errno lists below show which accept failures are classed temporary and
// which are not.
TEST(HttpListenTest, AcceptRetryPolicy) {
  std::vector<std::string> pauses;
  std::chrono::milliseconds pause{0};
  for (int i = 0; i < 10; ++i) {
    pause = NextAcceptPause(pause);
    pauses.push_back(FormatPause(pause));
  }
  EXPECT_EQ(pauses, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms",
                                              "640ms", "1s", "1s"}));

  for (const int temporary : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR}) {
    EXPECT_TRUE(IsTemporaryAcceptError(temporary)) << temporary;
  }
  for (const int fatal : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP})
    EXPECT_FALSE(IsTemporaryAcceptError(fatal)) << fatal;

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ is set to UTC so the timestamp does not depend on the machine. 86400 + 3723 seconds is one
  // day plus 1 h 2 min 3 s after the epoch, which is the timestamp the expected line begins with.
  EXPECT_EQ(
      AcceptRetryLine(AcceptError(":8080", EMFILE), 640ms, std::time_t{86400 + 3723}),
      "1970/01/02 01:02:03 http: Accept error: accept tcp :8080: accept4: too many open files; retrying in "
      "640ms\n");
}

}  // namespace
}  // namespace kestrun::mcp
