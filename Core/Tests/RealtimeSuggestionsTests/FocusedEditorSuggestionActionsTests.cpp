// The service's own editor actions over a scripted Xcode: the accept that presses the extension's
// Accept command in the Editor menu, its fallback to writing the text area's value with the notices
// of an unusable extension once an hour, the write with its selection and scroll position, the
// trigger's keep-or-clear of a shown suggestion, and the dismiss.
#include "RealtimeSuggestions/FocusedEditorSuggestionActions.h"
#include "RealtimeSuggestions/FocusedEditorSuggestionController.h"

#include "AXExtension/AXExtension.h"
#include "ActiveApplicationMonitor/ActiveApplicationMonitor.h"
#include "Foundation/Bundle.h"
#include "Foundation/PropertyList.h"
#include "Preferences/UserDefaultsStore.h"
#include "RealtimeTestCase.h"
#include "ServiceTesting/RecordingSuggestionCommandHandler.h"
#include "Toast/ToastController.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using service::FocusedEditorSuggestionActions;

// Runs the editor actions against a scripted accessibility tree and records what reaches their
// neighbours: presses of the menu command, toasts and suggestion commands. The fixture prepares a
// main bundle, a writable editor and a canned accept answer, then builds the actions over the
// application list a test chooses. An accept ends either in a counted press or in a handler call
// whose answer is written to the editor, so the tests compare presses, handler log, text and
// selection. Menu, preferences and recorded calls carry over from step to step within a test, so
// some table cases depend on their order.
class RecordingToasts final : public ToastController {
 public:
  RecordingToasts() : ToastController({}) {}
  // Keeps the title and the button's title joined by a slash and drops the other strings. The
  // accept runs on the shared pool, so a toast can arrive on another thread than the one reading
  // titles(); the mutex covers both.
  void toastPersistent(std::string title, std::string, ToastLevel level, std::optional<std::string>,
                       std::optional<ToastButton> button) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(level, ToastLevel::warning);
    titles_.push_back(title + " / " + (button ? button->title : std::string("no button")));
  }
  // Gives a copy made under the lock, so a caller can go on comparing it while later toasts are
  // added.
  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> titles_;
};

// Both notices are written in the joined form that toastPersistent stores. The first is expected
// when the menu has no item for the extension, the second when the item is there but disabled.
const std::string kNoBundleNotice = "Tarvix 扩展未授权 / 扩展授权";
const std::string kDisabledNotice = "Tarvix 扩展不可用 / 重启Xcode";

class EditorSuggestionActionsTest : public RealtimeTestCase {
 protected:
  // The base fixture has already focused the editor and settled the Xcode model when this body
  // runs, so the elements can be altered directly. The bundle name "Tarvix" in the property list
  // must stay equal to the menu title that addMenu uses.
  EditorSuggestionActionsTest() {
    fs::create_directories(bundle / "Contents");
    PropertyList(PropertyListDictionary{{"CFBundleIdentifier", std::string("com.orvan.tarvix.service")},
                                        {"EXTENSION_BUNDLE_NAME", std::string("Tarvix")}})
        .writeFile(bundle / "Contents" / "Info.plist", PropertyListFormat::xml);
    Bundle::setMainForTesting(bundle);
    const auto& editor = *window.sourceEditor;
    // Text, selection and scroll value are marked settable so that the fallback's write can land
    // on the scripted elements.
    tree->setSettable(editor, "AXValue");
    tree->setSettable(editor, "AXSelectedTextRange");
    tree->setAttribute(editor, "AXSize", AXValue(CGSize{600, 1000}));
    tree->setAttribute(*window.scrollBar, "AXValue", 0.5);
    tree->setSettable(*window.scrollBar, "AXValue");
    handlerLog->setAcceptAnswer(UpdatedContent{.content = "let a = 1\nlet c = 3\nlet b = 2\n",
                                               .newSelection = CursorRange{{1, 9}, {1, 9}},
                                               .modifications = {}});
  }
  // Takes back the bundle override before its folder is deleted. The bundle lies one level inside
  // the temporary directory, hence the removal of the parent path.
  ~EditorSuggestionActionsTest() override {
    Bundle::setMainForTesting(std::nullopt);
    fs::remove_all(bundle.parent_path());
  }

