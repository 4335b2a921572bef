// The idle cleaner over a scripted Xcode, a recording suggestion service and the manual clock: the
// 3600 s and 180 s limits, windows and tabs that keep workspaces and files, the sweeps on leaving
// Xcode and every 600 s, Accessibility read on ServiceActor's own thread, and the end of the made
// suggestion services at exit.
#include "ScheduledCleaner/IdleWorkspaceCleaner.h"

#include "Preferences/UserDefaultsStore.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "WorkspaceTesting/RecordingSuggestionService.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <atomic>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using service::IdleWorkspaceCleaner;
using service::Workspace;
using testing::RecordingSuggestionService;

// Passes every call to the tree and counts the reads of window lists made on ServiceActor and on the
// shared pool.
class ThreadRecordingBackend final : public AXBackend {
 public:
  // Shares the fixture's tree, so elements built through the scripted Xcode are seen through this
  // backend too.
  explicit ThreadRecordingBackend(std::shared_ptr<AXElementTree> tree) : tree_(std::move(tree)) {}
  AXResult<AXAttributeValue> copyAttributeValue(const AXElementID& element, std::string_view attribute,
                                                Timeout timeout) override {
    // A sweep reads the window lists to learn what is open, so these reads tell on which executor
    // it does so. Other attributes are passed on uncounted.
    if (attribute == "AXWindows") {
      if (ServiceActor::isIsolated()) ++onServiceActor;
      if (sharedPool()->isCurrent()) ++onSharedPool;
    }
    return tree_->copyAttributeValue(element, attribute, timeout);
  }
  AXResult<AXAttributeValue> copyParameterizedAttributeValue(const AXElementID& element,
                                                             std::string_view attribute,
                                                             const AXAttributeValue& parameter,
                                                             Timeout timeout) override {
    return tree_->copyParameterizedAttributeValue(element, attribute, parameter, timeout);
  }
  AXResult<bool> isAttributeSettable(const AXElementID& element, std::string_view attribute,
                                     Timeout timeout) override {
    return tree_->isAttributeSettable(element, attribute, timeout);
  }
  AXError setAttributeValue(const AXElementID& element, std::string_view attribute,
                            const AXAttributeValue& value, Timeout timeout) override {
    return tree_->setAttributeValue(element, attribute, value, timeout);
  }
  AXError performAction(const AXElementID& element, std::string_view action, Timeout timeout) override {
    return tree_->performAction(element, action, timeout);
  }
  AXResult<AXObserverID> createObserver(pid_t pid, std::weak_ptr<AXObserverSink> sink) override {
    return tree_->createObserver(pid, std::move(sink));
  }
  AXError addNotification(AXObserverID observer, const AXElementID& element,
                          std::string_view notification) override {
    return tree_->addNotification(observer, element, notification);
  }
  AXError removeNotification(AXObserverID observer, const AXElementID& element,
                             std::string_view notification) override {
    return tree_->removeNotification(observer, element, notification);
  }
  void scheduleObserver(AXObserverID observer, bool scheduled) override {
    tree_->scheduleObserver(observer, scheduled);
  }
  void destroyObserver(AXObserverID observer) override { tree_->destroyObserver(observer); }

  // Raised on executor threads and read on the test's thread, hence atomic.
  std::atomic<int> onServiceActor{0};
  std::atomic<int> onSharedPool{0};

 private:
  std::shared_ptr<AXElementTree> tree_;
};

