// The machine failing under a running server: descriptors run out, the disk
// fills up, the work directory disappears, the processes of a call are
// killed from outside or leave a thousand background jobs behind. Each
// failing call is a tool result with isError, never a crash or a hang, and
// the server serves normally once the cause is gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/mcp_messages.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"

namespace kestrun::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto PollInterval = 10ms;
// Calls in flight at once against a server short of descriptors.
constexpr int ConcurrentCalls = 20;
// Size of each thread's stack, and how many of them fit in the address
// space a server is given beyond its idle size (far fewer than
// ConcurrentCalls).
constexpr std::size_t ThreadStackKiB = 8192;
constexpr std::size_t ThreadsWithRoom = 6;
// A descriptor limit far below what ConcurrentCalls runs need (three each).
constexpr int LowDescriptorLimit = 32;
constexpr std::string_view TooManyOpenFiles = "too many open files";
constexpr std::string_view NoSpace = "no space left on device";
constexpr std::string_view NoSuchFile = "no such file or directory";
constexpr std::string_view NotADirectory = "not a directory";
// Environment entry name that marks the processes a test's commands leave.
constexpr std::string_view MarkName = "KESTRUN_FAULT_MARK";

// The whole first line of a file written by a command (it may still be
// writing it).
std::optional<std::string> waitForLine(const std::string& path, Child& server) {
  const auto deadline = std::chrono::steady_clock::now() + ChildWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line) && !in.eof()) return line;
    if (server.Wait(PollInterval)) return std::nullopt;
  }
  return std::nullopt;
}

// ---- descriptors ---------------------------------------------------------------

ProcessLimits descriptorLimit(int descriptors) {
  ProcessLimits limits;
  limits.descriptors = descriptors;
  return limits;
}

// The lowest descriptor number that a freshly started, idle server leaves
// free (above those it uses and those this test process passes on).
std::optional<int> idleLowestFree() {
  TempDir dir;
  std::unique_ptr<StdioServer> server = StdioServer::Start(KESTRUN_BIN, dir.path());
  if (!server || !server->Initialize()) return std::nullopt;
  const std::optional<pid_t> pid = server->ServerPid(1);
  if (!pid) return std::nullopt;
  return LowestFreeDescriptor(*pid);
}

TEST(DescriptorExhaustionTest, NoRoomLeftFailsEachToolAsAToolError) {
  if (DynamicTypeChecksNeedDescriptors()) GTEST_SKIP() << "the dynamic type check needs free descriptors";
  const std::optional<int> idle = idleLowestFree();
  ASSERT_TRUE(idle.has_value());

  const struct Case {
    std::string name;
    int room;  // descriptor numbers free beyond those an idle server uses
    std::string tool;
    std::string arguments;
    bool isError;
    std::string says;
  } cases[] = {
      // Not one descriptor to spare: even opening a file fails.
      {"read, no room", 0, "read_file", Args({{"path", "present.txt"}}), true, std::string(TooManyOpenFiles)},
      {"list, no room", 0, "list_files", Args({}), true, std::string(TooManyOpenFiles)},
      {"write, no room", 0, "write_file", Args({{"path", "new.txt"}, {"content", "x"}}), true,
       std::string(TooManyOpenFiles)},
      {"run, no room", 0, "run_command", Args({{"command", "echo hi"}}), true,
       "fork/exec /bin/sh: " + std::string(TooManyOpenFiles)},
      {"node, no room", 0, "run_nodejs", Args({{"code", "console.log(1)"}}), true,
       "failed to create temp file: open "},
      // Room for a file, none for a pair of pipes: files work, runs fail.
      {"read, one free", 1, "read_file", Args({{"path", "present.txt"}}), false, "present"},
      {"list, one free", 1, "list_files", Args({}), false, "present.txt"},
      {"write, one free", 1, "write_file", Args({{"path", "new.txt"}, {"content", "x"}}), false, "new.txt"},
      {"run, one free", 1, "run_command", Args({{"command", "echo hi"}}), true,
       "fork/exec /bin/sh: " + std::string(TooManyOpenFiles)},
      {"node, one free", 1, "run_nodejs", Args({{"code", "console.log(1)"}}), true,
       "fork/exec /bin/sh: " + std::string(TooManyOpenFiles)},
      // One pipe, then no room for the second.
      {"run, two free", 2, "run_command", Args({{"command", "echo hi"}}), true,
       "fork/exec /bin/sh: " + std::string(TooManyOpenFiles)},
      // Room for both pipes is all a run needs.
      {"run, four free", 4, "run_command", Args({{"command", "echo hi"}}), false, "hi"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    std::ofstream(dir / "present.txt") << "present";
    std::unique_ptr<StdioServer> server =
        StdioServer::Start(KESTRUN_BIN, dir.path(), descriptorLimit(*idle + tc.room));
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->Initialize()) << server->Process().Stderr();

    const std::optional<pid_t> pid = server->Pid();
    ASSERT_TRUE(pid.has_value());
    const std::optional<std::size_t> before = OpenDescriptors(*pid);
    ASSERT_TRUE(before.has_value());

    const ToolReply r = server->Call(1, tc.tool, tc.arguments);
    ASSERT_TRUE(r.valid) << r.raw;
    EXPECT_EQ(OpenDescriptors(*pid), before) << "descriptors left open";
    EXPECT_EQ(r.isError, tc.isError) << r.raw;
    EXPECT_NE(r.text.find(tc.says), std::string::npos) << r.raw;
    if (tc.isError) {
      EXPECT_NE(r.text.find(TooManyOpenFiles), std::string::npos) << r.raw;
    }
    if (tc.tool == "run_nodejs") {
      // The script file, when it could be made, is gone again.
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().string().starts_with("sandbox-")) << e.path();
      }
    }

    // The server itself is unharmed.
    ASSERT_TRUE(server->Send(PingRequest(2)));
    EXPECT_EQ(server->NextReply(), PongReply(2));
    server->Process().CloseStdin();
    EXPECT_EQ(server->Process().Wait(), 0) << server->Process().Stderr();
  }
}

