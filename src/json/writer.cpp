#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Where the processor may have AVX2, plain text is also scanned 32 bytes at a
// time; whether it has is asked once, when the first string is escaped.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KESTRUN_WIDE_SCAN 1
#include <immintrin.h>
#endif

namespace kestrun::json {
namespace {

// What the escaping scan does with a byte.
enum ByteClass : uint8_t {
  kPlain = 0,      // copied as it is
  kEscaped = 1,    // replaced by its entry in kEscapes
  kMultiByte = 2,  // starts (or wrongly continues) a UTF-8 sequence: validate
};

// Longest escape: "\u00XX", "\ufffd", "\u2028".
constexpr std::size_t kMaxEscapeBytes = 6;

// The written form of a byte of class kEscaped, or of a replaced sequence.
struct Escape {
  std::array<char, kMaxEscapeBytes> text{};
  uint8_t size = 0;
};

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kFirstNonAscii = 0x80;

constexpr Escape shortEscape(char c) {
  Escape e;
  e.text[0] = '\\';
  e.text[1] = c;
  e.size = 2;
  return e;
}

constexpr Escape unicodeEscape(unsigned char byte) {
  Escape e;
  e.text = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
  e.size = kMaxEscapeBytes;
  return e;
}

constexpr std::array<Escape, 256> makeEscapes() {
  std::array<Escape, 256> table{};
  for (unsigned b = 0; b < kFirstPrintable; ++b) table[b] = unicodeEscape(static_cast<unsigned char>(b));
  table['"'] = shortEscape('"');
  table['\\'] = shortEscape('\\');
  table['\n'] = shortEscape('n');
  table['\r'] = shortEscape('r');
  table['\t'] = shortEscape('t');
  table['\b'] = shortEscape('b');
  table['\f'] = shortEscape('f');
  // Safe to embed in HTML and script text.
  table['<'] = unicodeEscape('<');
  table['>'] = unicodeEscape('>');
  table['&'] = unicodeEscape('&');
  return table;
}

constexpr std::array<ByteClass, 256> makeClasses() {
  std::array<ByteClass, 256> table{};
  const auto escapes = makeEscapes();
  for (unsigned b = 0; b < 256; ++b) {
    if (b >= kFirstNonAscii) {
      table[b] = kMultiByte;
    } else if (escapes[b].size != 0) {
      table[b] = kEscaped;
    }
  }
  return table;
}

constexpr std::array<Escape, 256> kEscapes = makeEscapes();
constexpr std::array<ByteClass, 256> kClasses = makeClasses();

constexpr Escape kReplacementEscape = {{'\\', 'u', 'f', 'f', 'f', 'd'}, kMaxEscapeBytes};
constexpr Escape kLineSeparatorEscape = {{'\\', 'u', '2', '0', '2', '8'}, kMaxEscapeBytes};
constexpr Escape kParagraphSeparatorEscape = {{'\\', 'u', '2', '0', '2', '9'}, kMaxEscapeBytes};

constexpr bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

constexpr std::size_t kMaxSequenceBytes = 4;

// What a byte promises as the first of a UTF-8 sequence: its length (0 when
// it starts none) and the range allowed for the second byte, which rules out
// overlong forms, surrogates and code points above U+10FFFF.
struct Lead {
  uint8_t length = 0;
  unsigned char secondLo = 0x80;
  unsigned char secondHi = 0xBF;
};

constexpr std::array<Lead, 256> makeLeads() {
  std::array<Lead, 256> table{};
  for (unsigned b = 0xC2; b <= 0xDF; ++b) table[b].length = 2;
  for (unsigned b = 0xE0; b <= 0xEF; ++b) table[b].length = 3;
  for (unsigned b = 0xF0; b <= 0xF4; ++b) table[b].length = 4;
  table[0xE0].secondLo = 0xA0;
  table[0xED].secondHi = 0x9F;
  table[0xF0].secondLo = 0x90;
  table[0xF4].secondHi = 0x8F;
  return table;
}

constexpr std::array<Lead, 256> kLeads = makeLeads();

// Length of the well-formed UTF-8 sequence starting at p (whose first byte is
// not ASCII), or 0 when that first byte starts none.
inline std::size_t sequenceLength(const unsigned char* p, std::size_t avail) {
  if (avail < kMaxSequenceBytes) {
    // Near the end: zero padding fails every check a missing byte would.
    std::array<unsigned char, kMaxSequenceBytes> padded{};
    std::memcpy(padded.data(), p, avail);
    return sequenceLength(padded.data(), kMaxSequenceBytes);
  }
  const Lead lead = kLeads[p[0]];
  // All tests are evaluated, without branches: in binary data their
  // outcomes are random and would defeat branch prediction.
  const bool valid = (lead.length != 0) & (p[1] >= lead.secondLo) & (p[1] <= lead.secondHi) &
                     ((lead.length < 3) | isContinuation(p[2])) & ((lead.length < 4) | isContinuation(p[3]));
  return valid ? lead.length : 0;
}

#if defined(__SSE2__)
constexpr std::size_t kBlockBytes = sizeof(__m128i);
#endif

#if defined(__SSE2__)
// The bytes of v whose class is not kPlain, as a bit mask. As signed bytes,
// everything below 0x20 is either a control character or not ASCII. Of the
// rest, '"' and '&' (0x22, 0x26) are the bytes that read 0x26 with bit 2
// set, '<' and '>' (0x3C, 0x3E) those that read 0x3E with bit 1 set.
inline __m128i specialBytes(__m128i v) {
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(kFirstPrintable)));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')));
  return _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
}
#endif

