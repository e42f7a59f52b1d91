/*
 * Tests the JSON-RPC codec. DecodeMessage and DecodeMessageText turn JSON into a Message with a
 * kind, an optional id, a method and optional params, or into an Error with a message and code.
 * The Encode functions produce exact bytes for results, errors and notifications. Further tests
 * cover how Error wrapping keeps codes, how Quote escapes strings, and how Id prints, compares and
 * hashes. Decoding and rejection run as parameterized suites whose case names become the test
 * names.
 */
#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

namespace kestrun::mcp {
namespace {

// One expected decoding. The lambda at the end of the instantiation turns name into the test's
// suffix, so names must be unique and valid as identifiers.
struct DecodeCase {
  const char* name;
  const char* text;
  Message::Kind kind;
  std::optional<Id> id;
  std::string method;
  const char* params;  // serialized params, nullptr when absent
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

// Each case is decoded twice, once from a const reference and once from an rvalue, so both
// overloads must agree. The elements of a braced list are evaluated left to right, so the decode
// through kept runs before parsed is moved from.
TEST_P(DecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  boost::json::value parsed = boost::json::parse(c.text);
  // From a value kept by the caller, and from one handed over.
  const boost::json::value& kept = parsed;
  for (Result<Message> msg : {DecodeMessage(kept), DecodeMessage(std::move(parsed))}) {
    ASSERT_TRUE(msg.has_value()) << msg.error().message;
    EXPECT_EQ(msg->kind, c.kind);
    EXPECT_EQ(msg->id, c.id);
    EXPECT_EQ(msg->method, c.method);
    // A null params pointer means the member is absent. The text "null" means the member is
    // present and holds JSON null, as in NullParamsPresent.
    if (c.params == nullptr) {
      EXPECT_FALSE(msg->params.has_value());
    } else {
      ASSERT_TRUE(msg->params.has_value());
      EXPECT_EQ(boost::json::serialize(*msg->params), c.params);
    }
  }
}

// Numeric ids are cut toward zero (7.5 gives 7, -2.9 gives -2) and saturate at the int64 limits.
// String ids stay unchanged. A null or missing id makes a notification. Member names match without
// regard to case, and the last duplicate wins. An id with a missing or empty method decodes as a
// Reply, and unknown members are ignored.
INSTANTIATE_TEST_SUITE_P(
    Messages, DecodeTest,
    testing::Values(
        DecodeCase{"NumberId", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Message::Kind::Request, Id(1),
                   "ping", nullptr},
        DecodeCase{"FractionCutTowardZero", R"({"jsonrpc":"2.0","id":7.5,"method":"ping"})",
                   Message::Kind::Request, Id(7), "ping", nullptr},
        DecodeCase{"NegativeFractionCutTowardZero", R"({"jsonrpc":"2.0","id":-2.9,"method":"ping"})",
                   Message::Kind::Request, Id(-2), "ping", nullptr},
        DecodeCase{"HugeIdClamped", R"({"jsonrpc":"2.0","id":1e300,"method":"ping"})", Message::Kind::Request,
                   Id(std::numeric_limits<int64_t>::max()), "ping", nullptr},
        DecodeCase{"HugeNegativeIdClamped", R"({"jsonrpc":"2.0","id":-1e300,"method":"ping"})",
                   Message::Kind::Request, Id(std::numeric_limits<int64_t>::min()), "ping", nullptr},
        // Beyond 2^53 the id goes through a double and comes back rounded.
        DecodeCase{"LargeIdViaDouble", R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})",
                   Message::Kind::Request, Id(9007199254740992), "ping", nullptr},
        DecodeCase{"StringIdUnchanged", R"({"jsonrpc":"2.0","id":"7","method":"ping"})",
                   Message::Kind::Request, Id(std::string("7")), "ping", nullptr},
        DecodeCase{"NullIdIsNotification", R"({"jsonrpc":"2.0","id":null,"method":"notifications/x"})",
                   Message::Kind::Notification, std::nullopt, "notifications/x", nullptr},
        DecodeCase{"NoIdIsNotification", R"({"method":"n","jsonrpc":"2.0"})", Message::Kind::Notification,
                   std::nullopt, "n", nullptr},
        DecodeCase{"ParamsKept", R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":[1,"x"]}})",
                   Message::Kind::Request, Id(1), "m", R"({"a":[1,"x"]})"},
        DecodeCase{"NullParamsPresent", R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})",
                   Message::Kind::Request, Id(1), "m", "null"},
        DecodeCase{"NamesWithoutCase", R"({"JSONRPC":"2.0","ID":3,"Method":"ping","PARAMS":{}})",
                   Message::Kind::Request, Id(3), "ping", "{}"},
        DecodeCase{"LastDuplicateWins", R"({"jsonrpc":"2.0","id":1,"method":"a","Method":"b","ID":"z"})",
                   Message::Kind::Request, Id(std::string("z")), "b", nullptr},
        DecodeCase{"ReplyWithId", R"({"jsonrpc":"2.0","id":4,"result":{}})", Message::Kind::Reply, Id(4), "",
                   nullptr},
        DecodeCase{"EmptyMethodWithIdIsReply", R"({"jsonrpc":"2.0","id":"r","method":""})",
                   Message::Kind::Reply, Id(std::string("r")), "", nullptr},
        DecodeCase{"UnknownMembersIgnored", R"({"jsonrpc":"2.0","id":1,"method":"m","extra":[1,2]})",
                   Message::Kind::Request, Id(1), "m", nullptr}),
    [](const testing::TestParamInfo<DecodeCase>& p) { return std::string(p.param.name); });

