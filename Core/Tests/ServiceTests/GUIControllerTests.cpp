// The GUI controller and the widget's data source over a real widget controller with headless windows:
// the set-up and the reset of the custom commands, what the data source answers from the workspace
// table, the suggestion that applied chat code becomes, and which clicks hand the focus back to Xcode.
#include "AppKitWindowsTesting/FakeWindow.h"
#include "Preferences/UserDefaultsStore.h"
#include "Service/WidgetGUIController.h"
#include "ServiceTesting/RecordingSuggestionCommandHandler.h"
#include "SuggestionWidget/ExpandableSuggestionService.h"
#include "SuggestionWidgetTesting/RecordingChat.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "WorkspaceTesting/RecordingSuggestionService.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using service::Workspace;

// Runs a real widget controller and GUI controller whose windows are fakes and whose actions only
// append to a log, so a test can compare the exact order of effects. make() builds the widget,
// then the controller on it, then runs the due clock work that installs the data source. hold()
// fills the workspace registry on the service's executor, and provider() reads it back through
// that data source. Taps and clicks show up in the log or in handlerLog. The registry, the
// factories, the shared inspector and the expanded flag belong to the process, so the fixture puts
// them back after each test.
class HeadlessWindows final : public widget::WidgetWindowFactory {
 public:
  std::shared_ptr<Window> makeWindow(widget::WidgetWindowRole, const WindowOptions& options,
                                     widget::WidgetWindowsController&) override {
    return std::make_shared<FakeWindow>(options);
  }
};

// The text doubles as the uuid, so suggestions with different texts also have different ids. The
// two spaces are what the data source must hand on as the code left of the cursor.
CodeSuggestion suggestion(const std::string& text, std::int64_t line = 0) {
  return {.text = text,
          .position = {line, 0},
          .uuid = text,
          .range = CursorRange::zero(),
          .cursorLeftCode = "  "};
}

// Each line must bring its own newline, because the content is the lines joined as they are. The
// cursor is at {5, 3} whatever the lines hold, even for a single line; the chat suggestion must
// repeat it as its position.
EditorInformation editorWithSelection(std::vector<std::string> lines, std::vector<CursorRange> selections) {
  std::string content;
  // The lines are joined before the emplace below moves them away.
  for (const auto& line : lines) content += line;
  EditorInformation information;
  information.documentURL = "file:///p/a.swift";
  information.editorContent.emplace(content, std::move(lines), std::move(selections), CursorPosition{5, 3}, 0,
                                    std::vector<std::string>{});
  return information;
}

class GUIControllerTest : public XcodeTestCase {
 protected:
  // The member initialisers have run by now, so handlerLog exists when the factory takes it. The
  // factories and the inspector are in place before a test makes its first workspace or
  // controller.
  GUIControllerTest() {
    Workspace::setSuggestionServiceFactory([](const fs::path&, OnServiceLaunched) {
      return std::make_shared<testing::RecordingSuggestionService>();
    });
    setSuggestionCommandHandlerFactory(RecordingSuggestionCommandHandler::factory(handlerLog));
    inspector = XcodeInspector::make(workspace);
    XcodeInspector::setSharedForTesting(inspector);
    // A flag left set by an earlier test would turn the entry "accept" into "accept expanded".
    ExpandableSuggestionService::shared().isSuggestionExpanded().set(false);
  }
  // The controller goes before the widget it was built on, and the process-wide state is put back
  // only after both are gone.
  ~GUIControllerTest() override {
    controller.reset();
    widget.reset();
    // A minute is far more than the 0.2 seconds after which the chat suggestion folds, so such a
    // timer comes due here and not in a later test.
    clock->advance(1min);
    ExpandableSuggestionService::shared().isSuggestionExpanded().set(false);
    setSuggestionCommandHandlerFactory(nullptr);
    Workspace::resetRegistry();
    Workspace::setSuggestionServiceFactory(nullptr);
    XcodeInspector::setSharedForTesting(nullptr);
  }

