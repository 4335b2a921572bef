// The settings keys: every member's key string and default, read back from an empty suite; the
// naming rule and its six exceptions; the control bindings.
#include "Preferences/AppStorage.h"
#include "Preferences/PreferenceKeys.h"
#include "Preferences/UserDefaultsStore.h"

#include <gtest/gtest.h>

#include <cctype>

#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"

namespace tarvix {
namespace {

using Keys = UserDefaultPreferenceKeys;
using Texts = std::vector<std::string>;

// Checked at compile time: plain keys and feature flags satisfy the concept that the store asks
// for, and a deprecated key does not.
static_assert(UserDefaultPreferenceKey<PreferenceKey<bool>>);
static_assert(UserDefaultPreferenceKey<FeatureFlag>);
static_assert(!UserDefaultPreferenceKey<DeprecatedPreferenceKey<bool>>, "the store takes no deprecated key");

// The default shared by the six font settings, so a change of default font or size is made here
// once.
const StorableFontBox kCodeFont(StorableFont{Font{std::string(kMonospacedSystemFontName), 12}});

// Gives the tests an empty settings store and a main executor bound to the test's own thread. The
// check method gathers results across many calls, and the test compares the totals at the end.
class SettingsKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Change callbacks are delivered through this executor, and the test thread is the one that
    // will run them.
    MainExecutor::shared()->bindToCurrentThread();
    UserDefaults::resetForTesting();
  }
  void TearDown() override {
    // Runs the work still queued before the store is reset, so that it does not carry over into
    // the next test.
    MainExecutor::shared()->runPending();
    UserDefaults::resetForTesting();
  }

  // Checks one member: its key string, its default, the default read from the empty suite, and
  // the naming rule (the member's name capitalised, "FeatureFlag-" before a flag's).
  template <class K>
  void check(const char* member, PreferenceKeyPath<K> path, const std::string& key,
             const typename K::Value& defaultValue) {
    // The path is a pointer to a member function of the key table, called here on a temporary
    // table. The record is held by value and so outlives it.
    const auto record = (Keys().*path)();
    EXPECT_EQ(record.key, key) << member;
    EXPECT_TRUE(record.defaultValue == defaultValue) << member;
    // Reads through the store. With nothing stored under the key, the store has to fall back to
    // the same default.
    EXPECT_TRUE(value(*sharedUserDefaults(), path) == defaultValue) << member;
    // Builds the table again, since a default made afresh on each call must still compare equal to
    // the first.
    EXPECT_TRUE((Keys().*path)().defaultValue == record.defaultValue) << member << ": a second table differs";

    std::string expected(member);
    // The conversion to unsigned char is needed because std::toupper is undefined for negative
    // values other than EOF.
    expected[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(expected[0])));
    // For a flag, useCustomScrollViewWorkaround becomes
    // "FeatureFlag-UseCustomScrollViewWorkaround".
    if (std::is_same_v<K, FeatureFlag>) expected = "FeatureFlag-" + expected;
    // A departure from the rule is no failure here. It is collected, and the test compares the
    // whole collection with the accepted exceptions.
    if (expected != key) renamed.push_back(member);
    ++count;
  }

  // As a member it is built before SetUp and destroyed after TearDown, so both resets happen while
  // it is in place.
  testing::TemporaryHome home;
  std::vector<std::string> renamed;
  int count = 0;
};

// Takes the member's name and its address from one token, so the name checked against the rule
// cannot belong to another member.
#define CHECK_KEY(member, key, defaultValue) check(#member, &Keys::member, key, defaultValue)

