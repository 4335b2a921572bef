/*
 * Drives an in-memory workspace through activation, removal, termination, opening and
 * announcement, and checks its state, its request logs and the notifications it posts. The fixture
 * gives each test a new workspace and a recorder that appends every notification's name and
 * process id to one list. The recorder runs on the main executor, so the tests run that executor's
 * pending work before they compare the list; state and request logs are read directly.
 */
#include "AppKitTesting/FakeWorkspace.h"
#include "WorkspaceEvents.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tarvix {
namespace {

using Event = WorkspaceEvent;

class FakeWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Binding comes first: the recorder is delivered on this executor, and the tests run its
    // pending work from this thread.
    MainExecutor::shared()->bindToCurrentThread();
    observer = recordEvents(*workspace, events);
  }

  static ApplicationDescription app(std::int32_t pid, bool active = false) {
    ApplicationDescription description;
    description.processIdentifier = pid;
    description.bundleIdentifier = "com.example.app" + std::to_string(pid);
    description.active = active;
    return description;
  }

  std::shared_ptr<FakeWorkspace> workspace = FakeWorkspace::make();
  std::vector<Event> events;
  // Declared after the events, so it is destroyed before the list its callback writes to.
  Subscription observer;
};

TEST_F(FakeWorkspaceTest, ActivationMovesTheFrontAndTellsBothApplications) {
  auto first = workspace->addApplication(app(10, true));
  auto second = workspace->addApplication(app(20));
  EXPECT_EQ(workspace->frontmostApplication(), first);

  EXPECT_TRUE(second->activate());
  // No application has process id 99, so the answer is false, yet the request is still logged
  // below as {20, 99}.
  EXPECT_FALSE(workspace->activateApplication(99));
  MainExecutor::shared()->runPending();

  EXPECT_EQ(workspace->frontmostApplication(), second);
  EXPECT_FALSE(first->isActive());
  EXPECT_TRUE(second->isActive());
  // The whole list is compared: adding the applications leaves no event, and the deactivation of
  // 10 comes before the activation of 20.
  EXPECT_EQ(events, (std::vector<Event>{{NSWorkspace::didDeactivateApplicationNotification, 10},
                                        {NSWorkspace::didActivateApplicationNotification, 20}}));
  EXPECT_EQ(workspace->activationRequests(), (std::vector<std::int32_t>{20, 99}));
}

TEST_F(FakeWorkspaceTest, ARemovedApplicationIsTerminated) {
  auto only = workspace->addApplication(app(10, true));
  workspace->removeApplication(10);
  MainExecutor::shared()->runPending();

  EXPECT_TRUE(only->isTerminated());
  EXPECT_FALSE(only->isActive());
  EXPECT_FALSE(only->activate());
  EXPECT_TRUE(workspace->runningApplications().empty());
  EXPECT_EQ(workspace->frontmostApplication(), nullptr);
  // Removing the active application posts its termination alone, with no deactivation before it.
  EXPECT_EQ(events, (std::vector<Event>{{NSWorkspace::didTerminateApplicationNotification, 10}}));
}

TEST_F(FakeWorkspaceTest, TerminationAndOpenRequestsAreRecordedNotCarriedOut) {
  auto running = workspace->addApplication(app(10));
  EXPECT_TRUE(running->terminate());
  EXPECT_FALSE(workspace->terminateApplication(99));
  EXPECT_EQ(workspace->terminationRequests(), (std::vector<std::int32_t>{10, 99}));
  // The accepted request leaves the application running; removeApplication is what ends one in the
  // fake.
  EXPECT_FALSE(running->isTerminated());

  EXPECT_TRUE(workspace->open("https://example.com/"));
  workspace->setOpenResult(false);
  EXPECT_FALSE(workspace->open("file:///Applications/Xcode.app/"));
  EXPECT_EQ(workspace->openedURLs(),
            (std::vector<std::string>{"https://example.com/", "file:///Applications/Xcode.app/"}));
}

TEST_F(FakeWorkspaceTest, TheAnnouncedProcessIsListedUntilItsAnnouncementGoes) {
  workspace->addApplication(app(10, true));
  // The description's process id 0 is replaced by the real one of this process.
  auto announcement = runOnMainUntilDone(workspace->announceCurrentProcess(app(0)));
  EXPECT_EQ(announcement->processIdentifier(), ::getpid());
  announcement->activate();
  ASSERT_NE(workspace->frontmostApplication(), nullptr);
  EXPECT_EQ(workspace->frontmostApplication()->processIdentifier(), ::getpid());

  // Releasing the announcement takes the process off the list, which leaves application 10 alone.
  announcement.reset();
  MainExecutor::shared()->runPending();
  EXPECT_EQ(workspace->runningApplications().size(), 1u);
  EXPECT_EQ(events.back(), (Event{NSWorkspace::didTerminateApplicationNotification, ::getpid()}));
}

TEST_F(FakeWorkspaceTest, TheSharedWorkspaceCanBeReplacedForTests) {
  NSWorkspace::setShared(workspace);
  EXPECT_EQ(NSWorkspace::shared(), workspace);
  NSWorkspace::setShared(nullptr);
}

}  // namespace
}  // namespace tarvix
