// JSON Schema values and keys: decoding order and failures, the depth bound, literals, equality and
// hashing; the function-call strategy's encoding.
#include "ChatService/ChatGPTFunction.h"
#include "ChatService/JSONSchema.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using Kind = JSONSchemaValue::Kind;

// Checks how schema values, schema keys and function-call strategies turn into JSON and back, and
// how they compare and hash. This helper returns the description of the decoding error, or
// "(decoded)" when there was none, so a test can compare the exact message and an unexpected
// success shows up as a mismatch. Other exceptions pass through and fail the test.
std::string decodingFailure(const std::string& text) {
  try {
    decodeJSON<JSONSchemaValue>(text);
  } catch (const DecodingError& error) {
    return error.description();
  }
  return "(decoded)";
}

TEST(JSONSchemaValueTest, DecodingPicksTheFirstKindThatFits) {
  EXPECT_EQ(decodeJSON<JSONSchemaValue>("true"), JSONSchemaValue(true));
  EXPECT_EQ(decodeJSON<JSONSchemaValue>("3"), JSONSchemaValue(3.0));
  EXPECT_EQ(decodeJSON<JSONSchemaValue>("[\"a\"]"), JSONSchemaValue::array({"a"}));
  EXPECT_EQ(decodeJSON<JSONSchemaValue>(R"({"type": "object"})"),
            (JSONSchemaValue{{JSONSchemaKey::type, "object"}}));
  // Null fits no kind. Inside an array within an object it fails the whole decoding with the same
  // message, and no partial value comes back.
  EXPECT_EQ(decodingFailure("null"), "failed to decode JSON schema object");
  EXPECT_EQ(decodingFailure(R"({"items": [1, null]})"), "failed to decode JSON schema object");
}

TEST(JSONSchemaValueTest, DeepNestingFailsInsteadOfExhaustingTheStack) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The outermost array does not count against the bound: one bracket pair more than
  // maxDecodingDepth still decodes, two more fail. The 200000 levels further down must end in the
  // same error, not in a crash.
  EXPECT_EQ(decodeJSON<JSONSchemaValue>(nested(JSONSchemaValue::maxDecodingDepth + 1)).kind(), Kind::array);
  EXPECT_EQ(decodingFailure(nested(JSONSchemaValue::maxDecodingDepth + 2)),
            "failed to decode JSON schema object");
  EXPECT_EQ(decodingFailure(nested(200000)), "failed to decode JSON schema object");
}

TEST(JSONSchemaValueTest, LiteralsEncodingAndEquality) {
  // "type" is given twice, and the later "array" replaces "object", so the encoded object has one
  // such key.
  const JSONSchemaValue schema{{"type", "object"},
                               {"properties", {{"line", {{"type", "number"}}}}},
                               {"required", JSONSchemaValue::array({"line"})},
                               {"type", "array"}};
  EXPECT_EQ(toJSONValue(schema), JSON::parse(R"({"type": "array", "properties": {"line": {"type": "number"}},
                                                 "required": ["line"]})"));
  // Integers and doubles are one number kind, so 3 equals 3.0, while true is never equal to 1. NaN
  // differs from itself, as in ordinary floating-point comparison.
  EXPECT_EQ(JSONSchemaValue(3), JSONSchemaValue(3.0));
  EXPECT_NE(JSONSchemaValue(true), JSONSchemaValue(1));
  EXPECT_NE(JSONSchemaValue(std::nan("")), JSONSchemaValue(std::nan("")));
  EXPECT_NE(JSONSchemaValue::array({1, 2}), JSONSchemaValue::array({2, 1}));
  // 0.0 and -0.0 compare equal though their bits differ, so their hashes have to agree too. The
  // same holds for a schema and its decoded copy.
  EXPECT_EQ(std::hash<JSONSchemaValue>{}(JSONSchemaValue(0.0)),
            std::hash<JSONSchemaValue>{}(JSONSchemaValue(-0.0)));
  EXPECT_EQ(std::hash<JSONSchemaValue>{}(schema),
            std::hash<JSONSchemaValue>{}(decodeJSON<JSONSchemaValue>(encodeJSON(schema))));
}

TEST(JSONSchemaKeyTest, ABareString) {
  EXPECT_EQ(encodeJSON(JSONSchemaKey::comment), "\"$comment\"");
  EXPECT_EQ(decodeJSON<JSONSchemaKey>("\"items\""), JSONSchemaKey::items);
  try {
    decodeJSON<JSONSchemaKey>("3");
    // Reached only if decoding did not throw; without it the test would pass with nothing checked.
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.description(), "failed to decode JSON schema key");
  }
}

TEST(FunctionCallStrategyTest, EncodedAsOneValue) {
  EXPECT_EQ(toJSONValue(FunctionCallStrategy::none()), JSON("none"));
  EXPECT_EQ(toJSONValue(FunctionCallStrategy::automatic()), JSON("auto"));
  EXPECT_EQ(toJSONValue(FunctionCallStrategy::name("getCodeAtLine")), (JSON{{"name", "getCodeAtLine"}}));
  EXPECT_EQ(FunctionCallStrategy::name("a"), FunctionCallStrategy::name("a"));
  EXPECT_NE(FunctionCallStrategy::name("a"), FunctionCallStrategy::name("b"));
  EXPECT_NE(FunctionCallStrategy::none(), FunctionCallStrategy::automatic());
  EXPECT_EQ(decodeJSON<FunctionCallStrategy::CallFunctionNamed>(R"({"name": "f"})").name, "f");
}

}  // namespace
}  // namespace tarvix
