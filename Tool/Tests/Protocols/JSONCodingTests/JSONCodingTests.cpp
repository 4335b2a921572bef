// The shared JSON coding rules: key paths in errors, required and optional keys, raw values,
// integral numbers, one-key enumerations, Base64 data and text that never throws.
#include "JSONCoding/JSONCoding.h"

#include <gtest/gtest.h>

#include "JSONCoding/Base64.h"

namespace tarvix {

enum class Fruit { apple, pear };
enum class Level { low, high };

// Stands outside the unnamed namespace because a specialization has to be declared in a namespace
// that encloses its template.
template <>
struct RawValueCases<Fruit> {
  // The name appears in decoding errors, as in "Cannot initialize Fruit from invalid String value
  // Pear".
  static constexpr std::string_view typeName = "Fruit";
  // The order here is the order in which allCases returns the values.
  static constexpr auto cases =
      std::to_array<std::pair<Fruit, std::string_view>>({{Fruit::apple, "apple"}, {Fruit::pear, "pear"}});
};

// Integer raw values in place of strings: such an enumeration reads and writes JSON numbers, and
// its errors speak of an Int value.
template <>
struct RawValueCases<Level> {
  static constexpr std::string_view typeName = "Level";
  static constexpr auto cases =
      std::to_array<std::pair<Level, std::int64_t>>({{Level::low, -1}, {Level::high, 2}});
};

namespace {

struct Item {
  std::string name;
  std::optional<std::string> note;
  Fruit fruit = Fruit::apple;

  JSON toJSON() const {
    JSON object = {{"name", name}, {"fruit", toJSONValue(fruit)}};
    // Leaves the key out when there is no note, instead of writing null.
    encodeIfPresent(object, "note", note);
    return object;
  }
  static Item fromJSON(const JSONDecoder& decoder) {
    // A braced list is evaluated from left to right, so when several keys are bad, the error names
    // the first of them in this order.
    return {decoder.decode<std::string>("name"), decoder.decodeIfPresent<std::string>("note"),
            decoder.decode<Fruit>("fruit")};
  }
};

struct Basket {
  std::vector<Item> items;
  static Basket fromJSON(const JSONDecoder& decoder) { return {decoder.decode<std::vector<Item>>("items")}; }
};

// Returns the error so that a test can look at its kind and text. If the body throws nothing, the
// test is marked as failed and a stand-by error is returned to let it go on; other exceptions pass
// through.
DecodingError decodingErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const DecodingError& error) {
    return error;
  }
  ADD_FAILURE() << "no DecodingError";
  return DecodingError(DecodingError::Kind::dataCorrupted, {}, "none");
}

TEST(JSONCoding, CodingPathText) {
  EXPECT_EQ(describeCodingPath({}), "the top level");
  // Keys are joined by dots, while an index goes in brackets straight after its key. The explicit
  // types choose between key and index.
  EXPECT_EQ(describeCodingPath({std::string("selections"), std::size_t{0}, std::string("start")}),
            "selections[0].start");
}

TEST(JSONCoding, RecordsRoundTripAndOmitAbsentKeys) {
  const Item item{"a", std::nullopt, Fruit::pear};
  // The keys come out sorted and not in the order they were set: fruit stands before name.
  EXPECT_EQ(dumpJSON(item.toJSON()), R"({"fruit":"pear","name":"a"})");
  // A null note counts as absent, and the unknown key is passed over without an error.
  const Item decoded = decodeJSON<Item>(R"({"name":"b","note":null,"fruit":"apple","extra":[1,2]})");
  EXPECT_EQ(decoded.name, "b");
  EXPECT_EQ(decoded.note, std::nullopt);
  EXPECT_EQ(decoded.fruit, Fruit::apple);
  EXPECT_EQ(decodeJSON<Item>(R"({"name":"b","note":"n","fruit":"apple"})").note, "n");
}

TEST(JSONCoding, FailuresNameTheKeyPath) {
  struct Case {
    std::string json;
    DecodingError::Kind kind;
    std::string what;
  };
  // A missing key is reported at the object that lacks it, items[1], while a bad value is reported
  // at its own path, items[0].name. The raw value is compared with case, so "Pear" does not match.
  const std::vector<Case> cases = {
      {R"({"items":[{"name":"a","fruit":"pear"},{"fruit":"pear"}]})", DecodingError::Kind::keyNotFound,
       "Key not found at items[1]: No value associated with key \"name\"."},
      {R"({"items":[{"name":null,"fruit":"pear"}]})", DecodingError::Kind::valueNotFound,
       "Value not found at items[0].name: Expected a value but found null instead."},
      {R"({"items":[{"name":3,"fruit":"pear"}]})", DecodingError::Kind::typeMismatch,
       "Type mismatch at items[0].name: Expected a string but found a number instead."},
      {R"({"items":[{"name":"a","fruit":"Pear"}]})", DecodingError::Kind::dataCorrupted,
       "Data corrupted at items[0].fruit: Cannot initialize Fruit from invalid String value Pear"},
      {R"({"items":{}})", DecodingError::Kind::typeMismatch,
       "Type mismatch at items: Expected an array but found an object instead."},
      {R"([1])", DecodingError::Kind::typeMismatch,
       "Type mismatch at the top level: Expected an object but found an array instead."},
  };
  for (const Case& c : cases) {
    const DecodingError error = decodingErrorOf([&] { decodeJSON<Basket>(c.json); });
    EXPECT_EQ(error.kind(), c.kind) << c.json;
    EXPECT_EQ(std::string(error.what()), c.what) << c.json;
  }
}