  void note(std::string entry) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can search or compare it while actions go on
  // writing.
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex);
    return log;
  }
  // The actions note their entry before they return this task, so the log shows when an action was
  // called, not when its task ran.
  static Task<void> nothing() { co_return; }
  // Takes the information by value: the coroutine's frame keeps its own copy, and a later change
  // of the editor member does not reach a task already made.
  static Task<std::optional<EditorInformation>> answer(std::optional<EditorInformation> information) {
    co_return information;
  }

  // The widget has to exist first because the controller is made on it. Tests that need other
  // actions or want to look before the set-up has run build both themselves.
  void make() {
    widget::SuggestionWidgetEnvironment environment;
    environment.windows = std::make_shared<HeadlessWindows>();
    environment.chat = recordingChatBackEnd(chat);
    // The widget's own activation hooks do nothing, so an "xcode" entry in the log can only come
    // from the controller's actions below.
    environment.activateThisApp = [](double) {};
    environment.activatePreviousActiveXcode = [](double) {};
    environment.addTelemetryEvent = [](std::string, std::optional<std::string>) {};
    environment.isXcodeFrontmost = [] { return false; };
    widget = widget::WidgetWindowsController::make(std::move(environment));

    GUIControllerActions actions;
    actions.triggerSuggestions = [this] {
      note("trigger");
      return nothing();
    };
    actions.acceptSuggestionInActiveEditor = [this] {
      // Reads the flag at the moment of the call, which proves that the suggestion was expanded
      // before it was accepted and not just afterwards.
      note(std::string("accept") + (expanded() ? " expanded" : ""));
      return nothing();
    };
    actions.runCustomCommand = [this](CustomCommand command) {
      note("custom " + command.name);
      return nothing();
    };
    actions.runCommandInChat = [this](std::shared_ptr<ChatPanelService> chat, CustomCommand command) {
      // The cast result is used unchecked: the chat has to be the RecordingChatService of the
      // recording back end set above. Its number tells one chat from another in the log.
      note("chat " + std::to_string(std::dynamic_pointer_cast<RecordingChatService>(chat)->number()) + " " +
           command.name);
      return nothing();
    };
    // Reads the member when the action is called, so a test can set the editor after make().
    actions.editorInformation = [this] { return answer(editor); };
    actions.activatePreviousActiveXcode = [this](double delay) {
      // to_string writes six decimals, so a delay of 0.2 becomes "0.200000" and is cut to "0.2".
      note("xcode " + std::to_string(delay).substr(0, 3));
    };
    controller = WidgetGUIController::make(widget, std::move(actions));
    // Making the controller only queues its set-up; without this line the widget would have no
    // data source yet.
    clock->runDue();
  }
  static bool expanded() { return ExpandableSuggestionService::shared().isSuggestionExpanded().get(); }

  /// A workspace registered under `key` whose filespace of `file` holds `suggestions` at `index`.
  std::shared_ptr<service::Filespace> hold(const fs::path& key, const fs::path& file,
                                           std::vector<CodeSuggestion> suggestions, std::int64_t index) {
    // Everything comes in as a parameter, not as a capture: a coroutine's frame holds its
    // parameters, while captures stay behind in the lambda object.
    auto open = [](fs::path key, fs::path file, std::vector<CodeSuggestion> suggestions,
                   std::int64_t index) -> Task<std::shared_ptr<service::Filespace>> {
      // Searches a copy of the table. A workspace already registered under the key is used again,
      // so a test can call hold() a second time to give the same file other suggestions or another
      // index.
      auto found = Workspace::registry();
      std::shared_ptr<Workspace> workspace;
      for (const auto& [registered, existing] : found) {
        if (registered == key) workspace = existing;
      }
      if (!workspace) {
        workspace = Workspace::make(key);
        Workspace::registerWorkspace(key, workspace);
      }
      auto filespace = workspace->openFilespace(file);
      filespace->setSuggestions(std::move(suggestions), index);
      co_return filespace;
    };
    return runOnMainUntilDone(wrap(open(key, file, std::move(suggestions), index)));
  }
  // Moves a task onto the service's executor, where the registry and the filespaces are used,
  // while the test waits for it on the main one.
  template <class T>
  static Task<T> wrap(Task<T> task) {
    co_return co_await runOn(ServiceActor::executor(), std::move(task));
  }
  // Asks as the widget does, through the data source, so make() must have run. The result is null
  // when no workspace has a current suggestion for the file.
  std::shared_ptr<SuggestionProvider> provider(const fs::path& file) {
    return runOnMainUntilDone(widget->dataSource->suggestionForFile(file));
  }
  // Runs the clock's due work before each check but does not advance its time, so tests can still
  // measure exact delays afterwards. The ten seconds are real time; when they run out the result
  // is false.
  bool settleFor(const std::function<bool()>& done) {
    return MainExecutor::shared()->runUntil(
        [&] {
          clock->runDue();
          return done();
        },
        std::chrono::seconds(10));
  }
  // Finds the entry anywhere in the log. A test with several rounds must clear the log before
  // each, or an entry of the round before would satisfy the wait.
  bool logged(const std::string& entry) {
    return settleFor([&] {
      const auto all = entries();
      return std::find(all.begin(), all.end(), entry) != all.end();
    });
  }

  // Declared before file, whose initialiser uses it.
  fs::path root = home.path() / "App";
  fs::path file = root / "a.swift";
  std::shared_ptr<RecordingSuggestionCommandHandler::Log> handlerLog =
      std::make_shared<RecordingSuggestionCommandHandler::Log>();
  std::shared_ptr<ChatRecording> chat = std::make_shared<ChatRecording>();
  std::shared_ptr<XcodeInspector> inspector;
  std::shared_ptr<widget::WidgetWindowsController> widget;
  std::shared_ptr<WidgetGUIController> controller;
  std::optional<EditorInformation> editor;
  std::mutex mutex;
  std::vector<std::string> log;
};