TEST(DescriptorExhaustionTest, ConcurrentRunsBeyondTheLimitFailAndServingRecovers) {
  if (DynamicTypeChecksNeedDescriptors()) GTEST_SKIP() << "the dynamic type check needs free descriptors";
  TempDir dir;
  std::ofstream(dir / "present.txt") << "present";
  std::unique_ptr<StdioServer> server =
      StdioServer::Start(KESTRUN_BIN, dir.path(), descriptorLimit(LowDescriptorLimit));
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->Initialize()) << server->Process().Stderr();
  const std::optional<pid_t> pid = server->ServerPid(1);
  ASSERT_TRUE(pid.has_value());
  const std::optional<std::size_t> before = OpenDescriptors(*pid);
  ASSERT_TRUE(before.has_value());

  // Each run that starts marks it and waits; those that cannot start answer
  // at once.
  constexpr int FirstId = 100;
  for (int i = 0; i < ConcurrentCalls; ++i) {
    const std::string id = std::to_string(FirstId + i);
    const std::string command = "touch " + dir / ("started-" + id) + "; while [ ! -e " + dir / "go" +
                                " ]; do sleep 0.01; done; echo ran-" + id;
    ASSERT_TRUE(server->Send(ToolCall(FirstId + i, "run_command", Args({{"command", command}}))));
  }
  // A run can also fail just after its shell started (and was killed again),
  // so a call may be both started and failed.
  std::map<int64_t, ToolReply> failed;
  std::set<int64_t> started;
  std::set<int64_t> seen;
  const auto deadline = std::chrono::steady_clock::now() + ChildWaitLimit;
  while (seen.size() < static_cast<std::size_t>(ConcurrentCalls) &&
         std::chrono::steady_clock::now() < deadline) {
    if (const std::optional<std::string> line = server->NextReply(PollInterval)) {
      ToolReply r = DecodeToolReply(*line);
      seen.insert(r.id);
      failed.emplace(r.id, std::move(r));
    }
    for (int i = 0; i < ConcurrentCalls; ++i) {
      if (std::filesystem::exists(dir / ("started-" + std::to_string(FirstId + i)))) {
        started.insert(FirstId + i);
        seen.insert(FirstId + i);
      }
    }
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(ConcurrentCalls)) << "neither started nor answered in time";
  EXPECT_FALSE(failed.empty()) << "the limit was never reached";
  std::set<int64_t> running;
  for (const int64_t id : started) {
    if (!failed.contains(id)) running.insert(id);
  }
  EXPECT_FALSE(running.empty()) << "no run could start at all";
  for (const auto& [id, r] : failed) {
    SCOPED_TRACE(r.raw);
    ASSERT_TRUE(r.valid);
    EXPECT_TRUE(r.isError);
    const RunOutcome o = DecodeRunOutcome(r.text);
    ASSERT_TRUE(o.valid);
    EXPECT_EQ(o.exitCode, -1);
    ASSERT_TRUE(o.error.has_value());
    EXPECT_NE(o.error->find(TooManyOpenFiles), std::string::npos);
  }

  // The runs that started finish normally.
  std::ofstream(dir / "go") << "";
  for (std::size_t n = 0; n < running.size(); ++n) {
    const std::optional<std::string> line = server->NextReply();
    ASSERT_TRUE(line.has_value()) << "a started run was not answered";
    const ToolReply r = DecodeToolReply(*line);
    EXPECT_TRUE(running.contains(r.id)) << r.raw;
    EXPECT_FALSE(r.isError) << r.raw;
    EXPECT_EQ(DecodeRunOutcome(r.text).out, "ran-" + std::to_string(r.id)) << r.raw;
  }

  // Every descriptor of the failed and the finished runs is given back, and
  // the server answers normally again.
  EXPECT_EQ(OpenDescriptors(*pid), before);
  const ToolReply ran = server->Call(2, "run_command", Args({{"command", "echo again"}}));
  EXPECT_FALSE(ran.isError) << ran.raw;
  EXPECT_EQ(DecodeRunOutcome(ran.text).out, "again") << ran.raw;
  const ToolReply read = server->Call(3, "read_file", Args({{"path", "present.txt"}}));
  EXPECT_FALSE(read.isError) << read.raw;
  EXPECT_EQ(read.text, "present");
}

