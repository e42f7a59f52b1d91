// Lexical path handling shared by the file operations and the runs.
#pragma once

#include <string>
#include <string_view>

namespace kestrun::sandbox {

// The shortest path naming the same file by lexical rules alone: repeated
// slashes collapse, "." elements go, ".." removes the element before it
// (and is dropped right after the root), no trailing slash; "" becomes ".".
[[nodiscard]] std::string cleanPath(std::string_view path);

// path made absolute against the process's current directory, then cleaned.
[[nodiscard]] std::string absolutePath(std::string_view path);

}  // namespace kestrun::sandbox
