// The service object with recording stand-ins for its parts: the order of construction and start, the
// Tab key's question, Option's expand and collapse, the document follower, and the exit; and the XPC
// server's common path in process: each editor request reaches its handler operation and cancels the
// real-time work, bodies that start work answer at once, accept answers its content or its error.
#include "JSONCoding/JSONCoding.h"
#include "Preferences/UserDefaultsStore.h"
#include "Service/Service.h"
#include "Service/XPCRequestHandler.h"
#include "ServiceTesting/RecordingComponents.h"
#include "ServiceTesting/RecordingSuggestionCommandHandler.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "WorkspaceTesting/RecordingSuggestionService.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using service::Workspace;

// Fixture that installs one inspector, one service built from recording parts and one handler
// factory as the process-wide ones. Tests then drive the service through the callbacks the parts
// captured, through the inspector or through xpc, and read the outcome from parts.log or
// handlerLog.
class ServiceTest : public XcodeTestCase {
 protected:
  ServiceTest() {
    // The inspector is shared before the service is built, and the handler factory comes last. All
    // three are in place before a test body runs.
    inspector = XcodeInspector::make(workspace);
    XcodeInspector::setSharedForTesting(inspector);
    service = Service::make(parts.components());
    Service::setShared(service);
    setSuggestionCommandHandlerFactory(RecordingSuggestionCommandHandler::factory(handlerLog));
  }
  // Undoes the constructor in reverse order. The workspace registry is static as well, so it is
  // emptied here; otherwise a workspace opened by one test would be counted by the next one that
  // checks the registry's size.
  ~ServiceTest() override {
    setSuggestionCommandHandlerFactory(nullptr);
    Service::setShared(nullptr);
    Workspace::resetRegistry();
    XcodeInspector::setSharedForTesting(nullptr);
  }

  // Copies the characters one for one without checking them, so the same helper can also carry
  // text that is not valid JSON.
  static XPCData bytes(const std::string& text) { return XPCData(text.begin(), text.end()); }
  static XPCData encoded(const EditorContent& editor) { return bytes(encodeJSON(editor)); }

  // A reply may carry neither data nor error, as the present requests do. Only done tells such an
  // empty answer from one that has not come yet.
  struct EditorAnswer {
    bool done = false;
    std::optional<XPCData> data;
    std::optional<NSError> error;
  };
  // The callback owns a share of the answer, so a reply that comes after a test has given up still
  // writes to a living object. done is set last, once both values are stored.
  XPCEditorReply into(std::shared_ptr<EditorAnswer> answer) {
    return [answer](std::optional<XPCData> data, std::optional<NSError> error) {
      answer->data = std::move(data);
      answer->error = std::move(error);
      answer->done = true;
    };
  }
  // Keeps the main executor running while waiting. Callers assert the result, because the answer's
  // fields mean nothing until done is set.
  bool wait(const std::shared_ptr<EditorAnswer>& answer) {
    return MainExecutor::shared()->runUntil([&] { return answer->done; });
  }

  // Declared ahead of the service, so the parts exist when the constructor hands them over and are
  // destroyed only after the fixture's own reference to the service is gone.
  RecordingComponents parts;
  std::shared_ptr<RecordingSuggestionCommandHandler::Log> handlerLog =
      std::make_shared<RecordingSuggestionCommandHandler::Log>();
  std::shared_ptr<XcodeInspector> inspector;
  std::shared_ptr<Service> service;
  Service::XPCRequestHandler xpc;
};

TEST_F(ServiceTest, PartsAreMadeAndStartedInTheirOrder) {
  // These six entries come from the fixture's constructor alone; start() has not been called yet.
  EXPECT_EQ(parts.log->entries(),
            (std::vector<std::string>{"gui.made", "realtime.made", "theme.made", "shortcut.made",
                                      "keyBindings.made", "cleaner.made"}));
  service->start();
  const auto entries = parts.log->entries();
  // Skips the six construction entries. The start order is not the construction order: the theme
  // part is made third but started last, and the gui part records no start.
  EXPECT_EQ(std::vector<std::string>(entries.begin() + 6, entries.end()),
            (std::vector<std::string>{"realtime.start", "shortcut.start", "keyBindings.start",
                                      "cleaner.start", "theme.start"}));
}

