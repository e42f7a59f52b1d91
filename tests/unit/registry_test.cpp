/*
 * Checks the tool registry: registration with AddTool or AddTypedTool, paged listing with cursors,
 * and calls that check arguments against each tool's schema before a handler runs. A call gets a
 * tool by its exact name, checks its arguments and, for typed tools, decodes them into a record.
 * Only then does the handler run. Refusals come back as -32602 "invalid params" errors. Other
 * tests check that listings follow later registrations, that handlers run at the same time, and
 * how EncodeToolResult writes a result.
 */
#include "mcp/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace kestrun::mcp {
namespace {

boost::json::object parseObject(const char* text) {
  // Boost.JSON throws if the text does not parse or is not an object, so a bad schema in a test
  // fails at once.
  return boost::json::parse(text).as_object();
}

// A record shaped like the catalogue's: two texts and an integer.
struct EchoArgs {
  std::string Text;
  std::string Other;
  int64_t Count = 0;
  // Each descriptor pairs a JSON member name with the record member it fills: two strings and one
  // integer.
  static auto Fields() {
    return std::tuple{StringField<EchoArgs>{"text", &EchoArgs::Text},
                      StringField<EchoArgs>{"other", &EchoArgs::Other},
                      IntField<EchoArgs>{"count", &EchoArgs::Count}};
  }
};

// Only "text" is required, and additionalProperties false refuses any other name, including
// "Count" in a different case.
constexpr const char* EchoSchema = R"({
  "type": "object",
  "properties": {"text": {"type": "string", "description": "t"}, "count": {"type": "integer", "description": "n"},
                 "other": {"type": "string", "description": "o"}},
  "required": ["text"],
  "additionalProperties": false
})";

// Echoes the decoded record so a test sees exactly what the handler got.
ToolResult echo(const EchoArgs& a) {
  // The bars show every field, including defaults: a call with only "text":"hi" gives "hi||0".
  return {a.Text + "|" + a.Other + "|" + std::to_string(a.Count), false};
}

Result<ToolResult> call(const Registry& r, std::string_view name, const char* arguments) {
  // A null pointer stands for arguments that are absent, which is not the same as a JSON null.
  if (arguments == nullptr) return r.Call(name, nullptr);
  const boost::json::value v = boost::json::parse(arguments);
  // v lives until Call returns, so the pointer stays valid for the whole call.
  return r.Call(name, &v);
}

TEST(RegistryListTest, SortedEntriesWithSortedSchemas) {
  Registry r;
  r.AddTool(
      {"b", "second", parseObject(R"({"type":"object","properties":{"z":{"type":"string","description":"<"}},
                                            "additionalProperties":false})")},
      [](const boost::json::object&) -> Result<ToolResult> { return ToolResult{}; });
  r.AddTool({"a", "first & only", parseObject(R"({"type":"object"})")},
            [](const boost::json::object&) -> Result<ToolResult> { return ToolResult{}; });
  // Byte order: upper case sorts before lower case.
  r.AddTool({"B", "upper", parseObject(R"({"type":"object"})")},
            [](const boost::json::object&) -> Result<ToolResult> { return ToolResult{}; });

  const std::string want =
      R"({"tools":[{"description":"upper","inputSchema":{"type":"object"},"name":"B"},)"
      R"({"description":"first \u0026 only","inputSchema":{"type":"object"},"name":"a"},)"
      R"({"description":"second","inputSchema":{"additionalProperties":false,)"
      R"("properties":{"z":{"description":"\u003c","type":"string"}},"type":"object"},"name":"b"}]})";
  // An empty cursor asks for the first page.
  const Result<std::string> first = r.List("");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, want);

  // The cached first page follows later registrations, replacements included.
  r.AddTool({"a", "replaced", parseObject(R"({"type":"object"})")},
            [](const boost::json::object&) -> Result<ToolResult> { return ToolResult{}; });
  r.AddTool({"c", "third", parseObject(R"({"type":"object"})")},
            [](const boost::json::object&) -> Result<ToolResult> { return ToolResult{}; });
  // After "a" is replaced and "c" is added, the same request must show both changes.
  const Result<std::string> again = r.List("");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again,
            R"({"tools":[{"description":"upper","inputSchema":{"type":"object"},"name":"B"},)"
            R"({"description":"replaced","inputSchema":{"type":"object"},"name":"a"},)"
            R"({"description":"second","inputSchema":{"additionalProperties":false,)"
            R"("properties":{"z":{"description":"\u003c","type":"string"}},"type":"object"},"name":"b"},)"
            R"({"description":"third","inputSchema":{"type":"object"},"name":"c"}]})");
}

