// Throughput of JSON string escaping over 1 MiB of command output, beside
// references measured in the same run: Boost.JSON's serializer on the same
// bytes (which neither validates UTF-8 nor escapes "<", ">", "&") and a plain
// memcpy of the same size. Every candidate writes into an output buffer it
// keeps between runs, so first-touch page faults (costly in a virtual
// machine) do not swamp the figures; the candidates take turns within each
// round so that load from elsewhere hits them alike.
#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"

namespace {

constexpr std::size_t kInputBytes = 1 << 20;
constexpr int kRounds = 41;
constexpr double kBytesPerMiB = 1 << 20;
constexpr std::size_t kSerializerChunk = 64 * 1024;
constexpr std::size_t kLineBytes = 256;

// Lines like a long directory listing or build log: ASCII with newlines.
std::string typicalOutput() {
  std::mt19937 rng(1);
  const char* perms[] = {"-rw-r--r--", "drwxr-xr-x", "-rwxr-xr-x"};
  const char* months[] = {"Jan", "Mar", "Jul", "Dec"};
  std::string s;
  s.reserve(kInputBytes + kLineBytes);
  std::array<char, kLineBytes> line;
  while (s.size() < kInputBytes) {
    const int n = std::snprintf(line.data(), line.size(),
                                "%s  1 builder staff %8u %s %2u %02u:%02u src/mod_%u/f_%u.cpp\n",
                                perms[rng() % 3], static_cast<unsigned>(rng() % 10000000), months[rng() % 4],
                                static_cast<unsigned>(rng() % 28 + 1), static_cast<unsigned>(rng() % 24),
                                static_cast<unsigned>(rng() % 60), static_cast<unsigned>(rng() % 100),
                                static_cast<unsigned>(rng() % 1000));
    s.append(line.data(), static_cast<std::size_t>(n));
  }
  s.resize(kInputBytes);
  return s;
}

std::string randomBytes() {
  std::mt19937 rng(2);
  std::string s(kInputBytes, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Boost.JSON's serializer on a string, into a kept buffer.
void boostSerialize(std::string& out, std::string_view s) {
  static thread_local std::array<char, kSerializerChunk> chunk;
  boost::json::serializer sr;
  sr.reset(boost::json::string_view(s.data(), s.size()));
  out.clear();
  while (!sr.done()) {
    const auto part = sr.read(chunk.data(), chunk.size());
    out.append(part.data(), part.size());
  }
}

struct Candidate {
  const char* name;
  std::function<std::size_t()> run;  // returns the output size
  std::vector<double> seconds = {};
};

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

volatile std::size_t sink;

void benchInput(const char* title, const std::string& input) {
  std::string memcpyOut(input.size(), '\0');
  std::string boostOut, boostOnce, boostWire, ours, once, wire;
  std::vector<Candidate> candidates;
  candidates.push_back({"memcpy", [&] {
                          std::memcpy(memcpyOut.data(), input.data(), input.size());
                          return memcpyOut.size();
                        }});
  candidates.push_back({"boost serializer", [&] {
                          boostSerialize(boostOut, input);
                          return boostOut.size();
                        }});
  candidates.push_back({"AppendString", [&] {
                          ours.clear();
                          kestrun::json::AppendString(ours, input);
                          return ours.size();
                        }});
  // The reply path: output escaped into the result text, and that text
  // escaped again into the wire message.
  candidates.push_back({"boost serializer twice", [&] {
                          boostSerialize(boostOnce, input);
                          boostSerialize(boostWire, boostOnce);
                          return boostWire.size();
                        }});
  candidates.push_back({"AppendString twice", [&] {
                          once.clear();
                          kestrun::json::AppendString(once, input);
                          wire.clear();
                          kestrun::json::AppendString(wire, once);
                          return wire.size();
                        }});
  for (auto& c : candidates) sink = c.run();  // warm up and size the buffers
  for (int round = 0; round < kRounds; ++round) {
    for (auto& c : candidates) {
      const auto start = std::chrono::steady_clock::now();
      sink = c.run();
      c.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }

  const double memcpyTime = median(candidates[0].seconds);
  std::printf("%s: %zu bytes in; escaped once %zu bytes (boost %zu), twice %zu bytes (boost %zu)\n", title,
              input.size(), ours.size(), boostOut.size(), wire.size(), boostWire.size());
  std::printf("  %-24s %10s %12s %14s\n", "", "MiB/s", "time/boost", "time/memcpy");
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    const double t = median(c.seconds);
    // Each run is set beside the boost run that does the same number of passes.
    const double boostTime = median(candidates[i == 4 ? 3 : 1].seconds);
    std::printf("  %-24s %10.0f %12.2f %14.1f\n", c.name,
                static_cast<double>(input.size()) / kBytesPerMiB / t, t / boostTime, t / memcpyTime);
  }
  std::printf("\n");
}

}  // namespace

int main() {
  std::printf("JSON string escaping: median of %d rounds, MiB/s of input;\n", kRounds);
  std::printf("\"twice\" rows are compared with \"boost serializer twice\"\n\n");
  benchInput("typical command output", typicalOutput());
  benchInput("random bytes", randomBytes());
  return 0;
}