// ---- threads -----------------------------------------------------------------------

TEST(ThreadExhaustionTest, CallsBeyondTheThreadsThatCanStartWaitAndAreAllAnswered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs far more address space than the limit leaves";
#endif
  // The idle server's address space, and room beyond it for a few thread
  // stacks only: most of the calls below find no thread to run on.
  std::optional<std::size_t> idle;
  {
    TempDir dir;
    std::unique_ptr<StdioServer> server = StdioServer::Start(KESTRUN_BIN, dir.path());
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->Initialize());
    const std::optional<pid_t> pid = server->Pid();
    ASSERT_TRUE(pid.has_value());
    idle = AddressSpaceKiB(*pid);
  }
  ASSERT_TRUE(idle.has_value());
  ProcessLimits limits;
  limits.stackKiB = ThreadStackKiB;
  limits.addressSpaceKiB = *idle + ThreadStackKiB * ThreadsWithRoom;

  TempDir dir;
  std::unique_ptr<StdioServer> server = StdioServer::Start(KESTRUN_BIN, dir.path(), limits);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->Initialize()) << server->Process().Stderr();
  // All in flight at once: each lasts far longer than handing them all over.
  constexpr int FirstId = 100;
  for (int i = 0; i < ConcurrentCalls; ++i) {
    const std::string id = std::to_string(FirstId + i);
    ASSERT_TRUE(
        server->Send(ToolCall(FirstId + i, "run_command", Args({{"command", "sleep 0.5; echo ran-" + id}}))));
  }
  std::set<int64_t> answered;
  for (int i = 0; i < ConcurrentCalls; ++i) {
    const std::optional<std::string> line = server->NextReply();
    ASSERT_TRUE(line.has_value()) << "replies lost; " << server->Process().Stderr();
    const ToolReply r = DecodeToolReply(*line);
    EXPECT_FALSE(r.isError) << r.raw;
    EXPECT_EQ(DecodeRunOutcome(r.text).out, "ran-" + std::to_string(r.id)) << r.raw;
    answered.insert(r.id);
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(ConcurrentCalls));

  ASSERT_TRUE(server->Send(PingRequest(2)));
  EXPECT_EQ(server->NextReply(), PongReply(2));
  server->Process().CloseStdin();
  EXPECT_EQ(server->Process().Wait(), 0) << server->Process().Stderr();
}