TEST(RegistryListTest, PagesOfAThousandWithCursors) {
  Registry r;
  // Two more than a page, so exactly one follow-up page is needed.
  constexpr int count = 1002;
  for (int i = 0; i < count; ++i) {
    char name[16];
    // Zero padding to four digits makes byte order match numeric order, so t0999 ends the first
    // page.
    std::snprintf(name, sizeof name, "t%04d", i);
    r.AddTool({name, "", parseObject(R"({"type":"object"})")},
              [](const boost::json::object&) -> Result<ToolResult> { return ToolResult{}; });
  }
  const Result<std::string> first = r.List("");
  ASSERT_TRUE(first.has_value());
  const boost::json::object page1 = boost::json::parse(*first).as_object();
  ASSERT_EQ(page1.at("tools").as_array().size(), ToolsPageSize);
  EXPECT_EQ(page1.at("tools").as_array().back().at("name"), "t0999");
  const std::string cursor(page1.at("nextCursor").as_string());
  // The next cursor encodes the name of the last tool on the page.
  EXPECT_EQ(cursor, Registry::EncodeCursor("t0999"));

  const Result<std::string> second = r.List(cursor);
  ASSERT_TRUE(second.has_value());
  const boost::json::object page2 = boost::json::parse(*second).as_object();
  ASSERT_EQ(page2.at("tools").as_array().size(), 2u);
  EXPECT_EQ(page2.at("tools").as_array()[0].at("name"), "t1000");
  // The last page has no nextCursor.
  EXPECT_FALSE(page2.contains("nextCursor"));

  // A cursor naming no tool starts after where that name would sort.
  const Result<std::string> after = r.List(Registry::EncodeCursor("t1000x"));
  ASSERT_TRUE(after.has_value());
  // "t1000x" sorts between t1000 and t1001, so the listing starts at t1001.
  EXPECT_EQ(*after, R"({"tools":[{"description":"","inputSchema":{"type":"object"},"name":"t1001"}]})");
}

TEST(RegistryCursorTest, RoundTripsAndRefusesAnythingElse) {
  for (const std::string name : {"", "a", "ab", "abc", "run_command", "x/y+z?"}) {
    const std::string cursor = Registry::EncodeCursor(name);
    // Cursors are always padded to a multiple of four characters and use no '+' or '/'.
    EXPECT_EQ(cursor.size() % 4, 0u) << cursor;
    EXPECT_EQ(cursor.find_first_of("+/"), std::string::npos) << cursor;
    const Result<std::string> back = Registry::DecodeCursor(cursor);
    ASSERT_TRUE(back.has_value()) << cursor;
    EXPECT_EQ(*back, name);
  }
  EXPECT_EQ(Registry::EncodeCursor("a"), "eyJsYXN0IjoiYSJ9");  // {"last":"a"}
  EXPECT_EQ(Registry::EncodeCursor("ab"), "eyJsYXN0IjoiYWIifQ==");

  const std::string unpadded = "eyJsYXN0IjoiYWIifQ";
  for (const std::string& bad :
       {std::string("!!!!"), std::string("abc"), std::string("not a cursor"), unpadded, std::string("=AAA"),
        std::string("A=AA"), std::string("e30="), std::string("WzFd"), std::string("eyJsYXN0IjoxfQ==")}) {
    // "abc" has the wrong length, and the unpadded form lacks its padding. The last three strings
    // are well-formed, padded base64, so they must be refused because of what they decode to.
    const Result<std::string> decoded = Registry::DecodeCursor(bad);
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_EQ(decoded.error().message, "invalid params");
    // -32602 is the JSON-RPC code for invalid params.
    EXPECT_EQ(decoded.error().Code(), -32602);
  }
  // Standard-alphabet characters are not part of a URL-safe cursor.
  EXPECT_FALSE(Registry::DecodeCursor("ab+/").has_value());

  Registry r;
  // A bad cursor is refused even when no tools are registered.
  const Result<std::string> listed = r.List("%%%");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message, "invalid params");
  EXPECT_EQ(listed.error().Code(), -32602);
}

class RegistryCallTest : public testing::Test {
 protected:
  void SetUp() override {
    r.AddTypedTool<EchoArgs>({"echo", "Echo.", parseObject(EchoSchema)}, [this](const EchoArgs& a) {
      // The counter is atomic, and each run of the handler adds one, so a test can prove that no
      // refused call ran the handler.
      ++calls;
      return echo(a);
    });
  }
  Registry r;
  std::atomic<int> calls{0};
};

