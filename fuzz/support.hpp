// What the fuzz targets share: a check that stops the run as a crash (so
// libFuzzer keeps the input), and reference models of UTF-8 replacement and
// JSON value equality written apart from the code they check.
//
// These are compiled without coverage instrumentation: a model's branches
// say nothing about the code under test, and instrumented loops over every
// byte of a large input would slow each run many times over.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrun::fuzz {

[[noreturn]] void Fail(const char* file, int line, const char* what);

}  // namespace kestrun::fuzz

// Stops the run, reported by libFuzzer as a crash with the input saved.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::kestrun::fuzz::Fail(__FILE__, __LINE__, #cond))

namespace kestrun::fuzz {

// Parses text as a client would: strict JSON, valid UTF-8 throughout, and
// nested as deeply as anything the server reads and wraps in a reply.
[[nodiscard]] boost::json::value StrictParse(std::string_view text, boost::system::error_code& ec);

// The UTF-8 encoding of U+FFFD.
inline constexpr std::string_view ReplacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s[i], or 0 when s[i] starts
// none. Follows the table of well-formed byte sequences of the Unicode
// standard range by range.
[[nodiscard]] std::size_t WellFormedLength(std::string_view s, std::size_t i);

[[nodiscard]] bool IsValidUtf8(std::string_view s);

// a == b, for long texts: kept out of the instrumented code.
[[nodiscard]] bool SameBytes(std::string_view a, std::string_view b);

// s with each byte that is not part of a well-formed sequence replaced by
// U+FFFD, one replacement per byte.
[[nodiscard]] std::string ReplaceInvalidUtf8(std::string_view s);

// The quoted JSON string the writer is to make of s, built from its rules:
// short escapes for quote, backslash, \b \f \n \r \t; \u00xx for other
// control characters and for "<", ">", "&"; \u2028 and \u2029 for those two
// characters; \ufffd for each byte outside a well-formed UTF-8 sequence; all
// else as it is.
[[nodiscard]] std::string EscapedJsonString(std::string_view s);

// Whether JSON text holds none of the characters escaped for safe embedding:
// control characters, "<", ">", "&", U+2028 and U+2029.
[[nodiscard]] bool FreeOfEmbeddingHazards(std::string_view text);

[[nodiscard]] bool IsNumber(const boost::json::value& v);

// Numbers compare by value whatever their kind: a writer may spell the
// double 3.0 as "3", which reads back as an integer.
[[nodiscard]] bool SameNumber(const boost::json::value& a, const boost::json::value& b);

// Whether b is what a reads back as once written: strings and member names
// with invalid UTF-8 replaced, numbers by value, non-finite doubles as null.
// Member order is not compared; where replacement makes two names of a
// become one, the caller must not use this.
[[nodiscard]] bool SameAfterWriting(const boost::json::value& a, const boost::json::value& b);

// Whether replacing invalid UTF-8 makes two member names of one object (at
// any depth) equal.
[[nodiscard]] bool NamesCollideAfterWriting(const boost::json::value& v);

}  // namespace kestrun::fuzz
