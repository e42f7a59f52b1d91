#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::json {
namespace {

using namespace std::string_literals;

// Starts from an empty buffer, so the result is only the quoted JSON text that AppendString
// produced, ready to compare whole.
std::string escaped(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(AppendString, EscapesEveryByteClassExactly) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the JSON text, quotes included
  };
  // This is the six-character escape text, not the three UTF-8 bytes. Each byte that cannot start
  // or continue a valid sequence gets its own copy, so a truncated "\xe2\x82" gives two copies and
  // "\xf0\x80\x80\x80" gives four.
  const std::string rep = R"(\ufffd)";
  // In the overlong 2-byte case, C0 and C1 are rejected as leads, and then 80 and BF are lone
  // continuation bytes. That is why four input bytes yield four replacements rather than two.
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"plain ascii", "hello, world 42 ~!", R"("hello, world 42 ~!")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short control escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"NUL", "a\0b"s, R"("a\u0000b")"},
      {"other controls lowercase hex", "\x01\x1b\x1f\x0b", R"("\u0001\u001b\u001f\u000b")"},
      {"DEL unchanged", "\x7f", "\"\x7f\""},
      {"html characters", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"neighbours of the separators unchanged", "\u2027\u202a", "\"\u2027\u202a\""},
      {"valid 2-byte", "caf\xc3\xa9 \xc2\x80 \xdf\xbf", "\"caf\xc3\xa9 \xc2\x80 \xdf\xbf\""},
      {"valid 3-byte", "\xe2\x82\xac \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbd",
       "\"\xe2\x82\xac \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbd\""},
      {"valid 4-byte", "\xf0\x9f\x98\x80 \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
       "\"\xf0\x9f\x98\x80 \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf\""},
      {"lone continuation bytes", "a\x80z\xbf", "\"a" + rep + "z" + rep + "\""},
      {"overlong 2-byte leads", "\xc0\x80\xc1\xbf", "\"" + rep + rep + rep + rep + "\""},
      {"overlong 3-byte", "\xe0\x80\x80|\xe0\x9f\xbf", "\"" + rep + rep + rep + "|" + rep + rep + rep + "\""},
      {"overlong 4-byte", "\xf0\x80\x80\x80|\xf0\x8f\xbf\xbf",
       "\"" + rep + rep + rep + rep + "|" + rep + rep + rep + rep + "\""},
      {"surrogates", "\xed\xa0\x80|\xed\xbf\xbf", "\"" + rep + rep + rep + "|" + rep + rep + rep + "\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"" + rep + rep + rep + rep + "\""},
      {"bytes that never start a sequence", "\xf5\xf8\xfe\xff", "\"" + rep + rep + rep + rep + "\""},
      {"truncated 3-byte at end", "x\xe2\x82", "\"x" + rep + rep + "\""},
      {"truncated 3-byte before ascii",
       "\xe2\x82"
       "a",
       "\"" + rep + rep + "a\""},
      {"truncated 4-byte at end", "\xf0\x9f\x98", "\"" + rep + rep + rep + "\""},
      {"truncated 2-byte",
       "\xc3"
       "A\xc3",
       "\"" + rep + "A" + rep + "\""},
      {"valid after invalid", "\xff\xc3\xa9", "\"" + rep + "\xc3\xa9\""},
      {"escape then invalid then separator", "<\xff\u2028>", R"("\u003c\ufffd\u2028\u003e")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.in), c.want) << c.name;
  }
}

