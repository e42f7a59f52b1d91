#include "error/error.hpp"

#include <cctype>
#include <cstring>

namespace kestrun {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out(text);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 48);
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error(std::move(msg));
}

}  // namespace kestrun