  // Without an argument the actions share the fixture's Xcode model; another application list gets
  // a model of its own, so the fixture's running Xcode does not show through. The settle() lets
  // the new monitor and model take in the applications before an action reads them.
  std::shared_ptr<FocusedEditorSuggestionActions> makeActions(
      std::shared_ptr<FakeWorkspace> applications = nullptr) {
    if (!applications) applications = workspace;
    auto monitor = ActiveApplicationMonitor::make(applications);
    auto model = applications == workspace ? inspector : XcodeInspector::make(applications);
    settle();
    // The lambdas hold the model, monitor and toasts by value, which keeps these alive as long as
    // the actions hold the lambdas. The two button callbacks do nothing here.
    return FocusedEditorSuggestionActions::make(
        {.inspector = [model] { return model; },
         .applications = [monitor] { return monitor; },
         .toasts = [toasts = toasts] { return toasts; },
         .handlers = RecordingSuggestionCommandHandler::factory(handlerLog),
         .openExtensionSettings = [] {},
         .restartXcode = [] {}});
  }
  /// The Editor menu with the extension's commands; the Accept command counts its presses.
  testing::EditorMenuElements addMenu(bool enabled) {
    auto menu = xcode.addEditorMenu("Tarvix", {"获取推荐", FocusedEditorSuggestionActions::acceptCommandName},
                                    enabled);
    // The press is counted even when it answers with an error, and pressResult is read at the
    // moment of the press, so a test can change the outcome after the menu is made.
    tree->setAction(menu.commands.at(FocusedEditorSuggestionActions::acceptCommandName), "AXPress", [this] {
      ++presses;
      return pressResult;
    });
    return menu;
  }
  void accept(const std::shared_ptr<FocusedEditorSuggestionActions>& actions) {
    runDetached(actions->acceptSuggestionInActiveEditor());
  }
  std::string editorText() { return ax::value(*window.sourceEditor); }
  std::vector<std::string> handlerOperations() { return handlerLog->operations(); }
  /// The file's filespace, made on ServiceActor.
  std::shared_ptr<service::Filespace> filespace() {
    return runOnMainUntilDone(service::Workspace::findOrCreate(file)).second;
  }

  fs::path bundle = tarvix::testing::makeTemporaryDirectory("EditorActions") / "TarvixService.app";
  std::shared_ptr<RecordingToasts> toasts = std::make_shared<RecordingToasts>();
  std::shared_ptr<RecordingSuggestionCommandHandler::Log> handlerLog =
      std::make_shared<RecordingSuggestionCommandHandler::Log>();
  int presses = 0;
  AXError pressResult = AXError::success;
};

// A press that succeeds ends the service's part. If the service also asked the handler and wrote
// the text, its write would come on top of the extension's own accept.
TEST_F(EditorSuggestionActionsTest, AcceptPressesTheExtensionsAcceptCommandInTheEditorMenu) {
  addMenu(true);
  accept(makeActions());
  EXPECT_EQ(presses, 1);
  EXPECT_TRUE(workspace->activationRequests().size() >= 1u);  // Xcode brought to the front
  EXPECT_TRUE(handlerOperations().empty());                   // the extension sends the accept
  EXPECT_EQ(editorText(), kText);
  EXPECT_TRUE(toasts->titles().empty());
}

