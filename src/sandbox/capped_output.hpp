// Bounded collection of a byte stream: the first MaxOutputBytes are kept,
// the rest is only counted, so memory stays bounded whatever the source
// produces.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrun::sandbox {

// Bytes asked of the kernel per read: large enough that a fast writer costs
// few system calls, small enough to stay off the mmap path of malloc.
inline constexpr std::size_t ReadChunkBytes = std::size_t{64} * 1024;

class CappedOutput {
 public:
  // One read(2) of at most `most` bytes from fd, straight into the kept bytes
  // while they have room. Returns read's result; errno is set when it is -1.
  ssize_t ReadFrom(int fd, std::size_t most = ReadChunkBytes);

  // Makes room up front for a source expected to hold size bytes (a regular
  // file's recorded size), so that keeping them never moves the buffer.
  void Reserve(uint64_t size);

  // Bytes seen so far, kept or not.
  [[nodiscard]] uint64_t Total() const { return total_; }

  // The kept bytes finished like truncate(); totalIsLowerBound says the
  // source was abandoned before its end, so Total() is only a lower bound.
  [[nodiscard]] std::string Finish(bool totalIsLowerBound = false) &&;

 private:
  void reserveFor(std::size_t size);

  std::string kept_;
  uint64_t total_ = 0;
  // Where bytes beyond the limit land to be counted; allocated on first use.
  std::unique_ptr<char[]> discard_;
};

// The output limit applied to kept bytes of a stream whose full length is
// total: trailing line feeds stripped when it fits, else the notice appended.
[[nodiscard]] std::string finishOutput(std::string kept, uint64_t total, bool totalIsLowerBound);

}  // namespace kestrun::sandbox