class ScheduledCleanerTest : public XcodeTestCase {
 protected:
  // The Xcode model and the cleaner are left for each test to make, after it has arranged its
  // windows and applications. Verbose logging is switched on because tests count the removal
  // messages in the log.
  ScheduledCleanerTest() {
    set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
    // Keeps each service made, so a test can read its calls and see how many exist. The lock is
    // there because workspaces are made on ServiceActor, away from the test's thread.
    Workspace::setSuggestionServiceFactory([this](const fs::path&, OnServiceLaunched) {
      auto made = std::make_shared<RecordingSuggestionService>();
      std::lock_guard lock(servicesMutex);
      services.push_back(made);
      return made;
    });
  }
  // The order matters. The cleaner goes first so that it starts no more sweeps, and work already
  // due is run. The registry is emptied before the factory, which captures this fixture, is taken
  // away, and the model that the cleaner's lambda reads goes last.
  ~ScheduledCleanerTest() override {
    cleaner.reset();
    clock->runDue();
    Workspace::resetRegistry();
    Workspace::setSuggestionServiceFactory(nullptr);
    inspector.reset();
  }

  // Call this once windows and applications are in place; the wait lets the model take them in
  // before a sweep asks it.
  void startInspector() {
    inspector = XcodeInspector::make(workspace);
    settleUntil([] { return false; });
  }
  // The cleaner is made but not started: tests sweep by hand, and the test of the timing calls
  // start() itself. The lambda reads the member at each call, so the model may also be null.
  std::shared_ptr<IdleWorkspaceCleaner> makeCleaner() {
    cleaner = IdleWorkspaceCleaner::make({.inspector = [this] { return inspector; }, .workspace = workspace});
    return cleaner;
  }
  /// Runs `work` on ServiceActor and waits for it.
  void onService(std::function<void()> work) {
    // The job is a parameter, not a capture. A coroutine keeps its parameters in its own frame,
    // while captures live in the lambda object, which can be gone before the task has run.
    auto run = [](std::function<void()> job) -> Task<void> {
      job();
      co_return;
    };
    auto handle = spawn(ServiceActor::executor(), run(std::move(work)));
    ASSERT_TRUE(settleUntil([&] { return handle.isDone(); }));
    handle.wait();
  }
  /// "<home>/<name>/<name>.xcodeproj" in a repository of its own, so that every project has its own root
  /// and remembered files.
  fs::path project(const std::string& name) {
    fs::create_directories(home.path() / name / ".git");
    return home.path() / name / (name + ".xcodeproj");
  }
  /// A registered workspace last active `idle` ago, with filespaces last active as given.
  std::shared_ptr<Workspace> workspaceAt(const fs::path& key, Clock::Duration idle,
                                         std::vector<std::pair<fs::path, Clock::Duration>> files = {}) {
    std::shared_ptr<Workspace> made;
    // The lambda writes to the local by reference, which holds because onService waits for the
    // work to end.
    onService([&] {
      made = Workspace::make(key);
      Workspace::registerWorkspace(key, made);
      for (const auto& [file, fileIdle] : files)
        made->openFilespace(file)->lastSuggestionUpdateTime = clock->wallNow() - fileIdle;
      // Set after the files are opened, so that nothing done while opening them can alter the idle
      // time the test asked for.
      made->lastSuggestionUpdateTime = clock->wallNow() - idle;
    });
    // The suggestion service may be made only after the workspace itself, so later work gets time
    // to finish before a test goes on.
    settle();
    return made;
  }
  void sweep() { runOnMainUntilDone(cleaner->sweep()); }
  void settle() {
    settleUntil([] { return false; });
  }
  bool registered(const fs::path& key) {
    for (const auto& [url, workspace] : Workspace::registry())
      if (url == key) return true;
    return false;
  }
  // Keeps the order of the workspace's filespaces; tests compare the result as an ordered list.
  std::vector<fs::path> files(const std::shared_ptr<Workspace>& workspace) {
    std::vector<fs::path> paths;
    for (const auto& filespace : workspace->filespaces()) paths.push_back(filespace->fileURL());
    return paths;
  }
  // Counts matches in the whole log so far, not just since the last sweep, so a test's expected
  // number covers all its sweeps.
  std::size_t occurrences(const std::string& text) const {
    const auto lines = loggedLines();
    std::size_t count = 0;
    for (auto at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++count;
    return count;
  }
  // Gives null when the workspace has no service yet, so callers check the result before they read
  // its calls.
  std::shared_ptr<RecordingSuggestionService> serviceOf(const std::shared_ptr<Workspace>& workspace) {
    return std::dynamic_pointer_cast<RecordingSuggestionService>(workspace->existingSuggestionService());
  }

  std::shared_ptr<XcodeInspector> inspector;
  std::shared_ptr<IdleWorkspaceCleaner> cleaner;
  std::mutex servicesMutex;
  std::vector<std::shared_ptr<RecordingSuggestionService>> services;
};

TEST_F(ScheduledCleanerTest, AWorkspaceIdleForMoreThan3600SecondsThatNoWindowHasOpenIsRemoved) {
  startInspector();  // no Xcode runs
  makeCleaner();
  // Exactly 3600 s is still within the limit and 3601 s is past it. The file limit works on its
  // own: at 181 s this file is closed although its workspace stays.
  const auto kept = workspaceAt(project("Kept"), 3600s, {{home.path() / "Kept/a.swift", 181s}});
  const auto gone =
      workspaceAt(project("Gone"), 3601s,
                  {{home.path() / "Gone/old.swift", 181s}, {home.path() / "Gone/new.swift", 10s}});
  sweep();
  settle();

  EXPECT_TRUE(registered(project("Kept")));
  EXPECT_FALSE(registered(project("Gone")));
  EXPECT_EQ(occurrences("Service: Remove idle workspace"), 1u);
  // The removed workspace can still be asked for its service because the test holds it through a
  // shared pointer.
  ASSERT_TRUE(serviceOf(gone));
  const auto closed = serviceOf(gone)->calls("didCloseWorkspace");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].url, project("Gone"));
  // Of the removed workspace only the idle filespace is closed with a notice.
  const auto documents = serviceOf(gone)->calls("didCloseDocument");
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].url, home.path() / "Gone/old.swift");
  // In the kept one the file idle for 181 s is closed: no window has it open.
  EXPECT_TRUE(files(kept).empty());
  // Two files were closed but one message is expected: a file closed along with its workspace does
  // not add this line.
  EXPECT_EQ(occurrences("Service: Remove idle filespace"), 1u);
}

