// Where the overlay windows go: the geometry as tables of editor frames, carets and screens, then the
// Accessibility reads of the caret and of the whole location on a scripted Xcode.
#include "AppKitWindowsTesting/FakeScreens.h"
#include "Preferences/UserDefaultsStore.h"
#include "SuggestionWidget/WidgetLocation.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <cmath>
#include <limits>

namespace tarvix {
namespace {

// Editors and carets are passed in Accessibility coordinates, with y growing downwards from the
// top. Expected window frames are in screen coordinates, with y growing upwards from the bottom. A
// bottom edge converts as 1080 − (y + height).
CGRect rect(double x, double y, double width, double height) {
  return {{x, y}, {width, height}};
}

// A 1920 × 1080 origin screen that is also the main screen: H = 1080, midY = 540.
const Screen screen{rect(0, 0, 1920, 1080), rect(0, 0, 1920, 1055)};
// In Accessibility coordinates: top 200, bottom 800, left 100, right 900. On screen: top 880, bottom 280.
const CGRect editor = rect(100, 200, 800, 600);

// The geometry tests call the pure placement functions with literal frames, while the derived
// fixtures feed the same functions through a scripted Xcode. The widget size, the screens and the
// inspector are shared by the whole process, so the fixture puts them back for the next test.
class PlacementTest : public XcodeTestCase {
 protected:
  // The size is remembered from one placement to the next, so a value left by an earlier test
  // would change the frames expected here.
  PlacementTest() { resetWidgetSizeForTesting(); }
  ~PlacementTest() override {
    Screens::setShared(nullptr);
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
    resetWidgetSizeForTesting();
  }

  // One screen serves as both the origin and the main screen. The call also updates the remembered
  // widget size whenever the caret has a usable height, so the order of calls matters.
  WidgetLocation aligned(std::optional<CGRect> caret,
                         ChatPanelDefaultLocationType chat = ChatPanelDefaultLocationType::xcodeInsideRight,
                         const CGRect& frame = editor) {
    return caretAlignedLocation(frame, screen, screen, caret, chat);
  }

