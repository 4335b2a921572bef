// Setting enumerations, colours, fonts and language names.
#include "Preferences/LocaleNames.h"
#include "Preferences/SettingEnumerations.h"
#include "Preferences/StorableColor.h"
#include "Preferences/StorableFont.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "JSONCoding/Base64.h"

namespace tarvix {
namespace {

TEST(SettingEnumerations, RawValues) {
  // Raw strings are matched letter for letter, in the spelling the enumeration itself uses. The
  // similar "xcodeOutsideRight" below is no raw value and gives nothing, so changing the spelling
  // would make stored settings unreadable.
  EXPECT_EQ(fromRawValue<ChatPanelDefaultLocationType>("xcdoeOutsideRight"),
            ChatPanelDefaultLocationType::xcdoeOutsideRight);
  EXPECT_EQ(fromRawValue<ChatPanelDefaultLocationType>("xcodeOutsideRight"), std::nullopt);
  EXPECT_EQ(fromRawValue<SuggestionQuality>("fast"), SuggestionQuality::fast);
  EXPECT_EQ(fromRawValue<SuggestionQuality>("Fast"), std::nullopt);
  EXPECT_EQ(rawValue(SuggestionQuality::extremeAccurate), "extremeAccurate");
  // The order of the cases is checked too: extremeFast comes last.
  EXPECT_EQ(allCases<SuggestionQuality>().back(), SuggestionQuality::extremeFast);
  EXPECT_EQ(rawValue(ChatFeatureProvider::azureOpenAI), "azureOpenAI");
  // Integer raw values are looked up, not cast, so 3 and -1 give no value instead of an invalid
  // enumerator.
  EXPECT_EQ(fromRawValue<NodeRunner>(2), NodeRunner::shell);
  EXPECT_EQ(fromRawValue<NodeRunner>(3), std::nullopt);
  EXPECT_EQ(fromRawValue<NodeRunner>(-1), std::nullopt);
  // Zero is accepted for both providers, as checked below; its neighbours and 2 are not.
  for (const std::int64_t raw : {-1, 1, 2}) {
    EXPECT_EQ(fromRawValue<PromptToCodeFeatureProvider>(raw), std::nullopt);
    EXPECT_EQ(fromRawValue<SuggestionFeatureProvider>(raw), std::nullopt);
  }
  EXPECT_EQ(fromRawValue<PromptToCodeFeatureProvider>(0), PromptToCodeFeatureProvider::openAI);
  EXPECT_EQ(fromRawValue<SuggestionFeatureProvider>(0), SuggestionFeatureProvider::tarvix);
}

TEST(StorableColor, JSON) {
  const StorableColor red{1, 0, 0, 0.5};
  EXPECT_EQ(red.toJSON(), parseJSON(R"({"red":1.0,"green":0.0,"blue":0.0,"alpha":0.5})"));
  // Whole numbers are accepted for the components and an unknown key is ignored, but a missing
  // component or a number in quotes fails.
  EXPECT_EQ(decodeJSON<StorableColor>(R"({"red":1,"green":0,"blue":0,"alpha":0.5,"name":"x"})"), red);
  EXPECT_THROW(decodeJSON<StorableColor>(R"({"red":1,"green":0,"blue":0})"), DecodingError);
  EXPECT_THROW(decodeJSON<StorableColor>(R"({"red":"1","green":0,"blue":0,"alpha":1})"), DecodingError);
}

TEST(StorableFont, NamedFallsBackToTheMonospacedSystemFont) {
  // The test supplies its own answer to which fonts exist, so the outcome does not depend on the
  // machine it runs on.
  const FontAvailability installed = [](std::string_view name) { return name == "Menlo"; };
  EXPECT_EQ(StorableFont::named("Menlo", 13, installed).nsFont, (Font{"Menlo", 13}));
  // The fallback replaces the name and keeps the requested size.
  EXPECT_EQ(StorableFont::named("No Such Font", 11, installed).nsFont,
            (Font{std::string(kMonospacedSystemFontName), 11}));
  // Without a way to ask, even Menlo counts as unavailable.
  EXPECT_EQ(StorableFont::named("Menlo", 12, nullptr).nsFont.name, kMonospacedSystemFontName);
}

TEST(StorableFont, RoundTripsThroughItsArchive) {
  const StorableFont font{{"SF Mono", 12.5}};
  const JSON json = font.toJSON();
  ASSERT_EQ(json.size(), 1u);
  ASSERT_TRUE(json.at("nsFont").is_string());
  // The font is stored as one Base64 string holding an archive, not as separate name and size
  // keys.
  EXPECT_TRUE(base64Decode(json.at("nsFont").get<std::string>()));
  EXPECT_EQ(JSONDecoder(json).decode<StorableFont>(), font);
  EXPECT_EQ(unarchiveFont(archiveFont({"Menlo", 9})), (Font{"Menlo", 9}));
}

TEST(StorableFont, DecodingFailures) {
  // Returns the error so that callers can check its kind, description and path.
  const auto failure = [](const JSON& json) {
    try {
      JSONDecoder(json).decode<StorableFont>();
    } catch (const DecodingError& error) {
      return error;
    }
    ADD_FAILURE() << "decoded " << dumpJSON(json);
    // Reached when decoding succeeded. The failure is already recorded; the lambda still has to
    // return an error of the same type.
    return DecodingError(DecodingError::Kind::dataCorrupted, {}, "none");
  };
  // Wraps a property list the way a stored font is wrapped, as XML bytes in Base64 under nsFont,
  // so that a case fails on the list's content and not on an outer layer.
  const auto archived = [](const PropertyList& list) {
    const std::string bytes = list.serialize(PropertyListFormat::xml);
    return JSON{{"nsFont", encodeData(PropertyListData(bytes.begin(), bytes.end()))}};
  };

  EXPECT_EQ(failure(JSON::object()).kind(), DecodingError::Kind::keyNotFound);
  EXPECT_EQ(failure(JSON{{"nsFont", 5}}).kind(), DecodingError::Kind::typeMismatch);
  EXPECT_EQ(failure(JSON{{"nsFont", "not base64!"}}).description(), "Encountered Data is not valid Base64.");

  // Valid Base64 whose bytes are no property list: the outer layer passes and the next one fails,
  // still reported at nsFont.
  const DecodingError notAPropertyList = failure(JSON{{"nsFont", encodeData({'x', 'y', 'z'})}});
  EXPECT_EQ(notAPropertyList.kind(), DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(describeCodingPath(notAPropertyList.codingPath()), "nsFont");

  // In turn: no size, a name that is a number, a size that is a string, and an array at the root.
  // They end in the same error, so callers cannot tell them apart.
  for (const PropertyList& noFont :
       {PropertyList(PropertyListDictionary{{"name", PropertyList("Menlo")}}),
        PropertyList(PropertyListDictionary{{"name", PropertyList(3)}, {"size", PropertyList(12.0)}}),
        PropertyList(PropertyListDictionary{{"name", PropertyList("Menlo")}, {"size", PropertyList("12")}}),
        PropertyList(PropertyListArray{PropertyList("Menlo")})}) {
    const DecodingError error = failure(archived(noFont));
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(error.description(), "Failed to decode NSFont");
    EXPECT_EQ(describeCodingPath(error.codingPath()), "nsFont");
  }
  // A size stored as an integer is accepted as well as a real one.
  const JSON integralSize = archived(
      PropertyList(PropertyListDictionary{{"name", PropertyList("Menlo")}, {"size", PropertyList(12)}}));
  EXPECT_EQ(JSONDecoder(integralSize).decode<StorableFont>().nsFont, (Font{"Menlo", 12}));
}

TEST(LocaleNames, AvailableLocalizedLocales) {
  const std::vector<std::string> names = availableLocalizedLocales();
  ASSERT_GT(names.size(), 100u);
  // std::is_sorted compares the strings by bytes, so the order is not that of any language's
  // alphabet.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "English"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "French"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), ""), names.end());
  // A language code must not appear in place of a name.
  EXPECT_EQ(std::find(names.begin(), names.end(), "fr"), names.end());
}

TEST(LocaleNames, LanguageName) {
  // The name is given in the language itself. The literal is split because the "a" after the
  // escape is a hex digit.
  EXPECT_EQ(languageName("fr_FR"),
            "fran\xC3\xA7"
            "ais");
  EXPECT_EQ(languageName("de"), "Deutsch");
  // The region is dropped, whether it follows a hyphen or an underscore.
  EXPECT_EQ(languageName("en-US"), "English");
  EXPECT_EQ(languageName(""), "");
  // With no language before the underscore, or with an unknown code, the result is empty instead
  // of the input.
  EXPECT_EQ(languageName("_US"), "");
  EXPECT_EQ(languageName("qq"), "");
}

}  // namespace
}  // namespace tarvix
