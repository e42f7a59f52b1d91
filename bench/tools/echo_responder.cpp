// A reference peer for the stdio benchmarks: answers every line it reads with
// one fixed JSON-RPC reply line, doing no other work. With an argument N the
// reply carries a text of N bytes.
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const std::size_t pad = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
  std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{"text":")" + std::string(pad, 'x') + "\"}}\n";
  char buf[65536];
  std::size_t pending = 0;  // line feeds seen but not yet answered
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; ++i) pending += buf[i] == '\n';
    for (; pending > 0; --pending) {
      const char* p = reply.data();
      std::size_t left = reply.size();
      while (left > 0) {
        ssize_t w = write(1, p, left);
        if (w <= 0) return 1;
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
  }
}