  std::shared_ptr<XcodeInspector> inspector;
};

// The caret's bottom is at 400 + 14 = 414, which is 1080 − 414 = 666 on screen. That value
// positions both the widget and the default panel, while the chat and toast panels take their y
// from the editor's bottom, 280 + 2 = 282.
TEST_F(PlacementTest, ACaretLineAnchorsEveryWindow) {
  auto caret = rect(300, 400, 2, 14);
  auto location = aligned(caret);
  EXPECT_EQ(location.widgetFrame, rect(102, 666, 20, 20))
      << "2 in from the editor's left, bottom on the caret line";
  // The x is 900 − 454 = 446. The panel spans 76 to 644, so its top lies 22 below the widget's
  // bottom; 666 is above the middle at 540, hence the alignment to the top.
  EXPECT_EQ(location.defaultPanelLocation,
            (PanelLocation{rect(446, 666 - 568 - 20 - 2, 454, 568), true, std::nullopt, std::nullopt}));
  EXPECT_EQ(location.chatPanelFrame, rect(446, 282, 450, 600));
  EXPECT_EQ(location.toastPanelFrame, rect(446, 282, 454, 568));
  // The geometry function leaves this field empty; computeWidgetLocation() fills it from
  // caretPanelLocation().
  EXPECT_FALSE(location.suggestionPanelLocation);
  // The caret's top is at 1080 − 400 = 680 on screen. The panel's top is 25 higher, at 705, and
  // its height of 400 puts its origin at 305. The indent of 175 is the caret's distance from the
  // editor's left edge less 25.
  EXPECT_EQ(caretPanelLocation(editor, screen, caret),
            (PanelLocation{rect(101, 1080 - 400 + 25 - 400, 800, 400), true, 300 - 100 - 25, 14}));
}

TEST_F(PlacementTest, TheWidgetSizeFollowsTheCaretLineHeightWithinTwentyToThirty) {
  struct Case {
    double caretHeight;
    double expectedSize;
  };
  // A height of 25 lies inside the range and becomes the remembered size, which the first row with
  // height 0 must keep.
  aligned(rect(300, 400, 2, 25));
  ASSERT_EQ(widgetSize(), 25);
  // The rows depend on their order. A height of 0 keeps the previous size: 25 the first time, but
  // 30 after the row with 34 was cut to 30. A fractional height within the range is not rounded.
  for (auto c : std::vector<Case>{{0, 25}, {14, 20}, {34, 30}, {0, 30}, {22.5, 22.5}}) {
    auto location = aligned(rect(300, 400, 2, c.caretHeight));
    EXPECT_EQ(widgetSize(), c.expectedSize) << "caret height " << c.caretHeight;
    // The frame uses the size set by the same call, not the one from the call before.
    EXPECT_EQ(location.widgetFrame.size, (CGSize{c.expectedSize, c.expectedSize}))
        << "caret height " << c.caretHeight;
  }
}

TEST_F(PlacementTest, NoCaretPutsTheWidgetAtTheEditorsBottomLeftAndGivesNoPanelPlace) {
  auto location = aligned(std::nullopt);
  EXPECT_EQ(location.widgetFrame, rect(102, 282, 20, 20));
  EXPECT_FALSE(location.defaultPanelLocation.alignPanelTop);
  // Without a caret the widget's y is 282, below the middle at 540, so the panel is not aligned to
  // its top and starts 2 above the widget's bottom.
  EXPECT_EQ(location.defaultPanelLocation.frame, rect(446, 284, 454, 568));
  EXPECT_FALSE(caretPanelLocation(editor, screen, std::nullopt));
}

TEST_F(PlacementTest, TheChatPanelGoesWhereTheSettingSays) {
  struct Case {
    ChatPanelDefaultLocationType location;
    CGRect editorFrame;
    CGRect expected;
  };
  // Editors by their Accessibility frame; H = 1080.
  const CGRect small = rect(100, 200, 300, 500);  // right edge 400, bottom on screen 380
  const CGRect tall = rect(100, 100, 800, 900);   // right edge 900, bottom on screen 80
  // Inside right, the width is the smaller of 450 and the editor's width, and the height is the
  // editor's own. The x stays the right edge less 454 even for a narrow editor, giving −54 here.
  // Outside, the width is 450 and the height is the larger of 650 and the editor's: 600 becomes
  // 650, 900 stays. Only the outside right position starts level with the editor's bottom instead
  // of 2 above it.
  for (const auto& c : std::vector<Case>{
           {ChatPanelDefaultLocationType::xcodeInsideRight, small, rect(400 - 454, 382, 300, 500)},
           {ChatPanelDefaultLocationType::xcodeInsideRight, editor, rect(446, 282, 450, 600)},
           {ChatPanelDefaultLocationType::xcodeOutsideLeft, editor, rect(100 - 450, 282, 450, 650)},
           {ChatPanelDefaultLocationType::xcdoeOutsideRight, tall, rect(900, 80, 450, 900)},
           {ChatPanelDefaultLocationType::xcdoeOutsideRight, small, rect(400, 380, 450, 650)},
       }) {
    EXPECT_EQ(aligned(std::nullopt, c.location, c.editorFrame).chatPanelFrame, c.expected)
        << rawValue(c.location) << " " << c.editorFrame.size.width << "x" << c.editorFrame.size.height;
  }
}

// The stored text must match a raw value exactly. `xcdoeOutsideRight` is recognised, while
// `xcodeOutsideRight` falls back like any unknown name, so changing a raw value would lose
// settings already saved under it.
TEST_F(PlacementTest, TheChatLocationSettingReadsItsThreeNamesAndFallsBackOnAnyOther) {
  auto defaults = sharedUserDefaults();
  EXPECT_EQ(chatPanelDefaultLocation(), ChatPanelDefaultLocationType::xcodeInsideRight) << "nothing stored";
  for (auto [stored, expected] : std::vector<std::pair<std::string, ChatPanelDefaultLocationType>>{
           {"xcodeOutsideLeft", ChatPanelDefaultLocationType::xcodeOutsideLeft},
           {"xcdoeOutsideRight", ChatPanelDefaultLocationType::xcdoeOutsideRight},
           {"xcodeInsideRight", ChatPanelDefaultLocationType::xcodeInsideRight},
           {"xcodeOutsideRight", ChatPanelDefaultLocationType::xcodeInsideRight},
           {"", ChatPanelDefaultLocationType::xcodeInsideRight}}) {
    defaults->set("ChatPanelDefaultLocation", PropertyList(stored));
    EXPECT_EQ(chatPanelDefaultLocation(), expected) << stored;
  }
}

TEST_F(PlacementTest, TheCaretLinesPlaceAgainstTheEditorsVisibleHeight) {
  struct Case {
    const char* name;
    CGRect caret;
    bool hasPlace;
  };
  // The caret counts as visible when its bottom is at least 200 and its top at most 800, both
  // inclusive. The first row ends at 185 + 14 = 199 and misses by 1; the second ends at exactly
  // 200.
  for (const auto& c : std::vector<Case>{{"just above the top", rect(300, 185, 2, 14), false},
                                         {"bottom on the top edge", rect(300, 186, 2, 14), true},
                                         {"inside", rect(300, 500, 2, 14), true},
                                         {"top on the bottom edge", rect(300, 800, 2, 14), true},
                                         {"just below the bottom", rect(300, 800.5, 2, 14), false}}) {
    EXPECT_EQ(caretPanelLocation(editor, screen, c.caret).has_value(), c.hasPlace) << c.name;
  }
}

TEST_F(PlacementTest, TheWidgetIsClampedInsideTheEditorAndTheMainScreen) {
  struct Case {
    const char* name;
    CGRect caret;
    double widgetY;
  };
  // In the first row the caret's bottom maps to 1080 − 204 = 876, where a widget 20 high would
  // reach 896, past the editor's top at 880; it is lowered to 858. In the second the caret maps to
  // 166, under the editor's bottom at 280, so the widget is raised to 282.
  for (const auto& c : std::vector<Case>{
           {"caret line near the editor's top: 2 below the top", rect(300, 190, 2, 14), 880 - 20 - 2},
           {"caret line below the editor: 2 above its bottom", rect(300, 900, 2, 14), 282},
       }) {
    EXPECT_EQ(aligned(c.caret).widgetFrame.origin.y, c.widgetY) << c.name;
  }
  // An editor reaching below the screen: the widget stays 4 above the main screen's bottom.
  auto low = caretAlignedLocation(rect(100, 700, 800, 600), screen, screen, std::nullopt,
                                  ChatPanelDefaultLocationType::xcodeInsideRight);
  // This editor's bottom is at 1080 − 1300 = −220, so the usual 2 above it would be −218, off the
  // screen. The main screen's limit wins over the editor's.
  EXPECT_EQ(low.widgetFrame.origin.y, 4);
}

TEST_F(PlacementTest, ThePanelAlignsToItsTopOnlyAboveTheScreensMiddle) {
  // widgetY = H − caret.maxY: 540 is exactly the middle, 541 just above it.
  EXPECT_FALSE(aligned(rect(300, 526, 2, 14)).defaultPanelLocation.alignPanelTop);
  // One point separates this caret from the one before: 525 + 14 = 539 maps to 541, while 540 maps
  // to 540 and fails the strict comparison.
  EXPECT_TRUE(aligned(rect(300, 525, 2, 14)).defaultPanelLocation.alignPanelTop);
  EXPECT_FALSE(aligned(rect(300, 900 - 14, 2, 14)).defaultPanelLocation.alignPanelTop) << "lower half";
}

TEST_F(PlacementTest, ACaretWithNonFiniteValuesCountsAsNoCaret) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Sets the size to 25, so a discarded caret that still passed on its height of 14 would show up
  // as 20.
  aligned(rect(300, 400, 2, 25));
  // One value is bad in each caret, in turn x, y, height and width, so a check that skipped a
  // component would fail on its row.
  for (auto caret :
       {rect(nan, 400, 2, 14), rect(300, inf, 2, 14), rect(300, 400, 2, nan), rect(300, 400, -inf, 14)}) {
    auto location = aligned(caret);
    EXPECT_EQ(location, aligned(std::nullopt));
    EXPECT_EQ(widgetSize(), 25) << "unchanged";
    EXPECT_FALSE(caretPanelLocation(editor, screen, caret));
  }
  // Verbose logging goes on before the call whose message is looked for.
  sharedUserDefaults()->set("TarvixVerboseLog", PropertyList(true));
  aligned(rect(nan, nan, nan, nan));
  EXPECT_NE(loggedLines().find("UI: Ignored caret bounds with a non-finite value"), std::string::npos);
}

// MARK: Accessibility

class CaretBoundsTest : public PlacementTest {
 protected:
  // The selection starts at 12 and is 3 long, so a zero-length query at the wrong place or with
  // the original length can be told apart in `requested`.
  CaretBoundsTest()
      : elements(xcode.addWorkspaceWindow(
            {.documentPath = "/nowhere/a.m", .text = "let x = 1\nlet y = 2\n", .selection = CFRange{12, 3}})),
        sourceEditor(*elements.sourceEditor) {}

