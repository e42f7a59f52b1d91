// Stdio round trips of kestrun, each beside a reference measured by the same
// client in the same run: a trivial echo responder (answers every line with a
// fixed reply) and bare posix_spawn calls of /bin/sh -c true.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// Passed to posix_spawn so children inherit this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Rounds = 2000;
// Must not exceed Rounds, because the run_command loop adds pingE[i] for each of its rounds.
constexpr int SpawnRounds = 500;
constexpr int StartRounds = 30;
// Number of run_command calls written in one Send before any reply is read.
constexpr int InFlight = 32;
constexpr int InFlightRounds = 30;
constexpr int BigRounds = 100;
// 1 MiB; big.txt gets one byte less, and the big echo reply carries a text of this many bytes.
constexpr std::size_t BigBytes = 1048576;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts a copy and takes the upper middle element, so 2000 samples give the 1001st smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Prints errno's text after what and exits with status 1; every failure in this file ends the run
// this way.
[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// A child process spoken to over pipes, one JSON text per line.
class Peer {
 public:
  // The child reads stdin from one pipe and writes stdout to another, with stderr going to
  // /dev/null. posix_spawn does not search PATH, so argv[0] must be a path; args points into argv,
  // which outlives the call.
  explicit Peer(std::vector<std::string> argv) {
    int in[2], out[2];
    // Close-on-exec keeps these ends, and those of every other Peer, out of children, while the
    // dup2 copies on 0 and 1 lack the flag. Without it, a later child would hold an earlier Peer's
    // write end, and that peer would never see end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) die("spawn");
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends, so its own read sees end of file once the child exits.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing to_ first gives the child end of file on stdin; waitpid then blocks until the child
  // exits, so a child that ignores end of file would hang here.
  ~Peer() {
    close(to_);
    close(from_);
    int st;
    waitpid(pid_, &st, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t Pid() const { return pid_; }

  // Loops over partial writes; a failed or zero-length write ends the program.
  void Send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(to_, s.data() + off, s.size() - off);
      if (n <= 0) die("write");
      off += static_cast<std::size_t>(n);
    }
  }

  // Returns one line without its line feed and keeps any bytes after it in buf_ for the next call.
  std::string ReadLine() {
    for (;;) {
      // Searching from scanned_ skips bytes already known to hold no line feed, so a 1 MiB line
      // arriving in 64 KiB pieces is not searched again from the start with every piece.
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // The bytes left after the line were never searched, so the scan starts over.
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      // The peer closing or failing ends the program, so a partial last line is never returned.
      if (n <= 0) die("read (peer ended)");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until a reply (a line with an id), skipping notifications.
  std::string ReadReply() {
    for (;;) {
      std::string line = ReadLine();
      // Any line containing the text "id": counts as a reply; its id is not compared with the
      // request's.
      if (line.find("\"id\":") != std::string::npos) return line;
    }
  }

  // The time covers writing the request and reading back the full reply line.
  double RoundTrip(const std::string& request) {
    auto t0 = Clock::now();
    Send(request);
    ReadReply();
    return micros(Clock::now() - t0);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  std::size_t scanned_ = 0;
};

// Carries id 0; its reply must be read before Initialized is sent.
const std::string Init =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";
const std::string Initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                "\n";
const std::string Ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                         "\n";
const std::string List = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                         "\n";

// args is inserted unquoted, so it must already be JSON text, such as {"command":"true"}, which
// becomes the arguments member of params.
std::string call(int id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         tool + R"(","arguments":)" + args + "}}\n";
}

std::vector<std::string> server(const std::string& workdir) { return {KESTRUN_BIN, "-workdir", workdir}; }
// pad becomes the responder's argument, the byte length of the text in each of its replies.
std::vector<std::string> echo(std::size_t pad = 0) {
  return {std::string(BENCHTOOL_DIR) + "/benchtool_echo_responder", std::to_string(pad)};
}

// Notifications get no reply, so only the reply to Init is awaited.
void initialize(Peer& p) {
  p.Send(Init);
  p.ReadReply();
  p.Send(Initialized);
}

// A bare spawn of /bin/sh -c true with both output pipes drained, then waited for.
pid_t spawnTrue(int& outFd, int& errFd) {
  // The read ends of stdout and stderr are left in outFd and errFd, and stdin comes from
  // /dev/null; the caller must hand them and the pid to drainAndWait, which closes them and reaps.
  int o[2], e[2];
  if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  char sh[] = "/bin/sh", c[] = "-c", cmd[] = "true";
  char* argv[] = {sh, c, cmd, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&fa);
  close(o[1]);
  close(e[1]);
  outFd = o[0];
  errFd = e[0];
  return pid;
}

// fds holds 2n descriptors, two per child; each is closed once it reports end of file or an error,
// and the pids are waited for only after every pipe is closed.
void drainAndWait(int n, const pid_t* pids, int* fds) {
  std::vector<pollfd> open;
  for (int i = 0; i < 2 * n; ++i) open.push_back({fds[i], POLLIN, 0});
  char buf[4096];
  while (!open.empty()) {
    poll(open.data(), open.size(), -1);
    // i advances only when nothing was erased, since erase shifts the next entry into slot i.
    for (std::size_t i = 0; i < open.size();) {
      if (open[i].revents != 0 && read(open[i].fd, buf, sizeof buf) <= 0) {
        close(open[i].fd);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    int st;
    waitpid(pids[i], &st, 0);
  }
}

// All n shells are started before any is drained, so they run at once, like the calls in flight.
double bareSpawns(int n) {
  std::vector<pid_t> pids(static_cast<std::size_t>(n));
  std::vector<int> fds(static_cast<std::size_t>(2 * n));
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) pids[i] = spawnTrue(fds[2 * i], fds[2 * i + 1]);
  drainAndWait(n, pids.data(), fds.data());
  return micros(Clock::now() - t0);
}

// Reads the VmRSS line of /proc/<pid>/status; strtol skips the blanks after the label and stops at
// the unit, giving KiB. Returns -1 when no such line is read.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// ratio is value over ref, checked with <= when lower is better and >= otherwise; a ping of 30 us
// against 25 us gives 1.20, within a 1.5 target.
void row(const char* what, double value, const char* refName, double ref, double target, bool lowerIsBetter) {
  double ratio = value / ref;
  bool ok = lowerIsBetter ? ratio <= target : ratio >= target;
  std::printf("%-34s %10.1f   %-30s %10.1f   ratio %5.2f  (target %s %.2f) %s\n", what, value, refName, ref,
              ratio, lowerIsBetter ? "<=" : ">=", target, ok ? "ok" : "MISSED");
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kestrun-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const std::string workdir = tmpl;
  const std::string big(BigBytes - 1, 'x');
  {
    // The temporary stream is destroyed at the end of this statement, flushing and closing big.txt
    // before any server starts.
    std::ofstream(workdir + "/big.txt") << big;
  }

  // Passes the directory holding big.txt after -workdir; this server serves every measurement
  // except the start and idle ones.
  Peer kestrun(server(workdir));
  initialize(kestrun);
  Peer responder(echo());

  // Interleave the measured peer and its reference so drift hits both alike.
  std::vector<double> pingK, pingE, listK, listE;
  // Each request goes to kestrun and then to the responder, so both see the same drift.
  for (int i = 0; i < Rounds; ++i) {
    pingK.push_back(kestrun.RoundTrip(Ping));
    pingE.push_back(responder.RoundTrip(Ping));
    listK.push_back(kestrun.RoundTrip(List));
    listE.push_back(responder.RoundTrip(List));
  }
  std::vector<double> trueK, spawnRef;
  const std::string callTrue = call(1, "run_command", R"({"command":"true"})");
  for (int i = 0; i < SpawnRounds; ++i) {
    trueK.push_back(kestrun.RoundTrip(callTrue));
    int o, e;
    auto t0 = Clock::now();
    pid_t pid = spawnTrue(o, e);
    int fds[2] = {o, e};
    drainAndWait(1, &pid, fds);
    // The reference adds the responder's ping time from the same index to one bare spawn, pairing
    // a round trip with a spawn.
    spawnRef.push_back(micros(Clock::now() - t0) + pingE[static_cast<std::size_t>(i)]);
  }
  std::vector<double> flightK, flightRef;
  for (int r = 0; r < InFlightRounds; ++r) {
    std::string batch;
    // The ids 1 to 32 are distinct; the replies are only counted, in whatever order they come.
    for (int i = 1; i <= InFlight; ++i) batch += call(i, "run_command", R"({"command":"true"})");
    auto t0 = Clock::now();
    kestrun.Send(batch);
    for (int i = 0; i < InFlight; ++i) kestrun.ReadReply();
    // Calls per second: 32 calls in 16000 us is 0.016 s, or 2000 calls/s.
    flightK.push_back(InFlight / (micros(Clock::now() - t0) / 1e6));
    flightRef.push_back(InFlight / (bareSpawns(InFlight) / 1e6));
  }
  std::vector<double> startK, startE;
  for (int i = 0; i < StartRounds; ++i) {
    {
      auto t0 = Clock::now();
      Peer p(server(workdir));
      p.Send(Init);
      p.ReadReply();
      startK.push_back(micros(Clock::now() - t0));
    }
    {
      auto t0 = Clock::now();
      Peer p(echo());
      p.Send(Init);
      p.ReadReply();
      startE.push_back(micros(Clock::now() - t0));
    }
  }
  long idleRss;
  {
    // A fresh server is initialized and answers a ping, so its RSS is read after the notification
    // was sent and a reply came back, and before the block's end reaps it.
    Peer p(server(workdir));
    initialize(p);
    p.RoundTrip(Ping);
    idleRss = rssKiB(p.Pid());
  }
  std::vector<double> bigK, bigE;
  {
    // Pads its reply to BigBytes, so each reference reply carries a 1 MiB text.
    Peer bigEcho(echo(BigBytes));
    const std::string readBig = call(1, "read_file", R"({"path":"big.txt"})");
    for (int i = 0; i < BigRounds; ++i) {
      bigK.push_back(kestrun.RoundTrip(readBig));
      bigE.push_back(bigEcho.RoundTrip(readBig));
    }
  }

  std::printf("stdio round trips (median microseconds unless noted)\n");
  row("ping", median(pingK), "echo responder", median(pingE), 1.5, true);
  row("tools/list", median(listK), "echo responder", median(listE), 1.5, true);
  row("run_command true", median(trueK), "bare spawn + echo round trip", median(spawnRef), 1.2, true);
  // Throughput, so higher is better and the target is a floor.
  row("32 run_command in flight (calls/s)", median(flightK), "32 bare spawns (spawns/s)", median(flightRef),
      0.9, false);
  row("start to initialize reply", median(startK), "echo responder start+reply", median(startE), 4.0, true);
  row("read_file 1 MiB", median(bigK), "echo answering 1 MiB", median(bigE), 1.3, true);
  // Idle RSS is compared with 8 MiB but, like every row, is only reported.
  std::printf("%-34s %10ld KiB (target <= 8192 KiB) %s\n", "idle RSS after initialize", idleRss,
              idleRss <= 8192 ? "ok" : "MISSED");
  std::string rm = "rm -rf '" + workdir + "'";
  // The exit status reflects only whether the work directory was removed; missed targets do not
  // change it.
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
