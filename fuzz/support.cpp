/*
 * Implements the shared fuzz helpers on raw bytes, with a single UTF-8 scanner, wellFormedLength,
 * beneath the validity test, the replacement model and the JSON escaping model. Fail reports a
 * failed check and aborts. StrictParse parses output as a client would, with room for the nesting
 * a reply adds. SameNumber and SameAfterWriting model what a value reads back as once written, and
 * NamesCollideAfterWriting tells when that model cannot be used on a value.
 */
#include "support.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "json/read.hpp"
#include "json/writer.hpp"

namespace kestrun::fuzz {

// Prints file, line and the condition's text to stderr, then aborts, which libFuzzer reports as a
// crash.
void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

namespace {

// Levels a reply adds around what it carries ("error", "data").
constexpr std::size_t ReplyNestingMargin = 8;

// Byte-level forms of the UTF-8 model on raw pointers: no standard-library
// calls in the per-byte loops, whose shared instantiations may be the
// coverage-instrumented copies from the targets.
std::size_t wellFormedLength(const unsigned char* p, std::size_t avail) {
  // Past the end, at() yields 0x100, which lies outside every byte range tested, so a sequence cut
  // off at the end gives 0 without reading beyond avail.
  const auto at = [&](std::size_t k) -> unsigned { return k < avail ? p[k] : 0x100; };
  const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = at(0);
  if (b0 <= 0x7F) return 1;
  // C0 and C1 fail here and fall through to 0, since they could only start overlong two-byte
  // forms.
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  // The second byte's range narrows for E0 and F0 (no overlong forms), ED (no surrogates) and F4
  // (nothing above U+10FFFF). For example, ED A0 80 gives 0 because A0 is above 9F.
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (in(b0, 0xE0, 0xEF)) return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  if (in(b0, 0xF0, 0xF4)) {
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  // Lone continuation bytes 80–BF and leads F5–FF start no sequence.
  return 0;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

boost::json::value StrictParse(std::string_view text, boost::system::error_code& ec) {
  boost::json::parse_options options;
  // Allows kMaxDepth plus the levels a reply wraps around what it carries, so an echoed value
  // nested to the read limit still parses.
  options.max_depth = json::kMaxDepth + ReplyNestingMargin;
  return boost::json::parse(text, ec, {}, options);
}

std::size_t WellFormedLength(std::string_view s, std::size_t i) {
  return wellFormedLength(bytes(s) + i, s.size() - i);
}

bool IsValidUtf8(std::string_view s) {
  const unsigned char* p = bytes(s);
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    // Each well-formed sequence is skipped whole, and a single 0 makes the text invalid.
    const std::size_t len = wellFormedLength(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The buffer is sized for every byte being replaced and cut to size at the end. For example,
// "a\xFFb" gets 9 bytes and ends as 5: a, EF BF BD, b.
std::string ReplaceInvalidUtf8(std::string_view s) {
  const unsigned char* p = bytes(s);
  const std::size_t n = s.size();
  // Each input byte becomes at most the three bytes of U+FFFD.
  std::string out(n * ReplacementCharacter.size(), '\0');
  char* dst = out.data();
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = wellFormedLength(p + i, n - i);
    // Replacement is per byte: E0 80 gives two U+FFFD, since E0 fails with 80 below A0 and then 80
    // fails alone.
    if (len == 0) {
      std::memcpy(dst, ReplacementCharacter.data(), ReplacementCharacter.size());
      dst += ReplacementCharacter.size();
      ++i;
    } else {
      std::memcpy(dst, p + i, len);
      dst += len;
      i += len;
    }
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

std::string EscapedJsonString(std::string_view s) {
  static constexpr char Hex[] = "0123456789abcdef";
  constexpr std::size_t LongestEscape = 6;
  const unsigned char* p = bytes(s);
  const std::size_t n = s.size();
  std::string out(2 + n * LongestEscape, '\0');
  char* dst = out.data();
  const auto put = [&dst](std::string_view text) {
    std::memcpy(dst, text.data(), text.size());
    dst += text.size();
  };
  *dst++ = '"';
  for (std::size_t i = 0; i < n;) {
    const unsigned b = p[i];
    const std::size_t len = wellFormedLength(p + i, n - i);
    if (len == 0) {
      put("\\ufffd");
    } else if (len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      put(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
    } else if (len > 1) {
      put({s.data() + i, len});
    } else if (b == '"') {
      put("\\\"");
    } else if (b == '\\') {
      put("\\\\");
    } else if (b == '\b') {
      put("\\b");
    } else if (b == '\f') {
      put("\\f");
    } else if (b == '\n') {
      put("\\n");
    } else if (b == '\r') {
      put("\\r");
    } else if (b == '\t') {
      put("\\t");
    } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      const char u[] = {'\\', 'u', '0', '0', Hex[b >> 4], Hex[b & 0xF]};
      put({u, sizeof u});
    } else {
      *dst++ = static_cast<char>(b);
    }
    i += len == 0 ? 1 : len;
  }
  *dst++ = '"';
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

bool FreeOfEmbeddingHazards(std::string_view text) {
  const unsigned char* p = bytes(text);
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned b = p[i];
    if (b < 0x20 || b == '<' || b == '>' || b == '&') return false;
    // U+2028 and U+2029: E2 80 A8 and E2 80 A9.
    if (b == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) return false;
  }
  return true;
}

bool IsNumber(const boost::json::value& v) {
  return v.is_int64() || v.is_uint64() || v.is_double();
}

bool SameNumber(const boost::json::value& a, const boost::json::value& b) {
  // Whenever either side is a double, both sides are converted to double and compared that way.
  if (a.is_double() || b.is_double()) {
    const auto asDouble = [](const boost::json::value& v) {
      if (v.is_int64()) return static_cast<double>(v.get_int64());
      if (v.is_uint64()) return static_cast<double>(v.get_uint64());
      return v.get_double();
    };
    return asDouble(a) == asDouble(b);
  }
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const boost::json::value& s = a.is_int64() ? a : b;  // signed
  const boost::json::value& u = a.is_int64() ? b : a;  // unsigned
  // A negative int64 never equals any uint64; otherwise the values are compared as uint64.
  return s.get_int64() >= 0 && static_cast<uint64_t>(s.get_int64()) == u.get_uint64();
}

bool SameAfterWriting(const boost::json::value& a, const boost::json::value& b) {
  // Infinity and NaN are written as null, so they match only null.
  if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
  // Numbers are compared before kinds, since the double 3.0 may read back as an integer.
  if (IsNumber(a)) return IsNumber(b) && SameNumber(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::bool_:
      return a.get_bool() == b.get_bool();
    case boost::json::kind::string: {
      const auto& s = a.get_string();
      const auto& t = b.get_string();
      // Once a's string has its invalid bytes replaced, it must equal b's string byte for byte.
      return ReplaceInvalidUtf8({s.data(), s.size()}) == std::string_view(t.data(), t.size());
    }
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!SameAfterWriting(x[i], y[i])) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& member : x) {
        // Each member of a is looked up in b under its replaced name; with equal sizes this
        // matches one to one only when no names collide.
        const std::string name = ReplaceInvalidUtf8({member.key().data(), member.key().size()});
        const boost::json::value* other = y.if_contains(name);
        if (other == nullptr || !SameAfterWriting(member.value(), *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

bool NamesCollideAfterWriting(const boost::json::value& v) {
  if (const auto* arr = v.if_array()) {
    for (const auto& e : *arr) {
      if (NamesCollideAfterWriting(e)) return true;
    }
    return false;
  }
  const auto* obj = v.if_object();
  if (obj == nullptr) return false;
  // Nested values are checked first, then every later member name in the object is compared
  // against this one after replacement.
  for (auto i = obj->begin(); i != obj->end(); ++i) {
    if (NamesCollideAfterWriting(i->value())) return true;
    const std::string ni = ReplaceInvalidUtf8({i->key().data(), i->key().size()});
    for (auto j = std::next(i); j != obj->end(); ++j) {
      if (ni == ReplaceInvalidUtf8({j->key().data(), j->key().size()})) return true;
    }
  }
  return false;
}

}  // namespace kestrun::fuzz
