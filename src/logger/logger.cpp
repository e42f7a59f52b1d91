/*
 * Turns console log calls into finished lines on standard error. emit drives each call: RenderLine
 * sizes the buffer, then writes the prefix, the expanded format and a newline. appendFormatted
 * walks the format string, and appendArg writes each value as text or as decimal digits. WriteLine
 * then sends the line through writeAll, which wraps it in the style's opening and reset sequences
 * when colour is on. Whether colour is on is decided once, during static initialisation, from
 * NO_COLOR, TERM and whether standard output is a terminal.
 */
#include "logger/logger.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace kestrun::logger {

bool SilentMode = false;

namespace {

// Room for any 64-bit integer in decimal, sign included.
constexpr std::size_t MaxIntegerDigits = 20;
// The longest values, -9223372036854775808 and 18446744073709551615, are 20 characters each, so
// the buffer keeps one byte spare.
constexpr std::size_t IntegerReserve = MaxIntegerDigits + 1;

std::optional<std::string_view> envValue(const char* name) noexcept {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

bool stdoutIsTerminal() noexcept {
  termios attributes{};
  // TCGETS succeeds only on a terminal device, so a pipe, a file or a closed descriptor all count
  // as not a terminal.
  return ioctl(STDOUT_FILENO, TCGETS, &attributes) == 0;
}

// Taken once, before main runs: later changes to the environment are not seen.
const bool colorOn = DecideColor(envValue("NO_COLOR"), envValue("TERM"), stdoutIsTerminal());

// write may take fewer bytes than asked, so the loop resends the remainder; EINTR is retried, and
// any other error drops the rest of the line silently.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

template <class T>
void appendInteger(std::string& out, T value) {
  char digits[IntegerReserve];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // cannot fail: the buffer holds any 64-bit value
  out.append(digits, end);
}

void appendArg(std::string& out, const detail::Arg& arg) {
  switch (arg.kind()) {
    case detail::Arg::Kind::Text:
      out.append(arg.text());
      return;
    case detail::Arg::Kind::Signed:
      appendInteger(out, arg.signedValue());
      return;
    case detail::Arg::Kind::Unsigned:
      appendInteger(out, arg.unsignedValue());
      return;
  }
}

}  // namespace

bool DecideColor(std::optional<std::string_view> noColor, std::optional<std::string_view> term,
                 bool stdoutIsTerminal) noexcept {
  // An empty NO_COLOR leaves colour on: NO_COLOR="" with TERM=xterm on a terminal gives true.
  if (noColor && !noColor->empty()) return false;
  if (term && *term == "dumb") return false;
  return stdoutIsTerminal;
}

bool ColorEnabled() {
  return colorOn;
}

namespace detail {

// Worked trace: format "a%db%" with the single argument 5 yields "a5b%!(NOVERB)". "%%" consumes no
// argument, and an unknown verb such as "%q" is copied as is without consuming one.
void appendFormatted(std::string& out, std::string_view format, std::span<const Arg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      return;
    }
    out.append(format.substr(i, percent - i));
    if (percent + 1 == format.size()) {
      out.append("%!(NOVERB)");
      return;
    }
    const char verb = format[percent + 1];
    i = percent + 2;
    switch (verb) {
      case '%':
        out.push_back('%');
        break;
      case 's':
      case 'd':
      case 'v':
        if (next < args.size()) {
          appendArg(out, args[next++]);
        } else {
          // For example, "%s" with no arguments left produces "%!s(MISSING)".
          out.append("%!").push_back(verb);
          out.append("(MISSING)");
        }
        break;
      default:
        out.push_back('%');
        out.push_back(verb);
        break;
    }
  }
}

std::string RenderLine(std::string_view prefix, std::string_view format, std::span<const Arg> args) {
  std::size_t size = prefix.size() + format.size() + 1;
  // Text arguments are counted at their own length and integers at their maximum width; the extra
  // 1 is for the newline.
  for (const Arg& arg : args) size += arg.kind() == Arg::Kind::Text ? arg.text().size() : IntegerReserve;
  std::string out;
  out.reserve(size);
  out.append(prefix);
  appendFormatted(out, format, args);
  out.push_back('\n');
  return out;
}

void WriteLine(int fd, bool color, const Style& style, std::string_view text) {
  if (!color) {
    writeAll(fd, text);
    return;
  }
  writeAll(fd, style.open);
  writeAll(fd, text);
  writeAll(fd, ResetSequence);
}

void emit(const Style& style, std::string_view prefix, std::string_view format, std::span<const Arg> args) {
  WriteLine(STDERR_FILENO, colorOn, style, RenderLine(prefix, format, args));
}

}  // namespace detail

}  // namespace kestrun::logger
