// Small file helpers shared by the file operations and the script runs.
#pragma once

#include <string>
#include <string_view>

#include "error/error.hpp"

namespace kestrun::sandbox {

// Writes all of content to fd, resuming after short writes and signals.
// A failure reads "write <path>: <description>".
[[nodiscard]] Status writeAll(int fd, std::string_view content, const std::string& path);

}  // namespace kestrun::sandbox