  /// "AXBoundsForRange" answers `whole` for a range of length 3 and `caret` for length 0.
  void answerBounds(AXResult<AXAttributeValue> whole, AXResult<AXAttributeValue> caret) {
    tree->setParameterizedAttribute(sourceEditor, "AXBoundsForRange",
                                    [whole, caret, this](const AXAttributeValue& parameter) {
                                      // The handler expects the parameter to be an AXValue holding
                                      // a range; another variant would make std::get throw.
                                      auto range = std::get<AXValue>(parameter).get<CFRange>();
                                      requested.push_back(*range);
                                      return range->length == 0 ? caret : whole;
                                    });
  }

  // Must stay declared before `sourceEditor`, whose initializer dereferences the element held in
  // here.
  testing::WorkspaceWindowElements elements;
  AXUIElement sourceEditor;
  std::vector<CFRange> requested;
};

TEST_F(CaretBoundsTest, TheZeroLengthRangeAtTheSelectionsStartGivesTheCaret) {
  answerBounds(AXAttributeValue(AXValue(rect(10, 20, 30, 14))),
               AXAttributeValue(AXValue(rect(10, 20, 0, 14))));
  EXPECT_EQ(caretBounds(sourceEditor), rect(10, 20, 0, 14));
  // The selection's own bounds are asked for first, then the empty range at its start. The first
  // answer is what remains to fall back on when the second query fails.
  EXPECT_EQ(requested, (std::vector<CFRange>{{12, 3}, {12, 0}}));
}

TEST_F(CaretBoundsTest, AFailedZeroLengthQueryFallsBackToTheSelectionsBounds) {
  // The three failures are an error, a value of another type, and an AXValue that holds a point
  // instead of a rectangle. All are treated alike.
  for (auto caret : {AXResult<AXAttributeValue>(AXError::cannotComplete),
                     AXResult<AXAttributeValue>(AXAttributeValue(std::string("not a rectangle"))),
                     AXResult<AXAttributeValue>(AXAttributeValue(AXValue(CGPoint{1, 2})))}) {
    answerBounds(AXAttributeValue(AXValue(rect(10, 20, 30, 14))), caret);
    EXPECT_EQ(caretBounds(sourceEditor), rect(10, 20, 30, 14));
  }
}

TEST_F(CaretBoundsTest, NoSelectionOrNoBoundsGiveNoCaret) {
  // The zero-length query would succeed here, yet there is no caret: a failure of the selection's
  // bounds ends the read.
  answerBounds(AXResult<AXAttributeValue>(AXError::failure), AXAttributeValue(AXValue(rect(10, 20, 0, 14))));
  EXPECT_FALSE(caretBounds(sourceEditor)) << "the selection's bounds failed";
  // Both bounds answer again, so the two failures below can come only from the selection
  // attribute.
  answerBounds(AXAttributeValue(AXValue(rect(10, 20, 30, 14))),
               AXAttributeValue(AXValue(rect(10, 20, 0, 14))));
  xcode.setSelection(sourceEditor, std::nullopt);
  EXPECT_FALSE(caretBounds(sourceEditor)) << "no selection";
  tree->setAttribute(sourceEditor, "AXSelectedTextRange", AXValue(CGPoint{1, 1}));
  EXPECT_FALSE(caretBounds(sourceEditor)) << "a selection that is no range";
}

// Runs the whole path: the inspector supplies the focused editor, the scroll area its frame, the
// text area its caret, and the fake screens the two screens. The scripted values equal those of
// the geometry tests, so the results can be compared with the pure functions.
class ComputeLocationTest : public CaretBoundsTest {
 protected:
  ComputeLocationTest() {
    screens = std::make_shared<FakeScreens>(std::vector<Screen>{screen}, screen);
    Screens::setShared(screens);
    // The editor's frame is its parent's: the scroll area that holds the text area.
    tree->setAttribute(*elements.scrollArea, "AXPosition", AXValue(editor.origin));
    tree->setAttribute(*elements.scrollArea, "AXSize", AXValue(editor.size));
    answerBounds(AXAttributeValue(AXValue(rect(300, 400, 30, 14))),
                 AXAttributeValue(AXValue(rect(300, 400, 2, 14))));
  }