// Stores an empty list so that the key exists, then looks at the defaults and the widget before
// and after the clock runs the queued set-up.
TEST_F(GUIControllerTest, TheSetUpRunsAfterConstructionAndForgetsTheStoredCustomCommands) {
  auto defaults = sharedUserDefaults();
  const auto key = UserDefaultPreferenceKeys().customCommands();
  set(*defaults, std::vector<CustomCommand>{}, key);
  // Without this check, the key's absence at the end would prove nothing.
  ASSERT_TRUE(defaults->object(key.key));

  widget::SuggestionWidgetEnvironment environment;
  environment.windows = std::make_shared<HeadlessWindows>();
  widget = widget::WidgetWindowsController::make(std::move(environment));
  controller = WidgetGUIController::make(widget, {});
  EXPECT_FALSE(widget->dataSource) << "nothing is installed before the set-up has run";
  EXPECT_TRUE(defaults->object(key.key));

  clock->runDue();
  EXPECT_TRUE(widget->dataSource);
  EXPECT_FALSE(defaults->object(key.key));
  // With the key gone, reading the preference gives its default, the built-in commands.
  EXPECT_EQ(value(*defaults, key), builtInCustomCommands());
  EXPECT_EQ(controller->suggestionWidget(), widget);
}

TEST_F(GUIControllerTest, TheDataSourceAnswersTheCurrentSuggestionOfTheFile) {
  make();
  hold(root / "App.xcodeproj", file, {suggestion("one"), suggestion("two", 7), suggestion("three")}, 1);

  auto shown = provider(file);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->code().get(), "two");
  EXPECT_EQ(shown->cursorLeftCode().get(), "  ");
  EXPECT_EQ(shown->language().get(), "swift");
  EXPECT_EQ(shown->startLineIndex().get(), 7);
  EXPECT_EQ(shown->suggestionCount().get(), 3);
  EXPECT_EQ(shown->currentSuggestionIndex().get(), 1);

  // The last valid index of three suggestions is 2, so 3 is just past the end and the file has no
  // current suggestion.
  hold(root / "App.xcodeproj", file, {suggestion("one"), suggestion("two"), suggestion("three")}, 3);
  EXPECT_FALSE(provider(file)) << "an index past the list";
  EXPECT_FALSE(provider(root / "b.swift")) << "a file without filespace";
}

// Each round sets both workspaces anew. App.xcodeproj is registered first and also sorts first, as
// "xco" comes before "xcw", so the expected winner is the same by either order.
TEST_F(GUIControllerTest, OfTwoWorkspacesHoldingTheFileTheFirstWithACurrentSuggestionWins) {
  make();
  // Each list holds one suggestion, so index 0 is valid and index 1 is out of range.
  const std::vector<std::tuple<std::int64_t, std::int64_t, const char*>> cases = {
      {0, 0, "first"},   // both have one: table order
      {1, 0, "second"},  // the first one's index is out of range
      {1, 1, nullptr},   // neither
  };
  for (const auto& [firstIndex, secondIndex, winner] : cases) {
    hold(root / "App.xcodeproj", file, {suggestion("first")}, firstIndex);
    hold(root / "App.xcworkspace", file, {suggestion("second")}, secondIndex);
    auto shown = provider(file);
    if (!winner) {
      EXPECT_FALSE(shown);
      continue;
    }
    ASSERT_TRUE(shown) << winner;
    EXPECT_EQ(shown->code().get(), winner);
  }
}

