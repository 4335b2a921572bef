// The panel, the card and the code block drawn offscreen: their widget trees for one and three lines,
// folded and expanded, light and dark (each written as a PNG under SuggestionWidgetSnapshots/ in the
// build tree for a person to look at), the hint, the colours, the panel's visibility rules, the half
// capsule, and text that cannot be drawn as it is.
#include "QtTesting/QtTestApplication.h"
#include "SuggestionWidget/SuggestionPanelContent/AsyncCodeBlock.h"
#include "SuggestionWidget/SuggestionPanelContent/CodeBlockParts.h"
#include "SuggestionWidget/SuggestionPanelContent/CodeBlockSuggestionPanel.h"
#include "SuggestionWidget/SuggestionPanelContent/CustomScrollView.h"
#include "SuggestionWidget/SuggestionPanelContent/Drawing.h"
#include "SuggestionWidget/SuggestionPanelContent/SuggestionPanelView.h"
#include "WidgetTestCase.h"

#include <QLabel>
#include <QPainter>

#include <filesystem>
#include <iostream>

namespace tarvix {
namespace {

// Both values go into the model in present() and come back as expected pixel positions. They are
// whole numbers, so the int() casts in the checks lose nothing.
constexpr double indent = 120;
constexpr double lineHeight = 18;

// The image has one pixel per unit of the widget's size, so positions mapped to the view can index
// it directly. A failed save is reported without stopping the test.
QImage snapshot(QWidget& view, const std::string& name) {
  QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined contents. Starting from transparent makes alpha 0 mean that nothing
  // was painted there, which the check left of the caret relies on.
  image.fill(Qt::transparent);
  view.render(&image);
  auto folder = std::filesystem::current_path() / "SuggestionWidgetSnapshots";
  std::filesystem::create_directories(folder);
  auto path = folder / (name + ".png");
  EXPECT_TRUE(image.save(QString::fromStdString(path.string()))) << path;
  std::cout << "snapshot: " << path.string() << std::endl;
  return image;
}

// The texts of the parts named `name` below `root`, in tree order.
QStringList linesNamed(const QWidget& root, const char* name) {
  QStringList texts;
  for (auto* line : root.findChildren<CodeLineView*>(name)) texts << line->text();
  return texts;
}

// present() builds a new provider, model and view for each suggestion, and the tests then find the
// drawn parts by object name. Later changes to the provider, the model or the settings act on the
// same live view after settle().
class RenderingTest : public WidgetTestCase {
 protected:
  ~RenderingTest() override {
    view.reset();
    settle();
  }

  // A panel 800 × 400 showing `code` after `left`, placed as the controller would.
  SuggestionPanelView& present(const std::string& left, const std::string& code,
                               ColorScheme scheme = ColorScheme::light) {
    // The provider takes the suggested code first and the typed text second, the reverse of this
    // helper's parameters.
    provider = std::make_shared<SuggestionProvider>(code, left, "swift", 10, 1, 0);
    model = std::make_shared<SuggestionPanelViewModel>(
        SuggestionPanelViewModel::Content::suggestion(provider), true, scheme);
    // The caret's indent and line height are set before the view exists, so its first layout
    // already uses them.
    model->firstLineIndent().set(indent);
    model->lineHeight().set(lineHeight);
    // The new view is built before the assignment deletes the old one, so any pointer to a part of
    // the previous view is invalid afterwards.
    view = std::make_unique<SuggestionPanelView>(model);
    view->resize(800, 400);
    view->show();
    settle();
    return *view;
  }
  // Valid only while the panel has content, because without it there is no card.
  AsyncCodeBlock& block() const { return *view->card()->codeBlock(); }
  template <class T = QWidget>
  T* part(const char* name) const {
    // Returns null when no such part exists, which is how the tests check that something is not
    // shown.
    return view->findChild<T*>(name);
  }