// A new setting needs a line here and a higher count below. If its key breaks the naming rule, it
// must also join the list of exceptions at the matching position.
TEST_F(SettingsKeysTest, EveryKeyWithItsDefault) {
  // Account and service.
  CHECK_KEY(username, "Username", std::string());
  CHECK_KEY(license, "License", std::string());
  CHECK_KEY(serverEndpointPrefix, "ServerEndpointPrefix", std::string());
  CHECK_KEY(nodePath, "NodePath", std::string());
  CHECK_KEY(runNodeWith, "RunNodeWith", NodeRunner::env);
  CHECK_KEY(tarvixVerboseLog, "TarvixVerboseLog", false);
  CHECK_KEY(automaticallyCheckForUpdate, "AutomaticallyCheckForUpdate", true);
  CHECK_KEY(currentVersion, "CurrentVersion", std::string());
  CHECK_KEY(firstLaunchAfterInstall, "FirstLaunchAfterInstall", true);
  CHECK_KEY(firstLaunchAfterUpdate, "FirstLaunchAfterUpdate", true);
  CHECK_KEY(completionHintShown, "CompletionHintShown", false);
  // Suggestions.
  CHECK_KEY(suggestionQuality, "SuggestionQuality", SuggestionQuality::extremeAccurate);
  CHECK_KEY(suggestionFeatureProvider, "SuggestionFeatureProvider", SuggestionFeatureProvider::tarvix);
  CHECK_KEY(realtimeSuggestionToggle, "RealtimeSuggestionToggle", true);
  // Compared exactly, which works because the same decimal literal gives the same double.
  CHECK_KEY(realtimeSuggestionDebounce, "RealtimeSuggestionDebounce", 0.2);
  CHECK_KEY(acceptSuggestionWithTab, "AcceptSuggestionWithTab", true);
  CHECK_KEY(dismissSuggestionWithEsc, "DismissSuggestionWithEsc", true);
  CHECK_KEY(acceptSuggestionWithAccessibilityAPI, "AcceptSuggestionWithAccessibilityAPI", false);
  CHECK_KEY(hoverWidgetViewTriggerSuggestionToggle, "HoverWidgetViewTriggerSuggestionToggle", true);
  CHECK_KEY(disableSuggestionFeatureGlobally, "DisableSuggestionFeatureGlobally", false);
  // The default for a list setting is an empty list, not an absent value.
  CHECK_KEY(suggestionFeatureEnabledProjectList, "SuggestionFeatureEnabledProjectList", Texts());
  CHECK_KEY(suggestionFeatureDisabledLanguageList, "SuggestionFeatureDisabledLanguageList", Texts());
  CHECK_KEY(hideCommonPrecedingSpacesInSuggestion, "HideCommonPrecedingSpacesInSuggestion", true);
  CHECK_KEY(suggestionEnabledNeighborSnippets, "SuggestionEnabledNeighborSnippets", true);
  CHECK_KEY(suggestionCodeFontSize, "SuggestionCodeFontSize", 12.0);
  // Widget.
  CHECK_KEY(enableWidgetMenuPopover, "EnableWidgetMenuPopover", true);
  CHECK_KEY(forceOrderWidgetToFront, "ForceOrderWidgetToFront", true);
  CHECK_KEY(preferWidgetToStayInsideEditorWhenWidthGreaterThan,
            "PreferWidgetToStayInsideEditorWhenWidthGreaterThan", 1400.0);
  CHECK_KEY(hideCircularWidget, "HideCircularWidget", false);
  // Chat.
  CHECK_KEY(chatPanelDefaultLocationType, "ChatPanelDefaultLocation",
            ChatPanelDefaultLocationType::xcodeInsideRight);
  CHECK_KEY(chatPanelAlwaysFloatOnTop, "ChatPanelAlwaysFloatOnTop", false);
  CHECK_KEY(chatMaxMessageCount, "ChatMaxMessageCount", std::int64_t{6});
  CHECK_KEY(chatLanguage, "ChatLanguage", std::string("Chinese"));
  CHECK_KEY(closeChatPanelAfterApply, "CloseChatPanelAfterApply", true);
  CHECK_KEY(chatFeatureProvider, "ChatFeatureProvider", ChatFeatureProvider::openAI);
  CHECK_KEY(useGlobalChat, "UseGlobalChat", true);
  CHECK_KEY(detachChatPanel, "DetachChatPanel", false);
  CHECK_KEY(embedFileContentInChatContextIfNoSelection, "EmbedFileContentInChatContextIfNoSelection", false);
  // The stored name differs from the member's. Deriving the key from the member would lose values
  // already stored under this one.
  CHECK_KEY(maxFocusedCodeLineCount, "MaxEmbeddableFileInChatContextLineCount", std::int64_t{100});
  CHECK_KEY(useCodeScopeByDefaultInChatContext, "UseSelectionScopeByDefaultInChatContext", true);
  CHECK_KEY(defaultChatSystemPrompt, "DefaultChatSystemPrompt", std::string(kDefaultChatSystemPrompt));
  CHECK_KEY(chatSearchPluginMaxIterations, "ChatSearchPluginMaxIterations", std::int64_t{3});
  CHECK_KEY(chatIntentRecognition, "ChatIntentRecognition", true);
  CHECK_KEY(chatModelIdKey, "ChatModelIdKey", std::string());
  // The default is the full built-in list, so a user who has stored nothing sees those six
  // commands.
  CHECK_KEY(customCommands, "TarvixCommands", builtInCustomCommands());
  // Prompt to code.
  CHECK_KEY(promptToCodeFeatureProvider, "PromptToCodeFeatureProvider", PromptToCodeFeatureProvider::openAI);
  CHECK_KEY(promptToCodeGenerateDescription, "PromptToCodeGenerateDescription", true);
  CHECK_KEY(promptToCodeGenerateDescriptionInUserPreferredLanguage,
            "PromptToCodeGenerateDescriptionInUserPreferredLanguage", true);
  // Appearance and fonts.
  CHECK_KEY(syncSuggestionHighlightTheme, "SyncSuggestionHighlightTheme", true);
  CHECK_KEY(syncPromptToCodeHighlightTheme, "SyncPromptToCodeHighlightTheme", false);
  CHECK_KEY(syncChatCodeHighlightTheme, "SyncChatCodeHighlightTheme", false);
  // The six colour settings default to an empty box, which means no colour has been chosen.
  CHECK_KEY(codeForegroundColorLight, "CodeForegroundColorLight", StorableColorBox());
  CHECK_KEY(codeForegroundColorDark, "CodeForegroundColorDark", StorableColorBox());
  CHECK_KEY(codeBackgroundColorLight, "CodeBackgroundColorLight", StorableColorBox());
  CHECK_KEY(codeBackgroundColorDark, "CodeBackgroundColorDark", StorableColorBox());
  CHECK_KEY(currentLineBackgroundColorLight, "CurrentLineBackgroundColorLight", StorableColorBox());
  CHECK_KEY(currentLineBackgroundColorDark, "CurrentLineBackgroundColorDark", StorableColorBox());
  CHECK_KEY(codeFontLight, "CodeFontLight", kCodeFont);
  CHECK_KEY(codeFontDark, "CodeFontDark", kCodeFont);
  CHECK_KEY(suggestionCodeFont, "SuggestionCodeFont", kCodeFont);
  CHECK_KEY(promptToCodeCodeFont, "PromptToCodeCodeFont", kCodeFont);
  CHECK_KEY(chatCodeFont, "ChatCodeFont", kCodeFont);
  // By the rule this would be "TerminalFont"; the key has "Code" in it like those of the other
  // fonts.
  CHECK_KEY(terminalFont, "TerminalCodeFont", kCodeFont);
  // Feature flags.
  CHECK_KEY(runNodeWithInteractiveLoggedInShell, "FeatureFlag-RunNodeWithInteractiveLoggedInShell", true);
  CHECK_KEY(useCustomScrollViewWorkaround, "FeatureFlag-UseCustomScrollViewWorkaround", false);
  CHECK_KEY(triggerActionWithAccessibilityAPI, "FeatureFlag-TriggerActionWithAccessibilityAPI", true);
  CHECK_KEY(animationACrashSuggestion, "FeatureFlag-AnimationACrashSuggestion", true);
  CHECK_KEY(animationBCrashSuggestion, "FeatureFlag-AnimationBCrashSuggestion", true);
  CHECK_KEY(animationCCrashSuggestion, "FeatureFlag-AnimationCCrashSuggestion", true);
  CHECK_KEY(restartXcodeInspectorIfAccessibilityAPIIsMalfunctioning,
            "FeatureFlag-RestartXcodeInspectorIfAccessibilityAPIIsMalfunctioning", true);
  CHECK_KEY(restartXcodeInspectorIfAccessibilityAPIIsMalfunctioningNoTimer,
            "FeatureFlag-RestartXcodeInspectorIfAccessibilityAPIIsMalfunctioningNoTimer", false);
  CHECK_KEY(toastForTheReasonWhyXcodeInspectorNeedsToBeRestarted,
            "FeatureFlag-ToastForTheReasonWhyXcodeInspectorNeedsToBeRestarted", false);
  // The member ends in "Show" and the key does not, which makes this the one flag among the
  // exceptions.
  CHECK_KEY(reactivateObservationsToXcodeButtonShow, "FeatureFlag-ReactivateObservationsToXcodeButton",
            false);

  // Catches a check dropped from the list above, which would otherwise go unnoticed.
  EXPECT_EQ(count, 73);
  // The names stand in the order of the checks, so moving a check can require moving its name
  // here.
  EXPECT_EQ(renamed, (Texts{"chatPanelDefaultLocationType", "maxFocusedCodeLineCount",
                            "useCodeScopeByDefaultInChatContext", "customCommands", "terminalFont",
                            "reactivateObservationsToXcodeButtonShow"}));
  // Guards against a read that writes its default back, which would freeze today's default for the
  // user.
  EXPECT_TRUE(sharedUserDefaults()->persistentDomain().empty()) << "reading defaults stores nothing";
}

