// Workspaces and filespaces over a scripted Xcode and a recording suggestion service: both branches of
// find-or-create, the project-root rule by whole path components, the lookup for the Tab key, idle
// clean-up, the recovery of remembered files, and the request rule that keeps a list with its snapshot.
#include "Foundation/Process.h"
#include "Preferences/UserDefaultsStore.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "WorkspaceTesting/RecordingSuggestionService.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <sys/stat.h>

#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using service::Filespace;
using service::Workspace;
using testing::RecordingSuggestionService;

// Position and range both sit at the origin, so the tests tell one suggestion from another by its
// uuid or by the list it stands in.
CodeSuggestion suggestion(const std::string& text, const std::string& uuid) {
  return {.text = text, .position = {0, 0}, .uuid = uuid, .range = CursorRange::zero()};
}

// Each entry of `lines` must carry its own line break, because the content is the plain
// concatenation: {"let a\n"} with the cursor at {0, 5} is one line with the cursor just before the
// break.
EditorContent editorAt(std::vector<std::string> lines, CursorPosition cursor,
                       std::string uti = "public.swift-source") {
  EditorContent editor;
  editor.lines = std::move(lines);
  for (const auto& line : editor.lines) editor.content += line;
  editor.cursorPosition = cursor;
  editor.uti = std::move(uti);
  editor.tabSize = 4;
  editor.indentSize = 2;
  return editor;
}

// Fixture that puts a recording service behind each workspace it creates. Workspace code runs on
// ServiceActor while the test body stays on the main executor, so the helpers start work there and
// keep the main executor turning until it is done.
class WorkspaceTest : public XcodeTestCase {
 protected:
  WorkspaceTest() {
    // The factory captures `this` and is held globally by Workspace, so it must be taken out again
    // before the fixture is gone.
    Workspace::setSuggestionServiceFactory([this](const fs::path& root, OnServiceLaunched) {
      auto made = std::make_shared<RecordingSuggestionService>();
      // The lock is there because the factory can be called off the test's own thread, by work on
      // ServiceActor.
      std::lock_guard lock(servicesMutex);
      services.emplace_back(root, made);
      return made;
    });
  }
  // Order matters: the registered workspaces go first, then the factory that points into this
  // fixture, then the shared inspector, and last the fixture's own reference to it.
  ~WorkspaceTest() override {
    Workspace::resetRegistry();
    Workspace::setSuggestionServiceFactory(nullptr);
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
  }