// Servers whose address space has room for no thread beyond the main one:
// the helper threads they start at once (the timer of the tools'
// list-changed notice, the HTTP transport's second I/O thread) cannot start.
// They serve all the same, a tool call included (run by the thread that
// received it).
TEST(ThreadExhaustionTest, ServersStartWhenTheirHelperThreadsCannot) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs far more address space than the limit leaves";
#endif
  const std::string echo = Args({{"command", "echo started"}});
  // Half a stack below the idle size of each: every helper thread's stack is
  // gone, and the rest still fits.
  auto belowIdle = [](std::optional<pid_t> pid) {
    ProcessLimits limits;
    limits.stackKiB = ThreadStackKiB;
    const std::optional<std::size_t> idle = pid ? AddressSpaceKiB(*pid) : std::nullopt;
    if (idle) limits.addressSpaceKiB = *idle - ThreadStackKiB / 2;
    return limits;
  };
  ProcessLimits stdioLimits;
  ProcessLimits httpLimits;
  {
    // One at a time: a server is found by its program among the children.
    TempDir dir;
    ProcessLimits stack;
    stack.stackKiB = ThreadStackKiB;
    {
      std::unique_ptr<StdioServer> s = StdioServer::Start(KESTRUN_BIN, dir.path(), stack);
      ASSERT_TRUE(s && s->Initialize());
      stdioLimits = belowIdle(s->Pid());
    }
    std::unique_ptr<HttpServerProcess> h = HttpServerProcess::Start(KESTRUN_BIN, dir.path(), stack);
    ASSERT_NE(h, nullptr);
    ASSERT_FALSE(h->OpenSession().empty());
    httpLimits = belowIdle(h->Pid());
  }
  ASSERT_NE(stdioLimits.addressSpaceKiB, 0U);
  ASSERT_NE(httpLimits.addressSpaceKiB, 0U);

  TempDir dir;
  std::unique_ptr<StdioServer> stdio = StdioServer::Start(KESTRUN_BIN, dir.path(), stdioLimits);
  ASSERT_NE(stdio, nullptr);
  ASSERT_TRUE(stdio->Initialize()) << stdio->Process().Stderr();
  const ToolReply r = stdio->Call(1, "run_command", echo);
  EXPECT_FALSE(r.isError) << r.raw;
  EXPECT_EQ(DecodeRunOutcome(r.text).out, "started") << r.raw;
  stdio->Process().CloseStdin();
  EXPECT_EQ(stdio->Process().Wait(), 0) << stdio->Process().Stderr();

  std::unique_ptr<HttpServerProcess> http = HttpServerProcess::Start(KESTRUN_BIN, dir.path(), httpLimits);
  ASSERT_NE(http, nullptr) << "the HTTP server did not start";
  const std::string session = http->OpenSession();
  ASSERT_FALSE(session.empty()) << http->Process().Stderr();
  const std::optional<std::string> reply = http->Exchange(ToolCall(2, "run_command", echo), session);
  ASSERT_TRUE(reply.has_value()) << http->Process().Stderr();
  const ToolReply call = DecodeToolReply(*reply);
  EXPECT_FALSE(call.isError) << call.raw;
  EXPECT_EQ(DecodeRunOutcome(call.text).out, "started") << call.raw;
  EXPECT_EQ(http->Exchange(PingRequest(3), session), PongReply(3));
}

// ---- a full disk -----------------------------------------------------------------

TEST(FullDiskTest, WritesReportNoSpaceAndLaterCallsWork) {
  TempDir dir;
  const std::string disk = dir / "disk";
  std::filesystem::create_directory(disk);
  std::string why;
  const std::unique_ptr<TmpfsMount> mounted = TmpfsMount::Mount(disk, "size=64k", why);
  if (!mounted) GTEST_SKIP() << "no small file system to fill: " << why;

  std::unique_ptr<StdioServer> server = StdioServer::Start(KESTRUN_BIN, disk);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->Initialize()) << server->Process().Stderr();
  const std::string big(256 << 10, 'x');

  const ToolReply write = server->Call(1, "write_file", Args({{"path", "big.txt"}, {"content", big}}));
  ASSERT_TRUE(write.valid) << write.raw;
  EXPECT_TRUE(write.isError);
  EXPECT_NE(write.text.find("write " + disk + "/big.txt: " + std::string(NoSpace)), std::string::npos)
      << write.text;

  const ToolReply node = server->Call(2, "run_nodejs", Args({{"code", "//" + big}}));
  ASSERT_TRUE(node.valid) << node.raw;
  EXPECT_TRUE(node.isError);
  const RunOutcome nodeRun = DecodeRunOutcome(node.text);
  ASSERT_TRUE(nodeRun.error.has_value()) << node.text;
  EXPECT_TRUE(nodeRun.error->starts_with("failed to write code: ")) << *nodeRun.error;
  EXPECT_NE(nodeRun.error->find(NoSpace), std::string::npos) << *nodeRun.error;

  // Reading, listing and running go on while the disk is full.
  const ToolReply list = server->Call(3, "list_files", Args({}));
  EXPECT_FALSE(list.isError) << list.raw;
  EXPECT_EQ(list.text, "big.txt") << "the script file was left behind";
  const ToolReply freed = server->Call(4, "run_command", Args({{"command", "rm big.txt && echo freed"}}));
  EXPECT_FALSE(freed.isError) << freed.raw;
  EXPECT_EQ(DecodeRunOutcome(freed.text).out, "freed");

  // With room again, writing works.
  const ToolReply small = server->Call(5, "write_file", Args({{"path", "small.txt"}, {"content", "fits"}}));
  EXPECT_FALSE(small.isError) << small.raw;
  const ToolReply read = server->Call(6, "read_file", Args({{"path", "small.txt"}}));
  EXPECT_FALSE(read.isError) << read.raw;
  EXPECT_EQ(read.text, "fits");
  server->Process().CloseStdin();
  EXPECT_EQ(server->Process().Wait(), 0);
}