TEST_F(EditorSuggestionActionsTest, AnAcceptThatCannotPressWritesTheTextAreaItself) {
  // The cases build on one menu and must keep their order: the second adds it disabled, the third
  // enables it and lets the press fail, the fourth restores the press and switches the preference.
  // Run earlier, the third would find no menu here.
  std::optional<testing::EditorMenuElements> menu;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> notices;
    int presses;
  };
  const std::vector<Case> cases = {
      {"no extension in the menu", [] {}, {kNoBundleNotice}, 0},
      {"extension disabled", [&] { menu = addMenu(false); }, {kDisabledNotice}, 0},
      {"press refused",
       [&] {
         // With the item enabled the accept gets as far as the press, which fails. One press is
         // counted and no notice follows, since the extension itself is neither absent nor
         // disabled.
         tree->setAttribute(menu->extensionMenuItem, "AXEnabled", true);
         pressResult = AXError::cannotComplete;
       },
       {},
       1},
      {"Accessibility way chosen",
       [&] {
         // The press would succeed again, so a count of zero shows that the preference passes the
         // menu by and goes straight to the fallback.
         pressResult = AXError::success;
         set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::acceptSuggestionWithAccessibilityAPI);
       },
       {},
       0},
  };
  for (const auto& entry : cases) {
    entry.arrange();
    presses = 0;
    // The recorder is not emptied between cases, so each one compares only the titles added after
    // this index.
    const auto before = toasts->titles().size();
    // The former case left the three-line answer and a caret at 19, so text and caret are put back
    // to the two lines and offset 9.
    xcode.setText(*window.sourceEditor, kText);
    xcode.setSelection(*window.sourceEditor, CFRange{9, 0});
    accept(makeActions());

    EXPECT_EQ(presses, entry.presses) << entry.name;
    // Taken once, because each call returns a new copy and the two iterators below must come from
    // the same one.
    const auto titles = toasts->titles();
    EXPECT_EQ(std::vector<std::string>(titles.begin() + before, titles.end()), entry.notices) << entry.name;
    const auto calls = handlerLog->calls();
    ASSERT_FALSE(calls.empty()) << entry.name;
    EXPECT_EQ(calls.back().operation, "acceptSuggestion") << entry.name;
    EXPECT_EQ(calls.back().editor.content, kText) << entry.name;
    // The text ends with a line break, so splitting it gives a third, empty line after the two
    // that keep their breaks.
    EXPECT_EQ(calls.back().editor.lines, (std::vector<std::string>{"let a = 1\n", "let b = 2\n", ""}))
        << entry.name;
    EXPECT_EQ(calls.back().editor.cursorPosition, (CursorPosition{0, 9})) << entry.name;
    EXPECT_EQ(editorText(), "let a = 1\nlet c = 3\nlet b = 2\n") << entry.name;
    EXPECT_EQ(ax::selectedTextRange(*window.sourceEditor), (ax::IntRange{19, 19})) << entry.name;
  }
}

TEST_F(EditorSuggestionActionsTest, EachNoticeShowsAtMostOnceAnHour) {
  auto actions = makeActions();
  accept(actions);
  EXPECT_EQ(toasts->titles(), std::vector<std::string>{kNoBundleNotice});
  addMenu(false);
  accept(actions);  // the other notice keeps its own hour
  EXPECT_EQ(toasts->titles(), (std::vector<std::string>{kNoBundleNotice, kDisabledNotice}));
  // At exactly 3600 s the notice is still held back. The hour has to be exceeded, so the repeat
  // comes at 3601 s.
  clock->advance(3600s);
  accept(actions);
  EXPECT_EQ(toasts->titles().size(), 2u);
  clock->advance(1s);
  accept(actions);
  // The menu still holds the disabled extension, so that notice alone returns. The other is as old
  // but no longer has a cause.
  EXPECT_EQ(toasts->titles(), (std::vector<std::string>{kNoBundleNotice, kDisabledNotice, kDisabledNotice}));
  EXPECT_EQ(handlerLog->calls().size(), 4u);  // every failed press fell back
}

TEST_F(EditorSuggestionActionsTest, WithoutAnyXcodeTheAcceptDoesNothing) {
  // The actions see an empty application list while the fixture's editor stays in place. The
  // accept has to stop before the fallback, or a handler call or a notice would be recorded.
  accept(makeActions(FakeWorkspace::make()));
  EXPECT_TRUE(handlerOperations().empty());
  EXPECT_TRUE(toasts->titles().empty());
  EXPECT_EQ(editorText(), kText);
}