TEST(JSONCoding, IntegersStayIntegral) {
  const auto decodeInt = [](std::string_view text) { return decodeJSON<std::int64_t>(text); };
  EXPECT_EQ(decodeInt("5"), 5);
  EXPECT_EQ(decodeInt("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(decodeInt("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(decodeInt("4.0"), 4);  // a whole-valued float is read leniently
  // The first has a fraction, the second is whole but far out of range, and the next two are
  // integers above the maximum, which must not wrap to negative numbers. Strings and booleans are
  // not converted.
  for (const char* bad : {"4.5", "1e30", "9223372036854775808", "18446744073709551615", "\"4\"", "true"}) {
    EXPECT_THROW(decodeInt(bad), DecodingError) << bad;
  }
  // One above the 32-bit maximum: narrower types check their own range and do not cut the value
  // down.
  EXPECT_THROW(decodeJSON<std::int32_t>("2147483648"), DecodingError);
  EXPECT_EQ(decodeJSON<std::int32_t>("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(dumpJSON(toJSONValue(std::int64_t{7})), "7");
  // An integer is accepted where a floating-point number is wanted, but 1 is not accepted as a
  // boolean.
  EXPECT_EQ(decodeJSON<double>("3"), 3.0);
  EXPECT_THROW(decodeJSON<bool>("1"), DecodingError);
}

TEST(JSONCoding, RawValueEnumerations) {
  EXPECT_EQ(rawValue(Fruit::pear), "pear");
  EXPECT_EQ(fromRawValue<Fruit>("apple"), Fruit::apple);
  EXPECT_EQ(fromRawValue<Fruit>("Apple"), std::nullopt);
  EXPECT_EQ(allCases<Fruit>(), (std::array{Fruit::apple, Fruit::pear}));
  EXPECT_EQ(rawValue(Level::low), -1);
  EXPECT_EQ(fromRawValue<Level>(2), Level::high);
  // 0 lies between the two raw values -1 and 2 but belongs to no case, so the lookup goes by the
  // listed values and not by a range.
  EXPECT_EQ(fromRawValue<Level>(0), std::nullopt);

  EXPECT_EQ(dumpJSON(toJSONValue(Level::high)), "2");
  EXPECT_EQ(decodeJSON<Level>("-1"), Level::low);
  const DecodingError error = decodingErrorOf([] { decodeJSON<Level>("3"); });
  EXPECT_EQ(error.description(), "Cannot initialize Level from invalid Int value 3");
  // A string is not turned into a number, even when its digits would match a case.
  EXPECT_THROW(decodeJSON<Level>("\"2\""), DecodingError);
}

TEST(JSONCoding, SingleCaseKey) {
  const auto caseOf = [](std::string_view text) {
    // Held in a variable so that the value outlives the decoder, and the key is copied into a
    // string before both go.
    const JSON value = parseJSON(text);
    return std::string(JSONDecoder(value).singleCaseKey({"deleted", "inserted"}));
  };
  EXPECT_EQ(caseOf(R"({"inserted":{}})"), "inserted");
  // Keys that are not in the list do not count. Exactly one of the listed ones has to be there, so
  // none and two fail with the same message.
  EXPECT_EQ(caseOf(R"({"other":1,"deleted":{}})"), "deleted");
  for (const char* bad : {R"({})", R"({"other":1})", R"({"deleted":{},"inserted":{}})"}) {
    const DecodingError error = decodingErrorOf([&] { caseOf(bad); });
    EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch) << bad;
    EXPECT_EQ(error.description(), "Invalid number of keys found, expected one.") << bad;
  }
}

TEST(JSONCoding, TextNeverThrowsOnIllFormedUTF8) {
  // The literal is split because "b" is a hex digit and would be taken into the \xFF escape.
  const JSON value = {{"text", std::string("a\xFF"
                                           "b")}};
  // Writing replaces the bad byte with U+FFFD, in UTF-8 the bytes EF BF BD, and keeps the text
  // around it.
  EXPECT_EQ(dumpJSON(value),
            "{\"text\":\"a\xEF\xBF\xBD"
            "b\"}");
  EXPECT_EQ(dumpJSON(JSON::array({1, 2}), 1), "[\n 1,\n 2\n]");
  const DecodingError error = decodingErrorOf([] { parseJSON("{\"a\":"); });
  EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
  // Reading is strict where writing is lenient: the same byte in the input is a decoding error.
  EXPECT_THROW(parseJSON("\"\xFF\""), DecodingError);
}

TEST(JSONCoding, Base64Data) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // The lengths 1, 2 and 3 cover both kinds of padding and none. For "fo" the 16 bits 01100110
  // 01101111 are split into 25, 38 and 60, which gives Z, m and 8, with one = to fill the group.
  // The last row yields both + and /.
  const std::vector<Case> cases = {{{}, ""},
                                   {{'f'}, "Zg=="},
                                   {{'f', 'o'}, "Zm8="},
                                   {{'f', 'o', 'o'}, "Zm9v"},
                                   {{0xFF, 0x00, 0xFE, 0x7F}, "/wD+fw=="}};
  for (const Case& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
  // Missing or misplaced padding is refused, and so are a line feed and a space, which some
  // decoders skip.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg=A", "Zm9v\n", "Zm 9", "=Zm9"}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(dumpJSON(encodeData({'f', 'o'})), "\"Zm8=\"");
  // A named value, so that the decoder has something that outlives it to read from.
  const JSON text = "Zm8=";
  EXPECT_EQ(JSONDecoder(text).data(), (std::vector<std::uint8_t>{'f', 'o'}));
  const JSON notBase64 = "**";
  const DecodingError error = decodingErrorOf([&] { JSONDecoder(notBase64).data(); });
  EXPECT_EQ(error.description(), "Encountered Data is not valid Base64.");
}

}  // namespace
}  // namespace tarvix