// ---- the work directory gone ------------------------------------------------------

TEST(WorkDirGoneTest, CallsFailUntilAWriteRecreatesIt) {
  const struct Case {
    std::string name;
    bool replacedByFile;  // else removed
    std::string says;
  } states[] = {
      {"removed", false, std::string(NoSuchFile)},
      {"replaced by a file", true, std::string(NotADirectory)},
  };
  for (const Case& state : states) {
    SCOPED_TRACE(state.name);
    TempDir dir;
    const std::string work = dir / "work";
    std::unique_ptr<StdioServer> server = StdioServer::Start(KESTRUN_BIN, work);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->Initialize()) << server->Process().Stderr();
    std::filesystem::remove_all(work);
    if (state.replacedByFile) std::ofstream(work) << "in the way";

    const ToolReply read = server->Call(1, "read_file", Args({{"path", "a.txt"}}));
    EXPECT_TRUE(read.isError) << read.raw;
    EXPECT_NE(
        read.text.find("failed to read file " + work + "/a.txt: open " + work + "/a.txt: " + state.says),
        std::string::npos)
        << read.text;

    const ToolReply list = server->Call(2, "list_files", Args({}));
    EXPECT_TRUE(list.isError) << list.raw;
    EXPECT_NE(list.text.find("failed to list directory " + work + ": open " + work + ": " + state.says),
              std::string::npos)
        << list.text;

    const ToolReply run = server->Call(3, "run_command", Args({{"command", "echo hi"}}));
    EXPECT_TRUE(run.isError) << run.raw;
    const RunOutcome ran = DecodeRunOutcome(run.text);
    EXPECT_EQ(ran.exitCode, -1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.error,
              state.replacedByFile ? "fork/exec /bin/sh: " + state.says : "chdir " + work + ": " + state.says)
        << run.text;

    const ToolReply node = server->Call(4, "run_nodejs", Args({{"code", "console.log(1)"}}));
    EXPECT_TRUE(node.isError) << node.raw;
    const RunOutcome noded = DecodeRunOutcome(node.text);
    ASSERT_TRUE(noded.error.has_value()) << node.text;
    EXPECT_TRUE(noded.error->starts_with("failed to create temp file: open " + work + "/sandbox-"))
        << *noded.error;
    EXPECT_TRUE(noded.error->ends_with(".js: " + state.says)) << *noded.error;

    const ToolReply blocked =
        server->Call(5, "write_file", Args({{"path", "sub/new.txt"}, {"content", "x"}}));
    if (state.replacedByFile) {
      EXPECT_TRUE(blocked.isError) << blocked.raw;
      EXPECT_NE(blocked.text.find(std::string(NotADirectory)), std::string::npos) << blocked.text;
      std::filesystem::remove(work);
    }

    // A write makes the directory again, with the file's own parents.
    const ToolReply write =
        server->Call(6, "write_file", Args({{"path", "sub/new.txt"}, {"content", "back"}}));
    EXPECT_FALSE(write.isError) << write.raw;
    EXPECT_TRUE(std::filesystem::is_directory(work));
    const ToolReply again = server->Call(7, "run_command", Args({{"command", "cat sub/new.txt"}}));
    EXPECT_FALSE(again.isError) << again.raw;
    EXPECT_EQ(DecodeRunOutcome(again.text).out, "back");
    const ToolReply listed = server->Call(8, "list_files", Args({}));
    EXPECT_EQ(listed.text, "sub/") << listed.raw;
  }
}