  // The `.git` folder is what marks the directory as a project root; without a workspace URL,
  // files below it resolve to this folder.
  fs::path project(const std::string& name) {
    auto root = home.path() / name;
    fs::create_directories(root / ".git");
    return root;
  }
  // Missing parent folders are made first, since opening the stream would not create them. The
  // path comes back so that a call can stand inside another call's arguments.
  fs::path file(const fs::path& path, const std::string& text = "let a = 1\n") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }
  /// Xcode shows `document` in a window of `workspaceURL`.
  void showInXcode(const fs::path& workspaceURL, const fs::path& document) {
    // The window and its focus are in place before Xcode runs, and the inspector starts last, so
    // its first look already finds the document and its workspace.
    auto window =
        xcode.addWorkspaceWindow({.workspacePath = workspaceURL.string(), .documentPath = document.string()});
    xcode.focus(window.window, window.sourceEditor);
    xcode.run(*workspace, true);
    startInspector();
  }
  // Called alone, this gives an inspector that knows no Xcode and hence no workspace URL. `runDue`
  // runs what is due at the present manual time without moving the clock.
  void startInspector() {
    inspector = XcodeInspector::make(workspace);
    XcodeInspector::setSharedForTesting(inspector);
    clock->runDue();
  }
  Workspace::Found findOrCreate(const fs::path& path) {
    return runOnMainUntilDone(Workspace::findOrCreate(path));
  }
  /// Runs `work` on ServiceActor with `target` and waits for its value.
  template <class Work>
  auto onService(Work work, std::shared_ptr<Workspace> target) {
    using R = decltype(work(target));
    // The job holds copies of the callable and of the target, which keeps the workspace alive
    // until it has run. Callers may still capture locals by reference, because `onService` returns
    // only after the job is done.
    std::function<R()> job = [work, target] { return work(target); };
    auto handle = spawn(ServiceActor::executor(), runJob<R>(std::move(job)));
    // Waiting by running the main executor, not by blocking, lets a job that needs the main
    // executor make progress; `handle.wait()` then only fetches the value or rethrows.
    MainExecutor::shared()->runUntil([&] { return handle.isDone(); });
    return handle.wait();
  }
  // The function is taken by value so that it lives in the coroutine's frame. A coroutine lambda
  // with captures would instead refer to a closure that may be gone when it resumes.
  template <class R>
  static Task<R> runJob(std::function<R()> job) {
    co_return job();
  }
  // The service is asked for on ServiceActor, as the workspace's other work is. The cast gives
  // null if the service is of another type.
  std::shared_ptr<RecordingSuggestionService> serviceOf(const std::shared_ptr<Workspace>& workspace) {
    auto made = onService([](std::shared_ptr<Workspace> w) { return w->suggestionService(); }, workspace);
    return std::dynamic_pointer_cast<RecordingSuggestionService>(made);
  }
  // True means at least `count` calls within five seconds, not exactly that many. To rule out
  // extra calls, a test runs `settle()` afterwards and then compares the size.
  bool noticed(const std::shared_ptr<RecordingSuggestionService>& service, const std::string& operation,
               std::size_t count = 1) {
    return MainExecutor::shared()->runUntil([&] { return service->calls(operation).size() >= count; },
                                            std::chrono::seconds(5));
  }
  void settle() {
    // Notices run as tasks on ServiceActor: one empty job behind them.
    onService([](std::shared_ptr<Workspace>) { return 0; }, nullptr);
    // Work that the ServiceActor jobs handed to the main executor runs here, after the empty job
    // has shown that they are through.
    MainExecutor::shared()->runPending();
  }

  std::shared_ptr<XcodeInspector> inspector;
  std::mutex servicesMutex;
  std::vector<std::pair<fs::path, std::shared_ptr<RecordingSuggestionService>>> services;
};

TEST_F(WorkspaceTest, TheSameFileUnderTheSameWorkspaceURLIsFoundAgainAndAnnouncedOnce) {
  const auto root = project("App");
  const auto main = file(root / "main.swift");
  showInXcode(root / "App.xcodeproj", main);

  const auto [first, filespace] = findOrCreate(main);
  const auto [again, same] = findOrCreate(main);
  EXPECT_EQ(first, again);
  EXPECT_EQ(filespace, same);
  // The Xcode project is the workspace's URL and its registry key, while the project root is the
  // folder that holds it.
  EXPECT_EQ(first->workspaceURL(), root / "App.xcodeproj");
  EXPECT_EQ(first->projectRootURL(), root);
  ASSERT_EQ(Workspace::registry().size(), 1u);
  EXPECT_EQ(Workspace::registry()[0].first, root / "App.xcodeproj");

  auto service = serviceOf(first);
  ASSERT_TRUE(noticed(service, "didOpenDocument"));
  ASSERT_TRUE(noticed(service, "didOpenWorkspace"));
  // A second, unwanted announcement could still be queued when `noticed` returns, so the exact
  // count below is taken only after settling.
  settle();
  EXPECT_EQ(service->calls("didOpenDocument").size(), 1u);
  EXPECT_EQ(service->calls("didOpenWorkspace")[0].url, root);
  EXPECT_EQ(first->openedFileRecoverableStorage().openedFileURLs(), std::vector<fs::path>{main});
}

