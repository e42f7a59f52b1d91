// The console log: short status lines for the operator on standard error,
// each starting with a glyph for its kind and coloured where the terminal allows.
//
//   logger::Info("write_file: %s (%d bytes)", path, content.size());
//
// Placeholders: %s a text, %d an integer in decimal, %v an error's message
// (any of them prints any value in its natural form), %% a percent sign.
// Values are never read as a format, so a "%" inside a value prints as is.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "error/error.hpp"

namespace kestrun::logger {

// When true, every line function returns without writing anything. Set once
// by start-up before any serving thread exists, only read afterwards.
extern bool SilentMode;

// An ECMA-48 SGR style; `open` is its full opening sequence.
struct Style {
  std::string_view open;
};

inline constexpr Style ColorInfo{"\x1b[36;1m"};     // cyan, bold
inline constexpr Style ColorSuccess{"\x1b[32;1m"};  // green, bold
inline constexpr Style ColorWarning{"\x1b[33;1m"};  // yellow, bold; no line function uses it
inline constexpr Style ColorError{"\x1b[31;1m"};    // red, bold
inline constexpr std::string_view ResetSequence = "\x1b[0m";

inline constexpr std::string_view InfoPrefix = "\u2139\uFE0F  ";
inline constexpr std::string_view SuccessPrefix = "\u2713 ";
inline constexpr std::string_view ErrorPrefix = "\u2717 ";

// The colour rule: off when NO_COLOR is set and non-empty, when TERM is exactly
// "dumb", or when standard output is not a terminal. An absent variable is nullopt.
[[nodiscard]] bool DecideColor(std::optional<std::string_view> noColor, std::optional<std::string_view> term,
                               bool stdoutIsTerminal) noexcept;

// The decision taken for this process when it started, from its environment
// and its standard output.
[[nodiscard]] bool ColorEnabled();

namespace detail {

// One value for a placeholder, viewed without copying.
class Arg {
 public:
  enum class Kind : std::uint8_t { Text, Signed, Unsigned };

  explicit Arg(std::string_view text) : kind_(Kind::Text), text_(text) {}
  explicit Arg(std::int64_t n) : kind_(Kind::Signed), signed_(n) {}
  explicit Arg(std::uint64_t n) : kind_(Kind::Unsigned), unsigned_(n) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] std::int64_t signedValue() const { return signed_; }
  [[nodiscard]] std::uint64_t unsignedValue() const { return unsigned_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
};

template <class T>
concept Integer =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
    !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

template <class T>
concept Text = std::convertible_to<const T&, std::string_view>;

template <class T>
[[nodiscard]] Arg toArg(const T& value) {
  if constexpr (std::same_as<T, ::kestrun::Error>) {
    return Arg(std::string_view(value.message));
  } else if constexpr (Text<T>) {
    return Arg(std::string_view(value));
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    return Arg(static_cast<std::int64_t>(value));
  } else if constexpr (Integer<T>) {
    return Arg(static_cast<std::uint64_t>(value));
  } else {
    static_assert(sizeof(T) == 0, "log values are texts, integers or kestrun::Error");
  }
}

// Expands format with args. Each placeholder takes the next value; a
// placeholder without a value shows as "%!<verb>(MISSING)", surplus values are
// dropped, and an unknown verb is kept literally.
void appendFormatted(std::string& out, std::string_view format, std::span<const Arg> args);

// The full text of one line: prefix, expanded format, newline.
[[nodiscard]] std::string RenderLine(std::string_view prefix, std::string_view format,
                                     std::span<const Arg> args);

// Writes one rendered line to fd: with colour, the opening sequence, the text
// and the reset as three writes, so the reset follows the newline; without,
// the text in one write. Write failures are ignored.
void WriteLine(int fd, bool color, const Style& style, std::string_view text);

void emit(const Style& style, std::string_view prefix, std::string_view format, std::span<const Arg> args);

template <class... Args>
void line(const Style& style, std::string_view prefix, std::string_view format, const Args&... args) {
  if (SilentMode) return;
  const std::array<Arg, sizeof...(Args)> packed{toArg(args)...};
  emit(style, prefix, format, packed);
}

}  // namespace detail

template <class... Args>
void Info(std::string_view format, const Args&... args) {
  detail::line(ColorInfo, InfoPrefix, format, args...);
}

template <class... Args>
void Success(std::string_view format, const Args&... args) {
  detail::line(ColorSuccess, SuccessPrefix, format, args...);
}

template <class... Args>
void Error(std::string_view format, const Args&... args) {
  detail::line(ColorError, ErrorPrefix, format, args...);
}

}  // namespace kestrun::logger
