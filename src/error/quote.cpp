/*
 * Renders a byte string as a double-quoted literal for messages. Quote decodes UTF-8 one sequence
 * at a time with decodeRune. A byte that starts no valid sequence becomes \xXX. Quotes and
 * backslashes get a backslash, and printable code points are copied as their original bytes.
 * Anything else goes to appendEscaped. isPrintable decides using the ASCII range, the noncharacter
 * test and a binary search over nonPrintable.
 */
#include "error/quote.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestrun {

namespace {

// isPrintable uses a strict less-than, so 0x7F itself counts as non-printable.
constexpr char32_t MaxASCII = 0x7F;
constexpr char32_t FirstPrintableASCII = 0x20;
constexpr char32_t MaxBMP = 0xFFFF;
constexpr int ShortEscapeDigits = 4;  // \uXXXX
constexpr int LongEscapeDigits = 8;   // \UXXXXXXXX
constexpr int ByteEscapeDigits = 2;   // \xXX

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Code points above ASCII that are not printable: C1 controls, spaces other
// than U+0020, line and paragraph separators, format characters and private
// use areas, sorted. (Unassigned code points count as printable.)
constexpr auto nonPrintable = std::to_array<CodeRange>({
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},     {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},     {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},     {0x205F, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},   {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
});

// Compilation fails if any range ends before the start of the range listed ahead of it.
static_assert(std::is_sorted(nonPrintable.begin(), nonPrintable.end(),
                             [](const CodeRange& a, const CodeRange& b) { return a.last < b.first; }));

// r & 0xFFFE equals 0xFFFE exactly when the low 16 bits are FFFE or FFFF; for example 0x1FFFF &
// 0xFFFE is 0xFFFE.
constexpr char32_t NonCharacterMask = 0xFFFE;  // U+xFFFE and U+xFFFF in every plane

// Example: 0xAD. upper_bound lands on {0x0600,...}, its predecessor is {0xAD,0xAD}, and 0xAD is
// not above its last, so not printable. For 0xE9 the predecessor is {0x80,0xA0}, and 0xE9 > 0xA0,
// so printable.
bool isPrintable(char32_t r) {
  if (r <= MaxASCII) return r >= FirstPrintableASCII && r < MaxASCII;
  if ((r & NonCharacterMask) == NonCharacterMask) return false;
  const auto* it =
      std::upper_bound(nonPrintable.begin(), nonPrintable.end(), r,
                       [](char32_t value, const CodeRange& range) { return value < range.first; });
  return it == nonPrintable.begin() || r > std::prev(it)->last;
}

// Decodes one UTF-8 sequence at the start of s; width 0 means the first byte
// does not start a valid sequence (overlong forms and surrogates included).
struct Decoded {
  char32_t rune;
  std::size_t width;
};

// Needs a non-empty s. C0, C1 and F5 and above never lead a sequence. E0 and F0 raise the second
// byte's floor to reject overlong forms; ED and F4 lower its ceiling to reject surrogates and
// values above U+10FFFF. A truncated sequence fails the size check in continuation.
Decoded decodeRune(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto continuation = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  constexpr unsigned char lo = 0x80;
  constexpr unsigned char hi = 0xBF;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!continuation(1, lo, hi)) return {0, 0};
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    return {static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (byte(1) & 0x3Fu)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo1 = b0 == 0xE0 ? 0xA0 : lo;
    const unsigned char hi1 = b0 == 0xED ? 0x9F : hi;
    if (!continuation(1, lo1, hi1) || !continuation(2, lo, hi)) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo1 = b0 == 0xF0 ? 0x90 : lo;
    const unsigned char hi1 = b0 == 0xF4 ? 0x8F : hi;
    if (!continuation(1, lo1, hi1) || !continuation(2, lo, hi) || !continuation(3, lo, hi)) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) |
                                  ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu)),
            4};
  }
  return {0, 0};
}

// Emits hex digits from the high one down; value 0x7 with 2 digits gives "07", in lower case.
void appendHex(std::string& out, std::string_view lead, std::uint32_t value, int digits) {
  constexpr std::string_view hexDigits = "0123456789abcdef";
  out.append(lead);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(hexDigits[(value >> shift) & 0xFu]);
}

void appendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r <= MaxASCII) {
    appendHex(out, "\\x", r, ByteEscapeDigits);
  } else if (r <= MaxBMP) {
    appendHex(out, "\\u", r, ShortEscapeDigits);
  } else {
    appendHex(out, "\\U", r, LongEscapeDigits);
  }
}

}  // namespace

// The reservation covers only the two quotes; escapes grow the string as needed. Example: 'a',
// 0xFF, '\n' becomes "a\xff\n" inside quotes.
std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const Decoded d = decodeRune(text);
    if (d.width == 0) {
      // Only one byte is consumed, so the next byte is decoded afresh; a truncated E2 82 at the
      // end becomes \xe2\x82.
      appendHex(out, "\\x", static_cast<unsigned char>(text[0]), ByteEscapeDigits);
      text.remove_prefix(1);
      continue;
    }
    if (d.rune == '"' || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (isPrintable(d.rune)) {
      // The original bytes are copied, not re-encoded from rune.
      out.append(text.substr(0, d.width));
    } else {
      appendEscaped(out, d.rune);
    }
    text.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

}  // namespace kestrun
