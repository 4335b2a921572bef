// The Xcode model over the stand-in's published tree: the stand-in runs offscreen on a private bus,
// driven by its script, and the model reads it through the Accessibility bus backend as the service
// does. The cases of the model's own tests that a live editor can show (the focused element and
// editor, the document and workspace, the editor's selections and caret, its notifications, the
// completion panel), the caret's bounds, and what a read answers when the tree is malformed, the
// stand-in stops answering or dies.
#include "AXExtension/AXExtension.h"
#include "AppKit/NSWorkspace.h"
#include "BusTesting/PrivateBus.h"
#include "Foundation/Bundle.h"
#include "ScriptedXcode.h"
#include "XcodeInspector/SourceEditor.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <signal.h>

#include <future>
#include <set>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using Kind = SourceEditor::AXNotificationKind;

class PublishedXcodeInspectionTest : public XcodeTestCase {
 protected:
  PublishedXcodeInspectionTest() {
    // Each test works on its own copy of the project in the temporary home.
    fs::copy(SAMPLE_PROJECT, project, fs::copy_options::recursive);
    privateBus.installService("com.orvan.tarvix.xpcservice", EXTENSION_STUB_SERVICE);
  }
  // The order matters: the shared pointer is cleared and the model dropped first. Then the clock
  // jumps a minute and the executor runs for 100 ms, its condition never being true, so that tasks
  // asleep on the clock can wake and finish while the bus and the backend still exist.
  ~PublishedXcodeInspectionTest() override {
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
    clock->advance(1min);
    MainExecutor::shared()->runUntil([] { return false; }, std::chrono::milliseconds(100));
  }

  /// Opens `file` in the stand-in and starts the model over the running applications of the bus.
  void start(const fs::path& file, const std::string& more = "") {
    stand = std::make_unique<testing::ScriptedXcode>();
    // `more` goes into the same script right after the open command, so it has to be whole lines,
    // each ended by a newline.
    stand->answerTo("open " + file.string() + "\n" + more);
    busWorkspace = runOnMainUntilDone(BusWorkspace::open(connection));
    inspector = XcodeInspector::make(busWorkspace);
    XcodeInspector::setSharedForTesting(inspector);
    // Waits for the editor and for the document, since the two values are published separately and
    // a test needs both.
    ASSERT_TRUE(waitFor([&] {
      return inspector->focusedEditor().get() && inspector->activeDocumentURL().get() == file;
    })) << "the model never saw the stand-in's editor on "
        << file;
  }

  /// Runs the executors and the due timers until `done` holds, within a bound of real time: the
  /// stand-in answers in its own time.
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(20)) {
    // There are two times here: `bound` is real time, while the timers run on the test clock.
    return MainExecutor::shared()->runUntil(
        [&] {
          // Timers that have come due are fired before each look at the condition; the clock
          // itself is not moved forward.
          clock->runDue();
          return done();
        },
        bound);
  }
  AXUIElement application() const { return AXUIElementCreateApplication(stand->pid()); }
  std::optional<EditorInformation> snapshot() {
    return runOnMainUntilDone(inspector->getFocusedEditorContent());
  }

  /// Repeats `act` until the editor reports a notification of `kind`: the editor registers with the
  /// stand-in as it starts, and what the stand-in posts before that is not heard.
  bool heard(Recorder<SourceEditor::AXNotification>& events, Kind kind, const std::function<void()>& act) {
    auto has = [&] {
      for (const auto& event : events.values()) {
        if (event.kind == kind) return true;
      }
      return false;
    };
    // At most 20 rounds of up to a second each. `act` has to cause a real change every time it
    // runs, or a repeat would have nothing to announce.
    for (int attempt = 0; attempt < 20 && !has(); ++attempt) {
      act();
      waitFor(has, std::chrono::seconds(1));
    }
    return has();
  }

  testing::PrivateBus privateBus{home.path()};
  std::shared_ptr<bus::Connection> connection = privateBus.connect();
  ScopedAXBackend busBackend{AXBusBackend::make(connection, tree)};
  fs::path project = home.path() / "SampleProject";
  fs::path mainFile = project / "Sample" / "main.swift";
  fs::path greeterFile = project / "Sample" / "Greeter.swift";
  std::unique_ptr<testing::ScriptedXcode> stand;
  std::shared_ptr<BusWorkspace> busWorkspace;
  std::shared_ptr<XcodeInspector> inspector;
};