TEST_F(WorkspaceTest, WithoutAWorkspaceURLAKnownFileComesBackUnchangedAndAnotherOneFindsItsRoot) {
  startInspector();  // no Xcode: no workspace URL
  const auto root = project("App");
  const auto main = file(root / "Sources" / "main.swift");
  const auto [workspace, filespace] = findOrCreate(main);
  EXPECT_EQ(workspace->projectRootURL(), root);
  ASSERT_EQ(Workspace::registry().size(), 1u);
  // With no workspace URL the project root itself serves as the registry key.
  EXPECT_EQ(Workspace::registry()[0].first, root);

  // Moving the clock makes the check meaningful: an update during the second lookup would store a
  // time 10 s later than `before`.
  clock->advance(10s);
  const auto before = workspace->lastSuggestionUpdateTime;
  const auto [again, same] = findOrCreate(main);
  EXPECT_EQ(again, workspace);
  EXPECT_EQ(same, filespace);
  EXPECT_EQ(workspace->lastSuggestionUpdateTime, before) << "a known file changes no time";
}

TEST_F(WorkspaceTest, AProjectRootTakesOnlyFilesInsideItByWholeComponents) {
  startInspector();
  const auto app = project("p/app");
  const auto inside = file(app / "sub" / "a.swift");
  const auto [appWorkspace, ignored] = findOrCreate(inside);
  // "/…/p/app2" starts with the text "/…/p/app" but is another folder.
  const auto outside = file(home.path() / "p" / "app2" / "notes.txt");
  const auto [other, notes] = findOrCreate(outside);
  EXPECT_NE(other, appWorkspace);
  EXPECT_EQ(other->projectRootURL(), home.path() / "p" / "app2");
  EXPECT_TRUE(service::isPathInside(app / "x", app));
  EXPECT_TRUE(service::isPathInside(app, app));
  EXPECT_FALSE(service::isPathInside(home.path() / "p" / "app2" / "x", app));
  EXPECT_TRUE(service::isPathInside("/etc", "/"));
}

TEST_F(WorkspaceTest, LookUpForTheTabKeyPrefersTheFilespaceWithACurrentSuggestion) {
  startInspector();
  const auto root = project("App");
  const auto main = file(root / "main.swift");
  EXPECT_FALSE(Workspace::lookUpFilespace(main));
  const auto [first, lone] = findOrCreate(main);
  EXPECT_EQ(Workspace::lookUpFilespace(main), lone) << "one filespace, with or without a suggestion";

  // A second workspace under another key opens the same file, so two filespaces now share one URL
  // and the lookup has to choose.
  auto second = Workspace::make(root / "Other.xcworkspace");
  Workspace::registerWorkspace(root / "Other.xcworkspace", second);
  auto withSuggestion = onService(
      [&](std::shared_ptr<Workspace> w) {
        auto filespace = w->openFilespace(main);
        filespace->setSuggestions({suggestion("x", "u")});
        return filespace;
      },
      second);
  EXPECT_EQ(Workspace::lookUpFilespace(main), withSuggestion);
  onService(
      [&](std::shared_ptr<Workspace>) {
        // The list holds one suggestion, at index 0, so index 1 points past its end and leaves no
        // current suggestion though the list is not empty.
        withSuggestion->setSuggestionIndex(1);
        return 0;
      },
      nullptr);
  EXPECT_FALSE(Workspace::lookUpFilespace(main)) << "several, none with a current suggestion";
}

