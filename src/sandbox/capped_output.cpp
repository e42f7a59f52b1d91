/*
 * Implements the bounded collector and the limit it shares with truncate. ReadFrom reads straight
 * into the string's spare capacity until MaxOutputBytes are kept, then into a scratch buffer whose
 * bytes are only counted. Finish passes the kept bytes and the count to finishOutput, which strips
 * trailing line feeds or cuts to the limit and appends a notice. reserveFor keeps the capacity at
 * most the limit plus NoticeRoom.
 */
#include "sandbox/capped_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "sandbox/executor.hpp"

namespace kestrun::sandbox {

namespace {

// Room kept after the limit so that appending the notice never copies the
// megabyte that precedes it.
constexpr std::size_t NoticeRoom = 64;

constexpr std::string_view NoticeHead = "\n... [truncated, ";
constexpr std::string_view NoticeLowerBound = "at least ";
constexpr std::string_view NoticeTail = " bytes total]";

}  // namespace

std::string finishOutput(std::string kept, uint64_t total, bool totalIsLowerBound) {
  // A lower-bound total always gets the notice, even when the kept bytes fit; "abc\n\n" becomes
  // "abc", and "\n\n" becomes "".
  if (total <= MaxOutputBytes && !totalIsLowerBound) {
    const std::size_t end = kept.find_last_not_of('\n');
    kept.resize(end == std::string::npos ? 0 : end + 1);
    return kept;
  }
  if (kept.size() > MaxOutputBytes) kept.resize(MaxOutputBytes);
  kept.append(NoticeHead);
  if (totalIsLowerBound) kept.append(NoticeLowerBound);
  kept.append(std::to_string(total));
  kept.append(NoticeTail);
  return kept;
}

std::string truncate(std::string s) {
  const uint64_t total = s.size();
  return finishOutput(std::move(s), total, false);
}

void CappedOutput::reserveFor(std::size_t size) {
  if (kept_.capacity() >= size) return;
  std::size_t cap = std::max(size, 2 * kept_.capacity());
  // With the longest notice at 59 bytes, the buffer never grows again once the limit is reached.
  if (cap >= MaxOutputBytes) cap = MaxOutputBytes + NoticeRoom;
  kept_.reserve(cap);
}

void CappedOutput::Reserve(uint64_t size) {
  // One byte more than the size lets the read that finds the end land in place.
  reserveFor(static_cast<std::size_t>(std::min<uint64_t>(size + 1, MaxOutputBytes)));
}

ssize_t CappedOutput::ReadFrom(int fd, std::size_t most) {
  most = std::min(most, ReadChunkBytes);
  ssize_t got = 0;
  const std::size_t have = kept_.size();
  if (have < MaxOutputBytes) {
    const std::size_t room = std::min(most, MaxOutputBytes - have);
    reserveFor(have + room);
    // On end of file or error the size falls back to have, so kept_ is unchanged.
    kept_.resize_and_overwrite(have + room, [&](char* data, std::size_t) {
      got = ::read(fd, data + have, room);
      return got > 0 ? have + static_cast<std::size_t>(got) : have;
    });
  } else {
    if (!discard_) discard_ = std::make_unique_for_overwrite<char[]>(ReadChunkBytes);
    got = ::read(fd, discard_.get(), most);
  }
  if (got > 0) total_ += static_cast<uint64_t>(got);
  return got;
}

std::string CappedOutput::Finish(bool totalIsLowerBound) && {
  return finishOutput(std::move(kept_), total_, totalIsLowerBound);
}

}  // namespace kestrun::sandbox
