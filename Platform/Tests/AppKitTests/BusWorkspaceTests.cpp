// The workspace on a private bus, with a second real process that announces itself.
#include "AppKit/NSWorkspace.h"
#include "BusTesting/PrivateBus.h"
#include "CommonTesting/Eventually.h"
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/PlatformTools.h"
#include "WorkspaceEvents.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace tarvix {
namespace {

using Event = WorkspaceEvent;
using namespace std::chrono_literals;

// Opens a workspace on a private bus where this process and separately started programs announce
// themselves, and checks what it lists, which application is in front and which events it posts.
// News from the bus arrives asynchronously, so the tests act and then run the main executor until
// the expected event or state turns up. The tests of opening URLs replace the opener: this one
// notes what it is given, starts nothing and answers true, so a false result must come from the
// workspace itself.
class RecordingOpener final : public URLOpener {
 public:
  bool openURL(const std::string& url) override {
    urls.push_back(url);
    return true;
  }
  bool launchApplication(const std::filesystem::path& executable) override {
    launched.push_back(executable);
    return true;
  }
  std::vector<std::string> urls;
  std::vector<std::filesystem::path> launched;
};

class BusWorkspaceTest : public ::testing::Test {
 protected:
  // The thread is bound first because opening the workspace runs on the main executor until it is
  // done. Events are recorded from the end of opening on.
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    workspace = runOnMainUntilDone(BusWorkspace::open(privateBus.connect()));
    observer = recordEvents(*workspace, events);
  }

  // The observer goes first, as it writes into `events`, then the workspace; draining comes last
  // because releasing the workspace is what lets its tasks end.
  void TearDown() override {
    observer.reset();
    workspace.reset();
    drainExecutors();  // the workspace's tasks end on the pool
  }

  // Searches all events recorded so far, so one that arrived earlier satisfies it at once. A test
  // that waits for the same event a second time has to clear `events` first.
  bool sawEvent(const char* name, std::int32_t pid) {
    return MainExecutor::shared()->runUntil([&] {
      return std::find(events.begin(), events.end(), Event{name, pid}) != events.end();
    });
  }

  // Null when no listed application has the pid, which the tests also use to see that one has
  // gone.
  std::shared_ptr<RunningApplication> listed(std::int32_t pid) {
    for (auto& application : workspace->runningApplications()) {
      if (application->processIdentifier() == pid) return application;
    }
    return nullptr;
  }

  // The description is that of the real process, with a fixed identifier and name put in. Without
  // handlers the announced application refuses requests to terminate. Callers hold on to the
  // result for as long as they need the announcement.
  std::shared_ptr<ApplicationAnnouncement> announceThisProcess(AnnouncementHandlers handlers = {}) {
    ApplicationDescription description = ApplicationDescription::currentProcess();
    description.bundleIdentifier = "com.orvan.tarvix.test.Host";
    description.localizedName = "Host";
    return runOnMainUntilDone(workspace->announceCurrentProcess(description, std::move(handlers)));
  }

  // An application bundle in the home whose executable is the announcing program.
  std::filesystem::path makeBundle(const std::string& name) {
    auto bundle = home.path() / "Applications" / (name + ".app");
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    // The link has the bundle's name and no Info.plist is written, so opening the bundle has to
    // find the executable in Contents/MacOS.
    std::filesystem::create_symlink(ANNOUNCING_APP, bundle / "Contents" / "MacOS" / name);
    return bundle;
  }

  // The home comes before the bus, which is given its path, and so is also destroyed after it.
  testing::TemporaryHome home;
  testing::PrivateBus privateBus{home.path()};
  std::shared_ptr<BusWorkspace> workspace;
  std::vector<Event> events;
  Subscription observer;
};