TEST_F(WorkspaceTest, IdleCleanUpKeepsOpenTabsAndFilesIdleForAtMost180Seconds) {
  startInspector();
  const auto root = project("App");
  const auto [workspace, a] = findOrCreate(file(root / "a.swift"));
  const auto b = onService(
      [&](std::shared_ptr<Workspace> w) { return w->openFilespace(file(root / "b.swift")); }, workspace);
  const auto c = onService(
      [&](std::shared_ptr<Workspace> w) { return w->openFilespace(file(root / "c.swift")); }, workspace);
  // All three files were opened at the same manual time, so each is idle for exactly 180 s here;
  // the limit is inclusive, and one more second passes it.
  clock->advance(180s);
  onService(
      [](std::shared_ptr<Workspace> w) {
        w->closeIdleFilespaces({});
        return 0;
      },
      workspace);
  EXPECT_EQ(workspace->filespaces().size(), 3u) << "idle for exactly 180 s";
  clock->advance(1s);
  onService(
      [](std::shared_ptr<Workspace> w) {
        // Open tabs are given by bare file name. At 181 s idle, `b.swift` survives by its tab
        // alone, while `a.swift` and `c.swift` are closed.
        w->closeIdleFilespaces({"b.swift"});
        return 0;
      },
      workspace);
  ASSERT_EQ(workspace->filespaces().size(), 1u);
  EXPECT_EQ(workspace->filespaces()[0], b);
  // Closing also removes a file from the remembered list, so a later recovery would not bring back
  // `a.swift` or `c.swift`.
  EXPECT_EQ(workspace->openedFileRecoverableStorage().openedFileURLs(),
            std::vector<fs::path>{root / "b.swift"});
  auto service = serviceOf(workspace);
  ASSERT_TRUE(noticed(service, "didCloseDocument", 2));
}

TEST_F(WorkspaceTest, AWorkspaceForARootWithRememberedFilesReopensAndAnnouncesThem) {
  startInspector();
  const auto root = project("App");
  const auto a = file(root / "a.swift");
  const auto b = file(root / "b.swift");
  // The files must be remembered before the workspace exists, since recovery is queued when it is
  // constructed. Separate storage objects for the same root and defaults share one list, so
  // temporaries are enough.
  OpenedFileRecoverableStorage(root, sharedUserDefaults()).markOpened(a);
  OpenedFileRecoverableStorage(root, sharedUserDefaults()).markOpened(b);
  const auto [workspace, filespace] = findOrCreate(b);
  settle();
  // `b.swift` is both requested and remembered but gets one filespace: two in all, not three.
  EXPECT_EQ(workspace->filespaces().size(), 2u);
  auto service = serviceOf(workspace);
  ASSERT_TRUE(noticed(service, "didOpenDocument", 2));
}

TEST_F(WorkspaceTest, ARememberedFileThatIsAFIFOIsNotAnnouncedAndHoldsNothingUp) {
  startInspector();
  const auto root = project("App");
  const auto a = file(root / "a.swift");
  const auto pipe = root / "pipe.swift";
  // Opening a FIFO for reading normally blocks until a writer opens it, and no writer ever comes
  // here, so reading this file as a document would hang the job.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  OpenedFileRecoverableStorage(root, sharedUserDefaults()).markOpened(pipe);
  OpenedFileRecoverableStorage(root, sharedUserDefaults()).markOpened(a);
  const auto [workspace, filespace] = findOrCreate(a);
  auto service = serviceOf(workspace);
  ASSERT_TRUE(noticed(service, "didOpenDocument"));
  settle();
  const auto opened = service->calls("didOpenDocument");
  // `a.swift` is requested as well as remembered and is still announced once; the pipe adds
  // nothing.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].url, a);
}

