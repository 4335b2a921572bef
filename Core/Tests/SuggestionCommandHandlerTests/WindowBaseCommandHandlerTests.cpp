// The suggestion command handler against the stand-in completion agent and a scripted Xcode tree:
// every operation, what each answers without a document or a workspace, the suggestion events with
// their language suffix, reserve, first uuid and duration cut, and an accept refused once the lines
// the suggestion's range covers changed.
#include "AppConfig/AppConfig.h"
#include "Preferences/UserDefaultsStore.h"
#include "Service/Service.h"
#include "Service/WindowBaseCommandHandler.h"
#include "ServiceTesting/RecordingComponents.h"
#include "SuggestionService/TarvixSuggestionProvider.h"
#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"
#include "Telemetry/Tracker.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeFixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::Filespace;
using service::Workspace;

// The agent counts lines and characters from 1: this is the caret (1, 5) of the sample.
JSON completion(const std::string& uuid, const std::string& text, std::vector<int> range = {2, 6, 2, 6}) {
  return {{"uuid", uuid}, {"completionText", text}, {"range", range}, {"uri", ""}, {"resultType", 0}};
}

// Each request answered with the next list; the last list answers every further request.
JSON answering(const JSON& completions, const JSON& then = nullptr) {
  JSON script = JSON::parse(R"({"rules": []})");
  for (const auto* list : {&completions, &then}) {
    // Null means that no second list was given. An empty array is not null: it becomes a real rule
    // that answers with no completions.
    if (list->is_null()) continue;
    JSON rule = {{"method", "getCompletions"}, {"result", {{"code", 0}, {"data", *list}}}};
    // The address tells the first list from the second. It is limited to one use only when a
    // second list follows; alone, it has to answer every request.
    if (list == &completions && !then.is_null()) rule["once"] = true;
    script["rules"].push_back(rule);
  }
  return script;
}

// documentKnown = false leaves Xcode running without a workspace window, while the file itself is
// still written to disk.
struct Layout {
  std::string file = "main.swift";
  bool documentKnown = true;
};

// Runs the real command handler against a scripted agent, a fake Xcode and a manual clock. Each
// test calls setUp itself with the layout it needs, because this is not the SetUp that GoogleTest
// calls; TearDown is called by GoogleTest.
class HandlerTest : public ::testing::Test {
 protected:
  void setUp(Layout layout) {
    // Binds the main executor to the test's thread, so that the runUntil loops below carry out its
    // jobs here.
    MainExecutor::shared()->bindToCurrentThread();
    tarvix::NSWorkspace::setShared(fakeWorkspace);
    Service::setShared(Service::make(components.components()));
    // The presenter finds its widget through this locator. The lambda keeps its own reference to
    // the recording widget, and TearDown removes the locator again.
    PresentInWindowSuggestionPresenter::setWidgetLocator(
        [widget = components.widget]() -> std::shared_ptr<SuggestionWidgetController> { return widget; });
    root = environment.home() / "App";
    file = root / layout.file;
    fs::create_directories(root / ".git");
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // Xcode shows the file.
    std::ofstream(file) << text;
    if (layout.documentKnown) {
      auto elements = xcode.addWorkspaceWindow(
          {.workspacePath = (root / "App.xcodeproj").string(), .documentPath = file.string(), .text = text});
      xcode.focus(elements.window, elements.sourceEditor);
    }
    // Xcode starts only after its window and focus are set up, and the inspector is made after
    // that, so it meets a finished scene.
    xcode.run(*fakeWorkspace, true);
    inspector = XcodeInspector::make(fakeWorkspace);
    XcodeInspector::setSharedForTesting(inspector);
    // The manual clock does not move by itself, so the loop also runs what is due on it. Without a
    // document no editor can get the focus, so the active Xcode is the sign of readiness then.
    ASSERT_TRUE(MainExecutor::shared()->runUntil([&] {
      clock->runDue();
      return layout.documentKnown ? inspector->focusedEditor().get() != nullptr
                                  : inspector->latestActiveXcode().get() != nullptr;
    }));
    environment.installAgent();
  }
  void TearDown() override {
    // The platform is process-wide. Tests switch it to internal, and this puts it back even when a
    // test ends before its own reset.
    AppConfig::setPlatform(AppConfig::PlatformType::saas);
    clock->advance(2s);
    Workspace::resetRegistry();
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
    // The weak pointer shows when the last holder of the shared service has let go. Resetting
    // alone drops only the shared reference; waiting here keeps the service from outliving the
    // clock and the agent environment, which are members of this fixture.
    std::weak_ptr<TarvixLSPSuggestionServiceType> weak = sharedLSPSuggestionService();
    resetSharedLSPSuggestionServiceForTesting();
    MainExecutor::shared()->runUntil([&] { return weak.expired(); });
    clock->advance(1min);
    PresentInWindowSuggestionPresenter::setWidgetLocator(nullptr);
    Service::setShared(nullptr);
    tarvix::NSWorkspace::setShared(nullptr);
  }