// AppendString adds to the buffer without clearing it, and an empty input still appends the two
// quote characters.
TEST(AppendString, AppendsAfterExistingText) {
  std::string out = "prefix:";
  AppendString(out, "a&b");
  AppendString(out, "");
  EXPECT_EQ(out, R"(prefix:"a\u0026b""")");
}

// An independent strict UTF-8 decoder: keeps each well-formed sequence and
// puts U+FFFD for each byte where decoding fails.
std::string replaceInvalidUtf8(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    // Lead classes are 0xxxxxxx for 1 byte, 110xxxxx for 2, 1110xxxx for 3 and 11110xxx for 4.
    // Continuation bytes and F8–FF leave len at 0 and fail. F5–F7 pass here as 4-byte leads but
    // fail the range check: F5 80 80 80 decodes to 0x140000.
    const auto lead = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    uint32_t cp = 0;
    // min is the smallest code point that needs this length, and anything below it is overlong.
    // For example, C0 80 decodes to 0, which is below 0x80, and E0 9F BF decodes to 0x7FF, which
    // is below 0x800.
    uint32_t min = 0;
    if (lead < 0x80) {
      len = 1;
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      len = 2;
      cp = lead & 0x1Fu;
      min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3;
      cp = lead & 0x0Fu;
      min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4;
      cp = lead & 0x07u;
      min = 0x10000;
    }
    // A sequence that runs past the end fails here before any byte beyond the input is read.
    bool ok = len != 0 && i + len <= in.size();
    // The loop stops at the first byte that is not 10xxxxxx. On failure only the lead is consumed,
    // so the following bytes are decoded again as their own starts. "\xe2\x82a" therefore gives
    // two replacements followed by a.
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // Surrogate code points are rejected even when well-formed in shape. For example, ED A0 80
    // decodes to 0xD800.
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      ++i;
    }
  }
  return out;
}

// The caller must pass a value below 0x110000. There is no surrogate check here, so randomText
// remaps surrogates before calling.
std::string encodeUtf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Random text biased toward the interesting cases: ASCII (controls and
// characters that need escapes included), stray high bytes, well-formed
// characters of every length, and sequences cut short.
std::string randomText(std::mt19937& rng) {
  std::uniform_int_distribution<int> pieces(0, 40);
  // Kind 0 gives a plain letter run, 1–3 a single ASCII byte (controls, quotes and <>& included),
  // 4–5 a byte with the high bit set, 6–8 a whole encoded character, and 9 a character cut short.
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<uint32_t> byte(0, 255);
  // Choosing a random upper bound first keeps short encodings common. Drawing uniformly below
  // 0x110000 would make nearly every character 4 bytes long.
  const uint32_t cpLimits[] = {0x80, 0x800, 0x10000, 0x110000};
  std::string s;
  const int n = pieces(rng);
  for (int p = 0; p < n; ++p) {
    const int k = kind(rng);
    if (k == 0) {
      // Long plain runs, so escapes fall at every offset of a scanned block.
      s.append(byte(rng) % 40, static_cast<char>('a' + byte(rng) % 26));
    } else if (k < 4) {
      s += static_cast<char>(byte(rng) & 0x7F);
    } else if (k < 6) {
      s += static_cast<char>(byte(rng) | 0x80);
    } else {
      uint32_t cp = std::uniform_int_distribution<uint32_t>(0, cpLimits[byte(rng) % 4] - 1)(rng);
      // Surrogates are swapped for U+2028 or U+2029, which keeps the encoding well-formed and adds
      // characters that must be escaped.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x2028 + (cp & 1);
      std::string enc = encodeUtf8(cp);
      // Kind 9 keeps between 1 and size−1 bytes, so a 4-byte character becomes a truncated
      // sequence of 1 to 3 bytes.
      if (k == 9 && enc.size() > 1) enc.resize(1 + byte(rng) % (enc.size() - 1));
      s += enc;
    }
  }
  return s;
}

TEST(AppendString, RandomBytesReadBackWithInvalidBytesReplaced) {
  // The fixed seed makes a failing input reproducible from run to run.
  std::mt19937 rng(20240601);
  for (int iter = 0; iter < 5000; ++iter) {
    const std::string in = randomText(rng);
    const std::string want = replaceInvalidUtf8(in);
    const std::string once = escaped(in);
    // Strict parsing: the written text must itself be valid UTF-8.
    boost::system::error_code ec;
    const auto back = boost::json::parse(once, ec);
    ASSERT_FALSE(ec) << ec.message() << " for " << once;
    ASSERT_TRUE(back.is_string());
    ASSERT_EQ(std::string_view(back.get_string()), want) << once;
    // Controls and <, > and & may appear only inside escapes. Bytes of 0x80 and above pass this
    // check because they are compared as unsigned.
    for (const char c : once) {
      ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&') << once;
    }
    ASSERT_EQ(once.find("\u2028"), std::string::npos);
    ASSERT_EQ(once.find("\u2029"), std::string::npos);
    // The wire carries escaped text escaped once more.
    const auto twice = boost::json::parse(escaped(once), ec);
    ASSERT_FALSE(ec);
    ASSERT_EQ(std::string_view(twice.get_string()), once);
  }
}

TEST(AppendString, LongInputsEscapeTheSameAsShortOnes) {
  // A fragment with every kind of byte, repeated past a few hundred KiB and
  // shifted by each offset, so that any internal block boundary cuts it at
  // every place, inside a multi-byte character included.
  const std::string fragment = "x\xf0\x9f\x98\x80\xe2\x80\xa8<\xff\xc3\xa9\n\xe2\x82\xac\xe2\x82";
  // Stripping the quotes lets copies be concatenated. This works because the fragment escapes the
  // same next to itself as alone: its trailing E2 82 meets the next fragment's 'x' (or the end of
  // input), giving two replacements either way.
  const std::string one = escaped(fragment);
  const std::string_view fragmentEscaped = std::string_view(one).substr(1, one.size() - 2);
  constexpr std::size_t kRepeats = 12000;
  // Each shift prepends one more 'y', so every byte of the fragment, including those inside
  // multi-byte characters, falls at every offset relative to any fixed block size.
  for (std::size_t shift = 0; shift < fragment.size(); ++shift) {
    std::string in(shift, 'y');
    std::string want = "\"" + in;
    for (std::size_t r = 0; r < kRepeats; ++r) {
      in += fragment;
      want += fragmentEscaped;
    }
    want += "\"";
    const std::string got = escaped(in);
    // The mismatch is computed only to report where the output first differs.
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    ASSERT_TRUE(got == want) << "shift " << shift << ": sizes " << got.size() << " and " << want.size()
                             << ", first difference at " << (diff.first - got.begin());
  }
}

// Each case runs the same build on a compact Writer and on an indented one (second argument true).
// The indented form uses two spaces per level and ": " after keys, while empty containers stay as
// {} and [] in both.
TEST(Writer, LayoutsCompactAndIndented) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> build;
    std::string compact;
    std::string indented;
  };
  const std::vector<Case> cases = {
      {"exec result",
       [](Writer& w) {
         w.BeginObject();
         w.Key("stdout");
         w.String("hi");
         w.Key("stderr");
         w.String("");
         w.Key("exit_code");
         w.Int(0);
         w.EndObject();
       },
       R"({"stdout":"hi","stderr":"","exit_code":0})",
       "{\n  \"stdout\": \"hi\",\n  \"stderr\": \"\",\n  \"exit_code\": 0\n}"},
      {"exec result with error",
       [](Writer& w) {
         w.BeginObject();
         w.Key("stdout");
         w.String("a\nb");
         w.Key("stderr");
         w.String("<x>");
         w.Key("exit_code");
         w.Int(-1);
         w.Key("error");
         w.String("timed out");
         w.EndObject();
       },
       R"({"stdout":"a\nb","stderr":"\u003cx\u003e","exit_code":-1,"error":"timed out"})",
       "{\n  \"stdout\": \"a\\nb\",\n  \"stderr\": \"\\u003cx\\u003e\",\n  \"exit_code\": -1,\n"
       "  \"error\": \"timed out\"\n}"},
      {"nested containers and empty ones",
       [](Writer& w) {
         w.BeginObject();
         w.Key("a");
         w.BeginArray();
         w.Int(1);
         w.BeginObject();
         w.Key("b");
         w.BeginArray();
         w.EndArray();
         w.EndObject();
         w.BeginObject();
         w.EndObject();
         w.EndArray();
         w.Key("c");
         w.BeginObject();
         w.Key("d");
         w.Bool(true);
         w.Key("e");
         w.Null();
         w.EndObject();
         w.Key("f");
         w.BeginArray();
         w.BeginArray();
         w.EndArray();
         w.EndArray();
         w.EndObject();
       },
       R"({"a":[1,{"b":[]},{}],"c":{"d":true,"e":null},"f":[[]]})",
       "{\n"
       "  \"a\": [\n"
       "    1,\n"
       "    {\n"
       "      \"b\": []\n"
       "    },\n"
       "    {}\n"
       "  ],\n"
       "  \"c\": {\n"
       "    \"d\": true,\n"
       "    \"e\": null\n"
       "  },\n"
       "  \"f\": [\n"
       "    []\n"
       "  ]\n"
       "}"},
      {"empty object",
       [](Writer& w) {
         w.BeginObject();
         w.EndObject();
       },
       "{}", "{}"},
      {"empty array",
       [](Writer& w) {
         w.BeginArray();
         w.EndArray();
       },
       "[]", "[]"},
      {"array of scalars and number extremes",
       [](Writer& w) {
         w.BeginArray();
         w.Int(std::numeric_limits<int64_t>::min());
         w.Int(std::numeric_limits<int64_t>::max());
         w.Uint(std::numeric_limits<uint64_t>::max());
         w.Double(2.5);
         w.Bool(false);
         w.String("x");
         w.EndArray();
       },
       R"([-9223372036854775808,9223372036854775807,18446744073709551615,2.5,false,"x"])",
       "[\n  -9223372036854775808,\n  9223372036854775807,\n  18446744073709551615,\n  2.5,\n  false,\n"
       "  \"x\"\n]"},
      {"raw text copied unchanged",
       [](Writer& w) {
         w.BeginObject();
         w.Key("params");
         // Raw text is inserted byte for byte, and its inner spacing is kept even in the indented
         // layout.
         w.Raw(R"({"x": [1, 2]})");
         w.Key("n");
         w.Raw("7");
         w.EndObject();
       },
       R"({"params":{"x": [1, 2]},"n":7})", "{\n  \"params\": {\"x\": [1, 2]},\n  \"n\": 7\n}"},
      {"escaped key and top-level string",
       [](Writer& w) {
         w.BeginObject();
         w.Key("k\"<");
         w.String("\xff");
         w.EndObject();
       },
       R"({"k\"\u003c":"\ufffd"})", "{\n  \"k\\\"\\u003c\": \"\\ufffd\"\n}"},
      {"top-level scalar", [](Writer& w) { w.String("a&b"); }, R"("a\u0026b")", R"("a\u0026b")"},
  };
  for (const auto& c : cases) {
    std::string compact;
    Writer cw(compact);
    c.build(cw);
    EXPECT_EQ(compact, c.compact) << c.name;
    std::string indented;
    Writer iw(indented, true);
    c.build(iw);
    EXPECT_EQ(indented, c.indented) << c.name;
  }
}

TEST(Writer, DoublesShortestWithPlainOrExponentForm) {
  struct Case {
    double in;
    const char* want;
  };
  // Shortest round-trip digits are written in plain form from 1e-6 up to below 1e21, and with an
  // exponent carrying an explicit sign ("e+21", "e-7") outside that range. For
  // 123456789012345678901.0 the shortest digits are 12345678901234568, padded with zeros.
  // Non-finite values become null, and -0 keeps its sign.
  const Case cases[] = {
      {3.0, "3"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {123456789.125, "123456789.125"},
      {9007199254740992.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1.2345e-100, "1.2345e-100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer(out).Double(c.in);
    EXPECT_EQ(out, c.want) << "for " << c.in;
  }
}

TEST(Writer, DoublesReadBackToTheSameValue) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Raw 64-bit patterns cover every exponent, subnormals included. Non-finite patterns are
    // skipped because they are written as null.
    const double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    std::string out;
    Writer(out).Double(v);
    double back = 0;
    // from_chars must consume the whole text and give identical bits, which also tells -0 apart
    // from 0.
    const auto res = std::from_chars(out.data(), out.data() + out.size(), back);
    ASSERT_EQ(res.ptr, out.data() + out.size()) << out;
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v)) << out;
    // Every text is also a JSON number.
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(out, ec);
    ASSERT_FALSE(ec) << out;
    ASSERT_TRUE(parsed.is_number()) << out;
  }
}

TEST(Writer, GenericValuesSortMembersByBytesAtEveryLevel) {
  const auto v = boost::json::parse(
      R"({"b":1,"a":{"d":[{"z":1,"y":[{"q":0,"p":0}]}],"c":null},"B":true,"é":0,"~":1,"":2})");
  // Byte order: "" < "B" < "a" < "b" < "~" (7E) < "é" (C3 A9).
  EXPECT_EQ(Serialize(v),
            R"({"":2,"B":true,"a":{"c":null,"d":[{"y":[{"p":0,"q":0}],"z":1}]},"b":1,"~":1,"é":0})");

  std::string indented;
  // Value sorts members under the indented layout as well.
  Writer(indented, true).Value(boost::json::parse(R"({"y":{"b":[],"a":{}},"x":[1,{"k":"<"}]})"));
  EXPECT_EQ(indented,
            "{\n"
            "  \"x\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"\\u003c\"\n"
            "    }\n"
            "  ],\n"
            "  \"y\": {\n"
            "    \"a\": {},\n"
            "    \"b\": []\n"
            "  }\n"
            "}");
}

TEST(Writer, GenericValuesOfEveryKind) {
  boost::json::array a;
  a.emplace_back(nullptr);
  a.emplace_back(true);
  a.emplace_back(int64_t{-5});
  a.emplace_back(std::numeric_limits<uint64_t>::max());
  a.emplace_back(0.5);
  a.emplace_back("a\x01\xe2\x80\xa8");
  a.emplace_back(boost::json::object{{"m", boost::json::array{}}});
  // Numbers keep their stored kind, so the uint64 maximum prints in full. In the string, 0x01 and
  // U+2028 come out escaped.
  EXPECT_EQ(Serialize(a), R"([null,true,-5,18446744073709551615,0.5,"a\u0001\u2028",{"m":[]}])");

  // A value written inside a record follows the record's layout.
  std::string out;
  // The object passed to Value is indented one level deeper, following the enclosing record rather
  // than starting a new top-level layout.
  Writer w(out, true);
  w.BeginObject();
  w.Key("data");
  w.Value(boost::json::object{{"uri", "file:///x"}});
  w.EndObject();
  EXPECT_EQ(out, "{\n  \"data\": {\n    \"uri\": \"file:///x\"\n  }\n}");
}

}  // namespace
}  // namespace kestrun::json