  std::shared_ptr<SuggestionProvider> provider;
  std::shared_ptr<SuggestionPanelViewModel> model;
  std::unique_ptr<SuggestionPanelView> view;
};

TEST_F(RenderingTest, AOneLineSuggestionHasAPlainRowAndNoBadgeFoldedOrExpanded) {
  for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
    for (bool expanded : {false, true}) {
      setExpanded(expanded);
      present("    let total = ", "price * count", scheme);
      std::string name = std::string("one-line-") + (expanded ? "expanded-" : "folded-") +
                         (scheme == ColorScheme::light ? "light" : "dark");
      SCOPED_TRACE(name);
      ASSERT_TRUE(part("firstRow"));
      EXPECT_EQ(linesNamed(*view, "firstLineText"), QStringList{"price * count"})
          << "the typed part is not drawn";
      EXPECT_FALSE(part("badge"));
      EXPECT_FALSE(part("expandedBox"));
      EXPECT_FALSE(part<FirstRowContent>("firstRowContent")->drawsHalfCapsule());
      EXPECT_EQ(part("firstRowContent")->height(), int(lineHeight));
      auto image = snapshot(*view, name);
      // The row's colour starts at the caret: the card's inset plus the indent.
      auto caret = part("firstRowContent")->mapTo(view.get(), QPoint(0, 0));
      EXPECT_EQ(caret,
                QPoint(CodeBlockSuggestionPanel::inset + int(indent), CodeBlockSuggestionPanel::inset));
      EXPECT_EQ(image.pixelColor(caret.x() - 2, caret.y() + 1).alpha(), 0) << "nothing left of the caret";
      // The dark default corresponds to about (31, 31, 36) in 8-bit channels, since 0.1216 × 255 ≈
      // 31 and 0.1412 × 255 ≈ 36.
      QColor background =
          scheme == ColorScheme::light ? QColor(Qt::white) : qColor({0.1216, 0.1216, 0.1412, 1});
      // One pixel right of the caret is painted while two pixels left is transparent, which pins
      // the start of the row's colour to the indent.
      EXPECT_EQ(image.pixel(caret.x() + 1, caret.y()), background.rgba());
      view.reset();
    }
  }
}

TEST_F(RenderingTest, AThreeLineSuggestionHasABadgeAndExpandsIntoABoxUnderTheCaretLine) {
  for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
    for (bool expanded : {false, true}) {
      setExpanded(expanded);
      // The final line break adds no fourth line. The first line goes to the caret's row and the
      // other two to the box.
      present("if ready ", "{\n    start()\n}\n", scheme);
      std::string name = std::string("three-lines-") + (expanded ? "expanded-" : "folded-") +
                         (scheme == ColorScheme::light ? "light" : "dark");
      SCOPED_TRACE(name);
      EXPECT_EQ(linesNamed(*view, "firstLineText"), QStringList{"{"});
      ASSERT_TRUE(part<BadgeView>("badge"));
      EXPECT_DOUBLE_EQ(part<BadgeView>("badge")->capsuleOpacity(), expanded ? 0.1 : 0.2);
      EXPECT_TRUE(part<FirstRowContent>("firstRowContent")->drawsHalfCapsule());
      EXPECT_EQ(part("expandedBox") != nullptr, expanded);
      if (expanded) {
        EXPECT_EQ(linesNamed(*view, "expandedLine"), (QStringList{"    start()", "}"}));
        // Every later line starts under the start of the caret line.
        auto* first = view->findChildren<CodeLineView*>("expandedLine").front();
        // Widget positions are whole pixels while the line origin is fractional, so this
        // comparison allows a full pixel; the next one compares two computed numbers and allows
        // only 0.01.
        EXPECT_NEAR(first->mapTo(&block(), QPoint(0, 0)).x(), block().lineOrigin(), 1.0);
        // The row begins at the caret, 120 in, so going back by the width of the typed text gives
        // the start of the caret line.
        EXPECT_NEAR(block().lineOrigin(),
                    indent - QFontMetricsF(qFont(block().inputs().font)).horizontalAdvance("if ready "),
                    0.01);
        EXPECT_GE(first->height(), int(lineHeight));
      }
      snapshot(*view, name);
      view.reset();
    }
  }
}

TEST_F(RenderingTest, BlankLinesInsideASuggestionAreNotShown) {
  setExpanded(true);
  present("", "a\n\nb");
  EXPECT_EQ(linesNamed(*view, "firstLineText"), QStringList{"a"});
  EXPECT_EQ(linesNamed(*view, "expandedLine"), QStringList{"b"});
}