  /// Runs the task on ServiceActor to its end; the agent's 300 ms floor passes on the manual clock
  /// once the agent has the request.
  template <class R>
  R run(Task<R> task) {
    // The task runs on ServiceActor while this thread serves the main executor and moves the clock
    // by 100 ms a pass. Waiting on the handle alone would leave the clock still, and a request
    // with the 300 ms floor would never end.
    auto handle = spawn(ServiceActor::executor(), std::move(task));
    MainExecutor::shared()->runUntil([&] {
      clock->advance(100ms);
      return handle.isDone();
    });
    return handle.wait();
  }
  // The same loop for tasks without a result; overload resolution prefers this plain function to
  // the template.
  void run(Task<void> task) {
    auto handle = spawn(ServiceActor::executor(), std::move(task));
    MainExecutor::shared()->runUntil([&] {
      clock->advance(100ms);
      return handle.isDone();
    });
    handle.wait();
  }
  template <class R>
  static Task<R> job(std::function<R()> body) {
    // The body is a by-value parameter and so lives in the coroutine's frame until the job has
    // run.
    co_return body();
  }
  template <class R>
  R onService(std::function<R()> body) {
    // R has to be written out by the caller, since it cannot be deduced from a lambda passed as a
    // std::function.
    return run(job<R>(std::move(body)));
  }
  std::shared_ptr<Filespace> filespace() {
    // The lookup is made as a job on ServiceActor, where the handler's own tasks run too, and not
    // from the test's thread.
    return onService<std::shared_ptr<Filespace>>([this] { return Workspace::lookUpFilespace(file); });
  }
  /// What the widget was asked, from entry `from` on, once the presenter's jobs have run.
  std::vector<std::string> widgetLog(std::size_t from = 0) {
    drainExecutors();
    std::vector<std::string> entries;
    for (const auto& entry : components.log->entries())
      if (entry.starts_with("widget.")) entries.push_back(entry);
    // from counts widget entries only, so an earlier widgetLog().size() is the right mark to pass.
    // After three entries, from = 3 gives just the later ones; a mark past the end is cut to the
    // size and gives an empty list.
    return {entries.begin() + static_cast<std::ptrdiff_t>(std::min(from, entries.size())), entries.end()};
  }
  // Counts every completion request the agent has had in this test, failed ones included.
  std::size_t requests() const { return environment.agentMessages("getCompletions").size(); }

  EditorContent editor(std::vector<std::string> lines, CursorPosition cursor = {1, 5}) const {
    EditorContent content{.lines = std::move(lines),
                          .uti = "public.swift-source",
                          .cursorPosition = cursor,
                          .tabSize = 4,
                          .indentSize = 4};
    // The content is joined from the lines, so the two cannot disagree.
    for (const auto& line : content.lines) content.content += line;
    return content;
  }