TEST_F(GUIControllerTest, CodeAppliedFromTheChatBecomesASuggestionOverTheSelectedLines) {
  const auto selected =
      editorWithSelection({"a\n", "b\n", "c\n", "d\n", "  e\n", "f\n", "g = 1234567\n", "h\n"},
                          {CursorRange::withPairs({4, 2}, {6, 7})});
  // The list of selections is empty, which is not the same as one selection of zero length; the
  // range then falls back to {1, 0}.
  const auto caret = editorWithSelection({"a\n"}, {});
  struct Case {
    const char* name;
    std::optional<EditorInformation> editor;
    CopyButtonType kind;
    std::string text;
    CursorRange range;
  };
  const std::vector<Case> cases = {
      {"apply", selected, CopyButtonType::apply, "x()\n", CursorRange::withPairs({4, 0}, {6, 7})},
      {"apply to top", selected, CopyButtonType::applyToTop, "x()\n\n  e\nf\ng = 1234567",
       CursorRange::withPairs({4, 0}, {6, 0})},
      {"no selection", caret, CopyButtonType::apply, "x()\n", CursorRange::withPairs({1, 0}, {1, 0})},
      {"no selection, to top", caret, CopyButtonType::applyToTop, "x()",
       CursorRange::withPairs({1, 0}, {1, 0})},
      {"no editor", std::nullopt, CopyButtonType::applyToTop, "x()\n",
       CursorRange::withPairs({1, 0}, {1, 0})},
  };
  for (const auto& c : cases) {
    // The function is static and works on its arguments alone, so this test needs no make().
    const auto made = WidgetGUIController::chatSuggestion(c.editor, "x()\n", "m1", c.kind);
    EXPECT_EQ(made.text, c.text) << c.name;
    EXPECT_EQ(made.range, c.range) << c.name;
    EXPECT_EQ(made.uuid, "m1") << c.name;
    EXPECT_EQ(made.cursorLeftCode, "") << c.name;
    EXPECT_EQ(made.fileURL, c.editor ? std::optional<std::string>("file:///p/a.swift") : std::nullopt)
        << c.name;
    EXPECT_EQ(made.position, (c.editor ? CursorPosition{5, 3} : CursorPosition{0, 0})) << c.name;
  }
}

// Previous, next and reject go to the suggestion command handler, while accept goes through the
// controller's own action. An empty operation in the table marks that case.
TEST_F(GUIControllerTest, PreviousAndNextLeaveTheServiceActiveRejectAndAcceptReturnToXcode) {
  make();
  hold(root / "App.xcodeproj", file, {suggestion("one"), suggestion("two")}, 0);
  const std::vector<std::tuple<const char*, std::function<void(SuggestionProvider&)>, std::string,
                               std::vector<std::string>>>
      cases = {
          {"previous",
           [](SuggestionProvider& p) { p.onSelectPreviousSuggestionTapped(); },
           "presentPreviousSuggestion",
           {}},
          {"next",
           [](SuggestionProvider& p) { p.onSelectNextSuggestionTapped(); },
           "presentNextSuggestion",
           {}},
          {"reject",
           [](SuggestionProvider& p) { p.onRejectSuggestionTapped(); },
           "rejectSuggestion",
           {"xcode 0.2"}},
          {"accept",
           [](SuggestionProvider& p) { p.onAcceptSuggestionTapped(); },
           "",
           {"accept", "xcode 0.2"}},
      };
  for (const auto& [name, tap, operation, expected] : cases) {
    {
      // The lock ends with this block: note() takes the same mutex, so a tap made while holding it
      // could block for good.
      std::lock_guard lock(mutex);
      log.clear();
    }
    // The handler's log is not cleared between rounds, so the wait is for one call more than there
    // were before the tap.
    const auto before = handlerLog->calls().size();
    auto shown = provider(file);
    ASSERT_TRUE(shown);
    tap(*shown);
    if (!operation.empty()) {
      ASSERT_TRUE(handlerLog->waitForCalls(before + 1)) << name;
      const auto call = handlerLog->calls().back();
      EXPECT_EQ(call.operation, operation) << name;
      // These operations carry the empty editor content; the cursor position is compared as a sign
      // of it.
      EXPECT_EQ(call.editor.cursorPosition, emptyEditorContent().cursorPosition) << name;
    }
    if (!expected.empty()) {
      EXPECT_TRUE(logged(expected.back())) << name;
    }
    // Gives a delayed return to Xcode time to appear. For previous and next, whose expected log is
    // empty, this is what makes the comparison mean something.
    clock->advance(1s);
    EXPECT_EQ(entries(), expected) << name;
  }
}