TEST_F(EditorSuggestionActionsTest, TheScrollValueKeepsTheSameTextInView) {
  struct Case {
    std::optional<double> oldHeight;
    std::optional<double> newHeight;
    double restored;
  };
  // The result is the old value times old height divided by new height: 0.5 * 1000 / 1250 = 0.4
  // and 0.5 * 1000 / 800 = 0.625. A missing height, or a new height of zero that could not be
  // divided by, keeps 0.5, while an old height of zero gives 0.
  const std::vector<Case> cases = {
      {1000, 1250, 0.4},
      {1000, 800, 0.625},
      {1000, 1000, 0.5},
      {1000, 0, 0.5},  // a text area with no height keeps the old value
      {std::nullopt, 1250, 0.5},
      {1000, std::nullopt, 0.5},
      {0, 1000, 0.0},
  };
  for (const auto& entry : cases) {
    EXPECT_DOUBLE_EQ(service::restoredScrollValue(0.5, entry.oldHeight, entry.newHeight), entry.restored)
        << entry.oldHeight.value_or(-1) << " -> " << entry.newHeight.value_or(-1);
  }
}

TEST_F(EditorSuggestionActionsTest, TheWriteSetsTextSelectionAndScrollPosition) {
  auto actions = makeActions();
  const auto& editor = *window.sourceEditor;
  struct Case {
    const char* name;
    std::optional<CursorRange> newSelection;
    std::optional<CFRange> oldSelection;
    std::optional<ax::IntRange> selection;
  };
  // Old selections are location and length, expected ones start and end. In the new text "abc" and
  // its break take 4, so {1, 2} to {1, 5} becomes 6 to 9. Without a new selection the old {4, 3}
  // shrinks to a caret at 4, and with neither none is set.
  const std::vector<Case> cases = {
      {"new selection", CursorRange{{1, 2}, {1, 5}}, CFRange{4, 3}, ax::IntRange{6, 9}},
      {"caret at the old selection's start", std::nullopt, CFRange{4, 3}, ax::IntRange{4, 4}},
      {"no selection at all", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& entry : cases) {
    xcode.setSelection(editor, entry.oldSelection);
    // The editor's height is the same before and after the write, so the scroll factor is 1 and
    // this value has to come back unchanged.
    tree->setAttribute(*window.scrollBar, "AXValue", 0.25);
    actions->writeEditorContent(
        {.content = "abc\ndefgh\n", .newSelection = entry.newSelection, .modifications = {}}, editor);
    EXPECT_EQ(editorText(), "abc\ndefgh\n") << entry.name;
    EXPECT_EQ(ax::selectedTextRange(editor), entry.selection) << entry.name;
    EXPECT_EQ(ax::readValue<double>(*window.scrollBar, "AXValue"), 0.25) << entry.name;
  }
}

TEST_F(EditorSuggestionActionsTest, TheTriggerKeepsAFittingSuggestionAndAsksOnlyAtALinesEnd) {
  auto actions = makeActions();
  auto space = filespace();
  // The actions must find the very filespace that the cases alter; otherwise the suggestions and
  // snapshots set below would lie on an object the trigger does not look at.
  ASSERT_EQ(runOnMainUntilDone(actions->activeFilespace()), space);
  const CodeSuggestion suggestion{.text = "let c = 3",
                                  .fileURL = {},
                                  .position = {1, 0},
                                  .uuid = "1",
                                  .range = {{1, 0}, {1, 0}},
                                  .cursorLeftCode = ""};
  struct Case {
    const char* name;
    bool shown;
    bool fits;
    CFRange caret;
    bool requested;
    bool kept;
  };
  // A request needs both a caret at a line's end and no fitting suggestion. Offset 9 is the end of
  // "let a = 1" and 4 lies inside it. A stale suggestion is cleared in either place, even when no
  // request follows.
  const std::vector<Case> cases = {
      {"nothing shown, line's end", false, false, {9, 0}, true, false},
      {"nothing shown, mid-line", false, false, {4, 0}, false, false},
      {"fitting suggestion", true, true, {9, 0}, false, true},
      {"stale suggestion, line's end", true, false, {9, 0}, true, false},
      {"stale suggestion, mid-line", true, false, {4, 0}, false, false},
  };
  for (const auto& entry : cases) {
    // The caret is moved before the content is read, so a snapshot made from that content agrees
    // with what the trigger will find.
    xcode.setSelection(*window.sourceEditor, entry.caret);
    const auto editor = runOnMainUntilDone(actions->editorContent(nullptr));
    ASSERT_TRUE(editor) << entry.name;
    onService([&] {
      space->setSuggestions(entry.shown ? std::vector<CodeSuggestion>{suggestion}
                                        : std::vector<CodeSuggestion>{});
      // The empty snapshot differs from that of the current editor, which makes a shown suggestion
      // stale without a change to the text.
      space->suggestionSourceSnapshot =
          entry.fits ? service::Filespace::Snapshot::of(*editor) : service::Filespace::Snapshot::none();
    });
    const auto before = handlerOperations().size();
    runDetached(actions->triggerSuggestions(nullptr));
    // Gives a request that the trigger may have left running time to reach the log, so that an
    // expected zero is not just a late call.
    settle();
    EXPECT_EQ(handlerOperations().size() - before, entry.requested ? 1u : 0u) << entry.name;
    if (entry.requested) {
      EXPECT_EQ(handlerLog->calls().back().operation, "presentSuggestions") << entry.name;
    }
    EXPECT_EQ(space->hasCurrentSuggestion(), entry.kept) << entry.name;
  }
}

TEST_F(EditorSuggestionActionsTest, DismissClearsTheFileAndResetsItsSnapshotEvenWithNothingShown) {
  auto actions = makeActions();
  auto space = filespace();
  const auto editor = runOnMainUntilDone(actions->editorContent(nullptr));
  ASSERT_TRUE(editor);
  // A snapshot is stored without any suggestion, so a dismissal that stopped at the empty list
  // would leave it behind and fail the check.
  onService([&] { space->suggestionSourceSnapshot = service::Filespace::Snapshot::of(*editor); });
  runDetached(actions->dismissSuggestion());
  EXPECT_EQ(space->suggestionSourceSnapshot, service::Filespace::Snapshot::none());
  EXPECT_FALSE(space->hasCurrentSuggestion());
}

TEST_F(EditorSuggestionActionsTest, ACustomCommandRunsOnTheObservedEditorElseOnTheEmptyRecord) {
  const CustomCommand command{.commandId = std::nullopt,
                              .name = "Explain",
                              .agent = "",
                              .slash = "",
                              .feature = CustomCommand::Feature::ChatWithSelection{}};
  const auto lastCustomCommand = [&] {
    const auto calls = handlerLog->calls();
    EXPECT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().operation, "customCommand");
    EXPECT_EQ(calls.back().id, command.id());
    return calls.back().editor;
  };

  auto actions = makeActions();
  auto controller = service::FocusedEditorSuggestionController::make(
      {.inspector = [this] { return inspector; }, .triggers = actions});
  // The two are joined both ways: the controller calls the actions as its triggers, and the
  // actions can turn to the controller for the observed editor.
  actions->setRealtimeSuggestionController(controller);
  controller->start();
  // The controller attaches to the editor some time after start(). A command sent earlier could
  // still get the empty record.
  ASSERT_TRUE(settleUntil([&] { return runOnMainUntilDone(controller->sourceEditor()) != nullptr; }));
  // On the test's thread: the digest of the command's name keeps per-thread state in the crypto library.
  runOnMainUntilDone(actions->runCustomCommand(command));
  const auto observed = lastCustomCommand();
  EXPECT_EQ(observed.content, kText);
  EXPECT_EQ(observed.cursorPosition, (CursorPosition{0, 9}));
  EXPECT_EQ(observed.tabSize, 4);

  // These actions have neither an Xcode nor a controller. The command is sent all the same, with
  // the empty content in place of an editor's.
  auto nowhere = makeActions(FakeWorkspace::make());
  runOnMainUntilDone(nowhere->runCustomCommand(command));
  EXPECT_EQ(lastCustomCommand().toJSON(), emptyEditorContent().toJSON());
  controller.reset();
}

}  // namespace
}  // namespace tarvix
