// The source editor's snapshots, its cache and the conversions between UTF-16 offsets and positions.
#include "Status/Status.h"
#include "XcodeInspector/SourceEditor.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using std::string;
using Range = SourceEditor::OffsetRange;

const std::vector<string> kTwoLines = {"ab\n", "cd"};

// Builds a range from zero-based lines and characters, start before end in the argument list.
CursorRange range(std::int64_t startLine, std::int64_t startCharacter, std::int64_t endLine,
                  std::int64_t endCharacter) {
  return CursorRange::withPairs({startLine, startCharacter}, {endLine, endCharacter});
}

TEST(SourceEditorConversionTest, OffsetsToPositions) {
  struct Case {
    Range offsets;
    std::vector<string> lines;
    CursorRange expected;
  };
  const std::vector<Case> cases = {
      {{5, 5}, {}, range(0, 0, 0, 0)},
      {{1, 4}, kTwoLines, range(0, 1, 1, 1)},
      {{3, 3}, kTwoLines, range(1, 0, 1, 0)},
      {{0, 2}, kTwoLines, range(0, 0, 0, 2)},
      // The very end of the buffer is the end of the last line, for a caret as for a selection.
      {{5, 5}, kTwoLines, range(1, 2, 1, 2)},
      {{1, 5}, kTwoLines, range(0, 1, 1, 2)},
      {{1, 9}, kTwoLines, range(0, 1, 1, 2)},
      {{7, 7}, kTwoLines, range(1, 2, 1, 2)},
      {{3, 3}, {"ab\n", ""}, range(1, 0, 1, 0)},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(SourceEditor::convertRangeToCursorRange(entry.offsets, entry.lines), entry.expected)
        << entry.offsets.lowerBound << "..." << entry.offsets.upperBound;
  }
  // The overload for plain text splits it into lines itself and must agree with the one for
  // ready-made lines.
  EXPECT_EQ(SourceEditor::convertRangeToCursorRange(Range{1, 4}, std::string_view("ab\ncd")),
            range(0, 1, 1, 1));
}

TEST(SourceEditorConversionTest, PositionsToOffsets) {
  using Pair = std::pair<std::int64_t, std::int64_t>;
  // The pairs are location and length, not start and end. Without lines both are zero.
  EXPECT_EQ(SourceEditor::convertCursorRangeToRange(range(3, 1, 4, 2), std::vector<string>{}), Pair(0, 0));
  // The start is offset 1 and the end 3 + 1 = 4, so the length is 3.
  EXPECT_EQ(SourceEditor::convertCursorRangeToRange(range(0, 1, 1, 1), kTwoLines), Pair(1, 3));
  // An end before the start on the same line keeps the location and gives length 0, not a negative
  // one.
  EXPECT_EQ(SourceEditor::convertCursorRangeToRange(range(0, 2, 0, 1), kTwoLines), Pair(2, 0));
  // A start on a later line than the end gives (0, 0), so even the location is dropped.
  EXPECT_EQ(SourceEditor::convertCursorRangeToRange(range(1, 1, 0, 0), kTwoLines), Pair(0, 0));
  // When the end line does not exist the start survives with length 0; when the start line does
  // not exist either, as in the next case, the result is (0, 0).
  EXPECT_EQ(SourceEditor::convertCursorRangeToRange(range(0, 1, 5, 0), kTwoLines), Pair(1, 0));
  EXPECT_EQ(SourceEditor::convertCursorRangeToRange(range(5, 1, 6, 0), kTwoLines), Pair(0, 0));
  EXPECT_EQ(SourceEditor::convertCursorRangeToRange(range(0, 1, 1, 1), std::string_view("ab\ncd")),
            Pair(1, 3));
}

class SourceEditorTest : public XcodeTestCase {
 protected:
  // Puts the editor directly under the application, without a window or scroll bar. No selection
  // means that the element reports no range.
  AXUIElement addEditor(const string& text, std::optional<CFRange> selection,
                        const std::vector<string>& annotations = {}) {
    return xcode.addSourceEditor(xcode.application(), text, selection, annotations);
  }
};

// Line 0: `let s = "` (9 units), 中文 (2), 😀 (2, a surrogate pair), `"` and a line feed: 15 units.
const string kWideText = "let s = \"中文😀\"\nabc\n";