TEST_F(PublishedXcodeInspectionTest, TheDocumentWorkspaceAndFocusedEditorOfTheFrontmostWindow) {
  start(mainFile);
  const auto focused = ax::focusedElement(application());
  ASSERT_TRUE(focused);
  // The model's value is compared with one read directly through the Accessibility functions, so
  // the two paths have to agree.
  EXPECT_EQ(inspector->focusedElement().get(), focused);
  EXPECT_EQ(inspector->focusedEditor().get()->element(), *focused);
  EXPECT_EQ(inspector->activeWorkspaceURL().get(), project / "Sample.xcodeproj");
  EXPECT_EQ(inspector->liveDocumentURL(), mainFile);
  EXPECT_EQ(inspector->liveWorkspaceURL(), project / "Sample.xcodeproj");

  // Another document in the window: its title changes, and the model follows.
  stand->answerTo("open " + greeterFile.string() + "\n");
  // The live value is expected to be right as soon as the script has been answered, whereas the
  // published one below is waited for.
  EXPECT_EQ(inspector->liveDocumentURL(), greeterFile);
  EXPECT_TRUE(waitFor([&] { return inspector->activeDocumentURL().get() == greeterFile; }));
}

TEST_F(PublishedXcodeInspectionTest, TheFocusedEditorIsTheSourceEditorWhileItHasTheFocus) {
  start(mainFile);
  const auto editor = inspector->focusedEditor().get();
  stand->answerTo("focus window\n");
  // With the focus on the window there is no focused editor, though there is still a focused
  // element: the window itself.
  EXPECT_TRUE(waitFor([&] { return !inspector->focusedEditor().get(); }));
  EXPECT_EQ(inspector->focusedElement().get(), ax::focusedWindow(application()));

  stand->answerTo("focus editor\n");
  ASSERT_TRUE(waitFor([&] { return inspector->focusedEditor().get() != nullptr; }));
  // The model makes a new editor object for the same place in the tree: the objects differ, but
  // the elements compared below are equal.
  EXPECT_NE(inspector->focusedEditor().get(), editor) << "a new editor at every focus change";
  EXPECT_EQ(inspector->focusedEditor().get()->element(), editor->element());
}

TEST_F(PublishedXcodeInspectionTest, TheSnapshotHoldsTheLiveTextSelectionsAndCaret) {
  start(mainFile);
  const std::vector<std::tuple<std::string, std::vector<CursorRange>, std::string>> cases = {
      {"caret 2 4", {CursorRange::withPairs({2, 4}, {2, 4})}, ""},
      {"select 2 4 3 5",
       {CursorRange::withPairs({2, 4}, {3, 5})},
       "greeter = Greeter(name: \"Tarvix\")\nprint"},
      {"select 0 0 0 6", {CursorRange::withPairs({0, 0}, {0, 6})}, "import"},
  };
  for (const auto& [line, selections, selected] : cases) {
    stand->answerTo(line + "\n");
    auto information = snapshot();
    ASSERT_TRUE(information && information->editorContent) << line;
    EXPECT_EQ(information->editorContent->selections, selections) << line;
    EXPECT_EQ(information->editorContent->cursorPosition, selections.front().start) << line;
    EXPECT_EQ(information->selectedContent, selected) << line;
    // Each line keeps its newline, and since the text ends with one, an empty last line follows.
    EXPECT_EQ(
        information->editorContent->lines,
        (std::vector<std::string>{"import Foundation\n", "\n", "let greeter = Greeter(name: \"Tarvix\")\n",
                                  "print(greeter.greeting())\n", ""}))
        << line;
    EXPECT_EQ(information->documentURL, fileURL(mainFile, false)) << line;
    EXPECT_EQ(information->language.rawValue(), "swift") << line;
  }

  // What is typed is in the next snapshot.
  stand->answerTo("caret 1 0\ntype // note\n");
  auto information = snapshot();
  ASSERT_TRUE(information && information->editorContent);
  EXPECT_EQ(information->editorContent->lines.at(1), "// note\n");
  EXPECT_EQ(information->editorContent->cursorPosition, (CursorPosition{1, 7}));
}

TEST_F(PublishedXcodeInspectionTest, TheEditorHearsTypingCaretMovesAndScrolling) {
  // Enough lines that the editor can scroll.
  std::string lines;
  // The line breaks are written as a backslash and an n, which keeps all 200 lines in one `type`
  // command; a real newline would end the command.
  for (int line = 0; line < 200; ++line)
    lines += "let value" + std::to_string(line) + " = " + std::to_string(line) + "\\n";
  start(mainFile, "caret 3 0\ntype " + lines + "\n");
  // Recording starts before the first act, so nothing the editor reports from here on is missed.
  Recorder<SourceEditor::AXNotification> events(
      inspector->focusedEditor().get()->axNotifications()->makeStream());
  EXPECT_TRUE(heard(events, Kind::valueChanged, [&] { stand->answerTo("type x\n"); }));
  // Two moves in one round: a single one would leave the caret where it already was on the second
  // attempt, and nothing would change. The scrolling below goes there and back for the same
  // reason.
  EXPECT_TRUE(heard(events, Kind::selectedTextChanged, [&] { stand->answerTo("caret 0 1\ncaret 0 0\n"); }));
  EXPECT_TRUE(heard(events, Kind::scrollPositionChanged, [&] { stand->answerTo("scroll 1\nscroll 0\n"); }));
}