TEST_F(SettingsKeysTest, TheDefaultSystemPromptAndTheStorageKeys) {
  // The size is in UTF-8 bytes, where a Chinese character such as 你 takes three.
  EXPECT_EQ(kDefaultChatSystemPrompt.size(), 505u);
  // Seven newlines and none at the end make eight lines of text.
  EXPECT_EQ(std::count(kDefaultChatSystemPrompt.begin(), kDefaultChatSystemPrompt.end(), '\n'), 7);
  EXPECT_FALSE(kDefaultChatSystemPrompt.ends_with('\n'));
  EXPECT_TRUE(kDefaultChatSystemPrompt.starts_with("你是一个人工智能编程助理。\n"));
  EXPECT_EQ(openedFileRecoverableStorageKey, "OpenedFileRecoverableStorage");
  // Unlike the key above, this string itself ends in "StorageKey".
  EXPECT_EQ(taskweaveSelectedFilesStorageKey, "TaskweaveSelectedFilesStorageKey");
}

TEST_F(SettingsKeysTest, BindingsReadTheDefaultOrAbsence) {
  // Two bindings share one key. The plain one answers with the default when nothing is stored,
  // while the optional one reports the absence, so the same empty store gives true and no value.
  AppStorage<bool> toggle(&Keys::realtimeSuggestionToggle);
  AppStorage<std::optional<bool>> optionalToggle(&Keys::realtimeSuggestionToggle);
  AppStorage<std::optional<SuggestionQuality>> quality(&Keys::suggestionQuality);
  EXPECT_EQ(toggle.key(), "RealtimeSuggestionToggle");
  EXPECT_TRUE(toggle.get());
  EXPECT_EQ(optionalToggle.get(), std::nullopt);
  EXPECT_EQ(quality.get(), std::nullopt);
  EXPECT_TRUE(sharedUserDefaults()->persistentDomain().empty()) << "binding writes nothing";

  std::vector<bool> seen;
  // The callback refers to seen, which is declared first and therefore destroyed after the token.
  auto token = toggle.observe(MainExecutor::shared(), [&](bool now) { seen.push_back(now); });
  toggle.set(false);
  quality.set(SuggestionQuality::balance);
  // The value written through the plain binding is visible here because both read the store under
  // the same key.
  EXPECT_EQ(optionalToggle.get(), false);
  // An enumeration is stored as its raw string.
  EXPECT_EQ(sharedUserDefaults()->object("SuggestionQuality"), PropertyList("balance"));
  // Setting no value removes the entry, so the plain binding falls back to its default of true.
  optionalToggle.set(std::nullopt);
  EXPECT_TRUE(toggle.get());
  // Notifications wait on the executor until it is run, so the test has to drive it until both
  // have arrived.
  EXPECT_TRUE(MainExecutor::shared()->runUntil([&] { return seen.size() == 2; }));
  // The removal is reported as the default, true. The write to the other key in between adds no
  // entry.
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));

  // An integer where a string is expected neither throws nor turns into the default when read
  // through the optional binding.
  sharedUserDefaults()->set("SuggestionQuality", 7);
  EXPECT_EQ(quality.get(), std::nullopt) << "a wrong kind reads as absent";
}

}  // namespace
}  // namespace tarvix
