// A running program with pipes both ways, for conversations with the server:
//
//   auto c = Child::Start(KESTRUN_BIN, {"-workdir", dir.path()});
//   c->WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
//   std::optional<std::string> line = c->ReadLine();   // bounded wait
//   c->CloseStdin();
//   std::optional<int> status = c->Wait();             // bounded wait
//
// Every wait is bounded; a child still running at destruction is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::e2e {

// Bound on each wait of a conversation.
inline constexpr std::chrono::milliseconds ChildWaitLimit{std::chrono::seconds(20)};

class Child {
 public:
  // Starts program with args (after argv[0]); the environment is inherited,
  // SIGPIPE has its default action in the child. Returns null when the
  // program cannot be started.
  static std::unique_ptr<Child> Start(const std::string& program, const std::vector<std::string>& args);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Writes all of bytes to the child's standard input; false once it is
  // closed or the child has stopped reading.
  bool Write(std::string_view bytes);
  bool WriteLine(std::string_view line);
  void CloseStdin();
  // Stops reading the child's standard output: its next write meets a
  // broken pipe.
  void CloseStdout();

  // The next line of standard output, without its line feed; nullopt when
  // none arrives within timeout or the output ends first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = ChildWaitLimit);
  // Everything on standard output that was not yet read as a line, up to
  // its end (bounded by timeout).
  std::string ReadRest(std::chrono::milliseconds timeout = ChildWaitLimit);

  // The exit status, or 128 + the signal number; nullopt when the child is
  // still running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = ChildWaitLimit);
  // Standard error as written so far; complete once Wait has returned a status.
  std::string Stderr();

 private:
  Child() = default;
  bool fill(std::chrono::steady_clock::time_point deadline);
  void drainStderr(int pollTimeoutMs);

  pid_t pid_ = -1;
  int pidFd_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuf_;
  bool outEnded_ = false;
  std::string errBuf_;
  std::optional<int> status_;
};

}  // namespace kestrun::e2e
