/*
 * Checks the JSON reader through its three entry points: Parse, FindMember and KindName. Parse
 * turns text into a Boost.JSON value, and each test compares it with Boost.JSON itself, the
 * standard library's number conversions or hand-written expected output. The mustParse helper
 * wraps Parse so that a failed read is reported but the test still gets a value to inspect.
 */
#include "json/read.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kestrun::json {
namespace {

boost::json::value mustParse(std::string_view text) {
  auto v = Parse(text);
  // Google Test evaluates the streamed message only when the check fails, so v.error() is read
  // only when Parse reported an error.
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().message;
  // On failure this returns a null value, so the case goes on to its own checks and reports there.
  return v ? std::move(*v) : boost::json::value();
}

// FindMember folds only ASCII letters and, of several matching names, returns the value of the
// last one in the text.
TEST(FindMember, IgnoresAsciiCaseAndTakesTheLastMatch) {
  struct Case {
    const char* object;
    const char* name;
    std::optional<const char*> want;  // the member's value as compact JSON
  };
  const std::vector<Case> cases = {
      {R"({"method":"ping"})", "method", "\"ping\""},
      {R"({"Method":"ping"})", "method", "\"ping\""},
      {R"({"METHOD":"ping"})", "mEtHoD", "\"ping\""},
      {R"({"id":1,"ID":2})", "id", "2"},
      {R"({"ID":1,"id":2})", "Id", "2"},
      // An exact repeat later in the text outranks a case variant between them.
      {R"({"ID":1,"id":2,"ID":3})", "id", "3"},
      {R"({"id":1,"Id":2,"id":3,"x":0})", "ID", "3"},
      {R"({"_meta":{},"_META":null})", "_meta", "null"},
      {R"({"protocolVersion":"a"})", "protocolversion", "\"a\""},
      {R"({})", "id", std::nullopt},
      {R"({"i":1,"idd":2})", "id", std::nullopt},
      // Only letters fold: these pairs differ by the 0x20 bit too.
      {R"({"`":1})", "@", std::nullopt},
      {R"({"{a}":1})", "[A]", std::nullopt},
      {R"({"a_b":1})",
       "A\x7f"
       "B",
       std::nullopt},
      {"{\"\xc3\xa9\":1}", "\xc3\x89", std::nullopt},
      {"{\"\xc3\xa9\":1}", "\xc3\xa9", "1"},
  };
  for (const auto& c : cases) {
    const auto v = mustParse(c.object);
    // FindMember returns a pointer into the object, or nullptr when no name matches.
    const boost::json::value* found = FindMember(v.as_object(), c.name);
    if (!c.want) {
      EXPECT_EQ(found, nullptr) << c.object << " " << c.name;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.object << " " << c.name;
    // Values are compared as compact serialized JSON, so strings keep their quotes and null reads
    // as the text null.
    EXPECT_EQ(boost::json::serialize(*found), *c.want) << c.object << " " << c.name;
  }
}

// A repeated name keeps only its last value, and the member moves to the place of its last
// occurrence. For example, {"a":1,"b":2,"a":3} is held as {"b":2,"a":3}.
TEST(Parse, RepeatedNamesKeepTheLastValueAtTheLastPlace) {
  struct Case {
    const char* in;
    const char* want;  // members in the order they are held
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})"},
      {R"([{"x":{"y":1,"y":2}},{"x":0,"x":{"z":[1],"z":[2]}}])", R"([{"x":{"y":2}},{"x":{"z":[2]}}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(mustParse(c.in)), c.want) << c.in;
  }

  // Large objects find repeats another way; same outcome.
  std::string in = "{";
  // The expected object has every member k0 to k39 in order, except k3 and k17, whose last values
  // move to the end.
  std::string want = "{";
  constexpr int kMembers = 40;
  for (int i = 0; i < kMembers; ++i) {
    in += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Members 3 and 17 are left out here because the input repeats them at the end with new
    // values.
    if (i != 3 && i != 17) want += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  in += R"("k17":"x","k3":"y"})";
  want += R"("k17":"x","k3":"y"})";
  EXPECT_EQ(boost::json::serialize(mustParse(in)), want);
}

TEST(Parse, KeepsBytesThatAreNotUtf8) {
  // Neither the key nor the value is valid UTF-8, yet both must come back byte for byte.
  const auto v = mustParse("{\"k\xff\":\"a\xc0\x80\xed\xa0\x80z\"}");
  const auto& o = v.as_object();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(std::string_view(o.begin()->key()), "k\xff");
  EXPECT_EQ(std::string_view(o.begin()->value().as_string()), "a\xc0\x80\xed\xa0\x80z");
}

TEST(Parse, ReadsEveryKindWithSurroundingWhitespace) {
  const auto v =
      mustParse(" \n\t{\"a\":[1,-3,2.5,18446744073709551615,true,false,null,\"s\\u00e9\\n\"],\"o\":{}} \r\n");
  // Boost.JSON prints 2.5 as 2.5E0, keeps the largest uint64 as an integer, and writes the escaped
  // character as its raw UTF-8 bytes.
  EXPECT_EQ(boost::json::serialize(v),
            "{\"a\":[1,-3,2.5E0,18446744073709551615,true,false,null,\"s\xc3\xa9\\n\"],\"o\":{}}");
  const auto& a = v.at("a").as_array();
  // Small integers read as int64, integers above the int64 range read as uint64, and numbers with
  // a fraction read as double.
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_TRUE(a[2].is_double());
  EXPECT_TRUE(a[3].is_uint64());
  EXPECT_EQ(mustParse("  7 ").as_int64(), 7);
  EXPECT_EQ(mustParse("\"x\"").as_string(), "x");
  // A long string with escapes reaches the builder in pieces.
  std::string longText = "\"";
  for (int i = 0; i < 10000; ++i) longText += "ab\\\"";
  longText += "\"";
  // Each of the 10000 pieces is four characters of text that decode to three: a, b and a quote.
  // That gives 30000 characters.
  EXPECT_EQ(mustParse(longText).as_string().size(), 30000u);
}

TEST(Parse, ZeroWithALargeExponentIsZero) {
  // Boost.JSON's own reading of these is NaN, which no id or integer
  // conversion may be handed.
  for (const char* text : {"0e400", "0E6888", "-0e400", "0.000e999", "[0e400]"}) {
    const auto v = mustParse(text);
    // The bracketed case checks the same rule for a number inside an array.
    const auto& number = v.is_array() ? v.as_array().at(0) : v;
    ASSERT_TRUE(number.is_double()) << text;
    // -0e400 passes too, because -0.0 compares equal to 0.0.
    EXPECT_EQ(number.get_double(), 0.0) << text;
  }
  // Other numbers that overflow stay infinite.
  EXPECT_EQ(mustParse("1e400").as_double(), std::numeric_limits<double>::infinity());
}

TEST(Parse, DoublesAreTheNearestToTheirText) {
  // Texts that the reader's own conversion puts units in the last place
  // off (more with more digits), and the shortest text of random doubles of every magnitude: each
  // must read back as exactly the double it names.
  std::vector<std::string> texts = {"1.3927926388013963e-143",
                                    "5.409760742964738e+124",
                                    "-2.128409656321987e-239",
                                    "2.2250738585072014e-308",
                                    "5e-324",
                                    "1.7976931348623157e308",
                                    "-922337295.50036854775808",
                                    "0.1000000000000000055511151231257827021181583404541015625"};
  // A fixed seed keeps the random texts the same on every run.
  std::mt19937_64 rng(7);
  while (texts.size() < 20000) {
    // Random 64-bit patterns cover every exponent. Patterns that are not finite are skipped
    // because they have no JSON text.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::array<char, 32> buf{};
    // std::to_chars without a format writes the shortest text that reads back as the same double.
    texts.emplace_back(buf.data(), std::to_chars(buf.data(), buf.data() + buf.size(), d).ptr);
  }
  for (const std::string& text : texts) {
    double want = 0;
    // std::from_chars rounds correctly, so its result is the reference.
    std::from_chars(text.data(), text.data() + text.size(), want);
    const boost::json::value v = mustParse("[" + text + "]");
    const boost::json::value& number = v.as_array().at(0);
    if (!number.is_double()) continue;  // an integer text, read as an integer
    // Comparing bit patterns also tells -0.0 from 0.0 and catches any difference in the last
    // place.
    ASSERT_EQ(std::bit_cast<uint64_t>(number.get_double()), std::bit_cast<uint64_t>(want)) << text;
  }
}

TEST(Parse, FaultsCarryTheReadersDescription) {
  const char* inputs[] = {"", "   ", "[1,", "[1,]", "{} x", "{\"a\" 1}", "nul", "\"abc", "{\"a\":1}}", "01"};
  // The reference read allows invalid UTF-8, so each input fails for the same reason under both
  // readers.
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  for (const char* in : inputs) {
    boost::system::error_code ec;
    boost::json::parse(in, ec, {}, options);
    ASSERT_TRUE(ec) << in;
    const auto got = Parse(in);
    ASSERT_FALSE(got.has_value()) << in;
    // Parse must pass on Boost.JSON's own message for each fault.
    EXPECT_EQ(got.error().message, ec.message()) << in;
    // Syntax faults carry no numeric code.
    EXPECT_EQ(got.error().code, std::nullopt) << in;
  }
}

TEST(Parse, NestingLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Deeper than Boost.JSON's default limit of 32.
  EXPECT_TRUE(Parse(nested(64)).has_value());
  // kMaxDepth levels are accepted, and one level more is refused with Boost.JSON's too_deep
  // message.
  EXPECT_TRUE(Parse(nested(kMaxDepth)).has_value());
  const auto tooDeep = Parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().message, boost::json::make_error_code(boost::json::error::too_deep).message());
}

TEST(KindName, NamesEveryKind) {
  // int64, uint64 and double values all report the same name, "number".
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},  {"true", "boolean"}, {"-1", "number"}, {"18446744073709551615", "number"},
      {"1.5", "number"}, {"\"1\"", "string"}, {"[]", "array"},  {"{}", "object"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(KindName(mustParse(text)), want) << text;
  }
}

}  // namespace
}  // namespace kestrun::json
