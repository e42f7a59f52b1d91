/*
 * Tests compiling a JSON Schema object with Schema::Compile and then checking an arguments object
 * with Validate, comparing the exact error text. One parameterized test runs a table of argument
 * cases against fixed schemas. A second test lists schema shapes that Compile must refuse. The
 * expected messages fix the order of the checks: a wrongly typed property is reported before an
 * undeclared member, and an undeclared member is reported before a missing required one.
 */
#include "mcp/schema.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

namespace kestrun::mcp {
namespace {

// as_object throws unless the top-level value is an object, so every schema and every argument
// string in this file must be a JSON object.
boost::json::object parseObject(const char* text) {
  return boost::json::parse(text).as_object();
}

// Both fixed schemas set additionalProperties to false. The "required" list order is the order the
// missing-properties message follows: WriteFileSchema's two missing members are named path first,
// then content.
constexpr const char* RunCommandSchema = R"({
  "type": "object",
  "properties": {
    "command": {"type": "string", "description": "c"},
    "workdir": {"type": "string", "description": "w"},
    "timeout_sec": {"type": "integer", "description": "t"}
  },
  "required": ["command"],
  "additionalProperties": false
})";

constexpr const char* WriteFileSchema = R"({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "p"},
    "content": {"type": "string", "description": "c"}
  },
  "required": ["path", "content"],
  "additionalProperties": false
})";

// The name becomes the test-name suffix through the lambda given to INSTANTIATE_TEST_SUITE_P, so
// each name must be unique and made only of letters, digits and underscores.
struct ValidateCase {
  const char* name;
  const char* schema;
  const char* arguments;
  const char* error;  // nullptr: accepted
};

class ValidateTest : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, ChecksInOrder) {
  const ValidateCase& c = GetParam();
  const Result<Schema> schema = Schema::Compile(parseObject(c.schema));
  // A fixture schema that fails to compile stops the case here, so a broken fixture shows up as a
  // compile message and not as a wrong validation result.
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  const Status st = schema->Validate(parseObject(c.arguments));
  if (c.error == nullptr) {
    EXPECT_TRUE(st.has_value()) << st.error().message;
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, c.error);
    // Validation failures carry code 0. The server tests show the same text again under an
    // "invalid params" prefix with code -32602.
    EXPECT_EQ(st.error().Code(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ValidateTest,
    testing::Values(
        ValidateCase{"AllPresent", RunCommandSchema, R"({"command":"ls","workdir":"/tmp","timeout_sec":5})",
                     nullptr},
        ValidateCase{"IntegerSpelledWithFraction", RunCommandSchema, R"({"command":"ls","timeout_sec":3.0})",
                     nullptr},
        ValidateCase{"IntegerBeyondInt64StillAnInteger", RunCommandSchema,
                     R"({"command":"ls","timeout_sec":1e19})", nullptr},
        ValidateCase{"MissingCommand", RunCommandSchema, "{}",
                     R"(validating root: required: missing properties: ["command"])"},
        ValidateCase{
            "StringForInteger", RunCommandSchema, R"({"command":"ls","timeout_sec":"3"})",
            R"(validating root: validating /properties/timeout_sec: type: 3 has type "string", want "integer")"},
        ValidateCase{
            "FractionForInteger", RunCommandSchema, R"({"command":"ls","timeout_sec":3.5})",
            R"(validating root: validating /properties/timeout_sec: type: 3.5 has type "number", want "integer")"},
        ValidateCase{
            "BooleanForInteger", RunCommandSchema, R"({"command":"ls","timeout_sec":true})",
            R"(validating root: validating /properties/timeout_sec: type: true has type "boolean", want "integer")"},
        ValidateCase{
            "NullForString", RunCommandSchema, R"({"command":null})",
            R"(validating root: validating /properties/command: type: null has type "null", want "string")"},
        // Containers print as compact JSON, object members sorted.
        ValidateCase{
            "ArrayForString", RunCommandSchema, R"({"command":[1,{"b":"<","a":2}]})",
            R"(validating root: validating /properties/command: type: [1,{"a":2,"b":"\u003c"}] has type "array", want "string")"},
        ValidateCase{
            "IntegerForString", RunCommandSchema, R"({"command":-12})",
            R"(validating root: validating /properties/command: type: -12 has type "integer", want "string")"},
        ValidateCase{"ExtraMemberEvenWithCommand", RunCommandSchema, R"({"command":"ls","cwd":"/"})",
                     R"(validating root: unexpected additional properties ["cwd"])"},
        ValidateCase{"ExtraMembersNamedTogether", RunCommandSchema, R"({"command":"ls","a\"":1,"b":2})",
                     R"(validating root: unexpected additional properties ["a\"" "b"])"},
        // Names match exactly: "Command" is undeclared, and "command" is still missing.
        ValidateCase{"OtherCaseIsAdditionalFirst", RunCommandSchema, R"({"Command":"ls"})",
                     R"(validating root: unexpected additional properties ["Command"])"},
        ValidateCase{
            "TypeBeforeAdditional", RunCommandSchema, R"({"cwd":1,"timeout_sec":"3"})",
            R"(validating root: validating /properties/timeout_sec: type: 3 has type "string", want "integer")"},
        ValidateCase{"MissingBothInRequiredOrder", WriteFileSchema, "{}",
                     R"(validating root: required: missing properties: ["path" "content"])"},
        ValidateCase{"MissingSecond", WriteFileSchema, R"({"path":"x"})",
                     R"(validating root: required: missing properties: ["content"])"},
        ValidateCase{"OpenSchemaAllowsExtras", R"({"type":"object","properties":{"n":{"type":"number"}}})",
                     R"({"n":7,"other":true})", nullptr},
        ValidateCase{"UntypedPropertyTakesAnything", R"({"type":"object","properties":{"x":{}}})",
                     R"({"x":[null]})", nullptr}),
    [](const testing::TestParamInfo<ValidateCase>& p) { return std::string(p.param.name); });