// Copies the bytes from i on whose class is kPlain to dst, up to n; leaves
// i at the first other byte (or n) and returns the end of what was copied.
// Blocks are stored whole before they are checked, so dst needs room for one
// block past what is copied (the caller's room per input byte covers it).
inline char* copyPlain(const unsigned char* data, std::size_t& i, std::size_t n, char* dst) {
#if defined(__SSE2__)
  while (i + kBlockBytes <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(specialBytes(v))); mask != 0) {
      const auto plain = static_cast<std::size_t>(std::countr_zero(mask));
      i += plain;
      return dst + plain;
    }
    i += kBlockBytes;
    dst += kBlockBytes;
  }
#endif
  while (i < n && kClasses[data[i]] == kPlain) *dst++ = static_cast<char>(data[i++]);
  return dst;
}

// The ways of copying plain text that escapeChunk can be built with.
struct NarrowScan {
  static char* CopyPlain(const unsigned char* data, std::size_t& i, std::size_t n, char* dst) {
    return copyPlain(data, i, n, dst);
  }
};

#if defined(KESTRUN_WIDE_SCAN)
constexpr std::size_t kWideBlockBytes = sizeof(__m256i);

// specialBytes for 32 bytes.
__attribute__((target("avx2"))) inline __m256i wideSpecialBytes(__m256i v) {
  __m256i special = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(kFirstPrintable)), v);
  special = _mm256_or_si256(
      special, _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x04)), _mm256_set1_epi8('&')));
  special = _mm256_or_si256(
      special, _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x02)), _mm256_set1_epi8('>')));
  return _mm256_or_si256(special, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
}

struct WideScan {
  // copyPlain 32 bytes at a time; the rest of the text as copyPlain does it.
  __attribute__((target("avx2"))) static char* CopyPlain(const unsigned char* data, std::size_t& i,
                                                         std::size_t n, char* dst) {
    while (i + kWideBlockBytes <= n) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
      if (const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(wideSpecialBytes(v))); mask != 0) {
        const auto plain = static_cast<std::size_t>(std::countr_zero(mask));
        i += plain;
        return dst + plain;
      }
      i += kWideBlockBytes;
      dst += kWideBlockBytes;
    }
    return copyPlain(data, i, n, dst);
  }
};
#endif

// U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
inline bool isLineOrParagraphSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// Input bytes escaped per reservation of output space: bounds the unused
// space a reservation for the worst case can leave behind.
constexpr std::size_t kChunkBytes = std::size_t{64} * 1024;