  // The start lies 900 ms past a whole second, so cutting to seconds gives 1'700'000'000 while
  // rounding would give one more. The duration event's timestamp depends on this.
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(Clock::WallTime(std::chrono::milliseconds(1'700'000'000'900)));
  // Member order matters: the manual clock is in force before the environment, the Xcode fixture
  // and the components below are made, and is withdrawn only after they are destroyed.
  ScopedClock scoped{clock};
  testing::AgentTestEnvironment environment;
  std::shared_ptr<AXElementTree> tree = AXElementTree::make();
  ScopedAXBackend backend{tree};
  testing::XcodeFixture xcode{tree, 4242};
  std::shared_ptr<FakeWorkspace> fakeWorkspace = FakeWorkspace::make();
  std::shared_ptr<XcodeInspector> inspector;
  RecordingComponents components;
  WindowBaseCommandHandler handler;
  fs::path root;
  fs::path file;
  // The same buffer as lines below, in one string. Change both together, since the file and the
  // editor show this one while the requests send the other.
  std::string text = "let total = 1\nlet t\n";
  std::vector<std::string> lines{"let total = 1\n", "let t\n"};
};

// Events are recorded on the internal platform only; each test turns it on just around the events it
// reads, so that the tracker's queue never reaches the size at which it sends and trims itself.
TEST_F(HandlerTest, GetShowsRecordsItsEventsOnceAndAcceptSplicesTheFirstLine) {
  setUp({});
  AppConfig::setPlatform(AppConfig::PlatformType::internal);
  environment.setAgentScript(answering(JSON::array(
      {completion("u1", "otal2 = 2\nlet u = 3"), completion("u2", "wo"), completion("u3", "a\nb\nc\nd")})));
  // The tracker's queue is shared by the whole process, so the tests look at what was added after
  // this mark and not at the total.
  const auto before = Tracker::shared().queuedEvents().size();

  const auto start = clock->wallNow();
  auto handle = spawn(ServiceActor::executor(), handler.presentSuggestions(editor(lines)));
  // This test does not use run(), which moves the clock at once. Here no time passes until the
  // agent has the request, so the request starts exactly at start, and elapsed is an upper limit
  // for its duration.
  ASSERT_TRUE(environment.waitForAgentMethod("getCompletions"));
  MainExecutor::shared()->runUntil([&] {
    clock->advance(100ms);
    return handle.isDone();
  });
  handle.wait();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->wallNow() - start);
  EXPECT_EQ(widgetLog(), (std::vector<std::string>{"widget.setProcessing true",
                                                   "widget.presentSuggestion " + file.string(),
                                                   "widget.setProcessing false"}));
  // The agent is told about the shown suggestion separately from the widget, so this message is
  // waited for on its own.
  ASSERT_TRUE(environment.waitForAgentMethod("notifyShown"));

  const auto events = Tracker::shared().queuedEvents();
  ASSERT_EQ(events.size(), before + 2);
  const auto& response = events[before];
  EXPECT_EQ(response.event, "req_sug_resp_swift");
  EXPECT_EQ(response.result, "0");
  EXPECT_EQ(response.reserve, "7") << "2, 1 and 4 lines";
  EXPECT_EQ(response.sessionID, "u1");
  const auto& duration = events[before + 1];
  EXPECT_EQ(duration.event, "req_sug_duration_swift");
  EXPECT_EQ(duration.timestamp, 1'700'000'000) << "the start cut to whole seconds";
  // The request ends somewhere within the last step of the clock that the loop above made.
  EXPECT_GE(duration.duration, 300);
  EXPECT_LE(duration.duration, elapsed.count());
  EXPECT_EQ(duration.reserve, "7");
  EXPECT_EQ(duration.sessionID, "u1");
  // Back to the platform that records nothing, so the repeat and the accept below add no events to
  // the queue.
  AppConfig::setPlatform(AppConfig::PlatformType::saas);

  // The same buffer and caret: no request, only the indicator.
  const auto shown = widgetLog().size();
  run(handler.presentSuggestions(editor(lines)));
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(widgetLog(shown),
            (std::vector<std::string>{"widget.setProcessing true", "widget.setProcessing false"}));

  // Collapsed: only the first line goes in, then a line with the second line's indentation.
  const auto accepted = run(handler.acceptSuggestion(editor(lines)));
  ASSERT_TRUE(accepted);
  // Of "otal2 = 2\nlet u = 3" only "otal2 = 2" goes in after "let t". The second line has no
  // indentation, so the added line is empty and the caret stands at (2, 0).
  EXPECT_EQ(accepted->content, "let total = 1\nlet total2 = 2\n\n");
  EXPECT_EQ(accepted->newSelection, (CursorRange{{2, 0}, {2, 0}}));
  EXPECT_EQ(accepted->modifications.size(), 2u);
  EXPECT_TRUE(filespace()->suggestions().empty());
  EXPECT_EQ(widgetLog().back(), "widget.setProcessing false");

  // Nothing left to accept: nothing answered.
  EXPECT_FALSE(run(handler.acceptSuggestion(editor(lines))));
}

