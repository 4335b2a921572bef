// The settings store: how each kind of value is stored and read back, wrong kinds reading as the
// default, write-if-absent, and the start-up routine with its first-launch flags.
#include "Preferences/UserDefaultsStore.h"

#include <gtest/gtest.h>

#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"

namespace tarvix {
namespace {

using Keys = UserDefaultPreferenceKeys;
using testing::BundleKind;
using testing::BundleTree;

// Tests of typed settings over a raw key-value suite. They write raw objects through `defaults()`
// and read them through typed keys, or write typed values and look at the raw object left behind,
// so that the stored form and the fallback to a default are both pinned down. The start-up tests
// first install a host bundle with `hostApp`, because `setupDefaultSettings` takes the current
// version from the main bundle. The suite and the main bundle are process-wide, so the fixture
// resets them around every test.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserDefaults::resetForTesting();
    // Passing null drops a replacement suite, so the next lookup finds the app group's suite
    // again.
    setSharedUserDefaults(nullptr);
  }
  void TearDown() override {
    UserDefaults::resetForTesting();
    // The main bundle override would otherwise outlast its tree, which the test body's local
    // variable destroys before TearDown runs.
    Bundle::setMainForTesting(std::nullopt);
  }

  /// A host app bundle of that version as the main bundle.
  std::unique_ptr<BundleTree> hostApp(const std::string& version) {
    testing::BundleTreeContents contents;
    contents.host["CFBundleShortVersionString"] = version;
    auto tree = std::make_unique<BundleTree>(contents);
    Bundle::setMainForTesting(tree->bundle(BundleKind::host));
    // The caller owns the tree; the tests hold it in a local, so it lives until the end of the
    // test body.
    return tree;
  }

  // Looks the suite up on every call instead of keeping it, so it follows a reset or a replacement
  // made in the middle of a test.
  UserDefaults& defaults() { return *sharedUserDefaults(); }

  testing::TemporaryHome home;
};

TEST_F(SettingsStoreTest, TheSharedSuiteIsTheAppGroupsAndCanBeReplaced) {
  EXPECT_EQ(sharedUserDefaults()->name(), "group.com.orvan.tarvix");
  // Both sides are pointers, so this asks for the same object and not merely for a suite of the
  // same name.
  EXPECT_EQ(sharedUserDefaults(), UserDefaults::suite(userDefaultSuiteName));
  auto other = UserDefaults::suite("com.orvan.tarvix.other");
  setSharedUserDefaults(other);
  EXPECT_EQ(sharedUserDefaults(), other);
  setSharedUserDefaults(nullptr);
  EXPECT_EQ(sharedUserDefaults()->name(), "group.com.orvan.tarvix");
  EXPECT_EQ(keychainAccessGroup, "Q4TZ7WX2KP.com.orvan.tarvix.shared");
  EXPECT_EQ(keychainService, "com.orvan.tarvix");
}

// Compares the whole persistent domain, so a key seeded in addition to these fails the test just
// as a missing one does. Code that seeds another setting has to extend this list.
TEST_F(SettingsStoreTest, AFreshSuiteAfterSeedingHoldsExactlyTheSeededValues) {
  auto tree = hostApp("1.0.0");
  setupDefaultSettings();
  // The custom commands are held as JSON text, while booleans and numbers are stored as
  // themselves.
  const PropertyListDictionary seeded = {
      {"Username", ""},
      {"SuggestionQuality", "extremeAccurate"},
      {"RealtimeSuggestionToggle", true},
      {"RealtimeSuggestionDebounce", 0.2},
      {"AutomaticallyCheckForUpdate", true},
      {"TarvixCommands", encodeJSON(builtInCustomCommands())},
      {"FirstLaunchAfterInstall", true},
      {"FirstLaunchAfterUpdate", true},
      {"CurrentVersion", "1.0.0"},
  };
  EXPECT_EQ(defaults().persistentDomain(), seeded);
  EXPECT_EQ(value(defaults(), &Keys::customCommands).size(), 6u);

  // The same bundle again: nothing new, both flags down.
  setupDefaultSettings();
  // The second run finds "1.0.0" already stored and equal to the bundle's version, so it is
  // neither an install nor an update. Only the two flags may differ from the first run.
  auto second = seeded;
  second["FirstLaunchAfterInstall"] = false;
  second["FirstLaunchAfterUpdate"] = false;
  EXPECT_EQ(defaults().persistentDomain(), second);
}

// A stored version marks the app as launched before, which keeps the install flag down. That it
// differs from the bundle's ("1.0.0" against "1.1.0") raises the update flag, and the new version
// then replaces the old one.
TEST_F(SettingsStoreTest, TheFirstLaunchAfterAnUpdateIsRecorded) {
  set(defaults(), std::string("1.0.0"), &Keys::currentVersion);
  auto tree = hostApp("1.1.0");
  setupDefaultSettings();
  EXPECT_FALSE(value(defaults(), &Keys::firstLaunchAfterInstall));
  EXPECT_TRUE(value(defaults(), &Keys::firstLaunchAfterUpdate));
  EXPECT_EQ(value(defaults(), &Keys::currentVersion), "1.1.0");
}