TEST_F(ScheduledCleanerTest, WindowsKeepTheirWorkspaceAndTabsKeepFilesByName) {
  const auto app = project("App");
  const auto folder = app.parent_path();
  // The window reports this project's path, which keeps the workspace, and its tab keeps files by
  // their name.
  xcode.addWorkspaceWindow({.workspacePath = app.string(), .tabBars = {{"Open.swift"}}});
  xcode.addWorkspaceWindow({.tabBars = {{"Anywhere.swift"}}});  // Xcode names no workspace for it
  xcode.run(*workspace, true);
  startInspector();
  makeCleaner();
  // The workspace stays at 72 h because a window has it open. One "Open.swift" tab keeps both
  // files of that name, whatever their folder, and "Anywhere.swift" is kept by the tab of the
  // other window. The last two have no tab, so the limit decides: 180 s stays, 181 s goes.
  const auto open = workspaceAt(app, 72h,
                                {{folder / "Open.swift", 72h},
                                 {folder / "Other/Open.swift", 72h},
                                 {folder / "Anywhere.swift", 72h},
                                 {folder / "Recent.swift", 180s},
                                 {folder / "Idle.swift", 181s}});
  // Registered under a project root: no window reports that URL.
  const auto root = project("Lib").parent_path();
  // Just past the limit, and the open window does not help: it names the project of another
  // folder.
  workspaceAt(root, 3601s);
  sweep();
  settle();

  EXPECT_TRUE(registered(app));
  EXPECT_FALSE(registered(root));
  // The comparison includes the order, which is the order in which the files were opened above.
  EXPECT_EQ(files(open), (std::vector<fs::path>{folder / "Open.swift", folder / "Other/Open.swift",
                                                folder / "Anywhere.swift", folder / "Recent.swift"}));
  EXPECT_EQ(occurrences("Service: Remove idle filespace"), 1u);
}