TEST_F(ServiceTest, TabAsksForACurrentSuggestionAndOptionExpandsOnce) {
  const auto notes = home.path() / "Notes.txt";
  fs::create_directories(home.path() / ".git");
  // No workspace has been opened for the file yet, so the refusal names the missing filespace.
  // Once findOrCreate has run, the reason changes to the missing suggestion.
  EXPECT_EQ(parts.keyBindingCallbacks->shouldAccept(notes),
            std::make_pair(false, std::optional<std::string>("No filespace")));

  const auto [workspace, filespace] = runOnMainUntilDone(Workspace::findOrCreate(notes));
  // The filespace comes in as a parameter, not as a capture: a coroutine copies its parameters
  // into its own frame, while captures stay in the lambda object. The change is made on
  // ServiceActor.
  auto onActor = [](std::shared_ptr<service::Filespace> f, std::int64_t index) -> Task<void> {
    f->setSuggestions({CodeSuggestion{.text = "a"}, CodeSuggestion{.text = "b"}}, index);
    co_return;
  };
  // With two suggestions the valid indices are 0 and 1. Index 2 leaves a filled list without a
  // current suggestion, so Tab is refused; index 1 below selects "b" and Tab is taken.
  spawn(ServiceActor::executor(), onActor(filespace, 2)).wait();
  EXPECT_EQ(parts.keyBindingCallbacks->shouldAccept(notes),
            std::make_pair(false, std::optional<std::string>("No suggestion in Notes.txt")));
  spawn(ServiceActor::executor(), onActor(filespace, 1)).wait();
  EXPECT_EQ(parts.keyBindingCallbacks->shouldAccept(notes),
            std::make_pair(true, std::optional<std::string>()));

  auto& expanded = ExpandableSuggestionService::shared().isSuggestionExpanded();
  int changes = 0;
  // The subscription delivers the present value first, and running the pending jobs makes that the
  // first count. Collapsing what is already collapsed adds nothing, expand makes it 2, the second
  // expand adds nothing, collapse makes it 3 and the last collapse adds nothing.
  auto watch = expanded.subscribe(MainExecutor::shared(), [&changes](const bool&) { ++changes; });
  MainExecutor::shared()->runPending();
  parts.keyBindingCallbacks->collapse();
  parts.keyBindingCallbacks->expand();
  parts.keyBindingCallbacks->expand();
  EXPECT_TRUE(expanded.get());
  parts.keyBindingCallbacks->collapse();
  parts.keyBindingCallbacks->collapse();
  MainExecutor::shared()->runPending();
  EXPECT_EQ(changes, 3) << "the first value, one expand, one collapse";

  parts.keyBindingCallbacks->accept();
  parts.keyBindingCallbacks->dismiss();
  // The callbacks return before their work is recorded for certain, so the log is waited on here
  // and not read directly.
  EXPECT_TRUE(parts.log->waitFor("actions.acceptSuggestionInActiveEditor"));
  EXPECT_TRUE(parts.log->waitFor("actions.dismissSuggestion"));
}

TEST_F(ServiceTest, TheFollowerOpensEachShownDocumentAndNothingForNone) {
  fs::create_directories(home.path() / ".git");
  const auto a = home.path() / "a.swift";
  const auto b = home.path() / "b.swift";
  service->start();
  inspector->activeDocumentURL().set(placeholderFileURL());
  inspector->activeDocumentURL().set(std::nullopt);
  // The condition never holds, so this settles for as long as the helper allows. Showing that
  // nothing is opened needs that time; an immediate check would pass even if a workspace were
  // about to appear.
  settleUntil([] { return false; });
  EXPECT_TRUE(Workspace::registry().empty()) << "\"/\" and no document open nothing";

  // The three values are set without settling in between. If only the latest were handled, b would
  // be missing and one filespace would result; going back to a must not add a third.
  inspector->activeDocumentURL().set(a);
  inspector->activeDocumentURL().set(b);
  inspector->activeDocumentURL().set(a);
  ASSERT_TRUE(settleUntil([] {
    auto entries = Workspace::registry();
    return entries.size() == 1 && entries[0].second->filespaces().size() == 2;
  }));
}