// A decoding that must fail. The code field holds the expected Code() of the error, where 0 means
// the error carries no JSON-RPC code.
struct RejectCase {
  const char* name;
  const char* text;
  std::string message;  // exact, or a prefix when prefixOnly
  bool prefixOnly;
  int64_t code;
};

class RejectTest : public testing::TestWithParam<RejectCase> {};

// Decodes from raw text, so that invalid JSON and non-object roots reach the decoder.
TEST_P(RejectTest, Rejects) {
  const RejectCase& c = GetParam();
  const Result<Message> msg = DecodeMessageText(c.text);
  ASSERT_FALSE(msg.has_value());
  if (c.prefixOnly) {
    EXPECT_TRUE(msg.error().message.starts_with(c.message)) << msg.error().message;
    // Checks that some detail follows the fixed prefix, so a bare prefix alone would fail the
    // test.
    EXPECT_GT(msg.error().message.size(), c.message.size()) << "a description must follow";
  } else {
    EXPECT_EQ(msg.error().message, c.message);
  }
  EXPECT_EQ(msg.error().Code(), c.code);
}

// Non-objects, invalid JSON and a non-string method all give the "unmarshaling" prefix. The
// version must be exactly "2.0", and a missing version reads as empty. Bool, array and object ids
// are named by their JSON type. Only a message with neither an id nor a method carries
// CodeInvalidRequest.
INSTANTIATE_TEST_SUITE_P(
    Messages, RejectTest,
    testing::Values(RejectCase{"Array", "[1]", "unmarshaling jsonrpc message: ", true, 0},
                    RejectCase{"String", R"("x")", "unmarshaling jsonrpc message: ", true, 0},
                    RejectCase{"NotJson", "{", "unmarshaling jsonrpc message: ", true, 0},
                    RejectCase{"MethodNotString", R"({"jsonrpc":"2.0","id":1,"method":5})",
                               "unmarshaling jsonrpc message: ", true, 0},
                    RejectCase{"WrongVersion", R"({"jsonrpc":"1.0","id":1,"method":"m"})",
                               R"(invalid message version tag "1.0"; expected "2.0")", false, 0},
                    RejectCase{"MissingVersion", R"({"id":1,"method":"m"})",
                               R"(invalid message version tag ""; expected "2.0")", false, 0},
                    RejectCase{"VersionNeedsExactText", R"({"jsonrpc":"2.0 ","id":1,"method":"m"})",
                               R"(invalid message version tag "2.0 "; expected "2.0")", false, 0},
                    RejectCase{"BoolId", R"({"jsonrpc":"2.0","id":true,"method":"m"})",
                               "parse error: invalid ID type boolean", false, 0},
                    RejectCase{"ArrayId", R"({"jsonrpc":"2.0","id":[1],"method":"m"})",
                               "parse error: invalid ID type array", false, 0},
                    RejectCase{"ObjectId", R"({"jsonrpc":"2.0","id":{},"method":"m"})",
                               "parse error: invalid ID type object", false, 0},
                    RejectCase{"NoMethodNoId", R"({"jsonrpc":"2.0","result":{}})", "invalid request", false,
                               CodeInvalidRequest}),
    [](const testing::TestParamInfo<RejectCase>& p) { return std::string(p.param.name); });