TEST_F(BusWorkspaceTest, AnotherProcessAppearsAndItsActivationAndTerminationAreSeen) {
  const std::int32_t self = ::getpid();
  auto announcement = announceThisProcess();
  announcement->activate();
  ASSERT_TRUE(sawEvent(NSWorkspace::didActivateApplicationNotification, self));
  ASSERT_NE(workspace->frontmostApplication(), nullptr);
  EXPECT_EQ(workspace->frontmostApplication()->processIdentifier(), self);

  auto before = Clock::current()->wallNow();
  auto second = privateBus.launch(
      ANNOUNCING_APP, {"--bundle-identifier", "com.orvan.tarvix.test.Second", "--name", "Second"});
  const std::int32_t other = second->pid();
  ASSERT_TRUE(sawEvent(NSWorkspace::didActivateApplicationNotification, other));
  // The second program comes to the front by itself as it starts; this process loses the front
  // without having asked for anything.
  ASSERT_TRUE(sawEvent(NSWorkspace::didDeactivateApplicationNotification, self));

  auto application = listed(other);
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(application->bundleIdentifier(), "com.orvan.tarvix.test.Second");
  EXPECT_EQ(application->localizedName(), "Second");
  ASSERT_TRUE(application->executableURL().has_value());
  EXPECT_TRUE(application->executableURL()->ends_with("/AnnouncingApp")) << *application->executableURL();
  ASSERT_TRUE(application->launchDate().has_value());
  // The start time need not fall after `before` to the exact tick, so the distance is taken in
  // either direction, with a wide margin for a slow machine.
  EXPECT_LT(std::chrono::abs(*application->launchDate() - before), std::chrono::seconds(30));
  EXPECT_NE(application->executableArchitecture(), 0);
  EXPECT_TRUE(application->isActive());
  // This compares pointers: the list and the frontmost application are the same object. That is
  // why `application`, fetched once, can be asked about its state after later events.
  EXPECT_EQ(workspace->frontmostApplication(), application);
  EXPECT_FALSE(listed(self)->isActive());

  // This process takes the front back, then asks the other one to come forward again.
  events.clear();
  // With the earlier events cleared, the waits below can only be met by this new exchange, not by
  // the activations from the start of the test.
  EXPECT_TRUE(listed(self)->activate());
  ASSERT_TRUE(sawEvent(NSWorkspace::didActivateApplicationNotification, self));
  ASSERT_TRUE(sawEvent(NSWorkspace::didDeactivateApplicationNotification, other));
  EXPECT_FALSE(application->isActive());
  EXPECT_TRUE(application->activate());
  ASSERT_TRUE(sawEvent(NSWorkspace::didActivateApplicationNotification, other));

  EXPECT_TRUE(application->terminate());
  // `terminate()` only says that the request was accepted; the end itself is seen through this
  // event.
  ASSERT_TRUE(sawEvent(NSWorkspace::didTerminateApplicationNotification, other));
  EXPECT_TRUE(application->isTerminated());
  EXPECT_EQ(listed(other), nullptr);
  // Nobody inherits the front: this process is still announced, but stays in the background until
  // it is activated.
  EXPECT_EQ(workspace->frontmostApplication(), nullptr);
  // Status 0 shows that the program left by its own orderly exit and was not killed.
  EXPECT_EQ(second->waitForExit(), 0);
}

TEST_F(BusWorkspaceTest, ANewWorkspaceListsWhatIsAnnouncedAlready) {
  auto announcement = announceThisProcess();
  announcement->activate();
  ASSERT_TRUE(sawEvent(NSWorkspace::didActivateApplicationNotification, ::getpid()));

  // This workspace has its own connection and missed the announcement and the activation, so it
  // has to ask for both while opening.
  auto later = runOnMainUntilDone(BusWorkspace::open(privateBus.connect()));
  auto applications = later->runningApplications();
  // Exactly one: an application found while opening must not be listed again.
  ASSERT_EQ(applications.size(), 1u);
  EXPECT_EQ(applications[0]->processIdentifier(), ::getpid());
  EXPECT_EQ(applications[0]->bundleIdentifier(), "com.orvan.tarvix.test.Host");
  EXPECT_EQ(later->frontmostApplication(), applications[0]);
}

TEST_F(BusWorkspaceTest, AProgramWithoutATerminationHandlerRefusesToQuit) {
  auto announcement = announceThisProcess();
  EXPECT_FALSE(workspace->terminateApplication(::getpid()));
  // No application is announced with this pid. The result is the same false as for one that is
  // listed but has no termination handler.
  EXPECT_FALSE(workspace->terminateApplication(999999));
}

TEST_F(BusWorkspaceTest, ATerminationRequestReachesTheHandler) {
  bool asked = false;
  // The executor given here is where the handler runs, so `asked` is written on the test's own
  // thread. The middle handler is left empty.
  auto announcement = announceThisProcess({MainExecutor::shared(), {}, [&asked] { asked = true; }});
  EXPECT_TRUE(workspace->terminateApplication(::getpid()));
  // The request may be accepted before the handler has run, hence the wait.
  EXPECT_TRUE(MainExecutor::shared()->runUntil([&asked] { return asked; }));
}