TEST_F(SourceEditorTest, ContentLinesSelectionsAndCaretInUTF16Units) {
  auto element = addEditor(kWideText, CFRange{11, 6}, {"Error: main.m:3: oops"});
  auto editor = SourceEditor::make(nullptr, element);
  auto content = editor->getLatestEvaluatedContent();
  EXPECT_EQ(content.content, kWideText);
  // Text ending in a line feed has one more, empty line, which gives a caret at the very end a
  // line to stand on.
  EXPECT_EQ(content.lines, (std::vector<string>{"let s = \"中文😀\"\n", "abc\n", ""}));
  EXPECT_EQ(content.selections, std::vector<CursorRange>{range(0, 11, 1, 2)});
  EXPECT_EQ(content.cursorPosition, (CursorPosition{0, 11}));
  // For a selection the caret is its start, as an offset and as a position.
  EXPECT_EQ(content.cursorOffset, 11);
  ASSERT_EQ(content.lineAnnotations.size(), 1U);
  // The number is read from the annotation's text, "main.m:3:".
  EXPECT_EQ(content.lineAnnotations[0].line, 3);
  // Converting back over the same lines restores the location and length that were set.
  EXPECT_EQ(SourceEditor::convertCursorRangeToRange(content.selections[0], content.lines),
            (std::pair<std::int64_t, std::int64_t>(11, 6)));

  xcode.setSelection(element, CFRange{13, 0});  // after the emoji
  EXPECT_EQ(editor->getLatestEvaluatedContent().selections, std::vector<CursorRange>{range(0, 13, 0, 13)});
  // 15 + 4 = 19 units, so the caret stands at the start of the empty third line.
  xcode.setSelection(element, CFRange{19, 0});  // the end of the buffer
  content = editor->getLatestEvaluatedContent();
  EXPECT_EQ(content.selections, std::vector<CursorRange>{range(2, 0, 2, 0)});
  EXPECT_EQ(content.cursorPosition, (CursorPosition{2, 0}));
  EXPECT_EQ(content.cursorOffset, 19);
}

// Without a range the offset is 0, which a caret at the start has as well; the position out of
// scope and the empty selections tell the two apart. The text is cached all the same.
TEST_F(SourceEditorTest, NoRangeGivesNoSelectionsAndTheOutOfScopeCaret) {
  auto editor = SourceEditor::make(nullptr, addEditor("abc", std::nullopt));
  auto content = editor->getLatestEvaluatedContent();
  EXPECT_TRUE(content.selections.empty());
  EXPECT_EQ(content.cursorPosition, CursorPosition::outOfScope());
  EXPECT_EQ(content.cursorOffset, 0);
  EXPECT_EQ(editor->cacheSnapshot().sourceSelectedTextRange, std::nullopt);
  EXPECT_EQ(editor->cacheSnapshot().sourceContent, "abc");
}

TEST_F(SourceEditorTest, TheCacheIsReusedWhileTheValueIsUnchanged) {
  auto element = addEditor("ab\ncd", CFRange{1, 3});
  auto editor = SourceEditor::make(nullptr, element);
  // These lines and selections do not fit the text on purpose: if they come back, the cache was
  // used, and if proper ones do, they were rebuilt.
  const std::vector<string> markedLines = {"cached\n", "lines"};
  const std::vector<CursorRange> markedSelections = {range(7, 7, 7, 7)};
  // The cache is keyed by the text and the range. Range{1, 4} holds bounds and corresponds to the
  // element's CFRange{1, 3}, a location and a length.
  auto mark = [&] { editor->replaceCacheForTesting({"ab\ncd", markedLines, Range{1, 4}, markedSelections}); };

  mark();  // same text, same range: both reused
  auto content = editor->getLatestEvaluatedContent();
  EXPECT_EQ(content.lines, markedLines);
  EXPECT_EQ(content.selections, markedSelections);

  mark();  // same text, another range: the selections are rebuilt over the cached lines
  xcode.setSelection(element, CFRange{0, 0});
  content = editor->getLatestEvaluatedContent();
  EXPECT_EQ(content.lines, markedLines);
  EXPECT_EQ(content.selections, std::vector<CursorRange>{range(0, 0, 0, 0)});

  mark();  // another text: both rebuilt
  xcode.setText(element, "ab\ncde");
  // The range equals the marked one again, so only the changed text can cause the selections to be
  // rebuilt.
  xcode.setSelection(element, CFRange{1, 3});
  content = editor->getLatestEvaluatedContent();
  EXPECT_EQ(content.lines, (std::vector<string>{"ab\n", "cde"}));
  EXPECT_EQ(content.selections, std::vector<CursorRange>{range(0, 1, 1, 1)});
  // A rebuild replaces all four cached parts together, so the next call compares against the new
  // text and range.
  const auto cache = editor->cacheSnapshot();
  EXPECT_EQ(cache.sourceContent, "ab\ncde");
  EXPECT_EQ(cache.cachedLines, content.lines);
  EXPECT_EQ(cache.sourceSelectedTextRange, (Range{1, 4}));
  EXPECT_EQ(cache.cachedSelections, content.selections);
}