// Trigger and accept hand the focus back after their action; a custom command does not, and the
// second added to the clock below would bring such an entry to light.
TEST_F(GUIControllerTest, TheWidgetsButtonsStartTheirOperations) {
  make();
  const std::vector<std::tuple<const char*, std::function<void()>, std::vector<std::string>>> cases = {
      {"trigger", [&] { widget->onTriggerSuggestionClicked(); }, {"trigger", "xcode 0.2"}},
      {"accept", [&] { widget->onAcceptSuggestionClicked(); }, {"accept", "xcode 0.2"}},
      {"custom command",
       [&] { widget->onCustomCommandClicked(builtInCustomCommands().front()); },
       {"custom " + builtInCustomCommands().front().name}},
  };
  for (const auto& [name, click, expected] : cases) {
    {
      std::lock_guard lock(mutex);
      log.clear();
    }
    click();
    EXPECT_TRUE(logged(expected.back())) << name;
    clock->advance(1s);
    EXPECT_EQ(entries(), expected) << name;
  }
}

// Two workspaces hold the file and a third holds another one. The first round applies code to the
// held file, the second to a file that no workspace holds; acceptance, the return to Xcode and the
// folding must be the same in both.
TEST_F(GUIControllerTest, ChatCodeIsStoredExpandedAcceptedAndFoldedAgainAfterAFifthOfASecond) {
  make();
  const auto held = hold(root / "App.xcodeproj", file, {suggestion("one")}, 0);
  const auto other = hold(root / "App.xcworkspace", file, {}, 0);
  hold(root / "Elsewhere.xcodeproj", root / "b.swift", {}, 0);
  editor = editorWithSelection({"a\n"}, {CursorRange::withPairs({0, 0}, {0, 1})});

  for (const auto& target : {file, root / "nowhere.swift"}) {
    {
      std::lock_guard lock(mutex);
      log.clear();
    }
    widget->onChatMessageCopied(target, "m1", "x()", CopyButtonType::apply);
    // The wait leaves the clock's time alone, so the 199 ms and the 1 ms below add up to exactly
    // 200 ms from the acceptance.
    ASSERT_TRUE(logged("xcode 0.2")) << target;
    EXPECT_EQ(entries(), (std::vector<std::string>{"accept expanded", "xcode 0.2"})) << target;
    EXPECT_TRUE(expanded());
    clock->advance(199ms);
    EXPECT_TRUE(expanded());
    clock->advance(1ms);
    EXPECT_FALSE(expanded()) << target;
  }
  auto stored = [](std::shared_ptr<service::Filespace> filespace) -> Task<std::optional<CodeSuggestion>> {
    co_return filespace->chatSuggestion;
  };
  // Both workspaces got the suggestion, also the one whose filespace had no suggestions of its
  // own.
  for (const auto& filespace : {held, other}) {
    const auto chatSuggestion = runOnMainUntilDone(wrap(stored(filespace)));
    ASSERT_TRUE(chatSuggestion);
    EXPECT_EQ(chatSuggestion->text, "x()");
    EXPECT_EQ(chatSuggestion->uuid, "m1");
  }
}

TEST_F(GUIControllerTest, ChatOperationsOpenThePanelAndRunTheCommandInItsChat) {
  make();
  controller->openChatPanel();
  // The panel opens asynchronously, so the test waits until it is shown before it sends the
  // command.
  ASSERT_TRUE(settleFor([&] { return widget->isChatPanelShown(); }));
  const auto command = builtInCustomCommands().front();
  controller->handleCustomCommandInChat(command);
  EXPECT_TRUE(logged("chat 1 " + command.name));
}

}  // namespace
}  // namespace tarvix