TEST_F(ServiceTest, PrepareForExitLogsStopsTheKeysAndEndsOnlyMadeServices) {
  set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
  // The first exit runs with an empty registry: the keys are stopped and the cleaner is asked to
  // terminate even when no workspace is open.
  runOnMainUntilDone(service->prepareForExit());
  EXPECT_NE(loggedLines().find("Service: Prepare for exit."), std::string::npos);
  EXPECT_TRUE(parts.log->contains("keyBindings.stopForExit"));
  EXPECT_TRUE(parts.log->contains("cleaner.terminateSuggestionServices"));

  // A workspace's service is ended once, even under two keys.
  auto recording = std::make_shared<testing::RecordingSuggestionService>();
  // The factory hands out the same recording object each time, so its call count covers whatever
  // the exit ends.
  Workspace::setSuggestionServiceFactory(
      [recording](const fs::path&, OnServiceLaunched) { return recording; });
  auto made = Workspace::make(home.path() / "Made");
  Workspace::registerWorkspace(home.path() / "Made", made);
  Workspace::registerWorkspace(home.path() / "Again", made);
  // Making the workspace does not mean that its suggestion service exists yet. Without this wait
  // the exit could come first and find nothing to end, giving a count of 0 instead of 1.
  ASSERT_TRUE(settleUntil([&] { return made->existingSuggestionService() != nullptr; }));
  runOnMainUntilDone(service->prepareForExit());
  EXPECT_EQ(recording->calls("terminate").size(), 1u);
  Workspace::setSuggestionServiceFactory(nullptr);
}

TEST_F(ServiceTest, EditorRequestsReachTheirOperationAndCancelTheRealtimeWork) {
  EditorContent editor;
  editor.content = "let x\n";
  editor.lines = {"let x\n"};
  editor.cursorPosition = {0, 5};
  using Method = void (Service::XPCRequestHandler::*)(XPCData, XPCEditorReply);
  // Pairs each XPC method with the operation name the recording handler logs. Accept belongs here
  // too: no answer has been set for it, so it replies with neither data nor error, like the rest.
  const std::vector<std::pair<Method, std::string>> requests = {
      {&Service::XPCRequestHandler::getSuggestedCodeWithEditorContent, "presentSuggestions"},
      {&Service::XPCRequestHandler::getNextSuggestedCodeWithEditorContent, "presentNextSuggestion"},
      {&Service::XPCRequestHandler::getPreviousSuggestedCodeWithEditorContent, "presentPreviousSuggestion"},
      {&Service::XPCRequestHandler::getSuggestionRejectedCodeWithEditorContent, "rejectSuggestion"},
      {&Service::XPCRequestHandler::getRealtimeSuggestedCodeWithEditorContent, "presentRealtimeSuggestions"},
      {&Service::XPCRequestHandler::chatWithSelectionWithEditorContent, "chatWithSelection"},
      {&Service::XPCRequestHandler::promptToCodeWithEditorContent, "promptToCode"},
      {&Service::XPCRequestHandler::getSuggestionAcceptedCodeWithEditorContent, "acceptSuggestion"},
  };
  std::size_t count = 0;
  for (const auto& [method, operation] : requests) {
    auto answer = std::make_shared<EditorAnswer>();
    (xpc.*method)(encoded(editor), into(answer));
    ASSERT_TRUE(wait(answer)) << operation;
    EXPECT_FALSE(answer->data) << operation;
    EXPECT_FALSE(answer->error) << operation;
    // The reply can come before the operation has run, so the log is waited on separately.
    // Requests go one at a time, which makes the last logged call the one just sent.
    ASSERT_TRUE(handlerLog->waitForCalls(++count)) << operation;
    EXPECT_EQ(handlerLog->calls().back().operation, operation);
    // The lines must survive the encoding and decoding unchanged. The chat operation is not held
    // to this.
    if (operation != "chatWithSelection") {
      EXPECT_EQ(handlerLog->calls().back().editor.lines, editor.lines);
    }
  }
  auto custom = std::make_shared<EditorAnswer>();
  xpc.customCommandWithId("cmd-1", encoded(editor), into(custom));
  ASSERT_TRUE(wait(custom));
  ASSERT_TRUE(handlerLog->waitForCalls(++count));
  EXPECT_EQ(handlerLog->calls().back().id, "cmd-1");

  bool prefetched = false;
  // The local flag can be captured by reference because the reply is made inside the call itself:
  // it is checked on the next line without running any executor. Content that cannot be decoded
  // does not hold the reply back.
  xpc.prefetchRealtimeSuggestionsWithEditorContent(bytes("garbage"), [&prefetched] { prefetched = true; });
  EXPECT_TRUE(prefetched) << "answered before anything else";
  // Eight requests from the table, the custom command and the prefetch make 10.
  EXPECT_TRUE(MainExecutor::shared()->runUntil([&] {
    auto all = parts.log->entries();
    return std::count(all.begin(), all.end(), "realtime.cancelInFlightWork") == 10;
  })) << "every editor request, the prefetch too";
}