TEST_F(RegistryCallTest, DecodesIntoTheRecord) {
  struct Case {
    const char* arguments;
    const char* text;
  };
  // Integral doubles such as 3.0 are accepted for an integer field. -9223372036854775808 is -2^63,
  // which a double holds exactly, so it converts back to the int64 minimum.
  const Case cases[] = {
      {R"({"text":"hi"})", "hi||0"},
      {R"({"text":"a\"b","other":"o","count":-4})", "a\"b|o|-4"},
      {R"({"text":"x","count":3.0})", "x||3"},
      // Through a double: 2^53 + 1 arrives as 2^53.
      {R"({"text":"x","count":9007199254740993})", "x||9007199254740992"},
      {R"({"text":"x","count":-9223372036854775808})", "x||-9223372036854775808"},
  };
  for (const Case& c : cases) {
    // Each call is checked against the schema and decoded into a fresh EchoArgs before echo sees
    // it.
    const Result<ToolResult> res = call(r, "echo", c.arguments);
    ASSERT_TRUE(res.has_value()) << c.arguments << ": " << res.error().message;
    EXPECT_EQ(res->text, c.text);
    EXPECT_FALSE(res->isError);
  }
}

TEST_F(RegistryCallTest, RefusalsAreCodedAndRunNoHandler) {
  struct Case {
    std::string_view name;
    const char* arguments;  // nullptr: absent
    const char* message;    // exact, or a prefix ending in "..."
  };
  // Names match exactly, so "Echo" is unknown, and the error escapes control characters in the
  // quoted name. Absent and null arguments both fail the required check, while other non-object
  // arguments fail when decoded. The last three numbers pass the schema but fall outside int64.
  const Case cases[] = {
      {"Echo", R"({"text":"x"})", R"(unknown tool "Echo")"},
      {"", nullptr, R"(unknown tool "")"},
      {"echo\n", nullptr, R"(unknown tool "echo\n")"},
      {"echo", nullptr,
       R"(invalid params: validating "arguments": validating root: required: missing properties: ["text"])"},
      {"echo", "null",
       R"(invalid params: validating "arguments": validating root: required: missing properties: ["text"])"},
      {"echo", "[1]", R"(invalid params: validating "arguments": unmarshaling arguments: ...)"},
      {"echo", R"("text")", R"(invalid params: validating "arguments": unmarshaling arguments: ...)"},
      {"echo", "7", R"(invalid params: validating "arguments": unmarshaling arguments: ...)"},
      {"echo", "true", R"(invalid params: validating "arguments": unmarshaling arguments: ...)"},
      {"echo", R"({"text":"x","count":"3"})",
       R"(invalid params: validating "arguments": validating root: validating /properties/count: type: 3 has type "string", want "integer")"},
      {"echo", R"({"text":"x","Count":3})",
       R"(invalid params: validating "arguments": validating root: unexpected additional properties ["Count"])"},
      {"echo", R"({"text":"x","count":1e19})", "invalid params: ..."},
      {"echo", R"({"text":"x","count":-1e19})", "invalid params: ..."},
      {"echo", R"({"text":"x","count":9223372036854775807})", "invalid params: ..."},  // 2^63 as a double
  };
  for (const Case& c : cases) {
    const Result<ToolResult> res = call(r, c.name, c.arguments);
    ASSERT_FALSE(res.has_value()) << c.name << " " << (c.arguments ? c.arguments : "(absent)");
    // Every refusal, whether an unknown name, a schema failure or a decode failure, carries the
    // invalid params code.
    EXPECT_EQ(res.error().Code(), -32602) << res.error().message;
    std::string_view want(c.message);
    // A message ending in "..." is checked only as a prefix, and some text from the decoder must
    // follow it.
    if (want.ends_with("...")) {
      want.remove_suffix(3);
      EXPECT_TRUE(res.error().message.starts_with(want)) << res.error().message;
      EXPECT_GT(res.error().message.size(), want.size()) << "the decoder's message must follow";
    } else {
      EXPECT_EQ(res.error().message, want);
    }
  }
  // No case reached the handler.
  EXPECT_EQ(calls.load(), 0);

  // The out-of-range decoder message names the field.
  const Result<ToolResult> big = call(r, "echo", R"({"text":"x","count":1e19})");
  ASSERT_FALSE(big.has_value());
  // 1e19 is an integral double, so it passes the schema's integer type. It is refused only when
  // converted to int64, and that message must name the field.
  EXPECT_NE(big.error().message.find("\"count\""), std::string::npos) << big.error().message;
}