TEST_F(WorkspaceTest, AFailedRequestTakesItsListAndSnapshotAwayAndASlowOlderAnswerIsDropped) {
  startInspector();
  set(*sharedUserDefaults(), false, &UserDefaultPreferenceKeys::suggestionEnabledNeighborSnippets);
  const auto root = project("App");
  const auto main = file(root / "main.swift");
  const auto [workspace, filespace] = findOrCreate(main);
  auto service = serviceOf(workspace);
  // The inner lambda captures nothing and takes the workspace, path and editor as parameters, so
  // the coroutine's frame owns them after the closure is gone.
  const auto request = [&](EditorContent editor) {
    return spawn(
        MainExecutor::shared(),
        [](std::shared_ptr<Workspace> w, fs::path f, EditorContent e) -> Task<std::vector<CodeSuggestion>> {
          // Its first part touches the workspace as it is called: on ServiceActor.
          co_await switchTo(ServiceActor::executor());
          auto requesting = w->requestSuggestions(f, e);
          auto result = co_await std::move(requesting);
          co_return result;
        }(workspace, main, std::move(editor)));
  };
  // This only says that the request has ended, by value or by error; `handle.wait()` is what
  // rethrows the error.
  const auto wait = [](auto& handle) {
    return MainExecutor::shared()->runUntil([&] { return handle.isDone(); });
  };

  const auto first = editorAt({"let a\n"}, {0, 5});
  service->script({suggestion("= 1", "u1")});
  auto ok = request(first);
  ASSERT_TRUE(wait(ok));
  EXPECT_EQ(filespace->suggestions().size(), 1u);
  EXPECT_EQ(filespace->suggestionSourceSnapshot, Filespace::Snapshot::of(first));

  const auto edited = editorAt({"let ab\n"}, {0, 6});
  // The cursor and text differ from the first request, so a list left over from it would be shown
  // against a buffer it was not made for.
  service->script({}, std::make_exception_ptr(std::runtime_error("agent busy")));
  auto failing = request(edited);
  ASSERT_TRUE(wait(failing));
  EXPECT_THROW(failing.wait(), std::runtime_error);
  EXPECT_TRUE(filespace->suggestions().empty()) << "no suggestion of the old buffer under the new snapshot";
  EXPECT_EQ(filespace->suggestionSourceSnapshot, Filespace::Snapshot::none())
      << "so the same place may ask again";

  // The last argument holds this answer back until the gate is set, so that a newer request can
  // overtake it.
  auto slowGate = service->script({suggestion("old", "slow")}, nullptr, true);
  auto slow = request(edited);
  // The successful, the failed and the slow request make three calls. Waiting for the third
  // ensures that the slow one has reached the service before the next answer is scripted.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return service->calls("getSuggestions").size() == 3; }));
  service->script({suggestion("new", "fast")});
  auto fast = request(editorAt({"let abc\n"}, {0, 7}));
  ASSERT_TRUE(wait(fast));
  // The gate opens only after the newer list is stored, so "old" arrives late: its request ends in
  // CancellationError and the list with uuid "fast" is untouched.
  slowGate->setValue();
  ASSERT_TRUE(wait(slow));
  EXPECT_THROW(slow.wait(), CancellationError);
  ASSERT_EQ(filespace->suggestions().size(), 1u);
  EXPECT_EQ(filespace->suggestions()[0].uuid, "fast") << "the newer list stays";
}

}  // namespace
}  // namespace tarvix

namespace tarvix {
namespace {

// Two processes one after the other: the second restores what the first remembered.
TEST(WorkspaceRecoveryTest, ANewProcessReopensTheFilesAnEarlierOneRemembered) {
  testing::TemporaryHome home;
  const auto root = home.path() / "App";
  fs::create_directories(root / ".git");
  std::ofstream(root / "a.swift") << "let a = 1\n";
  std::ofstream(root / "b.swift") << "let b = 2\n";
  // Each call is a process of its own, so only stored state passes from one to the next. EXPECT is
  // used because an ASSERT returns without a value and would not compile in a lambda that returns
  // a string.
  const auto probe = [](const fs::path& file) {
    const auto result = Process::run({.executable = WORKSPACE_RECOVERY_PROBE, .arguments = {file.string()}});
    EXPECT_TRUE(result.termination.succeeded()) << result.standardError;
    return result.standardOutput;
  };
  EXPECT_EQ(probe(root / "a.swift"), (root / "a.swift").string() + "\n");
  // The requested file first; the remembered one comes back by the recovery job that follows.
  EXPECT_EQ(probe(root / "b.swift"), (root / "b.swift").string() + "\n" + (root / "a.swift").string() + "\n");
  // The list was written by the child processes, so this process starts its defaults afresh before
  // reading it.
  UserDefaults::resetForTesting();
  const auto stored = OpenedFileRecoverableStorage(root, sharedUserDefaults()).openedFileURLs();
  // The stored order is `a.swift`, `b.swift`, although the second process listed `b.swift` first:
  // reopening a remembered file does not move it to the end.
  EXPECT_EQ(stored, (std::vector<fs::path>{root / "a.swift", root / "b.swift"}));
}

}  // namespace
}  // namespace tarvix
