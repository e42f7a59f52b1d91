/*
 * Writes a whole buffer to a descriptor, retrying on EINTR and resuming after short writes.
 */
#include "sandbox/file_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace kestrun::sandbox {

Status writeAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write", path, errno));
    }
    // Only the bytes accepted are dropped, so the next write resumes there.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kestrun::sandbox