TEST_F(SourceEditorTest, TheCachedContentComesWithAFreshRangeAndAnnotations) {
  auto element = addEditor("ab\ncd", CFRange{4, 0});
  auto editor = SourceEditor::make(nullptr, element);
  // Nothing has been evaluated yet, so the text, lines and selections are empty, but the offset is
  // already read from the element.
  auto before = editor->getContentFromCache();
  EXPECT_EQ(before.content, "");
  EXPECT_TRUE(before.lines.empty());
  EXPECT_TRUE(before.selections.empty());
  EXPECT_EQ(before.cursorOffset, 4);

  // Called for its effect alone: it fills the cache with the old text and the caret at offset 4,
  // before both change.
  editor->getLatestEvaluatedContent();
  xcode.setText(element, "changed");
  xcode.setSelection(element, CFRange{2, 0});
  tree->addChild(element,
                 {{"AXIdentifier", string("Line Annotation")}, {"AXDescription", string("Warning: x:1: w")}});
  auto cached = editor->getContentFromCache();
  EXPECT_EQ(cached.content, "ab\ncd");
  EXPECT_EQ(cached.selections, std::vector<CursorRange>{range(1, 1, 1, 1)});
  EXPECT_EQ(cached.cursorPosition, (CursorPosition{1, 1}));
  EXPECT_EQ(cached.cursorOffset, 2);
  EXPECT_EQ(cached.lineAnnotations.size(), 1U);
}

TEST_F(SourceEditorTest, AnAnnotationWithoutADescriptionIsEmpty) {
  auto element = addEditor("x", CFRange{0, 0});
  // The identifier alone makes a child an annotation. This one counts even though its description
  // cannot be read, with an empty message, while the next child is ignored despite its well-formed
  // description.
  auto annotation = tree->addChild(element, {{"AXIdentifier", string("Line Annotation")}});
  tree->addChild(element, {{"AXIdentifier", string("Other")}, {"AXDescription", string("Error: a:1: b")}});
  tree->failCalls({.name = "AXDescription", .element = annotation.id()}, AXError::cannotComplete);
  auto content = SourceEditor::make(nullptr, element)->getLatestEvaluatedContent();
  ASSERT_EQ(content.lineAnnotations.size(), 1U);
  EXPECT_EQ(content.lineAnnotations[0].message, "");
}

TEST_F(SourceEditorTest, ReadsReportWhetherAccessibilityWorks) {
  auto element = addEditor("text", CFRange{0, 0});
  auto editor = SourceEditor::make(nullptr, element);
  // The status is asked for on the main thread, and the helper runs that until the answer is
  // there.
  auto status = [] { return runOnMainUntilDone(Status::shared()->getAXStatus()); };
  // The editor's own observation reports what its registrations find; let it settle first.
  ASSERT_TRUE(settleUntil([&] { return tree->registeredNotifications(element).size() == 2; }));
  clock->runDue();

  // A disabled API yields empty text and also marks Accessibility as not granted. The caller sees
  // just the empty text, so the status is where the cause shows.
  tree->failCalls({.name = "AXValue"}, AXError::apiDisabled);
  EXPECT_EQ(editor->readText(), "");
  clock->runDue();
  EXPECT_EQ(status(), ObservedAXStatus::notGranted);

  tree->clearFailures();
  // One successful read is enough to set the status back to granted.
  EXPECT_EQ(editor->readText(), "text");
  clock->runDue();
  EXPECT_EQ(status(), ObservedAXStatus::granted);

  // This error concerns the single call and not the permission: the text is empty again, but the
  // status stays as it was.
  tree->failCalls({.name = "AXValue"}, AXError::cannotComplete);
  EXPECT_EQ(editor->readText(), "");
  tree->clearFailures();
  // A value of another type is treated as empty text; the call itself succeeded, so the status
  // remains granted.
  tree->setAttribute(element, "AXValue", std::int64_t{3});  // not text
  EXPECT_EQ(editor->readText(), "");
  clock->runDue();
  EXPECT_EQ(status(), ObservedAXStatus::granted);
}