// Output space that escaping len input bytes can need: a well-formed
// sequence may run past the end of a chunk by up to three bytes, copied as
// they are.
constexpr std::size_t maxEscapedSize(std::size_t len) {
  return kMaxEscapeBytes * len + kMaxSequenceBytes;
}

// Escapes data from i until at least chunkEnd into dst, which has room for
// maxEscapedSize(chunkEnd - i) bytes; returns the end of what was written and
// leaves i after the last byte consumed. n is the end of the whole input,
// for sequences that straddle chunkEnd.
template <class Scan>
[[gnu::always_inline]] inline char* escapeChunkWith(const unsigned char* data, std::size_t& i,
                                                    std::size_t chunkEnd, std::size_t n, char* dst) {
  while (i < chunkEnd) {
    // The byte after an escape is checked alone first: in binary data it
    // often needs one too.
    if (kClasses[data[i]] == kPlain) {
      *dst++ = static_cast<char>(data[i++]);
      dst = Scan::CopyPlain(data, i, chunkEnd, dst);
      if (i == chunkEnd) break;
    }
    const unsigned char b = data[i];
    const Escape* escape = &kEscapes[b];
    std::size_t consumed = 1;
    if (kClasses[b] == kMultiByte) {
      const std::size_t len = sequenceLength(data + i, n - i);
      if (len == 0) {
        escape = &kReplacementEscape;
      } else if (len == 3 && isLineOrParagraphSeparator(data + i)) {
        escape = data[i + 2] == 0xA8 ? &kLineSeparatorEscape : &kParagraphSeparatorEscape;
        consumed = len;
      } else {
        // Valid UTF-8 is copied as it is.
        std::memcpy(dst, data + i, len);
        dst += len;
        i += len;
        continue;
      }
    }
    // All escapes are copied at full width, then only their own length is
    // kept: the room reserved per input byte covers the longest.
    std::memcpy(dst, escape->text.data(), kMaxEscapeBytes);
    dst += escape->size;
    i += consumed;
  }
  return dst;
}

using EscapeChunk = char* (*)(const unsigned char* data, std::size_t& i, std::size_t chunkEnd, std::size_t n,
                              char* dst);

char* escapeChunkNarrow(const unsigned char* data, std::size_t& i, std::size_t chunkEnd, std::size_t n,
                        char* dst) {
  return escapeChunkWith<NarrowScan>(data, i, chunkEnd, n, dst);
}

#if defined(KESTRUN_WIDE_SCAN)
__attribute__((target("avx2"))) char* escapeChunkWide(const unsigned char* data, std::size_t& i,
                                                      std::size_t chunkEnd, std::size_t n, char* dst) {
  return escapeChunkWith<WideScan>(data, i, chunkEnd, n, dst);
}
#endif

EscapeChunk pickEscapeChunk() {
#if defined(KESTRUN_WIDE_SCAN)
  if (__builtin_cpu_supports("avx2")) return escapeChunkWide;
#endif
  return escapeChunkNarrow;
}

// Longest double text: sign, "0.00000" and 17 digits, or 17 digits, a point
// and "e-324".
constexpr std::size_t kNumberBufferSize = 64;

template <class Int>
void appendInteger(std::string& out, Int v) {
  std::array<char, kNumberBufferSize> buf;
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), res.ptr);
}

// Doubles whose decimal exponent lies in [-6, 21) are written without an
// exponent, the rest as d.ddde+XX.
constexpr int kMinPlainExponent = -6;
constexpr int kMaxPlainExponent = 21;

