// The settings keys: every setting of the app group's suite, each a record of its key string, its
// value type and its default. Code names a setting by a member of `UserDefaultPreferenceKeys`
// (`&UserDefaultPreferenceKeys::tarvixVerboseLog`, or `UserDefaultPreferenceKeys().tarvixVerboseLog()`),
// never by a literal key string. Every call of a member yields an equal record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Preferences/CustomCommand.h"
#include "Preferences/SettingEnumerations.h"
#include "Preferences/StorableColor.h"
#include "Preferences/StorableFont.h"
#include "Preferences/UserDefaultsStorageBox.h"

namespace tarvix {

/// A setting's key: the value type, its default and the key string.
template <class V>
struct PreferenceKey {
  using Value = V;
  // Read by the concept `UserDefaultPreferenceKey` below; a key type without this constant is
  // refused at compile time.
  static constexpr bool acceptedByStore = true;
  // The default comes before the key string because the table builds its records by position, as
  // in {false, "TarvixVerboseLog"}.
  Value defaultValue;
  std::string key;
};

/// A feature switch; its key string begins with "FeatureFlag-".
struct FeatureFlag {
  using Value = bool;
  // With this constant, `Value` and the two fields, a flag meets the same concept as an ordinary
  // key, although it is a separate type that overloads can tell from `PreferenceKey<bool>`.
  static constexpr bool acceptedByStore = true;
  bool defaultValue;
  std::string key;
};

/// A key kept for the record only: the store does not take it.
template <class V>
struct DeprecatedPreferenceKey {
  using Value = V;
  // There is no `acceptedByStore` in this record. That omission alone makes the concept below
  // reject it, since the value type, default and key string are all present.
  Value defaultValue;
  std::string key;
};

/// What the store takes: a key of the table, other than a deprecated one.
template <class K>
concept UserDefaultPreferenceKey = requires(const K& key) {
  typename K::Value;
  // A nested requirement, so the constant must exist and also be true. For a type that lacks it
  // the concept is simply false, which lets overload resolution move on instead of stopping with a
  // hard error.
  requires K::acceptedByStore;
  { key.defaultValue } -> std::convertible_to<typename K::Value>;
  { key.key } -> std::convertible_to<std::string>;
};

using StorableColorBox = UserDefaultsStorageBox<std::optional<StorableColor>>;
using StorableFontBox = UserDefaultsStorageBox<StorableFont>;

/// Storage keys of other subsystems' records; not typed settings.
inline constexpr std::string_view openedFileRecoverableStorageKey = "OpenedFileRecoverableStorage";
inline constexpr std::string_view taskweaveSelectedFilesStorageKey = "TaskweaveSelectedFilesStorageKey";

/// The default of `defaultChatSystemPrompt`.
inline constexpr std::string_view kDefaultChatSystemPrompt =
    "你是一个人工智能编程助理。\n"
    "你的答复应该简明扼要，内容丰富，逻辑合理。\n"
    "你必须使用 markdown 格式回复。\n"
    "你必须将你提供代码都嵌入到一个 markdown 代码块中。\n"
    "你必须在 markdown 代码块的开头添加编程语言名称。\n"
    "如果要求你帮助执行一项任务，你必须循序渐进地思考，然后简明扼要地描述每一步。\n"
    "如果要求你解释代码，你必须在有序的列表中逐步解释。\n"
    "让你的答案简明扼要。";

// The table has no data members: each call builds a fresh record from a default and a key string,
// so an instance costs nothing to create. The string, not the member's name, identifies the
// setting, and in several places the two differ. Renaming a member therefore leaves saved settings
// reachable, while editing its string separates the setting from whatever was saved under the old
// one. Two members must not share a string, as they would then name the same entry with possibly
// different types.
struct UserDefaultPreferenceKeys {
  using Text = std::string;
  using Integer = std::int64_t;
  using TextList = std::vector<std::string>;