TEST_F(HandlerTest, ExpandedAcceptInsertsTheWholeTextAndAnEmptyListIsDiscardedWithoutEvents) {
  setUp({});
  environment.setAgentScript(
      answering(JSON::array({completion("u1", "otal2 = 2\nlet u = 3")}), JSON::array()));
  run(handler.presentSuggestions(editor(lines)));
  ExpandableSuggestionService::shared().isSuggestionExpanded().set(true);
  const auto accepted = run(handler.acceptSuggestion(editor(lines)));
  // Expansion is process-wide state. It is switched off before the first assertion on the result,
  // so a failure there cannot leave it on for later tests.
  ExpandableSuggestionService::shared().isSuggestionExpanded().set(false);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->content, "let total = 1\nlet total2 = 2\nlet u = 3\n");
  EXPECT_EQ(accepted->newSelection, (CursorRange{{2, 9}, {2, 9}}));

  AppConfig::setPlatform(AppConfig::PlatformType::internal);
  // The agent client records events of its own (the accept above); only the request's count here.
  const auto requestEvents = [] {
    const auto events = Tracker::shared().queuedEvents();
    return std::count_if(events.begin(), events.end(),
                         [](const Event& event) { return event.event.starts_with("req_sug"); });
  };
  const auto before = requestEvents();
  const auto from = widgetLog().size();
  // The changed line and the caret at (1, 6) no longer match the earlier request, so the agent is
  // asked again and its second rule answers with the empty list.
  run(handler.presentSuggestions(editor({"let total = 1\n", "let tt\n"}, {1, 6})));
  EXPECT_EQ(widgetLog(from),
            (std::vector<std::string>{"widget.setProcessing true", "widget.clearPresentedSuggestion",
                                      "widget.setProcessing false"}));
  EXPECT_EQ(requestEvents(), before) << "no event when nothing can be shown";
}

// A failed request empties the list and the snapshot, so the same buffer and caret ask again; the
// agent link's failure is only logged.
TEST_F(HandlerTest, AFailedRequestLetsTheSameBufferAskAgain) {
  setUp({});
  JSON script = answering(JSON::array({completion("u1", "otal2 = 2")}));
  // The failing rule goes in front of the completion rule and is used up by the first request, so
  // the second request reaches the completion.
  script["rules"].insert(
      script["rules"].begin(),
      JSON{{"method", "getCompletions"}, {"once", true}, {"error", {{"code", 1004}, {"message", "busy"}}}});
  environment.setAgentScript(script);
  run(handler.presentSuggestions(editor(lines)));
  EXPECT_EQ(requests(), 1u);
  EXPECT_FALSE(filespace()->currentSuggestion());
  // With the empty snapshot the same buffer and caret no longer count as already asked. If the old
  // one were kept, the repeat below would send no request.
  EXPECT_EQ(filespace()->suggestionSourceSnapshot, Filespace::Snapshot::none());
  for (const auto& entry : widgetLog()) EXPECT_FALSE(entry.starts_with("widget.showErrorToast")) << entry;

  run(handler.presentSuggestions(editor(lines)));
  EXPECT_EQ(requests(), 2u);
  EXPECT_TRUE(filespace()->currentSuggestion());
  // The last entry is the end of processing, so the suggestion is the one before it.
  EXPECT_EQ(widgetLog().end()[-2], "widget.presentSuggestion " + file.string());
}

