// The work directory, the resolution of client paths and the file operations.
#include "sandbox/executor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "sandbox/capped_output.hpp"
#include "sandbox/file_io.hpp"
#include "sandbox/paths.hpp"
#include "sandbox/unique_fd.hpp"

namespace kestrun::sandbox {

namespace {

constexpr mode_t DirMode = 0755;
constexpr mode_t FileMode = 0644;

// A source that is not a regular file may never end (/dev/zero); past this
// many bytes ReadFile stops counting and reports a lower bound.
constexpr uint64_t ReadCountBound = uint64_t{1} << 30;

Error failedTo(std::string_view action, std::string_view path, const Error& cause) {
  std::string prefix;
  prefix.reserve(action.size() + path.size() + 12);
  prefix.append("failed to ").append(action).append(" ").append(path).append(": ");
  return Wrap(prefix, cause);
}

// Creates path and its missing parents; an existing directory, or a link to
// one, is success.
Status makeDirectories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir", path, ENOTDIR));
  }
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (auto parent = makeDirectories(path.substr(0, start - 1)); !parent) return parent;
  }
  if (::mkdir(path.c_str(), DirMode) != 0) {
    const int err = errno;
    // Lost a race with another creator, or the final element is a link to a directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir", path, err));
  }
  return {};
}

// The directory that must exist before path can be created.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(std::string_view(path).substr(0, slash + 1));
}

Result<std::string> readCapped(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(SysError("open", path, errno));
  struct stat st {};
  const bool mayNeverEnd = ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode);
  CappedOutput out;
  // The recorded size is only a hint (files under /proc record none); the
  // length reported is what reading to the end finds.
  if (!mayNeverEnd) out.Reserve(static_cast<uint64_t>(st.st_size));
  for (;;) {
    std::size_t most = ReadChunkBytes;
    if (mayNeverEnd) {
      if (out.Total() >= ReadCountBound) return std::move(out).Finish(true);
      most = static_cast<std::size_t>(std::min<uint64_t>(most, ReadCountBound - out.Total()));
    }
    const ssize_t n = out.ReadFrom(fd.Get(), most);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path, errno));
    }
  }
  return std::move(out).Finish();
}

struct DirEntry {
  std::string name;
  bool isDir;
};

Result<std::vector<DirEntry>> readEntries(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open", dir, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(fd), ::closedir);
  if (!stream) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(SysError("open", dir, err));
  }
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(stream.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(SysError("read", dir, errno));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(stream.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since the directory was read
        std::string full = dir;
        full.append("/").append(name);
        return std::unexpected(SysError("lstat", full, errno));
      }
      isDir = S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDir});
  }
  return entries;
}

}  // namespace

Result<Executor> Executor::New(std::string_view workDir) {
  std::string dir(workDir.empty() ? DefaultWorkDir : workDir);
  if (auto made = makeDirectories(dir); !made) {
    return std::unexpected(failedTo("create work directory", dir, made.error()));
  }
  Executor ex;
  ex.WorkDir = std::move(dir);
  return ex;
}

std::string Executor::resolvePath(std::string_view path) const {
  if (!path.empty() && path[0] == '/') return std::string(path);
  std::string joined;
  joined.reserve(WorkDir.size() + 1 + path.size());
  joined.append(WorkDir).append("/").append(path);
  return cleanPath(joined);
}

Status Executor::WriteFile(std::string_view path, std::string_view content) const {
  const std::string target = resolvePath(path);
  const std::string parent = parentOf(target);
  if (auto made = makeDirectories(parent); !made) {
    return std::unexpected(failedTo("create directory", parent, made.error()));
  }
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FileMode));
  if (!fd.Valid()) return std::unexpected(SysError("open", target, errno));
  Status written = writeAll(fd.Get(), content, target);
  const int closed = fd.Reset();
  if (!written) return written;
  if (closed != 0) return std::unexpected(SysError("close", target, errno));
  return {};
}

Result<std::string> Executor::ReadFile(std::string_view path) const {
  const std::string target = resolvePath(path);
  auto content = readCapped(target);
  if (!content) return std::unexpected(failedTo("read file", target, content.error()));
  return content;
}

Result<std::vector<std::string>> Executor::ListFiles(std::string_view path) const {
  const std::string dir = path.empty() ? WorkDir : resolvePath(path);
  auto entries = readEntries(dir);
  if (!entries) return std::unexpected(failedTo("list directory", dir, entries.error()));
  // std::string compares as unsigned bytes, which is the order clients see.
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirEntry& e : *entries) {
    if (e.isDir) e.name.push_back('/');
    names.push_back(std::move(e.name));
  }
  return names;
}

}  // namespace kestrun::sandbox