  // Account and service.
  PreferenceKey<Text> username() const { return {"", "Username"}; }
  /// The account's access key: a secret, never to be logged.
  PreferenceKey<Text> license() const { return {"", "License"}; }
  PreferenceKey<Text> serverEndpointPrefix() const { return {"", "ServerEndpointPrefix"}; }
  PreferenceKey<Text> nodePath() const { return {"", "NodePath"}; }
  // The default's raw value is the integer 0, as listed in `RawValueCases<NodeRunner>`.
  PreferenceKey<NodeRunner> runNodeWith() const { return {NodeRunner::env, "RunNodeWith"}; }
  PreferenceKey<bool> tarvixVerboseLog() const { return {false, "TarvixVerboseLog"}; }
  PreferenceKey<bool> automaticallyCheckForUpdate() const { return {true, "AutomaticallyCheckForUpdate"}; }
  PreferenceKey<Text> currentVersion() const { return {"", "CurrentVersion"}; }
  // The default is true so that a suite with no entry under this key counts as a first launch;
  // false has to be stored explicitly to end that state.
  PreferenceKey<bool> firstLaunchAfterInstall() const { return {true, "FirstLaunchAfterInstall"}; }
  // Follows the same pattern as the flag above under a key of its own, so clearing one does not
  // clear the other.
  PreferenceKey<bool> firstLaunchAfterUpdate() const { return {true, "FirstLaunchAfterUpdate"}; }
  // Works the other way round from the two launch flags: a missing entry means false, and true has
  // to be stored.
  PreferenceKey<bool> completionHintShown() const { return {false, "CompletionHintShown"}; }

  // Suggestions.
  PreferenceKey<SuggestionQuality> suggestionQuality() const {
    // The raw value of this default is the text "extremeAccurate", not the enumerator's position.
    return {SuggestionQuality::extremeAccurate, "SuggestionQuality"};
  }
  PreferenceKey<SuggestionFeatureProvider> suggestionFeatureProvider() const {
    return {SuggestionFeatureProvider::tarvix, "SuggestionFeatureProvider"};
  }
  PreferenceKey<bool> realtimeSuggestionToggle() const { return {true, "RealtimeSuggestionToggle"}; }
  /// Seconds.
  PreferenceKey<double> realtimeSuggestionDebounce() const { return {0.2, "RealtimeSuggestionDebounce"}; }
  PreferenceKey<bool> acceptSuggestionWithTab() const { return {true, "AcceptSuggestionWithTab"}; }
  PreferenceKey<bool> dismissSuggestionWithEsc() const { return {true, "DismissSuggestionWithEsc"}; }
  PreferenceKey<bool> acceptSuggestionWithAccessibilityAPI() const {
    return {false, "AcceptSuggestionWithAccessibilityAPI"};
  }
  PreferenceKey<bool> hoverWidgetViewTriggerSuggestionToggle() const {
    return {true, "HoverWidgetViewTriggerSuggestionToggle"};
  }
  PreferenceKey<bool> disableSuggestionFeatureGlobally() const {
    return {false, "DisableSuggestionFeatureGlobally"};
  }
  PreferenceKey<TextList> suggestionFeatureEnabledProjectList() const {
    // The inner braces are the default value, an empty list; the string after them is the key.
    return {{}, "SuggestionFeatureEnabledProjectList"};
  }
  PreferenceKey<TextList> suggestionFeatureDisabledLanguageList() const {
    return {{}, "SuggestionFeatureDisabledLanguageList"};
  }
  PreferenceKey<bool> hideCommonPrecedingSpacesInSuggestion() const {
    return {true, "HideCommonPrecedingSpacesInSuggestion"};
  }
  PreferenceKey<bool> suggestionEnabledNeighborSnippets() const {
    return {true, "SuggestionEnabledNeighborSnippets"};
  }
  /// Font points.
  PreferenceKey<double> suggestionCodeFontSize() const { return {12, "SuggestionCodeFontSize"}; }

  // Widget.
  PreferenceKey<bool> enableWidgetMenuPopover() const { return {true, "EnableWidgetMenuPopover"}; }
  PreferenceKey<bool> forceOrderWidgetToFront() const { return {true, "ForceOrderWidgetToFront"}; }
  /// An editor width in screen points.
  PreferenceKey<double> preferWidgetToStayInsideEditorWhenWidthGreaterThan() const {
    return {1400, "PreferWidgetToStayInsideEditorWhenWidthGreaterThan"};
  }
  PreferenceKey<bool> hideCircularWidget() const { return {false, "HideCircularWidget"}; }