  // The window is focused and Xcode is running before the inspector is made, and the wait ends
  // only once a focused editor is published. computeWidgetLocation() takes no arguments and reads
  // the shared inspector, so calling it earlier would find no editor.
  void startInspector() {
    xcode.focus(elements.window, sourceEditor);
    xcode.run(*workspace, true);
    inspector = XcodeInspector::make(workspace);
    XcodeInspector::setSharedForTesting(inspector);
    ASSERT_TRUE(settleUntil([&] { return inspector->focusedEditor().get() != nullptr; }));
  }

  std::shared_ptr<FakeScreens> screens;
};

TEST_F(ComputeLocationTest, ReadsTheEditorTheCaretAndTheScreens) {
  startInspector();
  auto location = computeWidgetLocation();
  ASSERT_TRUE(location);
  EXPECT_EQ(*location, [] {
    auto expected = caretAlignedLocation(editor, screen, screen, rect(300, 400, 2, 14),
                                         ChatPanelDefaultLocationType::xcodeInsideRight);
    expected.suggestionPanelLocation = caretPanelLocation(editor, screen, rect(300, 400, 2, 14));
    return expected;
  }());
  ASSERT_TRUE(location->suggestionPanelLocation);
  // A literal result, 300 − 100 − 25, backs up the comparison above, whose expected side is built
  // with the same geometry functions.
  EXPECT_EQ(location->suggestionPanelLocation->firstLineIndent, 175);
}

TEST_F(ComputeLocationTest, WithoutAnOriginScreenThereIsNoLocation) {
  startInspector();
  Screen offset{rect(1920, 0, 1280, 800), rect(1920, 0, 1280, 800)};
  Screen shifted{rect(0, 10, 1920, 1080), rect(0, 10, 1920, 1080)};
  // The origin screen is the one whose frame starts at exactly (0, 0). Neither screen does here:
  // one is off by 1920 in x, the other by 10 in y. The main screen is given, so the missing origin
  // alone causes the failure.
  screens->set({offset, shifted}, offset);
  EXPECT_FALSE(computeWidgetLocation());
  screens->set({offset, screen}, std::nullopt);
  EXPECT_FALSE(computeWidgetLocation()) << "no main screen";
  // The main screen may differ from the origin screen, which stands second in the list.
  screens->set({offset, screen}, offset);
  EXPECT_TRUE(computeWidgetLocation()) << "the origin screen need not be the first";
}

TEST_F(ComputeLocationTest, AMissingInputEndsTheComputation) {
  inspector = XcodeInspector::make(workspace);
  XcodeInspector::setSharedForTesting(inspector);
  // Lets work that is already due run, so that the empty result does not come merely from an
  // inspector that has not started.
  clock->runDue();
  EXPECT_FALSE(computeWidgetLocation()) << "no Xcode was ever active";
  inspector.reset();
  startInspector();
  tree->removeAttribute(*elements.scrollArea, "AXSize");
  EXPECT_FALSE(computeWidgetLocation()) << "no editor size";
  tree->setAttribute(*elements.scrollArea, "AXSize",
                     AXValue(CGSize{std::numeric_limits<double>::infinity(), 600}));
  EXPECT_FALSE(computeWidgetLocation()) << "an infinite editor";
  // The editor's size is valid again, leaving the failing bounds query as the one input that is
  // missing.
  tree->setAttribute(*elements.scrollArea, "AXSize", AXValue(editor.size));
  tree->setParameterizedAttribute(sourceEditor, "AXBoundsForRange", [](const AXAttributeValue&) {
    return AXResult<AXAttributeValue>(AXError::cannotComplete);
  });
  auto location = computeWidgetLocation();
  ASSERT_TRUE(location) << "a caret that cannot be read still places the widget";
  // The same place as for a placement without a caret. An unreadable caret costs only the
  // suggestion panel's location, whereas an unreadable editor frame ends the whole computation.
  EXPECT_EQ(location->widgetFrame, rect(102, 282, 20, 20));
  EXPECT_FALSE(location->suggestionPanelLocation);
}

}  // namespace
}  // namespace tarvix