TEST_F(SourceEditorTest, NotificationsBecomeTypedEvents) {
  auto window = xcode.addWorkspaceWindow({.text = "abc"});
  const auto& element = *window.sourceEditor;
  auto editor = SourceEditor::make(nullptr, element);
  // The editor registers after it is made, on its own element and on the scroll bar. Posts sent
  // before both are in place would not arrive.
  ASSERT_TRUE(settleUntil([&] {
    return tree->registeredNotifications(element).size() == 2 &&
           tree->registeredNotifications(*window.scrollBar).size() == 1;
  }));
  EXPECT_EQ(tree->registeredNotifications(element),
            (std::multiset<string>{"AXSelectedTextChanged", "AXValueChanged"}));
  // The stream is opened after the registrations, and due work is run so that the recorder is
  // listening before the first post.
  Recorder<SourceEditor::AXNotification> events(editor->axNotifications()->makeStream());
  clock->runDue();

  using Kind = SourceEditor::AXNotificationKind;
  // Each event is awaited before the next is posted, which fixes the order that the final
  // comparison expects.
  xcode.post(element, "AXSelectedTextChanged");
  ASSERT_TRUE(settleUntil([&] { return events.count() == 1; }));
  xcode.post(element, "AXValueChanged");
  ASSERT_TRUE(settleUntil([&] { return events.count() == 2; }));
  // The same notification name as before, but from the scroll bar, so the element it came from
  // decides the kind of event.
  xcode.post(*window.scrollBar, "AXValueChanged");
  ASSERT_TRUE(settleUntil([&] { return events.count() == 3; }));
  // Reading from the cache announces nothing. Each evaluation announces one event, even the second
  // with unchanged text, so the count goes from 3 to 5.
  editor->getContentFromCache();
  editor->getLatestEvaluatedContent();
  editor->getLatestEvaluatedContent();
  ASSERT_TRUE(settleUntil([&] { return events.count() == 5; }));
  // Gives a surplus event the chance to arrive, so the comparison of the whole list would catch
  // it.
  clock->runDue();
  EXPECT_EQ(events.values(), (std::vector<SourceEditor::AXNotification>{
                                 {Kind::selectedTextChanged, element},
                                 {Kind::valueChanged, element},
                                 {Kind::scrollPositionChanged, *window.scrollBar},
                                 {Kind::evaluatedContentChanged, element},
                                 {Kind::evaluatedContentChanged, element},
                             }));
}

TEST_F(SourceEditorTest, ReleasingTheEditorEndsItsObservation) {
  auto window = xcode.addWorkspaceWindow({.text = "abc"});
  const auto& element = *window.sourceEditor;
  auto editor = SourceEditor::make(nullptr, element);
  ASSERT_TRUE(settleUntil([&] { return tree->registeredNotifications(element).size() == 2; }));
  // Drops the reference held here. The observation must not keep the editor alive, or the
  // registrations would stay and the wait below would fail.
  editor.reset();
  ASSERT_TRUE(settleUntil([&] {
    return tree->registeredNotifications(element).empty() &&
           tree->registeredNotifications(*window.scrollBar).empty();
  }));
}

TEST_F(SourceEditorTest, AnEditorWithoutAScrollBarObservesItselfOnly) {
  // An editor added this way has no scroll bar beside it. Its absence must not hold up the two
  // registrations on the editor itself or the events that come from them.
  auto element = addEditor("abc", CFRange{0, 0});
  auto editor = SourceEditor::make(nullptr, element);
  ASSERT_TRUE(settleUntil([&] { return tree->registeredNotifications(element).size() == 2; }));
  Recorder<SourceEditor::AXNotification> events(editor->axNotifications()->makeStream());
  clock->runDue();
  xcode.post(element, "AXValueChanged");
  ASSERT_TRUE(settleUntil([&] { return events.count() == 1; }));
}

}  // namespace
}  // namespace tarvix