// ---- processes killed or left behind ------------------------------------------------

TEST(KilledProcessesTest, KillingTheShellOrItsCommandFromOutside) {
  TempDir dir;
  const std::string mark = std::string(MarkName) + "=" + dir.path();
  MarkedProcessReaper reaper(mark);
  std::unique_ptr<StdioServer> server = StdioServer::Start(KESTRUN_BIN, dir.path());
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->Initialize());

  const struct Case {
    std::string name;
    std::string command;  // writes the pid to kill into victim.pid
    int64_t exitCode;
    std::string out;
  } cases[] = {
      // The shell dies: the run ends by a signal, though its sleep lives on
      // with the output pipe.
      {"the shell", "sleep 30 & echo $$ > victim.pid; wait; echo never", -1, ""},
      // The shell's command dies: the shell goes on and tells how it ended.
      {"the command", "sleep 30 & echo $! > victim.pid; wait $!; echo status $?", 0, "status 137"},
  };
  int64_t id = 1;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove(dir / "victim.pid");
    ASSERT_TRUE(server->Send(
        ToolCall(++id, "run_command", Args({{"command", "export " + mark + "; " + tc.command}}))));
    const std::optional<std::string> victim = waitForLine(dir / "victim.pid", server->Process());
    ASSERT_TRUE(victim.has_value());
    ASSERT_EQ(::kill(std::stoi(*victim), SIGKILL), 0);

    const std::optional<std::string> line = server->NextReply();
    ASSERT_TRUE(line.has_value()) << "no reply after the kill";
    const ToolReply r = DecodeToolReply(*line);
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.isError, tc.exitCode != 0) << r.raw;
    const RunOutcome o = DecodeRunOutcome(r.text);
    ASSERT_TRUE(o.valid) << r.raw;
    EXPECT_EQ(o.exitCode, tc.exitCode);
    EXPECT_EQ(o.out, tc.out);
    EXPECT_FALSE(o.error.has_value()) << r.raw;
  }
  ASSERT_TRUE(server->Send(PingRequest(10)));
  EXPECT_EQ(server->NextReply(), PongReply(10));
}

TEST(KilledProcessesTest, AThousandBackgroundJobsDoNotHoldTheCall) {
  TempDir dir;
  const std::string mark = std::string(MarkName) + "=" + dir.path();
  MarkedProcessReaper reaper(mark);
  std::unique_ptr<StdioServer> server = StdioServer::Start(KESTRUN_BIN, dir.path());
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->Initialize());
  const std::optional<pid_t> pid = server->ServerPid(1);
  ASSERT_TRUE(pid.has_value());
  const std::optional<std::size_t> before = OpenDescriptors(*pid);

  // Every job holds the call's output pipes for 30 s; the reply comes a short
  // grace period after the shell has ended, while the jobs still run. (The
  // bound is only against a hang: forking a thousand jobs on a loaded
  // machine can take many seconds.)
  const std::string command = "export " + mark + "; for i in $(seq 1000); do sleep 30 & done; echo ok";
  const ToolReply r = server->Call(2, "run_command", Args({{"command", command}}), std::chrono::seconds(90));
  ASSERT_TRUE(r.valid) << r.raw;
  EXPECT_FALSE(r.isError) << r.raw;
  const RunOutcome o = DecodeRunOutcome(r.text);
  EXPECT_EQ(o.out, "ok");
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_FALSE(MarkedProcesses(mark).empty()) << "the reply waited for the jobs to end";

  // The server answers at once and holds none of the abandoned pipes.
  ASSERT_TRUE(server->Send(PingRequest(3)));
  EXPECT_EQ(server->NextReply(), PongReply(3));
  const ToolReply after = server->Call(4, "run_command", Args({{"command", "echo after"}}));
  EXPECT_EQ(DecodeRunOutcome(after.text).out, "after") << after.raw;
  EXPECT_EQ(OpenDescriptors(*pid), before);

  EXPECT_GT(reaper.KillAll(), 0U);
  EXPECT_TRUE(MarkedProcesses(mark).empty());
}

}  // namespace
}  // namespace kestrun::e2e