  // Chat.
  PreferenceKey<ChatPanelDefaultLocationType> chatPanelDefaultLocationType() const {
    // The key string stops at "Location", without the member's final "Type".
    return {ChatPanelDefaultLocationType::xcodeInsideRight, "ChatPanelDefaultLocation"};
  }
  PreferenceKey<bool> chatPanelAlwaysFloatOnTop() const { return {false, "ChatPanelAlwaysFloatOnTop"}; }
  PreferenceKey<Integer> chatMaxMessageCount() const { return {6, "ChatMaxMessageCount"}; }
  // The default is a language name in English, the form that `availableLocalizedLocales()`
  // returns, and not a locale code such as "zh".
  PreferenceKey<Text> chatLanguage() const { return {"Chinese", "ChatLanguage"}; }
  PreferenceKey<bool> closeChatPanelAfterApply() const { return {true, "CloseChatPanelAfterApply"}; }
  PreferenceKey<ChatFeatureProvider> chatFeatureProvider() const {
    // This provider's raw value is the text "openAI". The prompt-to-code provider has an
    // enumerator of the same name whose raw value is an integer, so the two settings cannot
    // exchange stored values.
    return {ChatFeatureProvider::openAI, "ChatFeatureProvider"};
  }
  PreferenceKey<bool> useGlobalChat() const { return {true, "UseGlobalChat"}; }
  PreferenceKey<bool> detachChatPanel() const { return {false, "DetachChatPanel"}; }
  PreferenceKey<bool> embedFileContentInChatContextIfNoSelection() const {
    return {false, "EmbedFileContentInChatContextIfNoSelection"};
  }
  /// Lines.
  PreferenceKey<Integer> maxFocusedCodeLineCount() const {
    // The key string speaks of an embeddable file where the member speaks of focused code; both
    // refer to this one limit, and a search for stored data has to use the string.
    return {100, "MaxEmbeddableFileInChatContextLineCount"};
  }
  PreferenceKey<bool> useCodeScopeByDefaultInChatContext() const {
    // Another differing pair: "SelectionScope" in the key string, `CodeScope` in the member's
    // name.
    return {true, "UseSelectionScopeByDefaultInChatContext"};
  }
  PreferenceKey<Text> defaultChatSystemPrompt() const {
    // The explicit conversion is needed because a `std::string_view` does not turn into a
    // `std::string` implicitly. The record owns its copy of the prompt.
    return {std::string(kDefaultChatSystemPrompt), "DefaultChatSystemPrompt"};
  }
  PreferenceKey<Integer> chatSearchPluginMaxIterations() const {
    return {3, "ChatSearchPluginMaxIterations"};
  }
  PreferenceKey<bool> chatIntentRecognition() const { return {true, "ChatIntentRecognition"}; }
  PreferenceKey<Text> chatModelIdKey() const { return {"", "ChatModelIdKey"}; }
  PreferenceKey<std::vector<CustomCommand>> customCommands() const {
    // `builtInCustomCommands()` returns a reference, but the record holds its own list, so each
    // call copies the commands with their texts. Keep the record when it is needed more than once,
    // for example when only `key` is read in a loop.
    return {builtInCustomCommands(), "TarvixCommands"};
  }

  // Prompt to code.
  PreferenceKey<PromptToCodeFeatureProvider> promptToCodeFeatureProvider() const {
    // Stored as the integer 0, unlike the chat provider's text.
    return {PromptToCodeFeatureProvider::openAI, "PromptToCodeFeatureProvider"};
  }
  PreferenceKey<bool> promptToCodeGenerateDescription() const {
    return {true, "PromptToCodeGenerateDescription"};
  }
  PreferenceKey<bool> promptToCodeGenerateDescriptionInUserPreferredLanguage() const {
    return {true, "PromptToCodeGenerateDescriptionInUserPreferredLanguage"};
  }