// Each refused schema is something Compile cannot enforce: a missing or non-object root type, a
// type that is not a string or is a list, a properties member that is not an object of objects, an
// unknown type name, default, a required member that is not an array of strings, a schema-valued
// additionalProperties, and the keywords $schema and enum.
TEST(SchemaCompileTest, RefusesWhatItCannotCheck) {
  const char* bad[] = {
      R"({})",
      R"({"type":"string"})",
      R"({"type":7})",
      R"({"type":"object","properties":[]})",
      R"({"type":"object","properties":{"a":"string"}})",
      R"({"type":"object","properties":{"a":{"type":"text"}}})",
      R"({"type":"object","properties":{"a":{"type":"string","default":"x"}}})",
      R"({"type":"object","properties":{"a":{"type":["string","null"]}}})",
      R"({"type":"object","required":"a"})",
      R"({"type":"object","required":[1]})",
      R"({"type":"object","additionalProperties":{"type":"string"}})",
      R"({"type":"object","$schema":"x"})",
      R"({"type":"object","enum":[1]})",
  };
  for (const char* text : bad) {
    const Result<Schema> schema = Schema::Compile(parseObject(text));
    ASSERT_FALSE(schema.has_value()) << text;
    // A refusal must explain itself; an empty message would fail here even though Compile did
    // refuse.
    EXPECT_FALSE(schema.error().message.empty()) << text;
  }
  // The same RunCommandSchema used above, and a bare object type with no properties or required
  // members, both still compile. This shows the refusals come from the offending members and not
  // from optional members being absent.
  EXPECT_TRUE(Schema::Compile(parseObject(RunCommandSchema)).has_value());
  EXPECT_TRUE(Schema::Compile(parseObject(R"({"type":"object"})")).has_value());
}

}  // namespace
}  // namespace kestrun::mcp
