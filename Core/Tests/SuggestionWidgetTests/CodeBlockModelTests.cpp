// The code block's lines and colours, the card's text and its style from the settings, and the
// panel's view models.
#include "Foundation/Text.h"
#include "SuggestionWidget/CardStyle.h"
#include "SuggestionWidget/CodeBlockModel.h"
#include "SuggestionWidget/SuggestionPanelViewModel.h"
#include "WidgetTestCase.h"

namespace tarvix {
namespace {

using Lines = std::vector<std::string>;

// One kind of line ending is chosen for the whole text. In "a\nb\r\n" it is "\r\n", so the lone
// "\n" stays inside the single line "a\nb". Indentation and repeated lines are kept; only empty
// lines go.
TEST(CodeBlockLines, SplitsAtTheTextsOwnLineEndingAndDropsEmptyLines) {
  struct Case {
    const char* code;
    Lines lines;
  };
  for (const auto& c : std::vector<Case>{{"", {}},
                                         {"\n\n\n", {}},
                                         {"return x", {"return x"}},
                                         {"a\n\nb", {"a", "b"}},
                                         {"a\r\nb\r\n", {"a", "b"}},
                                         {"a\nb\r\n", {"a\nb"}},
                                         {"  if x {\n    y()\n  }\n", {"  if x {", "    y()", "  }"}},
                                         {"same\nsame", {"same", "same"}}}) {
    EXPECT_EQ(codeBlockLines(c.code, 0).lines, c.lines) << c.code;
  }
}

// The count is in characters as a reader sees them, so a cut never falls inside a joined emoji or
// between a letter and its accent. The prefix and the row together always give the first line
// again.
TEST(CodeBlockLines, TheFirstRowLeavesOutTheCharactersLeftOfTheCaretCountedAsGraphemes) {
  struct Case {
    std::string code;
    std::size_t dimmed;
    std::string prefix;
    std::string row;
  };
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, five code points
  // A count past the end takes the whole line, as 99 does for "let x", and leaves the row empty.
  // In the last case two characters are three code points, since the first "e" carries a separate
  // accent.
  for (const auto& c : std::vector<Case>{{"let x = 1", 0, "", "let x = 1"},
                                         {"let x = 1", 4, "let ", "x = 1"},
                                         {"let x", 5, "let x", ""},
                                         {"let x", 99, "let x", ""},
                                         {family + " = 1", 1, family, " = 1"},
                                         {"e\u0301t\u00e9", 2, "e\u0301t", "\u00e9"}}) {
    auto lines = codeBlockLines(c.code, c.dimmed);
    EXPECT_EQ(lines.dimmedPrefix, c.prefix) << c.code;
    EXPECT_EQ(lines.firstRowText, c.row) << c.code;
  }
}

// Lines are counted after the empty ones are dropped: "x\n" is one line and gets no badge, and
// "\n\n" has not even a first row. Asking for expansion has no effect on a single line.
TEST(CodeBlockLines, TheBadgeAndTheExpandedBoxNeedTwoLines) {
  auto one = codeBlockLines("x\n", 0);
  EXPECT_TRUE(one.hasFirstRow());
  EXPECT_FALSE(one.hasBadge());
  EXPECT_FALSE(one.showsExpandedBox(true));
  auto three = codeBlockLines("a\nb\nc", 0);
  EXPECT_TRUE(three.hasBadge());
  EXPECT_FALSE(three.showsExpandedBox(false));
  EXPECT_TRUE(three.showsExpandedBox(true));
  EXPECT_FALSE(codeBlockLines("\n\n", 0).hasFirstRow());
}

TEST(CodeBlockLines, TextThatCannotBeDrawnAsItIsIsMendedOrCut) {
  // Each undecodable byte turns into one U+FFFD, also the unfinished sequence at the end. The 3
  // dimmed characters are "ok ", so the row starts with the replaced ones.
  auto invalid = codeBlockLines(std::string("ok \xff\xfe end\nnext \xc3"), 3);
  EXPECT_EQ(invalid.lines, (Lines{"ok \uFFFD\uFFFD end", "next \uFFFD"}));
  EXPECT_EQ(invalid.firstRowText, "\uFFFD\uFFFD end");
  // The length of 11 is given because the text holds a zero byte, at which a plain C string would
  // end.
  auto controls = codeBlockLines(std::string("a\0b\x1b[31m\tc\x7f", 11), 0);
  EXPECT_EQ(controls.lines, (Lines{std::string("a\0b\x1b[31m\tc\x7f", 11)})) << "drawn verbatim";

  // Text over the limit keeps its beginning. Numbering starts at 0, so the last line kept carries
  // the maximum minus one.
  std::string huge;
  for (int i = 0; i < 100000; ++i) huge += "line " + std::to_string(i) + "\n";
  auto cut = codeBlockLines(huge, 0);
  EXPECT_TRUE(cut.wasCut);
  EXPECT_EQ(cut.lines.size(), CodeBlockLines::maximumShownLines);
  EXPECT_EQ(cut.lines.back(), "line " + std::to_string(CodeBlockLines::maximumShownLines - 1));
  // A single line is limited too, so a long text without line breaks cannot get round the limit on
  // lines.
  auto wide = codeBlockLines(std::string(100000, 'x'), 0);
  EXPECT_EQ(wide.lines.front().size(), CodeBlockLines::maximumShownCharacters);
  EXPECT_FALSE(codeBlockLines("a\nb", 0).wasCut);
}

// The text is the foreground with its opacity multiplied by 0.6, so 0.85 becomes 0.51 and the
// opaque red becomes 0.6. Without a current-line colour the first row takes the background.
TEST(CodeBlockColors, DefaultsFollowTheColourScheme) {
  auto light = codeBlockColors(ColorScheme::light, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(light.foreground, (RGBAColor{0, 0, 0, 0.85}));
  EXPECT_EQ(light.text, (RGBAColor{0, 0, 0, 0.85 * 0.6}));
  EXPECT_EQ(light.background, (RGBAColor{1, 1, 1, 1}));
  EXPECT_EQ(light.firstRowBackground, light.background);
  auto dark = codeBlockColors(ColorScheme::dark, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(dark.text, (RGBAColor{1, 1, 1, 0.85 * 0.6}));
  EXPECT_EQ(dark.background, (RGBAColor{0.1216, 0.1216, 0.1412, 1}));
  RGBAColor red{1, 0, 0, 1}, blue{0, 0, 1, 0.5}, line{0.5, 0.5, 0.5, 1};
  auto proposed = codeBlockColors(ColorScheme::dark, red, blue, line);
  EXPECT_EQ(proposed.text, (RGBAColor{1, 0, 0, 0.6}));
  EXPECT_EQ(proposed.background, blue);
  EXPECT_EQ(proposed.firstRowBackground, line) << "only the first row takes the current-line colour";
}

TEST(CardText, TheTextLeftOfTheCaretGoesFirstAndCountsAsDimmed) {
  auto empty = cardText("", "return 1");
  EXPECT_EQ(empty.code, "return 1");
  EXPECT_EQ(empty.dimmedCharacterCount, 0u);
  // Four spaces, "let", a space, "ab", a space and "=" make 12 characters; the 5 of " 42;\n" bring
  // the total to 17.
  auto twelve = cardText("    let ab =", " 42;\n");
  EXPECT_EQ(twelve.code, "    let ab = 42;\n");
  EXPECT_EQ(twelve.dimmedCharacterCount, 12u);
  EXPECT_EQ(text::graphemeCount(twelve.code), 17u);
  // The thumb and its skin tone are two code points but one character; with the space and "x" that
  // makes 3.
  EXPECT_EQ(cardText("\U0001F44D\U0001F3FD x", "y").dimmedCharacterCount, 3u)
      << "a toned emoji is one character";
}

class CardStyleTest : public WidgetTestCase {
 protected:
  // Writes to the shared defaults, the same place `cardStyle` reads from, so each stored colour
  // shows in the next style.
  void store(PreferenceKeyPath<PreferenceKey<StorableColorBox>> key, StorableColor color) {
    set(*sharedUserDefaults(), StorableColorBox(color), key);
  }
};

TEST_F(CardStyleTest, ColoursResolveLightThenDarkInTheLightSchemeAndOnlyDarkInTheDarkOne) {
  StorableColor light{1, 0, 0, 1}, dark{0, 0, 1, 1};
  struct Case {
    ColorScheme scheme;
    std::optional<StorableColor> light, dark, expected;
  };
  // All eight combinations. The fallback goes one way: the light scheme may borrow the dark value,
  // but the dark scheme without its own value gets none.
  for (const auto& c : std::vector<Case>{{ColorScheme::light, light, dark, light},
                                         {ColorScheme::light, std::nullopt, dark, dark},
                                         {ColorScheme::light, light, std::nullopt, light},
                                         {ColorScheme::light, std::nullopt, std::nullopt, std::nullopt},
                                         {ColorScheme::dark, light, dark, dark},
                                         {ColorScheme::dark, light, std::nullopt, std::nullopt},
                                         {ColorScheme::dark, std::nullopt, dark, dark},
                                         {ColorScheme::dark, std::nullopt, std::nullopt, std::nullopt}}) {
    EXPECT_EQ(proposedColor(c.scheme, c.light, c.dark), c.expected);
  }
}

TEST_F(CardStyleTest, ReadsTheEightSettings) {
  using Keys = UserDefaultPreferenceKeys;
  auto none = cardStyle(ColorScheme::light);
  EXPECT_EQ(none.font, (Font{"monospace", 12}));
  EXPECT_FALSE(none.foreground);
  EXPECT_FALSE(none.background);
  EXPECT_FALSE(none.currentLineBackground);

  // Each colour is stored for one scheme only, so the checks below show which values are borrowed
  // and which are not.
  store(&Keys::codeForegroundColorDark, {0.2, 0.4, 0.6, 1});
  store(&Keys::codeBackgroundColorLight, {1, 1, 0.9, 1});
  store(&Keys::currentLineBackgroundColorDark, {0.1, 0.1, 0.1, 1});
  set(*sharedUserDefaults(), StorableFontBox(StorableFont{Font{"DejaVu Sans Mono", 14}}),
      &Keys::codeFontLight);
  auto light = cardStyle(ColorScheme::light);
  EXPECT_EQ(light.font, (Font{"DejaVu Sans Mono", 14}));
  EXPECT_EQ(light.foreground, (RGBAColor{0.2, 0.4, 0.6, 1})) << "only the dark value is set";
  EXPECT_EQ(light.background, (RGBAColor{1, 1, 0.9, 1}));
  EXPECT_EQ(light.currentLineBackground, (RGBAColor{0.1, 0.1, 0.1, 1}));
  auto dark = cardStyle(ColorScheme::dark);
  EXPECT_EQ(dark.font, (Font{"monospace", 12})) << "the dark font is still the default";
  EXPECT_EQ(dark.foreground, (RGBAColor{0.2, 0.4, 0.6, 1}));
  EXPECT_FALSE(dark.background) << "the light value is not used in the dark scheme";

  // Replaces the valid colour stored above, so a leftover of the earlier value would be noticed.
  sharedUserDefaults()->set("CodeForegroundColorDark", PropertyList("{not json"));
  EXPECT_FALSE(cardStyle(ColorScheme::dark).foreground) << "an undecodable colour reads as absent";
}

TEST_F(CardStyleTest, AFreshPanelViewModelAndAProvider) {
  SuggestionPanelViewModel model(std::nullopt, false, ColorScheme::dark);
  EXPECT_FALSE(model.content().get());
  EXPECT_FALSE(model.isPanelDisplayed().get());
  EXPECT_FALSE(model.isOutOfFrame().get());
  EXPECT_EQ(model.colorScheme().get(), ColorScheme::dark);
  EXPECT_EQ(model.firstLineIndent().get(), 0);
  EXPECT_EQ(model.lineHeight().get(), 17);
  EXPECT_FALSE(model.isShowing());

  int accepted = 0;
  // The last argument is the accept callback; the three before it are left null because this test
  // does not tap them.
  auto provider = std::make_shared<SuggestionProvider>("x + 1", "let y = ", "swift", 3, 2, 1, nullptr,
                                                       nullptr, nullptr, [&] { ++accepted; });
  int changes = 0;
  auto token =
      provider->objectWillChange().subscribe(MainExecutor::shared(), [&](const WillChange&) { ++changes; });
  provider->code().set("x + 2");
  // The subscriber is called through the main executor, so the count is right only after this.
  settle();
  EXPECT_EQ(changes, 1);
  provider->onAcceptSuggestionTapped();
  EXPECT_EQ(accepted, 1);

  // Showing takes three things at once: content, a displayed panel and a place inside the frame.
  // Leaving the frame hides the panel but keeps its content, so it can come back without a new
  // suggestion.
  model.content().set(SuggestionPanelViewModel::Content::suggestion(provider));
  model.isPanelDisplayed().set(true);
  EXPECT_TRUE(model.isShowing());
  model.isOutOfFrame().set(true);
  EXPECT_FALSE(model.isShowing());
  EXPECT_TRUE(model.content().get()) << "kept while out of frame";
}

}  // namespace
}  // namespace tarvix