TEST_F(RenderingTest, EmptyCodeOrOnlyLineBreaksShowsNothing) {
  setExpanded(true);
  // Neither text leaves a line to show, so even the expanded state draws no row and no box.
  for (const char* code : {"", "\n\n"}) {
    present("", code);
    EXPECT_FALSE(part("firstRow")) << code;
    EXPECT_FALSE(part("expandedBox")) << code;
  }
}

// Unlike a blank later line, an empty first line keeps its row when more lines follow: it marks
// the caret's line and carries the badge.
TEST_F(RenderingTest, AFirstLineThatIsAllTypedKeepsItsRowAndBadge) {
  present("let x = 1", "\nlet y = 2");
  EXPECT_EQ(linesNamed(*view, "firstLineText"), QStringList{""});
  EXPECT_TRUE(part("badge"));
  EXPECT_EQ(part("firstRow")->height(), int(lineHeight));
}

TEST_F(RenderingTest, TheHintOpensByItselfOnlyForTheFirstMultiLineSuggestionEver) {
  // The stored flag is still unset, so this presentation opens the hint without a hover and sets
  // the flag.
  present("", "a\nb");
  auto* hint = static_cast<HintPopover*>(block().hintPopover());
  ASSERT_TRUE(hint);
  EXPECT_TRUE(hint->isVisible());
  EXPECT_EQ(hint->parts(), (QStringList{"Hold", "[option]", "for full suggestion"}));
  EXPECT_TRUE(value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::completionHintShown));
  snapshot(*hint, "hint-folded");

  auto* card = view->card();
  setExpanded(true);
  // Expanding updates the existing card, which is why `hint` can still be used for the checks that
  // follow.
  EXPECT_EQ(view->card(), card) << "no new presentation";
  EXPECT_TRUE(hint->isVisible());
  EXPECT_EQ(hint->parts(), (QStringList{"Press", "[option]", "[tab]", "to accept full suggestion"}));
  for (auto* cap : hint->findChildren<KeyCap*>()) {
    EXPECT_TRUE(cap->isVisible());
    // A key cap is at least as wide as the font is high.
    EXPECT_GE(cap->width(), int(fontHeight(qFont(block().inputs().font))));
  }
  EXPECT_TRUE(part("expandedBox"));
  snapshot(*hint, "hint-expanded");

  setExpanded(false);
  // This replaces the whole view, so `hint` and `card` must not be used from here on; the block is
  // fetched again each time.
  present("", "c\nd");
  EXPECT_FALSE(block().isHovering());
  // The popover may not exist yet or may exist hidden; both count as closed. Hovering is what then
  // makes it appear.
  EXPECT_TRUE(!block().hintPopover() || !block().hintPopover()->isVisible()) << "only on hover from now on";
  block().setHovering(true);
  ASSERT_TRUE(block().hintPopover());
  EXPECT_TRUE(block().hintPopover()->isVisible());
}

TEST_F(RenderingTest, AOneLineSuggestionNeverShowsTheHint) {
  present("", "single line");
  settle();
  EXPECT_FALSE(block().hintPopover());
  // A one-line suggestion leaves the flag unset, so the first multi-line one still opens its hint
  // by itself.
  EXPECT_FALSE(value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::completionHintShown));
}

TEST_F(RenderingTest, ColoursComeFromTheSettingsWithTheBlocksDefaults) {
  setExpanded(true);
  present("", "a\nb");
  // The first line's text is drawn at 0.6 of the foreground colour's own opacity: the default 0.85
  // gives 0.51, and the opaque red set below gives 0.6.
  EXPECT_EQ(part<CodeLineView>("firstLineText")->color(), qColor({0, 0, 0, 0.85 * 0.6}));
  using Keys = UserDefaultPreferenceKeys;
  set(*sharedUserDefaults(), StorableColorBox(StorableColor{0.3, 0.3, 0.3, 1}),
      &Keys::currentLineBackgroundColorLight);
  set(*sharedUserDefaults(), StorableColorBox(StorableColor{1, 0, 0, 1}), &Keys::codeForegroundColorDark);
  settle();
  EXPECT_EQ(part<FirstRowContent>("firstRowContent")->background(), qColor({0.3, 0.3, 0.3, 1}));
  EXPECT_EQ(part<CodeLineView>("firstLineText")->color(), qColor({1, 0, 0, 0.6}))
      << "light falls back to dark";
  // The current-line colour applies to the first row alone, so the block's background stays white.
  EXPECT_EQ(block().colors().background, (RGBAColor{1, 1, 1, 1})) << "the box keeps the background colour";
  snapshot(*view, "colours-from-settings");
}

