/*
 * Lexical path handling. cleanPath copies elements into out in one scan and backs over the last
 * one on "..". floor marks the root or the leading ".." elements, which may not be removed.
 * absolutePath prefixes the current directory, then cleans.
 */
#include "sandbox/paths.hpp"

#include <unistd.h>

#include <climits>

namespace kestrun::sandbox {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const std::size_t n = path.size();
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // out[0, floor) can no longer be removed by "..": the root, or leading ".." elements.
  std::size_t floor = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    floor = 1;
  }
  auto elementEndsAt = [&](std::size_t i) { return i == n || path[i] == '/'; };
  while (r < n) {
    // An empty element or "." adds nothing.
    if (path[r] == '/' || (path[r] == '.' && elementEndsAt(r + 1))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && elementEndsAt(r + 2)) {
      r += 2;
      // Cuts back to the kept element's preceding slash, never below floor: "a/b/.." goes from
      // "a/b" to "a", and "a/.." ends as ".".
      if (out.size() > floor) {
        std::size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps unresolvable "..": "../../x" stays "../../x". After the root, ".."
        // is dropped.
        if (!out.empty()) out.push_back('/');
        out.append("..");
        floor = out.size();
      }
    } else {
      if (out.size() > (rooted ? 1U : 0U)) out.push_back('/');
      const std::size_t end = path.find('/', r);
      const std::size_t stop = end == std::string_view::npos ? n : end;
      out.append(path.substr(r, stop - r));
      r = stop;
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  char cwd[PATH_MAX];
  // If getcwd fails, the result stays relative.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return cleanPath(path);
  std::string joined(cwd);
  joined.push_back('/');
  joined.append(path);
  return cleanPath(joined);
}

}  // namespace kestrun::sandbox