// Seeding looks only at whether an object is present, not at its kind. The string "fast" therefore
// stays under the Double key, and it is the typed read that falls back to 0.2.
TEST_F(SettingsStoreTest, SeedingKeepsWhatTheUserStoredEvenOfTheWrongKind) {
  defaults().set("RealtimeSuggestionToggle", false);
  defaults().set("RealtimeSuggestionDebounce", "fast");  // a string under a Double key
  auto tree = hostApp("1.0.0");
  setupDefaultSettings();
  EXPECT_EQ(defaults().object("RealtimeSuggestionToggle"), PropertyList(false));
  EXPECT_EQ(defaults().object("RealtimeSuggestionDebounce"), PropertyList("fast"));
  EXPECT_FALSE(value(defaults(), &Keys::realtimeSuggestionToggle));
  EXPECT_EQ(value(defaults(), &Keys::realtimeSuggestionDebounce), 0.2);
}

// The start-up routine throws when the host has no short version string, instead of recording an
// empty one.
TEST_F(SettingsStoreTest, ABundleWithoutAVersionIsAPackagingFault) {
  testing::BundleTreeContents contents;
  contents.host.erase("CFBundleShortVersionString");
  BundleTree tree(contents);
  Bundle::setMainForTesting(tree.bundle(BundleKind::host));
  EXPECT_THROW(setupDefaultSettings(), MissingBundleVersionError);
}

// A typed read yields the stored value if it decodes and the key's default if it does not. In both
// cases the stored object stays as it was.
TEST_F(SettingsStoreTest, ReadsStoredObjectsOrTheDefault) {
  struct Case {
    const char* description;
    PropertyList stored;
    SuggestionQuality expected;
  };
  // Raw values match case-sensitively: "fast" decodes, while "Fast" falls back to
  // `extremeAccurate`, as does an object that is not a string.
  const Case qualities[] = {
      {"a raw value", "fast", SuggestionQuality::fast},
      {"a raw value of another case", "Fast", SuggestionQuality::extremeAccurate},
      {"a number", 1, SuggestionQuality::extremeAccurate},
  };
  for (const auto& [description, stored, expected] : qualities) {
    defaults().set("SuggestionQuality", stored);
    EXPECT_EQ(value(defaults(), &Keys::suggestionQuality), expected) << description;
    EXPECT_EQ(defaults().object("SuggestionQuality"), stored) << "a read never writes";
  }

  // An empty list is a value of its own and does not bring the built-in commands back. Only text
  // that fails to decode as a list does that.
  defaults().set("TarvixCommands", "[]");
  EXPECT_TRUE(value(defaults(), &Keys::customCommands).empty());
  defaults().set("TarvixCommands", R"({"name":"not a list"})");
  EXPECT_EQ(value(defaults(), &Keys::customCommands), builtInCustomCommands());

  defaults().set("CodeFontDark", "");  // what a failed encoding leaves
  EXPECT_EQ(value(defaults(), &Keys::codeFontDark), Keys().codeFontDark().defaultValue);

  // This enumeration is stored by integer, so renumbering its cases would change the meaning of
  // settings already saved.
  defaults().set("RunNodeWith", 2);
  EXPECT_EQ(value(defaults(), &Keys::runNodeWith), NodeRunner::shell);
  defaults().set("RunNodeWith", 3);
  EXPECT_EQ(value(defaults(), &Keys::runNodeWith), NodeRunner::env);

  EXPECT_EQ(value(defaults(), &Keys::chatLanguage), "Chinese");
  EXPECT_EQ(defaults().object("ChatLanguage"), std::nullopt) << "a default read is not stored";
}