TEST_F(RenderingTest, ChangingTheLightFontReRendersAtOnceInTheLightSchemeOnly) {
  present("", "x");
  using Keys = UserDefaultPreferenceKeys;
  set(*sharedUserDefaults(), StorableFontBox(StorableFont{Font{"monospace", 20}}), &Keys::codeFontLight);
  settle();
  EXPECT_EQ(block().inputs().font, (Font{"monospace", 20}));
  set(*sharedUserDefaults(), StorableFontBox(StorableFont{Font{"monospace", 9}}), &Keys::codeFontDark);
  // The view is in the light scheme, so the dark font is stored without effect until the scheme
  // changes below.
  settle();
  EXPECT_EQ(block().inputs().font, (Font{"monospace", 20}));
  model->colorScheme().set(ColorScheme::dark);
  settle();
  EXPECT_EQ(block().inputs().font, (Font{"monospace", 9}));
}

TEST_F(RenderingTest, APublishedChangeOfTheProviderReRendersTheCard) {
  present("", "old");
  // The provider object stays the same and only its code changes, so the card must watch the
  // provider and not just the panel's content.
  provider->code().set("new");
  settle();
  EXPECT_EQ(linesNamed(*view, "firstLineText"), QStringList{"new"});
}

// MARK: The panel

TEST_F(RenderingTest, ThePanelIsVisibleOnlyWhenDisplayedInFrameAndWithContent) {
  // With the animation flag off, a change of visibility is applied without a fade, which
  // lastChangeAnimated() confirms below.
  sharedUserDefaults()->set("FeatureFlag-AnimationBCrashSuggestion", PropertyList(false));
  present("", "x");
  EXPECT_EQ(view->targetOpacity(), 1);
  EXPECT_TRUE(view->takesHits());
  auto* card = view->card();
  model->isOutOfFrame().set(true);
  settle();
  EXPECT_EQ(view->targetOpacity(), 0);
  EXPECT_FALSE(view->takesHits());
  EXPECT_FALSE(view->lastChangeAnimated());
  model->isOutOfFrame().set(false);
  settle();
  EXPECT_EQ(view->targetOpacity(), 1);
  EXPECT_EQ(view->card(), card) << "the same card, without a new presentation";
  // Clearing the content removes the card, whereas moving out of frame only hides it.
  model->content().set(std::nullopt);
  settle();
  EXPECT_EQ(view->targetOpacity(), 0) << "no content: nothing, whatever isPanelDisplayed says";
  EXPECT_FALSE(view->card());
}

TEST_F(RenderingTest, ShowingAndHidingFadesWhileTheAnimationFlagIsOn) {
  present("", "x");
  model->isPanelDisplayed().set(false);
  settle();
  EXPECT_TRUE(view->lastChangeAnimated()) << "the flag's default is on";
  // The same view faded a moment ago, so the flag is read at each change and not once when the
  // view is built.
  sharedUserDefaults()->set("FeatureFlag-AnimationBCrashSuggestion", PropertyList(false));
  model->isPanelDisplayed().set(true);
  settle();
  EXPECT_FALSE(view->lastChangeAnimated());
}