// Writes v from its shortest round-trip digits. The digits come from the
// scientific form because the fixed form of large values prints every digit
// of the exact binary value (123456789012345683968 rather than ...680000).
void appendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  std::array<char, kNumberBufferSize> sci;
  const char* end = std::to_chars(sci.data(), sci.data() + sci.size(), v, std::chars_format::scientific).ptr;
  const char* p = sci.data();
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // "d.ddde-XX": the digits without the point, and the exponent.
  std::array<char, kNumberBufferSize> digits;
  std::size_t count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  const std::string_view d(digits.data(), count);
  const int point = exponent + 1;  // digits before the decimal point
  if (exponent < kMinPlainExponent || exponent >= kMaxPlainExponent) {
    out.push_back(d[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(d.substr(1));
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    appendInteger(out, exponent < 0 ? -exponent : exponent);
  } else if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(d);
  } else if (static_cast<std::size_t>(point) >= count) {
    out.append(d);
    out.append(static_cast<std::size_t>(point) - count, '0');
  } else {
    out.append(d.substr(0, static_cast<std::size_t>(point)));
    out.push_back('.');
    out.append(d.substr(static_cast<std::size_t>(point)));
  }
}

std::string_view keyView(const boost::json::key_value_pair& kv) {
  const auto key = kv.key();
  return {key.data(), key.size()};
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  const auto* data = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Room for text that needs no escape plus one chunk's worst case, so that
  // ordinary output is escaped without the buffer ever moving.
  out.reserve(out.size() + n + maxEscapedSize(std::min(n, kChunkBytes)) + 2);
  static const EscapeChunk escapeChunk = pickEscapeChunk();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    const std::size_t chunkEnd = i + std::min(n - i, kChunkBytes);
    const std::size_t base = out.size();
    out.resize_and_overwrite(base + maxEscapedSize(chunkEnd - i), [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(escapeChunk(data, i, chunkEnd, n, buf + base) - buf);
    });
  }
  out.push_back('"');
}

Writer::Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}

void Writer::newline() {
  if (!indent_) return;
  out_.push_back('\n');
  out_.append(hasItems_.size() * kIndentWidth, ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasItems_.empty()) return;  // the top-level value
  if (hasItems_.back()) out_.push_back(',');
  hasItems_.back() = true;
  newline();
}

void Writer::close(char bracket) {
  const bool hadItems = hasItems_.back();
  hasItems_.pop_back();
  if (hadItems) newline();  // at the parent's indent
  out_.push_back(bracket);
}

void Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  hasItems_.push_back(false);
}

void Writer::EndObject() {
  close('}');
}

void Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  hasItems_.push_back(false);
}

void Writer::EndArray() {
  close(']');
}

void Writer::Key(std::string_view name) {
  beforeValue();
  AppendString(out_, name);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}

void Writer::Int(int64_t v) {
  beforeValue();
  appendInteger(out_, v);
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  appendInteger(out_, v);
}

void Writer::Double(double v) {
  beforeValue();
  appendDouble(out_, v);
}

void Writer::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  beforeValue();
  out_.append("null");
}

void Writer::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
}

void Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      Null();
      break;
    case boost::json::kind::bool_:
      Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      Uint(v.get_uint64());
      break;
    case boost::json::kind::double_:
      Double(v.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      String({s.data(), s.size()});
      break;
    }
    case boost::json::kind::array:
      BeginArray();
      for (const auto& element : v.get_array()) Value(element);
      EndArray();
      break;
    case boost::json::kind::object:
      writeObject(v.get_object());
      break;
  }
}

void Writer::writeObject(const boost::json::object& o) {
  BeginObject();
  // This object's slice of members_; deeper objects push theirs after it, so
  // the slice is addressed by index (the vector may reallocate meanwhile).
  const std::size_t first = members_.size();
  for (const auto& kv : o) members_.push_back(&kv);
  std::sort(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end(),
            [](const boost::json::key_value_pair* a, const boost::json::key_value_pair* b) {
              return keyView(*a) < keyView(*b);  // char_traits<char> compares as unsigned bytes
            });
  const std::size_t last = members_.size();
  for (std::size_t i = first; i < last; ++i) {
    const boost::json::key_value_pair& kv = *members_[i];
    Key(keyView(kv));
    Value(kv.value());
  }
  members_.resize(first);
  EndObject();
}

std::string Serialize(const boost::json::value& v) {
  std::string out;
  Writer w(out);
  w.Value(v);
  return out;
}

}  // namespace kestrun::json