TEST_F(PublishedXcodeInspectionTest, TheCompletionPanelIsSetWhileItIsShown) {
  start(mainFile);
  const auto xcode = inspector->latestActiveXcode().get();
  ASSERT_TRUE(xcode);
  // The application's notifications are registered as the model starts; the panel is posted again
  // until it is heard.
  for (int attempt = 0; attempt < 20 && !xcode->completionPanel().get(); ++attempt) {
    // Hiding first makes the show a new event even when the panel is already up from the round
    // before.
    stand->answerTo("completions hide\ncompletions show\n");
    waitFor([&] { return xcode->completionPanel().get().has_value(); }, std::chrono::seconds(1));
  }
  ASSERT_TRUE(xcode->completionPanel().get());
  // The model has to hold the panel itself, the element whose child is the completion table.
  EXPECT_EQ(
      ax::identifier(*ax::child(*xcode->completionPanel().get(), {.identifier = "_XC_COMPLETION_TABLE_"})),
      "_XC_COMPLETION_TABLE_");
  stand->answerTo("completions hide\n");
  EXPECT_TRUE(waitFor([&] { return !xcode->completionPanel().get(); }));
}

TEST_F(PublishedXcodeInspectionTest, MovingAndResizingTheWindowIsHeardWithItsNewFrame) {
  start(mainFile);
  const auto xcode = inspector->latestActiveXcode().get();
  ASSERT_TRUE(xcode);
  Recorder<XcodeAXNotification> events(xcode->axNotifications()->makeStream());
  // Looks at all the events recorded so far, so the four kinds may arrive in different rounds.
  auto heardAll = [&] {
    std::set<XcodeAXNotificationKind> kinds;
    for (const auto& event : events.values()) kinds.insert(event.kind);
    return kinds.contains(XcodeAXNotificationKind::moved) &&
           kinds.contains(XcodeAXNotificationKind::windowMoved) &&
           kinds.contains(XcodeAXNotificationKind::resized) &&
           kinds.contains(XcodeAXNotificationKind::windowResized);
  };
  for (int attempt = 0; attempt < 20 && !heardAll(); ++attempt) {
    // Every round changes both the position and the height. The second one sends "frame 101 80 700
    // 501", so a move and a resize are due again each time.
    stand->answerTo("frame " + std::to_string(100 + attempt) + " 80 700 " + std::to_string(500 + attempt) +
                    "\n");
    waitFor(heardAll, std::chrono::seconds(1));
  }
  EXPECT_TRUE(heardAll());
  const auto window = ax::focusedWindow(application());
  ASSERT_TRUE(window);
  const auto size = ax::size(*window);
  ASSERT_TRUE(size);
  EXPECT_GE(size->width, 700);
  // The height depends on the round that was heard, from 500 up to 519, so only the lower bound is
  // checked.
  EXPECT_GE(size->height, 500);
}

TEST_F(PublishedXcodeInspectionTest, TheCaretsBoundsLieInTheEditorAndFollowTheCaret) {
  start(mainFile);
  const auto editor = inspector->focusedEditor().get()->element();
  // The limits come from the scroll area around the text and not from the editor element itself.
  const auto scrollArea = ax::parent(editor);
  ASSERT_TRUE(scrollArea);
  const auto origin = ax::position(*scrollArea);
  const auto size = ax::size(*scrollArea);
  ASSERT_TRUE(origin && size);
  const CGRect frame{*origin, *size};
  EXPECT_GT(frame.size.width, 100);
  EXPECT_GT(frame.size.height, 100);

  auto bounds = [&](CFRange range) {
    auto value = editor.copyParameterizedAttributeValue("AXBoundsForRange", AXValue(range));
    EXPECT_TRUE(value) << axErrorName(value.error());
    // A failed read gives an empty rectangle, so the test goes on and fails at the height check
    // below instead of throwing.
    return value ? std::get<AXValue>(*value).get<CGRect>().value_or(CGRect{}) : CGRect{};
  };
  const auto first = bounds({0, 0});
  const auto third = bounds({19, 0});  // the start of line 2
  // Three units from the same offset: the word "let".
  const auto word = bounds({19, 3});
  for (const auto& rect : {first, third, word}) {
    EXPECT_GE(rect.minX(), frame.minX());
    EXPECT_GE(rect.minY(), frame.minY());
    EXPECT_LE(rect.maxX(), frame.maxX());
    EXPECT_LE(rect.maxY(), frame.maxY());
    EXPECT_GT(rect.size.height, 0);
  }
  EXPECT_GE(first.minX(), frame.minX() + 25) << "the text begins right of the gutter, as in Xcode";
  // The vertical coordinate grows downwards, so a later line has the larger value.
  EXPECT_GT(third.minY(), first.minY());
  EXPECT_DOUBLE_EQ(third.minX(), first.minX());
  EXPECT_GT(word.size.width, third.size.width) << "a range is as wide as its text";
}