TEST_F(RenderingTest, TheCardHangsFromTheTopAtItsNaturalHeightAtMost400) {
  present("", "one line");
  EXPECT_EQ(view->card()->y(), 0);
  EXPECT_EQ(view->card()->height(), 2 * CodeBlockSuggestionPanel::inset + int(lineHeight));
  std::string many;
  // Sixty lines of at least 18 each need 1080 or more, far over the limit, so the card is cut to
  // the maximum height.
  for (int i = 0; i < 60; ++i) many += "line " + std::to_string(i) + "\n";
  setExpanded(true);
  present("", many);
  EXPECT_EQ(view->card()->height(), SuggestionPanelView::maximumHeight);
  EXPECT_LE(part("expandedBox")->geometry().bottom(), block().height());
  snapshot(*view, "sixty-lines-expanded");
}

// MARK: Shapes

TEST(HalfCapsuleTest, ASquareLeftEndAndARoundRightEnd) {
  // With a height of 20 the round end has radius 10 and centre (30, 10). The point (39, 1) is
  // about 12.7 from it and falls outside, while (39.5, 10) is 9.5 away and falls inside.
  auto path = HalfCapsule().path(QRectF(0, 0, 40, 20));
  EXPECT_TRUE(path.contains(QPointF(0.5, 0.5))) << "square left corner";
  EXPECT_TRUE(path.contains(QPointF(29.5, 0.5))) << "the rectangle reaches x = 30";
  EXPECT_TRUE(path.contains(QPointF(39.5, 10)));
  EXPECT_FALSE(path.contains(QPointF(39, 1))) << "the right end is round";
  EXPECT_FALSE(path.contains(QPointF(40.5, 10)));
  EXPECT_EQ(path.boundingRect(), QRectF(0, 0, 40, 20));
}

TEST_F(RenderingTest, TheScrollContainerIsAScrollAreaUnlessTheWorkaroundIsOn) {
  auto* tall = new QWidget();
  tall->setMinimumSize(100, 300);
  CustomScrollView plain(tall);
  EXPECT_FALSE(plain.useNSScrollViewWrapper());
  EXPECT_EQ(plain.verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
  EXPECT_EQ(plain.sizeHint().height(), 300) << "as tall as its content";

  // The flag is set before the second container is built, so that one takes the other mode.
  sharedUserDefaults()->set("FeatureFlag-UseCustomScrollViewWorkaround", PropertyList(true));
  auto* content = new QWidget();
  // The content is lower than the floor of 10, which tells the starting height apart from the
  // measured one.
  content->setMinimumSize(100, 4);
  CustomScrollView list(content);
  EXPECT_TRUE(list.useNSScrollViewWrapper());
  EXPECT_EQ(list.height(), 10);
  EXPECT_EQ(list.sizeHint().height(), 10) << "never less than 10";
  list.show();
  list.resize(100, 50);
  // The height is corrected while events are processed. Without this the list would not yet have
  // dropped from the requested 50 to the content's 4, which is below even the size hint.
  QApplication::processEvents();
  EXPECT_EQ(list.height(), 4) << "the content's measured height is fed back";
}

// MARK: Bad input

TEST_F(RenderingTest, TextThatCannotBeDrawnAsItIsStillRenders) {
  setExpanded(true);
  // Byte 0xFF is never valid in UTF-8, and 0xC3 needs a continuation byte that `(` is not, so it
  // becomes one replacement character and the bracket survives. The zero bytes are appended with
  // an explicit length because a C string would end at the first one.
  present(std::string("bad \xff"), std::string("\xc3(\n\x01\x02\x1b[0m\t\r\x7f\n") + std::string(3, '\0'));
  EXPECT_EQ(linesNamed(*view, "firstLineText"), QStringList{QString::fromUtf8("\uFFFD(")});
  snapshot(*view, "bad-input");

  std::string huge;
  huge.reserve(1'000'000);
  for (int i = 0; i < 100000; ++i) huge += "let value" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  sharedUserDefaults()->set("TarvixVerboseLog", PropertyList(true));
  present("", huge);
  // The block shows at most maximumShownLines lines, and the caret's row uses one of them. The cap
  // keeps the number of widgets fixed however long the suggestion is.
  EXPECT_EQ(view->findChildren<CodeLineView*>("expandedLine").size(),
            qsizetype(CodeBlockLines::maximumShownLines - 1));
  EXPECT_EQ(view->card()->height(), SuggestionPanelView::maximumHeight);
  Logger::flush();
}

}  // namespace
}  // namespace tarvix
