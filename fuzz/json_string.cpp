// AppendString on arbitrary bytes: the text must be exactly what the
// escaping rules make of the input, carry none of the characters escaped for
// safe embedding, and be strict JSON (valid UTF-8 throughout) that reads back
// as the input with every byte outside a well-formed UTF-8 sequence replaced
// by U+FFFD.
//
// Input: one control byte, then the string. With the control byte's top bits
// set, the string is put behind a long run of padding that ends a few bytes
// short of the writer's chunk size, so the fuzzed bytes straddle the point
// where escaping moves on to the next reservation. Padded runs are only
// compared with the rules' text: reading a megabyte back each time would
// cost more than the rest of the run.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/read.hpp"
#include "json/writer.hpp"
#include "support.hpp"

namespace {

using kestrun::fuzz::ReplaceInvalidUtf8;

// The writer escapes its input in pieces of this many bytes.
constexpr std::size_t WriterChunkBytes = 64 * 1024;
// Control bytes with all of these bits set ask for padding: one in sixteen,
// as a padded run costs as much as hundreds of plain ones.
constexpr uint8_t PaddedBits = 0xF0;
// Low bits: how many bytes short of the chunk end the padding stops, enough
// for any UTF-8 sequence in the input to straddle it.
constexpr uint8_t ShortfallMask = 0x03;
// The next bits choose the padding byte.
constexpr unsigned PaddingShift = 2;
constexpr uint8_t PaddingMask = 0x03;
// Plain, escaped, invalid, and the lead byte of U+2028.
constexpr std::string_view PaddingBytes = "a<\x80\xE2";

// Text already in the buffer must be left alone.
constexpr std::string_view Prefix = "[1,";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  std::string input;
  const bool padded = (control & PaddedBits) == PaddedBits;
  if (padded) {
    const std::size_t shortfall = control & ShortfallMask;
    const char pad = PaddingBytes[(control >> PaddingShift) & PaddingMask];
    input.assign(WriterChunkBytes - shortfall, pad);
  }
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string out(Prefix);
  kestrun::json::AppendString(out, input);
  FUZZ_CHECK(out.starts_with(Prefix));
  const std::string_view quoted = std::string_view(out).substr(Prefix.size());
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  FUZZ_CHECK(kestrun::fuzz::FreeOfEmbeddingHazards(quoted));
  FUZZ_CHECK(kestrun::fuzz::SameBytes(quoted, kestrun::fuzz::EscapedJsonString(input)));
  if (padded) return 0;

  const std::string want = ReplaceInvalidUtf8(input);
  // Boost.JSON's own parser rejects invalid UTF-8: it checks the text is strict.
  boost::system::error_code ec;
  const boost::json::value strict = kestrun::fuzz::StrictParse(quoted, ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(strict.is_string());
  FUZZ_CHECK(kestrun::fuzz::SameBytes(strict.get_string(), want));

  const auto lenient = kestrun::json::Parse(quoted);
  FUZZ_CHECK(lenient.has_value());
  FUZZ_CHECK(lenient->is_string());
  FUZZ_CHECK(kestrun::fuzz::SameBytes(lenient->get_string(), want));
  return 0;
}