// A number may be read as another kind only if nothing is lost: 2.0 reads as the integer 2, but
// 2.5 does not. Only 0 and 1 read as booleans, and a string such as "1" is never parsed as a
// number.
TEST_F(SettingsStoreTest, NumbersCrossKindsOnlyExactly) {
  struct Case {
    PropertyList stored;
    std::optional<bool> asBool;
    std::optional<std::int64_t> asInteger;
    std::optional<double> asDouble;
  };
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold, so it has no
  // double reading.
  const Case cases[] = {
      {true, true, 1, 1.0},
      {std::int64_t{1}, true, 1, 1.0},
      {std::int64_t{2}, std::nullopt, 2, 2.0},
      {2.0, std::nullopt, 2, 2.0},
      {2.5, std::nullopt, std::nullopt, 2.5},
      {0.0, false, 0, 0.0},
      {std::int64_t{9007199254740993}, std::nullopt, 9007199254740993, std::nullopt},
      {"1", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& [stored, asBool, asInteger, asDouble] : cases) {
    EXPECT_EQ(preferences_detail::storedBool(stored), asBool);
    EXPECT_EQ(preferences_detail::storedInteger(stored), asInteger);
    EXPECT_EQ(preferences_detail::storedDouble(stored), asDouble);
  }
  // 2.5 has no integer reading, so the default 6 is returned, whereas 9.0 is exactly 9 and is
  // taken.
  defaults().set("ChatMaxMessageCount", 2.5);
  EXPECT_EQ(value(defaults(), &Keys::chatMaxMessageCount), 6);
  defaults().set("ChatMaxMessageCount", 9.0);
  EXPECT_EQ(value(defaults(), &Keys::chatMaxMessageCount), 9);
}

// Enumerations are stored as their raw value, booleans and integers directly, and lists and boxed
// values as JSON text. Existing settings depend on these exact forms.
TEST_F(SettingsStoreTest, WritesEachKindInItsStoredForm) {
  const Keys keys;
  set(defaults(), SuggestionQuality::fast, keys.suggestionQuality());
  set(defaults(), NodeRunner::bash, keys.runNodeWith());
  set(defaults(), std::int64_t{12}, keys.chatMaxMessageCount());
  set(defaults(), std::vector<std::string>{"swift", "objective-c"},
      keys.suggestionFeatureDisabledLanguageList());
  set(defaults(), StorableColorBox(StorableColor{1, 0, 0, 1}), keys.codeForegroundColorDark());
  set(defaults(), StorableColorBox(), keys.codeForegroundColorLight());
  set(defaults(), true, keys.useCustomScrollViewWorkaround());

  EXPECT_EQ(defaults().object("SuggestionQuality"), PropertyList("fast"));
  EXPECT_EQ(defaults().object("RunNodeWith"), PropertyList(1));
  EXPECT_EQ(defaults().object("ChatMaxMessageCount"), PropertyList(12));
  EXPECT_EQ(defaults().object("SuggestionFeatureDisabledLanguageList"),
            PropertyList(R"(["swift","objective-c"])"));
  EXPECT_EQ(defaults().object("CodeForegroundColorDark"),
            PropertyList(R"({"alpha":1.0,"blue":0.0,"green":0.0,"red":1.0})"));
  // An empty box is written as the text "null" and does not remove the key, so "no colour" can be
  // told from "never set".
  EXPECT_EQ(defaults().object("CodeForegroundColorLight"), PropertyList("null"));
  // The name of this stored key has a prefix that the accessor's name does not show.
  EXPECT_EQ(defaults().object("FeatureFlag-UseCustomScrollViewWorkaround"), PropertyList(true));

  EXPECT_EQ(value(defaults(), keys.codeForegroundColorDark()).value, (StorableColor{1, 0, 0, 1}));
  EXPECT_EQ(value(defaults(), keys.codeForegroundColorLight()).value, std::nullopt);
  EXPECT_EQ(value(defaults(), keys.suggestionFeatureDisabledLanguageList()),
            (std::vector<std::string>{"swift", "objective-c"}));
}

// The integer 5 under a string key is enough to block the write. The last call passes no value, so
// the key's own default is stored.
TEST_F(SettingsStoreTest, WriteIfAbsentLeavesAnyStoredObject) {
  defaults().set("ChatLanguage", 5);
  setupDefaultValue(defaults(), &Keys::chatLanguage, std::string("English"));
  EXPECT_EQ(defaults().object("ChatLanguage"), PropertyList(5));
  setupDefaultValue(defaults(), &Keys::chatModelIdKey, std::string("model"));
  EXPECT_EQ(defaults().object("ChatModelIdKey"), PropertyList("model"));
  setupDefaultValue(defaults(), &Keys::chatFeatureProvider);
  EXPECT_EQ(defaults().object("ChatFeatureProvider"), PropertyList("openAI"));
}

// The explicit length 3 keeps the NUL byte inside the font name, and that is what makes the
// encoding fail. Failure gives an empty string for a box and "[]" for a list, and the empty string
// in turn decodes to nothing, which leads a reader to the default.
TEST(UserDefaultsStorageBox, FallsBackWhenEncodingOrDecodingFails) {
  const UserDefaultsStorageBox<StorableFont> unencodable(StorableFont{Font{std::string("a\0b", 3), 12}});
  EXPECT_EQ(unencodable.rawValue(), "");
  EXPECT_EQ(listRawValue(std::vector<StorableFont>{unencodable.value}), "[]");
  EXPECT_EQ(UserDefaultsStorageBox<StorableFont>::fromRawValue(""), std::nullopt);
  EXPECT_EQ(listFromRawValue<std::string>("[1]"), std::nullopt);
  // A lone 0xFF byte is not valid UTF-8, so it has to give no value like any other malformed text.
  EXPECT_EQ(listFromRawValue<std::string>("\xFF"), std::nullopt);
  // Two boxes are equal by their JSON text.
  EXPECT_EQ(StorableColorBox(), StorableColorBox(std::nullopt));
  EXPECT_NE(StorableColorBox(StorableColor{0, 0, 0, 1}), StorableColorBox());
  // Text in the platform encoder's own style (escaped slashes) still decodes.
  EXPECT_EQ(listFromRawValue<std::string>(R"(["a\/b"])"), (std::vector<std::string>{"a/b"}));
}

}  // namespace
}  // namespace tarvix