// Text the JSON reader turns into unusual doubles: each id must be a
// well-defined integer.
TEST(DecodeTextTest, NumberIdsFromExtremeTexts) {
  // Zero with any exponent, negative zero and an underflowing 1e-400 all give 0. Exponents beyond
  // the double range saturate, just as 1e300 does.
  const struct {
    const char* text;
    Id id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":0e400,"method":"m"})", Id(0)},
      {R"({"jsonrpc":"2.0","id":-0E6888,"method":"m"})", Id(0)},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"m"})", Id(std::numeric_limits<int64_t>::max())},
      {R"({"jsonrpc":"2.0","id":-1e400,"method":"m"})", Id(std::numeric_limits<int64_t>::min())},
      {R"({"jsonrpc":"2.0","id":1e-400,"method":"m"})", Id(0)},
  };
  for (const auto& c : cases) {
    const Result<Message> msg = DecodeMessageText(c.text);
    ASSERT_TRUE(msg.has_value()) << c.text;
    EXPECT_EQ(msg->id, c.id) << c.text;
  }
}

TEST(EncodeTest, ExactBytes) {
  EXPECT_EQ(EncodeResult(Id(7), "{}"), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(EncodeResult(Id(std::string("a\"<b")), "[1]"),
            R"({"jsonrpc":"2.0","id":"a\"\u003cb","result":[1]})");
  EXPECT_EQ(EncodeResult(Id(-3), "null"), R"({"jsonrpc":"2.0","id":-3,"result":null})");

  EXPECT_EQ(EncodeError(Id(1), Wrapf(MethodNotFound(), Quote("x/y"))),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: \"x/y\""}})");
  EXPECT_EQ(EncodeError(Id(std::string("q")), Error("no code & <tag>")),
            R"({"jsonrpc":"2.0","id":"q","error":{"code":0,"message":"no code \u0026 \u003ctag\u003e"}})");
  EXPECT_EQ(
      EncodeError(Id(2), ResourceNotFound(), R"({"uri":"file:///x"})"),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32002,"message":"Resource not found","data":{"uri":"file:///x"}}})");

  EXPECT_EQ(EncodeNotification("notifications/tools/list_changed", "{}"),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})");
  EXPECT_EQ(EncodeNotification("n", ""), R"({"jsonrpc":"2.0","method":"n"})");
}

TEST(ErrorTest, BaseErrorsAndWrapping) {
  // Each base error has a fixed message and JSON-RPC code; messages and codes that are wrapped
  // later build on these.
  EXPECT_EQ(InvalidRequest().message, "invalid request");
  EXPECT_EQ(InvalidRequest().Code(), -32600);
  EXPECT_EQ(MethodNotFound().message, "method not found");
  EXPECT_EQ(MethodNotFound().Code(), -32601);
  EXPECT_EQ(InvalidParams().message, "invalid params");
  EXPECT_EQ(InvalidParams().Code(), -32602);
  EXPECT_EQ(ResourceNotFound().message, "Resource not found");
  EXPECT_EQ(ResourceNotFound().Code(), -32002);

  // The innermost code survives further wrapping without a code of its own.
  const Error inner = Wrapf(InvalidRequest(), "missing required \"params\"");
  const Error outer = Wrap("handling 'tools/call': ", inner);
  EXPECT_EQ(outer.message, "handling 'tools/call': invalid request: missing required \"params\"");
  EXPECT_EQ(outer.Code(), -32600);
  // Wrapping an error that has no code leaves Code() at 0; wrapping never invents a code.
  EXPECT_EQ(Wrapf(Error("plain"), "x").Code(), 0);
}

TEST(QuoteTest, EscapesLikePercentQ) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"run_command", R"("run_command")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"h\xc3\xa9llo \xe2\x9c\x93", "\"h\xc3\xa9llo \xe2\x9c\x93\""},   // printable UTF-8 stays
      {"\xff\xc3", R"("\xff\xc3")"},                                    // invalid bytes one by one
      {"\xc2\x85|\xc2\xa0|\xe2\x80\xa8", R"("\u0085|\u00a0|\u2028")"},  // non-printable runes
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not valid UTF-8
      {"<&>", R"("<&>")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(IdTest, JsonTextAndIdentity) {
  // Json gives the id as JSON text, with strings quoted and escaped, while Text gives the bare
  // value.
  EXPECT_EQ(Id(42).Json(), "42");
  EXPECT_EQ(Id(std::numeric_limits<int64_t>::min()).Json(), "-9223372036854775808");
  EXPECT_EQ(Id(std::string("a\"b\n")).Json(), R"("a\"b\n")");
  EXPECT_EQ(Id(std::string("a\"b")).Text(), "a\"b");
  EXPECT_EQ(Id(5).Text(), "5");

  // The number 1 and the string "1" are different ids, also as hash keys.
  EXPECT_NE(Id(1), Id(std::string("1")));
  // The second Id(1) collapses into the first, so IdHash and equality must agree on type as well
  // as value, which leaves two ids.
  std::unordered_set<Id, IdHash> ids{Id(1), Id(std::string("1")), Id(1)};
  EXPECT_EQ(ids.size(), 2u);
}

}  // namespace
}  // namespace kestrun::mcp