TEST_F(ServiceTest, AcceptAnswersItsContentOrItsErrorAndGarbageAnswersTheDecodingError) {
  set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
  const UpdatedContent updated{
      .content = "let x = 1\n", .newSelection = CursorRange::cursor({0, 9}), .modifications = {}};
  handlerLog->setAcceptAnswer(updated);
  auto accepted = std::make_shared<EditorAnswer>();
  xpc.getSuggestionAcceptedCodeWithEditorContent(encoded(EditorContent{}), into(accepted));
  ASSERT_TRUE(wait(accepted));
  ASSERT_TRUE(accepted->data);
  // Compares the encoded text itself, so the reply has to be exactly the JSON of the handler's
  // answer.
  EXPECT_EQ(std::string(accepted->data->begin(), accepted->data->end()), encodeJSON(updated));

  // An exception thrown by the operation has to come back as the reply's error, with code -1 and
  // the exception's own description.
  handlerLog->setAcceptFailure(std::make_exception_ptr(Workspace::CantFindWorkspaceError()));
  auto failed = std::make_shared<EditorAnswer>();
  xpc.getSuggestionAcceptedCodeWithEditorContent(encoded(EditorContent{}), into(failed));
  ASSERT_TRUE(wait(failed));
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->code(), -1);
  EXPECT_EQ(failed->error->localizedDescription(), "Can't find workspace.");

  fs::create_directories(home.path() / ".git");
  // One workspace with one file is opened before the bad request, so that the checks below can
  // show both are still there afterwards.
  const auto [kept, keptFile] = runOnMainUntilDone(Workspace::findOrCreate(home.path() / "kept.swift"));
  auto garbage = std::make_shared<EditorAnswer>();
  const auto before = handlerLog->calls().size();
  // The closing brace is missing, so decoding fails before a handler operation is chosen. The
  // caller still gets a reply, this time with an error.
  xpc.getSuggestedCodeWithEditorContent(bytes("{\"content\": 1"), into(garbage));
  ASSERT_TRUE(wait(garbage));
  ASSERT_TRUE(garbage->error);
  EXPECT_EQ(garbage->error->domain(), "com.orvan.tarvix");
  EXPECT_EQ(garbage->error->code(), -1);
  EXPECT_EQ(handlerLog->calls().size(), before) << "no handler operation for undecodable content";
  ASSERT_EQ(Workspace::registry().size(), 1u) << "bad input loses no workspace";
  EXPECT_EQ(Workspace::registry()[0].second, kept);
  EXPECT_EQ(kept->filespaces().size(), 1u);
  // The log line: the calling method's file and line, a blank, the description.
  EXPECT_NE(loggedLines().find("XPCRequestHandler.cpp:"), std::string::npos);
  EXPECT_NE(loggedLines().find(" Can't find workspace."), std::string::npos);
}

TEST_F(ServiceTest, ThePresenterPostsToTheWidgetAndDropsCancellations) {
  const PresentInWindowSuggestionPresenter presenter;
  presenter.markAsProcessing(true);
  presenter.presentSuggestion("/p/a.swift");
  presenter.markAsProcessing(false);
  presenter.presentError(std::make_exception_ptr(CancellationError()));
  presenter.presentError(std::make_exception_ptr(CommandNotFoundError()));
  presenter.presentErrorMessage("plain text");
  presenter.discardSuggestion("/p/a.swift");
  // The six entries are those of the construction. The presenter only queues its calls, so none of
  // them reaches the widget until the pending jobs run.
  EXPECT_EQ(parts.log->entries().size(), 6u) << "nothing before the main executor runs the jobs";
  MainExecutor::shared()->runPending();
  // Seven calls give six widget entries in the order of the calls: the cancellation error leaves
  // no trace, while the other error is shown by its description.
  EXPECT_EQ(parts.log->entries(),
            (std::vector<std::string>{
                "gui.made", "realtime.made", "theme.made", "shortcut.made", "keyBindings.made",
                "cleaner.made", "widget.setProcessing true", "widget.presentSuggestion /p/a.swift",
                "widget.setProcessing false", "widget.showErrorToast Command not found",
                "widget.showErrorToast plain text", "widget.clearPresentedSuggestion"}));
}

}  // namespace
}  // namespace tarvix
