/*
 * Checks how C++ values become D-Bus arguments and come back, with no connection involved. Values
 * go through pack into a list of arguments, and unpack with a matching type list restores them;
 * signatureOf gives the wire types for C++ types and for packed arguments alike. Later tests build
 * Value trees by hand to reach malformed shapes, which validate has to refuse before anything is
 * sent. Refusals arrive as BusError, so callers have one exception type to handle.
 */
#include "Bus/Bus.h"

#include <gtest/gtest.h>

namespace tarvix::bus {
namespace {

using ErrorRecord = std::tuple<std::string, std::int32_t, std::string>;

TEST(BusValueTest, TypedValuesHaveTheirDBusSignatures) {
  EXPECT_EQ(signatureOf<bool>(), "b");
  EXPECT_EQ(signatureOf<std::uint8_t>(), "y");
  EXPECT_EQ(signatureOf<std::int32_t>(), "i");
  EXPECT_EQ(signatureOf<std::uint32_t>(), "u");
  EXPECT_EQ(signatureOf<std::int64_t>(), "x");
  EXPECT_EQ(signatureOf<double>(), "d");
  EXPECT_EQ(signatureOf<std::string>(), "s");
  EXPECT_EQ(signatureOf<ObjectPath>(), "o");
  EXPECT_EQ(signatureOf<Bytes>(), "ay");
  EXPECT_EQ(signatureOf<std::vector<std::string>>(), "as");
  // D-Bus has no null, so an optional travels as a struct of a presence flag and the value: "b"
  // followed by "ay" inside parentheses.
  EXPECT_EQ(signatureOf<std::optional<Bytes>>(), "(bay)");
  EXPECT_EQ(signatureOf<ErrorRecord>(), "(sis)");
  // Several types in one call are joined without outer parentheses, as the arguments of one
  // message are.
  EXPECT_EQ((signatureOf<std::optional<Bytes>, std::optional<ErrorRecord>>()), "(bay)(b(sis))");
  EXPECT_EQ(signatureOf<Variant>(), "v");
}

TEST(BusValueTest, PackedValuesUnpackToWhatWentIn) {
  std::optional<Bytes> data = Bytes{0, 1, 255};
  std::optional<ErrorRecord> noError;
  auto arguments =
      pack(true, std::int32_t{-7}, std::string("text"), data, noError, std::vector<std::string>{"a", "b"});
  EXPECT_EQ(signatureOf(arguments), "bis(bay)(b(sis))as");

  auto [flag, number, text, bytes, error, list] =
      unpack<bool, std::int32_t, std::string, std::optional<Bytes>, std::optional<ErrorRecord>,
             std::vector<std::string>>(arguments);
  EXPECT_TRUE(flag);
  EXPECT_EQ(number, -7);
  EXPECT_EQ(text, "text");
  EXPECT_EQ(bytes, data);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

TEST(BusValueTest, ArgumentsGivenAwayUnpackToTheSameValuesAndKeepTheirByteBlocks) {
  using Record = std::tuple<std::string, Bytes>;
  Bytes payload(4096, 0x5A);
  // The address is taken before the move, so that the last check can tell a moved block from an
  // equal copy.
  const std::uint8_t* block = payload.data();
  auto arguments = pack(std::optional<Bytes>(std::move(payload)), Record("id", Bytes{1, 2}),
                        std::vector<Bytes>{{3}, {4, 5}}, std::optional<Record>());
  // Unpacking an rvalue may empty the arguments, so a copy is set aside to be unpacked by the
  // other overload and compared.
  const auto kept = arguments;

  auto given =
      unpack<std::optional<Bytes>, Record, std::vector<Bytes>, std::optional<Record>>(std::move(arguments));
  EXPECT_EQ(given, (unpack<std::optional<Bytes>, Record, std::vector<Bytes>, std::optional<Record>>(kept)));
  // Neither packing nor unpacking copied the block: the caller's bytes are the ones it gets back.
  EXPECT_EQ(std::get<0>(given)->data(), block);
}

TEST(BusValueTest, AnAbsentMaybeValueKeepsItsTypeWithADefault) {
  auto arguments = pack(std::optional<std::string>());
  // The signature "(bs)" demands both fields even when nothing is there, so the slot behind the
  // false flag holds an empty string.
  EXPECT_EQ(arguments[0], Value(Struct{{Value(false), Value(std::string())}}));
}

TEST(BusValueTest, UnpackingOtherTypesOrCountsFailsWithInvalidArgs) {
  auto arguments = pack(std::string("text"));
  // Returning normally counts as a failure, and an exception other than BusError leaves the helper
  // and fails the test.
  auto expectInvalid = [](auto&& attempt) {
    try {
      attempt();
      ADD_FAILURE() << "no error";
    } catch (const BusError& error) {
      EXPECT_EQ(error.name(), errors::invalidArgs);
    }
  };
  expectInvalid([&] { unpack<std::int32_t>(arguments); });
  expectInvalid([&] { unpack<std::string, std::string>(arguments); });
  // A bare "s" is not taken for a present optional, whose form is "(bs)".
  expectInvalid([&] { unpack<std::optional<std::string>>(arguments); });
  expectInvalid([&] { unpack<ErrorRecord>(pack(std::tuple<std::string, std::int32_t>("a", 1))); });
  // The same checks hold for arguments given away.
  expectInvalid([] { unpack<std::int32_t>(pack(std::string("text"))); });
  expectInvalid([] { unpack<std::optional<std::string>>(pack(std::string("text"))); });
  expectInvalid([] { unpack<std::vector<std::int32_t>>(pack(std::vector<std::string>{"a"})); });
  // The flag matches here and only the inner value differs, "s" against "ay", so the check has to
  // descend into the struct.
  expectInvalid([] { unpack<std::optional<Bytes>>(pack(std::tuple<bool, std::string>(true, "a"))); });
}

TEST(BusValueTest, SignatureGrammar) {
  struct Case {
    std::string signature;
    bool valid;
  };
  // A dict entry is valid only directly inside an array, with exactly two types and a basic key:
  // "a{sv}" passes, while "{sv}", "a{vs}" and "a{sii}" each break one of these rules.
  for (const auto& [signature, valid] : std::vector<Case>{{"", true},
                                                          {"i", true},
                                                          {"a{sv}", true},
                                                          {"(bay)(b(sis))", true},
                                                          {"aai", true},
                                                          {"(", false},
                                                          {"()", false},
                                                          {"a", false},
                                                          {"{sv}", false},
                                                          {"a{vs}", false},
                                                          {"a{sii}", false},
                                                          {"z", false}}) {
    EXPECT_EQ(isValidSignature(signature), valid) << signature;
  }
  EXPECT_EQ(splitSignature("ia{sv}(bay)"), (std::vector<std::string>{"i", "a{sv}", "(bay)"}));
  // A malformed signature yields no parts at all, not the ones read before the error.
  EXPECT_TRUE(splitSignature("a(").empty());
}

TEST(BusValueTest, ContainersKnowTheirSignatures) {
  // The true flag turns the struct into a dict entry, so its signature is "{sv}" instead of
  // "(sv)".
  Value dictionary(
      Array{"{sv}", {Value(Struct{{Value("key"), Value(makeVariant(Value(std::int32_t{1})))}, true})}});
  EXPECT_EQ(dictionary.signature(), "a{sv}");
  // The element signature is stored with the array, since an empty one has no element to derive it
  // from.
  EXPECT_EQ(Value(Array{"s", {}}).signature(), "as");
  EXPECT_NO_THROW(validate({dictionary}));
}

TEST(BusValueTest, ValuesTheBusWouldRefuseFailBeforeSending) {
  // The explicit length 10 keeps the nul byte inside the string. The struct marked true is a dict
  // entry outside an array, and the last two cases are a struct with no fields and a variant with
  // no value.
  std::vector<Arguments> refused = {
      {Value(std::string("bad \xff byte"))},
      {Value(std::string("nul\0inside", 10))},
      {Value(ObjectPath{"not/a/path"})},
      {Value(Signature{"(("})},
      {Value(Array{"s", {Value(std::int32_t{1})}})},
      {Value(Struct{{Value("key"), Value("value")}, true})},
      {Value(Struct{})},
      {Value(Variant{})},
  };
  for (const auto& arguments : refused) {
    try {
      validate(arguments);
      ADD_FAILURE() << "accepted " << signatureOf(arguments);
    } catch (const BusError& error) {
      EXPECT_EQ(error.name(), errors::invalidArgs);
    }
  }
  EXPECT_NO_THROW(validate({Value(std::string("Grüße, 世界 🎉"))}));
}

// sd-bus refuses the noncharacters in strings although they are well-formed UTF-8; their neighbours pass.
TEST(BusValueTest, NoncharactersAreRefusedBeforeSending) {
  // Both ends of the range U+FDD0 to U+FDEF are tried, then code points from the last two places
  // of planes 0, 1 and 16.
  for (const char* noncharacter : {"\uFDD0", "\uFDEF", "\uFFFE", "\uFFFF", "\U0001FFFE", "\U0010FFFF"}) {
    EXPECT_THROW(validate({Value(std::string("a") + noncharacter)}), BusError) << noncharacter;
  }
  for (const char* allowed : {"\uFDCF", "\uFDF0", "\uFFFD", "\U0001FFFD", "\U0010FFFD"}) {
    EXPECT_NO_THROW(validate({Value(std::string("a") + allowed)})) << allowed;
  }
}

}  // namespace
}  // namespace tarvix::bus
