// json::Parse and Writer::Value on arbitrary text.
//
// Parse must accept exactly what Boost.JSON's parser accepts under the same
// options, with the same values (they differ in where a repeated member name
// is placed, and in the last digit of some doubles, which ours rounds
// correctly). A parsed value, written compactly, must be strict JSON that
// reads back as the same value (invalid UTF-8 replaced); written indented it
// must be the compact text plus white space between tokens; member names come
// out in byte order; and writing what was read back gives the same text again.
// Every double is written as text that a correctly rounding reader takes back
// to the same double.

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "json/read.hpp"
#include "json/writer.hpp"
#include "support.hpp"

namespace {

// How far apart ours and Boost.JSON's reading of one text may be, relative
// to its size; and the size below which both count as the same tiny value
// (correct rounding of subnormals differs from Boost.JSON's by more).
constexpr double CloseDoubles = 1e-12;
constexpr double TinyDouble = 1e-290;

using kestrun::fuzz::IsValidUtf8;

// The compact text of an indented one: white space outside strings removed.
std::string withoutLayout(std::string_view text) {
  std::string out;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\n') {
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Whether the member names of every object are in strictly increasing byte order.
bool namesSorted(const boost::json::value& v) {
  if (const auto* arr = v.if_array()) {
    for (const auto& e : *arr) {
      if (!namesSorted(e)) return false;
    }
    return true;
  }
  const auto* obj = v.if_object();
  if (obj == nullptr) return true;
  std::string_view previous;
  bool first = true;
  for (const auto& member : *obj) {
    const std::string_view name(member.key().data(), member.key().size());
    if (!first && !(previous < name)) return false;
    if (!namesSorted(member.value())) return false;
    previous = name;
    first = false;
  }
  return true;
}

// Whether ours holds the values Boost.JSON's parser read. Member order is
// not compared: that is where the two differ. Where Boost.JSON reads NaN (a
// zero with a large exponent) ours holds that zero. Doubles are close, not
// equal: Boost.JSON does not round every long text correctly (a few units in
// the last place off with many digits), and ours is read again with a reader
// that does (the unit tests hold it to exact values).
bool sameAsReference(const boost::json::value& ours, const boost::json::value& ref) {
  if (ref.is_double() && std::isnan(ref.get_double())) return ours.is_double() && ours.get_double() == 0.0;
  if (ref.is_double() && ours.is_double()) {
    const double r = ref.get_double();
    const double o = ours.get_double();
    if (o == r) return true;
    if (std::fabs(r) < TinyDouble && std::fabs(o) < TinyDouble) return true;
    return std::fabs(o - r) <= CloseDoubles * std::fabs(r);
  }
  if (ours.kind() != ref.kind()) return false;
  if (const auto* arr = ours.if_array()) {
    const auto& other = ref.get_array();
    if (arr->size() != other.size()) return false;
    for (std::size_t i = 0; i < arr->size(); ++i) {
      if (!sameAsReference((*arr)[i], other[i])) return false;
    }
    return true;
  }
  if (const auto* obj = ours.if_object()) {
    const auto& other = ref.get_object();
    if (obj->size() != other.size()) return false;
    for (const auto& m : *obj) {
      const auto* v = other.if_contains(m.key());
      if (v == nullptr || !sameAsReference(m.value(), *v)) return false;
    }
    return true;
  }
  return ours == ref;
}

// Whether v holds the double -0, which is written "-0" and so reads back as
// the integer 0.
bool holdsNegativeZero(const boost::json::value& v) {
  if (const auto* arr = v.if_array()) {
    for (const auto& e : *arr) {
      if (holdsNegativeZero(e)) return true;
    }
    return false;
  }
  if (const auto* obj = v.if_object()) {
    for (const auto& m : *obj) {
      if (holdsNegativeZero(m.value())) return true;
    }
    return false;
  }
  return v.is_double() && v.get_double() == 0.0 && std::signbit(v.get_double());
}

// Each finite double in v, written alone, must read back exactly.
void checkDoubles(const boost::json::value& v) {
  if (const auto* arr = v.if_array()) {
    for (const auto& e : *arr) checkDoubles(e);
  } else if (const auto* obj = v.if_object()) {
    for (const auto& m : *obj) checkDoubles(m.value());
  } else if (v.is_double() && std::isfinite(v.get_double())) {
    const double d = v.get_double();
    const std::string text = kestrun::json::Serialize(v);
    double back = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    FUZZ_CHECK(ec == std::errc() && end == text.data() + text.size());
    FUZZ_CHECK(back == d && std::signbit(back) == std::signbit(d));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = kestrun::json::Parse(text);

  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kestrun::json::kMaxDepth;
  boost::system::error_code ec;
  const boost::json::value reference = boost::json::parse(text, ec, {}, options);
  FUZZ_CHECK(parsed.has_value() == !ec);
  if (!parsed) return 0;
  FUZZ_CHECK(sameAsReference(*parsed, reference));
  checkDoubles(*parsed);

  const std::string compact = kestrun::json::Serialize(*parsed);
  const boost::json::value strict = kestrun::fuzz::StrictParse(compact, ec);
  FUZZ_CHECK(!ec);
  const auto back = kestrun::json::Parse(compact);
  FUZZ_CHECK(back.has_value());
  if (!kestrun::fuzz::NamesCollideAfterWriting(*parsed)) {
    FUZZ_CHECK(kestrun::fuzz::SameAfterWriting(*parsed, *back));
  }

  std::string indented;
  kestrun::json::Writer(indented, true).Value(*parsed);
  FUZZ_CHECK(withoutLayout(indented) == compact);
  const auto backIndented = kestrun::json::Parse(indented);
  FUZZ_CHECK(backIndented.has_value());
  FUZZ_CHECK(*backIndented == *back);

  // Replacing invalid UTF-8 may reorder names; valid text keeps its order.
  if (IsValidUtf8(text)) {
    FUZZ_CHECK(namesSorted(*back));
    if (!holdsNegativeZero(*parsed)) FUZZ_CHECK(kestrun::json::Serialize(*back) == compact);
  }
  return 0;
}