TEST_F(PublishedXcodeInspectionTest, AMalformedReadGivesItsErrorCode) {
  start(mainFile, "completions show\n");
  const auto app = application();
  const auto editor = inspector->focusedEditor().get()->element();
  std::optional<AXUIElement> completionPanel;
  // The panel is found among the application's children by the table inside it. The reference is
  // kept while the panel is hidden again, which gives the cases below an element that no longer
  // exists.
  for (const auto& child : ax::children(app)) {
    if (ax::child(child, {.identifier = "_XC_COMPLETION_TABLE_"})) completionPanel = child;
  }
  ASSERT_TRUE(completionPanel);
  stand->answerTo("completions hide\n");

  // The reads happen while this table is built, after the panel was hidden. Each case has to give
  // its own code, so that a bad argument, a lost element and an unknown attribute can be told
  // apart.
  const std::vector<std::tuple<const char*, AXError, AXError>> cases = {
      {"a range of another type",
       editor.copyParameterizedAttributeValue("AXBoundsForRange", std::string("0")).error(),
       AXError::illegalArgument},
      {"a negative range",
       editor.copyParameterizedAttributeValue("AXBoundsForRange", AXValue(CFRange{-1, 0})).error(),
       AXError::illegalArgument},
      {"an element that is gone", completionPanel->copyAttributeValue("AXRole").error(),
       AXError::invalidUIElement},
      {"an attribute it does not have", editor.copyAttributeValue("AXNothing").error(),
       AXError::attributeUnsupported},
  };
  for (const auto& [name, answered, expected] : cases) EXPECT_EQ(answered, expected) << name;
  EXPECT_TRUE(snapshot()) << "the model goes on reading";
}

// Two ways for a read to end without an answer: the process is stopped but alive, where only the
// timeout ends the wait, and the process dies, where the read ends without the clock moving.
TEST_F(PublishedXcodeInspectionTest, AStandInThatStopsAnsweringTimesOutAndOneThatDiesIsForgotten) {
  start(mainFile);
  const auto editor = inspector->focusedEditor().get()->element();
  ASSERT_EQ(editor.setMessagingTimeout(2.0F), AXError::success);
  // A stopped process cannot answer, but it has not exited either, so nothing reports it as gone.
  ASSERT_EQ(::kill(stand->pid(), SIGSTOP), 0);

  // Counted before the read starts. One sleeper more then shows that the read's timeout is
  // running; moving the clock any earlier could leave the timeout to start from the later time.
  const auto sleepers = clock->sleeperCount();
  // The read blocks its caller, so it runs on another thread while this one moves the clock.
  auto read = std::async(std::launch::async, [editor] { return editor.copyAttributeValue("AXValue"); });
  ASSERT_TRUE(clock->waitForSleepers(sleepers + 1));
  // One millisecond short of the 2 s timeout set above: the read must still be waiting here, and
  // the next millisecond ends it.
  clock->advance(1999ms);
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get().error(), AXError::cannotComplete);

  ASSERT_EQ(::kill(stand->pid(), SIGCONT), 0);
  // The timeout did no lasting harm: the same model reads the full content once the process
  // continues.
  auto information = snapshot();
  ASSERT_TRUE(information && information->editorContent) << "it answers again once it runs";

  ASSERT_EQ(::kill(stand->pid(), SIGSTOP), 0);
  // Counted anew, so that the kill comes only after the second read is waiting.
  const auto waiting = clock->sleeperCount();
  read = std::async(std::launch::async, [editor] { return editor.copyAttributeValue("AXValue"); });
  ASSERT_TRUE(clock->waitForSleepers(waiting + 1));
  // The clock is not advanced this time, so it is the death of the process that ends the read. The
  // code is therefore invalidUIElement and not the cannotComplete of a timeout.
  ASSERT_EQ(::kill(stand->pid(), SIGKILL), 0);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get().error(), AXError::invalidUIElement);

  EXPECT_TRUE(waitFor([&] { return inspector->xcodes().get().empty(); }))
      << "the model forgets the Xcode that quit";
  // Checks only that the read does not throw; what it answers is left open.
  EXPECT_NO_THROW(snapshot()) << "a read of the Xcode that is gone answers at once";
}

}  // namespace
}  // namespace tarvix