TEST_F(BusWorkspaceTest, OpeningAnApplicationBundleStartsItsExecutable) {
  auto bundle = makeBundle("Launched");
  EXPECT_TRUE(workspace->open("file://" + bundle.string() + "/"));

  // The program runs detached (not a child of this process) and announces itself.
  std::shared_ptr<RunningApplication> launched;
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] {
    for (auto& application : workspace->runningApplications()) {
      // `open` returns no pid, so the program is recognised by its bundle URL, written with the
      // closing slash.
      if (application->bundleURL() == "file://" + bundle.string() + "/") launched = application;
    }
    return launched != nullptr;
  }));
  // The program is detached and would outlive the test if it were not told to quit. As it is no
  // child of this process, its end is seen by the event and not by waiting for its exit.
  EXPECT_TRUE(launched->terminate());
  EXPECT_TRUE(sawEvent(NSWorkspace::didTerminateApplicationNotification, launched->processIdentifier()));
}

TEST_F(BusWorkspaceTest, OpenTellsBundlesFromOtherURLs) {
  auto opener = std::make_shared<RecordingOpener>();
  workspace->setOpener(opener);
  auto bundle = makeBundle("My App");
  auto renamed = home.path() / "Applications" / "Other.app";
  std::filesystem::create_directories(renamed / "Contents" / "MacOS");
  // The executable's name differs from the bundle's, so a lookup that only tried "Other" would
  // fail.
  std::filesystem::copy_file("/bin/true", renamed / "Contents" / "MacOS" / "real-name");
  std::ofstream(home.path() / "notes.txt") << "text";

  EXPECT_TRUE(workspace->open("https://example.com/path?q=1"));
  // "%20" has to be decoded to find "My App.app", and the closing slash is left out here; the next
  // address has the slash and a "localhost" host instead. Both must still be recognised as
  // bundles.
  EXPECT_TRUE(workspace->open("file://" + (home.path() / "Applications" / "My%20App.app").string()));
  EXPECT_TRUE(workspace->open("file://localhost" + renamed.string() + "/"));
  EXPECT_TRUE(workspace->open("file://" + (home.path() / "notes.txt").string()));
  EXPECT_FALSE(workspace->open(""));
  EXPECT_FALSE(workspace->open("no scheme here"));

  // Addresses that are not bundles reach the opener unchanged, a plain file included. The empty
  // one and the one without a scheme never get there.
  EXPECT_EQ(opener->urls, (std::vector<std::string>{"https://example.com/path?q=1",
                                                    "file://" + (home.path() / "notes.txt").string()}));
  EXPECT_EQ(opener->launched,
            (std::vector<std::filesystem::path>{bundle / "Contents" / "MacOS" / "My App",
                                                renamed / "Contents" / "MacOS" / "real-name"}));
}

TEST_F(BusWorkspaceTest, TheSystemOpenerFailsClearlyWithoutItsProgram) {
  workspace->setOpener(makeSystemURLOpener("/nonexistent/opener"));
  EXPECT_FALSE(workspace->open("https://example.com/"));
  // A bundle that does not exist fails as well, although its address looks like one that could be
  // launched.
  EXPECT_FALSE(workspace->open("file:///nonexistent/Missing.app/"));
}

TEST_F(BusWorkspaceTest, TheSystemsSettingsAddressesGoToTheSettingsOfTheToolsFolder) {
  // A settings stand-in of the test's own that writes down what it was started with; the desktop's
  // opener is one that does not exist, so that nothing else may take the address.
  const auto tools = home.path() / "PlatformTools";
  std::filesystem::create_directories(tools);
  const auto received = home.path() / "received";
  std::ofstream(tools / "SystemSettings")
      << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << received.string() << "'\n";
  std::filesystem::permissions(tools / "SystemSettings", std::filesystem::perms::owner_all);
  // This setting holds for the whole process, so the test puts it back at its end.
  setPlatformToolsDirectory(tools);
  workspace->setOpener(makeSystemURLOpener("/nonexistent/opener"));

  const std::string accessibility =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  EXPECT_TRUE(workspace->open(accessibility));
  // The settings program takes its own addresses only; a web address still goes to the missing
  // opener and fails.
  EXPECT_FALSE(workspace->open("https://example.com/"));
  auto contents = [&] {
    std::ifstream stream(received);
    return std::string{std::istreambuf_iterator<char>(stream), {}};
  };
  // The script runs on its own and may write after `open` has returned, so the file is polled. It
  // writes one line per argument, so a single line equal to the address means one start with one
  // argument.
  EXPECT_TRUE(testing::eventually([&] { return contents() == accessibility + "\n"; }, 10s, 20ms))
      << contents();

  // Without the stand-in in the tools folder, the address opens nothing.
  std::filesystem::remove(tools / "SystemSettings");
  EXPECT_FALSE(workspace->open(accessibility));
  setPlatformToolsDirectory(std::nullopt);
}

}  // namespace
}  // namespace tarvix