// Accept after the buffer changed: refused where the lines the range covers changed, accepted where
// only other lines did.
TEST_F(HandlerTest, AcceptChecksTheLinesTheRangeCovers) {
  setUp({});
  environment.setAgentScript(answering(JSON::array({completion("u1", "otal2 = 2")})));
  // content is the buffer expected after the accept; nullopt means that the accept is refused.
  struct Case {
    const char* what;
    std::vector<std::string> atAccept;
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {"unchanged", lines, "let total = 1\nlet total2 = 2\n"},
      {"another line edited", {"let sum = 1\n", "let t\n"}, "let sum = 1\nlet total2 = 2\n"},
      {"the covered line edited", {"let total = 1\n", "let tx\n"}, std::nullopt},
      {"a line inserted above", {"\n", "let total = 1\n", "let t\n"}, std::nullopt},
      {"the covered line deleted", {"let total = 1\n"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh suggestion. The accept before it cleared the snapshot, accepted or
    // refused, so the same buffer is requested again and five cases make five requests.
    run(handler.presentSuggestions(editor(lines)));
    ASSERT_TRUE(filespace()->currentSuggestion());
    // The caret is at (0, 0), away from the suggestion, which shows that the accept goes by the
    // suggestion's range and not by the caret.
    const auto accepted = run(handler.acceptSuggestion(editor(c.atAccept, {0, 0})));
    EXPECT_EQ(accepted ? std::optional<std::string>(accepted->content) : std::nullopt, c.content);
    EXPECT_TRUE(filespace()->suggestions().empty()) << "a suggestion that no longer fits is dropped";
    EXPECT_EQ(filespace()->suggestionSourceSnapshot, Filespace::Snapshot::none());
  }
  EXPECT_EQ(requests(), std::size(cases));
}

TEST_F(HandlerTest, NextPreviousRejectWithTheObjectiveCSuffixAndPreviousAnswersFirst) {
  // editor() reports the Swift type for this file too, so the "oc" suffix expected below has to
  // come from the file and not from that type.
  setUp({.file = "main.m"});
  environment.setAgentScript(
      answering(JSON::array({completion("u1", "a"), completion("u2", "b"), completion("u3", "c")})));
  run(handler.presentSuggestions(editor(lines)));
  // Switched on only after the suggestions are shown, so the request's own events stay out of the
  // count.
  AppConfig::setPlatform(AppConfig::PlatformType::internal);
  const auto before = Tracker::shared().queuedEvents().size();

  run(handler.presentNextSuggestion(emptyEditorContent()));
  EXPECT_EQ(filespace()->suggestionIndex(), 1);
  // Answered inside the job, before the move it started has run.
  const auto indexAtAnswer = run([](WindowBaseCommandHandler h, fs::path f) -> Task<std::int64_t> {
    // The index is read in the same job, right after the answer. Read from the test's thread, it
    // might already show the move.
    auto answer = co_await h.presentPreviousSuggestion(emptyEditorContent());
    EXPECT_FALSE(answer);
    co_return Workspace::lookUpFilespace(f)->suggestionIndex();
  }(handler, file));
  EXPECT_EQ(indexAtAnswer, 1);
  EXPECT_TRUE(MainExecutor::shared()->runUntil([&] { return filespace()->suggestionIndex() == 0; }));

  const auto events = Tracker::shared().queuedEvents();
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before].event, "next_sug_oc");
  EXPECT_EQ(events[before + 1].event, "pre_sug_oc");
  // Moving between suggestions records neither a line count nor a suggestion's uuid, unlike the
  // request events.
  EXPECT_FALSE(events[before].reserve);
  EXPECT_FALSE(events[before].sessionID);
  AppConfig::setPlatform(AppConfig::PlatformType::saas);

  const auto from = widgetLog().size();
  run(handler.rejectSuggestion(editor(lines)));
  EXPECT_TRUE(filespace()->suggestions().empty());
  // A reject empties the list but leaves the snapshot, whereas an accept or a failed request
  // resets it to none.
  EXPECT_EQ(filespace()->suggestionSourceSnapshot, Filespace::Snapshot::of(editor(lines)))
      << "reject keeps it";
  // Once from clearing the filespace, once from the handler.
  EXPECT_EQ(widgetLog(from),
            (std::vector<std::string>{"widget.setProcessing true", "widget.clearPresentedSuggestion",
                                      "widget.clearPresentedSuggestion", "widget.setProcessing false"}));
}

