// The server as a process under test, over stdio or HTTP, and what fault
// tests need around it: a descriptor limit, a small file system mounted as
// its work directory, and the clean-up of the processes its commands leave
// behind.
//
//   auto s = StdioServer::Start(KESTRUN_BIN, dir.path());  // (..., 32): RLIMIT_NOFILE 32
//   ASSERT_TRUE(s && s->Initialize());
//   ToolReply r = s->Call(2, "read_file", Args({{"path", "a.txt"}}));
//
//   auto h = HttpServerProcess::Start(KESTRUN_BIN, dir.path());
//   std::string session = h->OpenSession();
//   std::optional<std::string> reply = h->Exchange(PingRequest(1), session);
//
// Every wait is bounded; a server still running at destruction is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child.hpp"
#include "support/http_client.hpp"
#include "support/mcp_messages.hpp"

namespace kestrun::e2e {

// The one child of this process that runs program; nullopt when there is
// none or more than one.
[[nodiscard]] std::optional<pid_t> ChildPid(const std::string& program);

// Resource limits a server starts with, set before its first instruction;
// 0 leaves a limit as this process has it.
struct ProcessLimits {
  int descriptors = 0;              // RLIMIT_NOFILE
  std::size_t addressSpaceKiB = 0;  // RLIMIT_AS
  std::size_t stackKiB = 0;         // RLIMIT_STACK, also the size of each thread's stack
};

class StdioServer {
 public:
  // Starts program with -workdir workDir and NO_COLOR set, under limits.
  static std::unique_ptr<StdioServer> Start(const std::string& program, const std::string& workDir,
                                            const ProcessLimits& limits = {});

  // initialize, its reply, then notifications/initialized; whether the
  // reply came.
  bool Initialize();
  bool Send(std::string_view line) { return child_->WriteLine(line); }
  // The next line that is a reply (notifications are skipped).
  std::optional<std::string> NextReply(std::chrono::milliseconds timeout = ChildWaitLimit);
  // Sends a tools/call and waits for the next reply.
  ToolReply Call(int64_t id, std::string_view tool, std::string_view argumentsJson,
                 std::chrono::milliseconds timeout = ChildWaitLimit);
  // The server's process id, asked of the parent of a command (a call with id).
  std::optional<pid_t> ServerPid(int64_t id);

  Child& Process() { return *child_; }
  // The server's process id, found among this process's children; unlike
  // ServerPid it runs nothing in the server.
  [[nodiscard]] std::optional<pid_t> Pid() const { return ChildPid(program_); }

 private:
  StdioServer(std::unique_ptr<Child> child, std::string program)
      : child_(std::move(child)), program_(std::move(program)) {}
  std::unique_ptr<Child> child_;
  std::string program_;
};

class HttpServerProcess {
 public:
  // Starts the server in HTTP mode on a free loopback port, with -workdir
  // workDir and NO_COLOR set, under limits; retries on another port when one
  // was taken.
  static std::unique_ptr<HttpServerProcess> Start(const std::string& program, const std::string& workDir,
                                                  const ProcessLimits& limits = {});

  [[nodiscard]] uint16_t Port() const { return port_; }
  Child& Process() { return *child_; }
  [[nodiscard]] std::optional<pid_t> Pid() const { return ChildPid(program_); }
  // Whether the server comes to hold no socket but its listener, within the
  // bound: the connections that ended are closed (after a short linger).
  bool OnlyListening();
  [[nodiscard]] std::unique_ptr<HttpClient> Connect() const { return HttpClient::Connect(port_); }

  // A POST of body to /mcp, in the session named (none when empty).
  [[nodiscard]] static HttpRequest Post(std::string body, std::string_view sessionId = {});
  // A new session through initialize and notifications/initialized; its
  // identifier, or "" when that failed.
  [[nodiscard]] std::string OpenSession() const;
  // body POSTed on a connection of its own; the data of the answer's first
  // event, or nullopt when there was no 200 answer with an event in time.
  [[nodiscard]] std::optional<std::string> Exchange(const std::string& body, std::string_view sessionId,
                                                    std::chrono::milliseconds timeout = HttpWaitLimit) const;

 private:
  HttpServerProcess(std::unique_ptr<Child> child, uint16_t port, std::string program)
      : child_(std::move(child)), port_(port), program_(std::move(program)) {}
  std::unique_ptr<Child> child_;
  uint16_t port_;
  std::string program_;
};

// The number of descriptors process pid has open; nullopt when it cannot be
// read.
[[nodiscard]] std::optional<std::size_t> OpenDescriptors(pid_t pid);
// Whether a thread of process pid is inside a write to its descriptor fd
// (blocked there, as on a full pipe).
[[nodiscard]] bool WritingTo(pid_t pid, int fd);
// The size of process pid's address space (VmSize); nullopt when unknown.
[[nodiscard]] std::optional<std::size_t> AddressSpaceKiB(pid_t pid);
// How many of them are sockets (listening ones included).
[[nodiscard]] std::optional<std::size_t> OpenSockets(pid_t pid);
// The descriptor number that process pid's next open would get: under a
// descriptor limit of that number, it can open nothing.
[[nodiscard]] std::optional<int> LowestFreeDescriptor(pid_t pid);

// The processes, other than this one, whose environment holds the entry
// (for instance "NAME=value"): how commands mark what they leave running.
[[nodiscard]] std::vector<pid_t> MarkedProcesses(std::string_view entry);

// Kills the marked processes when it goes out of scope.
class MarkedProcessReaper {
 public:
  explicit MarkedProcessReaper(std::string entry) : entry_(std::move(entry)) {}
  MarkedProcessReaper(const MarkedProcessReaper&) = delete;
  MarkedProcessReaper& operator=(const MarkedProcessReaper&) = delete;
  ~MarkedProcessReaper() { KillAll(); }
  // Sends SIGKILL to every marked process, scanning again (a bounded number
  // of times) until none is left; how many the first scan found.
  std::size_t KillAll();

 private:
  std::string entry_;
};

// Whether the server, built with the same options as this test, checks
// dynamic types through the undefined-behaviour sanitizer: that check probes
// memory through a pipe of its own, so without a free descriptor it reports
// a fault that is not there and ends the process.
[[nodiscard]] bool DynamicTypeChecksNeedDescriptors();

// A tmpfs of the given size mounted on an existing directory, detached
// again at scope exit.
class TmpfsMount {
 public:
  // null when mounting is refused; why holds the reason.
  static std::unique_ptr<TmpfsMount> Mount(const std::string& dir, std::string_view sizeOption,
                                           std::string& why);
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount();

 private:
  explicit TmpfsMount(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace kestrun::e2e