TEST(RegistryCallOpenTest, AbsentNullAndEmptyArgumentsAreTheSame) {
  Registry r;
  std::vector<std::string> seen;
  r.AddTool({"any", "", parseObject(R"({"type":"object","properties":{"p":{"type":"string"}}})")},
            [&seen](const boost::json::object& a) -> Result<ToolResult> {
              seen.push_back(std::to_string(a.size()));
              return ToolResult{"ok", true};
            });
  // The handler must see an empty object all three times.
  for (const char* args : {static_cast<const char*>(nullptr), "null", "{}"}) {
    const Result<ToolResult> res = call(r, "any", args);
    ASSERT_TRUE(res.has_value());
    // A result marked as an error is still a successful call. Only refusals by the registry come
    // back as a Result error.
    EXPECT_TRUE(res->isError);  // the handler's result is passed on as it is
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "0", "0"}));
}

TEST(RegistryAddTest, NameOutsideTheRuleIsStillRegistered) {
  Registry r;
  const std::string longName(200, 'x');
  // Names with spaces or punctuation, and names of 200 characters, are kept and can be called by
  // that exact name.
  for (const std::string& name : {std::string("bad name!"), longName}) {
    r.AddTool({name, "", parseObject(R"({"type":"object"})")},
              [](const boost::json::object&) -> Result<ToolResult> {
                return ToolResult{"ran", false};
              });
    const Result<ToolResult> res = call(r, name, nullptr);
    ASSERT_TRUE(res.has_value()) << name;
    EXPECT_EQ(res->text, "ran");
  }
}

TEST(RegistryAddDeathTest, SchemaThatDoesNotCompileStopsStartUp) {
  // Each block runs in a child process, and the pattern must appear in what that process prints
  // before it stops. Schemas whose type is not object, or that are empty, stop registration.
  EXPECT_DEATH(
      {
        Registry r;
        r.AddTool({"broken", "", parseObject(R"({"type":"string"})")},
                  [](const boost::json::object&) -> Result<ToolResult> { return ToolResult{}; });
      },
      "invalid definition of tool \"broken\"");
  EXPECT_DEATH(
      {
        Registry r;
        r.AddTool({"empty", "", boost::json::object{}},
                  [](const boost::json::object&) -> Result<ToolResult> { return ToolResult{}; });
      },
      "tool \"empty\"");
}

// Handlers run outside the table's lock: calls that each wait for all the
// others can only finish if they run at the same time.
TEST(RegistryConcurrencyTest, CallsRunHandlersInParallel) {
  // Each of the 8 handlers returns "all" only if all 8 are inside it at the same time. If the
  // registry held its lock while a handler ran, the calls would run one after another, and a lone
  // handler would wait the full 20 seconds and return "alone".
  constexpr int threads = 8;
  Registry r;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  r.AddTool({"wait", "", parseObject(R"({"type":"object"})")},
            [&](const boost::json::object&) -> Result<ToolResult> {
              std::unique_lock lock(mu);
              ++arrived;
              cv.notify_all();
              // The predicate is checked again after every wake-up, so a wake-up that no notify
              // caused cannot end the wait early.
              const bool all =
                  cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == threads; });
              return ToolResult{all ? "all" : "alone", !all};
            });
  std::vector<std::string> texts(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      const Result<ToolResult> res = r.Call("wait", nullptr);
      // An error message is stored in place of the text, so a failed call shows up in the check
      // below.
      texts[i] = res ? res->text : res.error().message;
      // Listing meanwhile must not wait for the handlers either.
      (void)r.List("");
    });
  }
  for (std::thread& t : pool) t.join();
  // Every thread must have seen all 8 handlers running at once.
  for (const std::string& t : texts) EXPECT_EQ(t, "all");
}

TEST(ToolResultTest, EncodesOneTextItem) {
  // A result holds a single text item. isError is left out when false.
  EXPECT_EQ(EncodeToolResult({"hi", false}), R"({"content":[{"type":"text","text":"hi"}]})");
  EXPECT_EQ(EncodeToolResult({"{\"error\":\"x\"}\n<\xff", true}),
            R"({"content":[{"type":"text","text":"{\"error\":\"x\"}\n\u003c\ufffd"}],"isError":true})");
}

}  // namespace
}  // namespace kestrun::mcp