TEST_F(HandlerTest, RealtimePromptToCodeChatAndCustomCommands) {
  setUp({});
  auto settings = editor(lines);
  settings.uti = "";
  settings.tabSize = 2;
  EXPECT_FALSE(run(handler.presentRealtimeSuggestions(settings)));
  EXPECT_EQ(filespace()->uti, "") << "recorded whatever they are";
  EXPECT_EQ(filespace()->tabSize, 2);

  const auto from = widgetLog().size();
  run(handler.promptToCode(editor(lines)));
  EXPECT_EQ(widgetLog(from),
            (std::vector<std::string>{"widget.setProcessing true", "widget.setProcessing false"}));

  // The one operation that runs on the main executor, as the XPC handler starts it.
  runOnMainUntilDone(handler.chatWithSelection(emptyEditorContent()));
  EXPECT_EQ(widgetLog().back(), "widget.openChatPanel");

  // An unknown id is reported to the user as a toast; no exception reaches the caller.
  run(handler.customCommand("no such command", editor(lines)));
  EXPECT_EQ(widgetLog().back(), "widget.showErrorToast Command not found");

  const CustomCommand chat{
      .commandId = "chat-1", .name = "Explain", .feature = CustomCommand::Feature::ChatWithSelection{}};
  const CustomCommand generate{
      .commandId = "gen-1", .name = "Generate", .feature = CustomCommand::Feature::PromptToCode{}};
  set(*sharedUserDefaults(), std::vector<CustomCommand>{chat, generate},
      &UserDefaultPreferenceKeys::customCommands);
  auto generating = editor(lines);
  // 8 differs from the 2 and 4 used earlier in this test, so finding it in the filespace proves
  // that this very call recorded the settings.
  generating.tabSize = 8;
  run(handler.customCommand("gen-1", generating));
  EXPECT_EQ(filespace()->tabSize, 8);
  // Only a command with the chat feature may reach the gui part; the prompt-to-code command must
  // leave no such entry.
  EXPECT_FALSE(components.log->contains("gui.customCommandInChat Generate"));
  run(handler.customCommand("chat-1", editor(lines)));
  EXPECT_TRUE(components.log->contains("gui.customCommandInChat Explain"));
}

// Xcode without a workspace window, so without a document: every operation ends quietly.
TEST_F(HandlerTest, NoDocumentEndsQuietly) {
  setUp({.documentKnown = false});
  // Recording is on, so an event from any of the operations below would show up in the queue.
  AppConfig::setPlatform(AppConfig::PlatformType::internal);
  const auto before = Tracker::shared().queuedEvents().size();
  run(handler.presentSuggestions(editor(lines)));
  run(handler.presentNextSuggestion(editor(lines)));
  EXPECT_FALSE(run(handler.presentPreviousSuggestion(editor(lines))));
  EXPECT_FALSE(run(handler.acceptSuggestion(editor(lines))));
  run(handler.rejectSuggestion(editor(lines)));
  EXPECT_FALSE(run(handler.presentRealtimeSuggestions(editor(lines))));
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(Tracker::shared().queuedEvents().size(), before) << "next and previous record nothing";
  // The processing indicator is the one thing that may appear: no suggestion, no clearing and no
  // error toast.
  for (const auto& entry : widgetLog()) EXPECT_TRUE(entry.starts_with("widget.setProcessing")) << entry;
}

}  // namespace
}  // namespace tarvix