TEST_F(ScheduledCleanerTest, SweepsOnLeavingXcodeAndEvery600SecondsReadingWindowsOnTheServiceActor) {
  auto recording = std::make_shared<ThreadRecordingBackend>(tree);
  // In place before the Xcode model starts, so its reads of window lists pass through the counters
  // as well as the sweeps' own.
  ScopedAXBackend scoped(recording);
  xcode.addWorkspaceWindow({.workspacePath = project("Open").string(), .tabBars = {{"x.swift"}}});
  xcode.run(*workspace, false);
  // Xcode was started in the background, and this application is the active one when the cleaner
  // starts.
  workspace->addApplication(
      {.processIdentifier = 77, .bundleIdentifier = std::string("com.example.editor"), .active = true});
  startInspector();
  workspaceAt(project("First"), 4000s);
  workspaceAt(project("Open"), 4000s);
  // Cleared after the set-up, so a later count above zero comes from what the cleaner does.
  recording->onServiceActor = 0;

  // Another application is in front at start: a sweep at once.
  makeCleaner()->start();
  ASSERT_TRUE(settleUntil([&] { return !registered(project("First")); }));
  // As idle as the one removed, at 4000 s, but kept by its window. This also shows that the sweep
  // could read the windows.
  EXPECT_TRUE(registered(project("Open")));
  EXPECT_GT(recording->onServiceActor.load(), 0);

  // Switching to Xcode sweeps nothing; switching away from it does.
  workspaceAt(project("Second"), 4000s);
  // Waits before checking, so that a sweep wrongly begun by this switch would have had time to
  // remove the workspace.
  workspace->activateApplication(xcode.pid());
  settle();
  EXPECT_TRUE(registered(project("Second")));
  workspace->activateApplication(77);
  ASSERT_TRUE(settleUntil([&] { return !registered(project("Second")); }));

  // The periodic sweep, 600 s after start, whatever is in front.
  workspace->activateApplication(xcode.pid());
  settle();
  workspaceAt(project("Third"), 4000s);
  // The clock has stood still since start(), so 599 s is one second short of the first periodic
  // sweep and the next step reaches 600 s.
  clock->advance(599s);
  EXPECT_TRUE(registered(project("Third")));
  clock->advance(1s);
  ASSERT_TRUE(settleUntil([&] { return !registered(project("Third")); }));
  EXPECT_TRUE(registered(project("Open")));

  // Covers the whole test, as this counter was not cleared: window lists were not read on the
  // shared pool even while the model started.
  EXPECT_EQ(recording->onSharedPool.load(), 0);
  // The scoped backend ends with this test body, but the cleaner belongs to the fixture. It goes
  // now, and the wait lets its work end while the backend is still in place.
  cleaner.reset();
  settle();
}

TEST_F(ScheduledCleanerTest, TerminateEndsEachMadeServiceOnceAndMakesNone) {
  // No Xcode model is made in this test, so ending the services has to work without one.
  makeCleaner();
  runOnMainUntilDone(cleaner->terminateSuggestionServices());  // no workspaces: nothing to do
  EXPECT_TRUE(services.empty());

  const auto made = workspaceAt(project("Made"), 0s);
  // Puts the same workspace under a second key. A pass over the registry meets it twice, yet its
  // service must be ended once.
  onService([&] { Workspace::registerWorkspace(home.path() / "Again", made); });
  // The service is made some time after the workspace; ending the services before that would find
  // none.
  ASSERT_TRUE(settleUntil([&] { return made->existingSuggestionService() != nullptr; }));
  runOnMainUntilDone(cleaner->terminateSuggestionServices());
  // Still one service, so the ending used the existing one and did not make another just to end
  // it.
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]->calls("terminate").size(), 1u);
}

}  // namespace
}  // namespace tarvix