  // Appearance and fonts.
  PreferenceKey<bool> syncSuggestionHighlightTheme() const { return {true, "SyncSuggestionHighlightTheme"}; }
  // Off by default, as is the chat setting below, whereas the suggestion setting above starts
  // switched on.
  PreferenceKey<bool> syncPromptToCodeHighlightTheme() const {
    return {false, "SyncPromptToCodeHighlightTheme"};
  }
  PreferenceKey<bool> syncChatCodeHighlightTheme() const { return {false, "SyncChatCodeHighlightTheme"}; }
  // The boxed type is an optional colour, so this setting can express that no colour is set. A
  // plain `StorableColor` could not, since its default is a real value with red, green, blue and
  // alpha all 0. The other colour settings below work the same way.
  PreferenceKey<StorableColorBox> codeForegroundColorLight() const {
    return {{}, "CodeForegroundColorLight"};
  }
  PreferenceKey<StorableColorBox> codeForegroundColorDark() const { return {{}, "CodeForegroundColorDark"}; }
  PreferenceKey<StorableColorBox> codeBackgroundColorLight() const {
    return {{}, "CodeBackgroundColorLight"};
  }
  PreferenceKey<StorableColorBox> codeBackgroundColorDark() const { return {{}, "CodeBackgroundColorDark"}; }
  PreferenceKey<StorableColorBox> currentLineBackgroundColorLight() const {
    return {{}, "CurrentLineBackgroundColorLight"};
  }
  PreferenceKey<StorableColorBox> currentLineBackgroundColorDark() const {
    return {{}, "CurrentLineBackgroundColorDark"};
  }
  // The light and dark fonts start out equal but have separate keys, so changing one leaves the
  // other as it was.
  PreferenceKey<StorableFontBox> codeFontLight() const { return {defaultCodeFont(), "CodeFontLight"}; }
  PreferenceKey<StorableFontBox> codeFontDark() const { return {defaultCodeFont(), "CodeFontDark"}; }
  PreferenceKey<StorableFontBox> suggestionCodeFont() const {
    return {defaultCodeFont(), "SuggestionCodeFont"};
  }
  PreferenceKey<StorableFontBox> promptToCodeCodeFont() const {
    return {defaultCodeFont(), "PromptToCodeCodeFont"};
  }
  PreferenceKey<StorableFontBox> chatCodeFont() const { return {defaultCodeFont(), "ChatCodeFont"}; }
  // The key string is "TerminalCodeFont", although the member's name has no "Code" in it.
  PreferenceKey<StorableFontBox> terminalFont() const { return {defaultCodeFont(), "TerminalCodeFont"}; }

  // Feature flags.
  FeatureFlag runNodeWithInteractiveLoggedInShell() const {
    return {true, "FeatureFlag-RunNodeWithInteractiveLoggedInShell"};
  }
  FeatureFlag useCustomScrollViewWorkaround() const {
    return {false, "FeatureFlag-UseCustomScrollViewWorkaround"};
  }
  FeatureFlag triggerActionWithAccessibilityAPI() const {
    return {true, "FeatureFlag-TriggerActionWithAccessibilityAPI"};
  }
  FeatureFlag animationACrashSuggestion() const { return {true, "FeatureFlag-AnimationACrashSuggestion"}; }
  FeatureFlag animationBCrashSuggestion() const { return {true, "FeatureFlag-AnimationBCrashSuggestion"}; }
  FeatureFlag animationCCrashSuggestion() const { return {true, "FeatureFlag-AnimationCCrashSuggestion"}; }
  // This flag and the next have key strings that differ only in the ending "NoTimer" and have
  // opposite defaults. They are separate entries, so setting one does not change the other.
  FeatureFlag restartXcodeInspectorIfAccessibilityAPIIsMalfunctioning() const {
    return {true, "FeatureFlag-RestartXcodeInspectorIfAccessibilityAPIIsMalfunctioning"};
  }
  FeatureFlag restartXcodeInspectorIfAccessibilityAPIIsMalfunctioningNoTimer() const {
    return {false, "FeatureFlag-RestartXcodeInspectorIfAccessibilityAPIIsMalfunctioningNoTimer"};
  }
  FeatureFlag toastForTheReasonWhyXcodeInspectorNeedsToBeRestarted() const {
    return {false, "FeatureFlag-ToastForTheReasonWhyXcodeInspectorNeedsToBeRestarted"};
  }
  // The member's final "Show" is absent from the key string.
  FeatureFlag reactivateObservationsToXcodeButtonShow() const {
    return {false, "FeatureFlag-ReactivateObservationsToXcodeButton"};
  }

 private:
  /// The monospaced system font at 12 points, regular weight.
  static StorableFontBox defaultCodeFont() {
    // Builds the font directly and does not go through `StorableFont::named`, so no check for an
    // installed font takes place. The name is the same one that `named` falls back to, which keeps
    // both routes to a default in agreement.
    return StorableFontBox(StorableFont{Font{std::string(kMonospacedSystemFontName), 12}});
  }
};

/// A member of the key table, the way code names a setting: `&UserDefaultPreferenceKeys::username`.
template <class K>
using PreferenceKeyPath = K (UserDefaultPreferenceKeys::*)() const;

}  // namespace tarvix
