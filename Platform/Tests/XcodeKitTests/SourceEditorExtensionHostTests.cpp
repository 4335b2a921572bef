// The host against a real extension process (fixture/TestExtension.cpp): the bundle's executable
// started, its menu read, commands run and their edits applied or refused, overlapping invocations
// paired by id, and an extension that completes twice, breaks the protocol or dies.
#include "XcodeKit/XcodeKit.h"

#include "CommonTesting/Eventually.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/PropertyList.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// Each test gets its own bundle directory: SetUp binds the main executor to the test's thread,
// writes the property list and links the test executable in, and launch() then starts a host from
// it. Launching and performing are asynchronous, so runOnMainUntilDone drives them to a result or
// lets their exception reach the test. Commands are sent buffer(), altered in one case, so
// expected lines can be read against its two. What may happen after an answer, such as a process
// ending, is polled with eventually.
class SourceEditorExtensionHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    fs::create_directories(bundle / "Contents" / "MacOS");
    // The display name differs from the bundle name so that a test can tell which key the host
    // reads. CFBundleExecutable must match the link made below.
    PropertyList(PropertyListDictionary{{"CFBundleExecutable", std::string("TestExtension")},
                                        {"CFBundleDisplayName", std::string("Test Tools")},
                                        {"CFBundleName", std::string("TestExtension")}})
        .writeFile(bundle / "Contents" / "Info.plist", PropertyListFormat::xml);
    // The parent directories must exist first, as creating a link does not make them. Removing
    // this link later leaves the built executable alone.
    fs::create_symlink(XCODEKIT_TEST_EXTENSION, bundle / "Contents" / "MacOS" / "TestExtension");
  }

  std::shared_ptr<SourceEditorExtensionHost> launch() {
    return runOnMainUntilDone(SourceEditorExtensionHost::launch(bundle));
  }

  static XCSourceTextBuffer buffer() {
    XCSourceTextBuffer buffer;
    buffer.contentUTI = "public.objective-c-source";
    buffer.setCompleteBuffer("int x;\nint y;\n");
    buffer.selections = {{{1, 2}, {1, 2}}};
    return buffer;
  }

  // Must stay above bundle, whose initializer reads home.path(); members are initialized in
  // declaration order.
  testing::TemporaryHome home;
  fs::path bundle = home.path() / "Test.appex";
};

TEST_F(SourceEditorExtensionHostTest, StartsTheBundlesExecutableAndReadsItsMenu) {
  auto host = launch();
  EXPECT_TRUE(host->isRunning());
  EXPECT_EQ(host->displayName(), "Test Tools");
  ASSERT_EQ(host->commandDefinitions().size(), 7u);
  EXPECT_EQ(host->commandDefinitions()[0],
            (XCSourceEditorCommandDefinition{{XCSourceEditorCommandClassNameKey, "Upper"},
                                             {XCSourceEditorCommandIdentifierKey, "test.Upper"},
                                             {XCSourceEditorCommandNameKey, "Run Upper"}}));
  EXPECT_EQ(host->identifierForName("Run Twice"), "test.Twice");
  EXPECT_EQ(host->identifierForName("Run Nothing"), std::nullopt);

  // Taken before the host goes. Signal 0 delivers nothing and only asks whether the process
  // exists, so the check passes once it has exited and been reaped.
  const auto pid = host->processIdentifier();
  host.reset();
  EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(SourceEditorExtensionHostTest, AnEditComesBackAndAFailureLeavesTheBufferAsItWas) {
  auto host = launch();
  const auto upper = runOnMainUntilDone(host->perform("test.Upper", buffer()));
  EXPECT_EQ(upper.error, std::nullopt);
  EXPECT_EQ(upper.buffer.lines, (std::vector<std::string>{"INT X;\n", "INT Y;\n"}));
  // The caret was sent at (1, 2), so (0, 1) can only have come from the extension's answer.
  EXPECT_EQ(upper.buffer.selections, (std::vector<XCSourceTextRange>{{{0, 1}, {0, 1}}}));
  EXPECT_EQ(upper.buffer.contentUTI, "public.objective-c-source");

  // A failure the command itself reports arrives in the result's error, whereas trouble with the
  // host or protocol is thrown as XcodeKitHostError.
  const auto failed = runOnMainUntilDone(host->perform("test.Fail", buffer()));
  EXPECT_EQ(failed.error, NSError("TestExtension", 7, "Nothing to do here."));
  EXPECT_EQ(failed.buffer, buffer());

  const auto outside = runOnMainUntilDone(host->perform("test.Outside", buffer()));
  ASSERT_TRUE(outside.error);
  EXPECT_EQ(outside.error->localizedDescription(),
            "The extension's edit was refused: The selection end (5, 0) lies outside the buffer's 2 lines.");
  EXPECT_EQ(outside.buffer, buffer());
}

TEST_F(SourceEditorExtensionHostTest, OverlappingInvocationsArePairedWithTheirAnswers) {
  auto host = launch();
  auto later = spawn(MainExecutor::shared(), host->perform("test.Later", buffer()));
  const auto upper = runOnMainUntilDone(host->perform("test.Upper", buffer()));
  // Without this the test could pass with no overlap: the second command must finish while the
  // first is still open.
  EXPECT_FALSE(later.isDone());
  EXPECT_EQ(upper.buffer.lines[0], "INT X;\n");
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return later.isDone(); }));
  EXPECT_EQ(later.wait().buffer.lines, (std::vector<std::string>{"int x;\n", "int y;\n", "later\n"}));
}

TEST_F(SourceEditorExtensionHostTest, ASecondCompletionIsCountedAndChangesNothing) {
  auto host = launch();
  const auto result = runOnMainUntilDone(host->perform("test.Twice", buffer()));
  EXPECT_EQ(result.buffer.lines[0], "!int x;\n");
  // The duplicate can arrive after the first answer has been handed over, so its count is polled.
  EXPECT_TRUE(testing::eventually([&] { return host->repeatedCompletions() == 1; }));
  EXPECT_EQ(runOnMainUntilDone(host->perform("test.Upper", buffer())).buffer.lines[1], "INT Y;\n");
}

TEST_F(SourceEditorExtensionHostTest, WhatCannotBeSentFailsBeforeTheExtensionSeesIt) {
  auto host = launch();
  EXPECT_THROW(runOnMainUntilDone(host->perform("test.Missing", buffer())), XcodeKitHostError);
  auto latin1 = buffer();
  // 0xE9 opens a three-byte UTF-8 sequence, but a line feed follows, so the line is ill-formed.
  latin1.lines[0] = "caf\xe9\n";
  EXPECT_THROW(runOnMainUntilDone(host->perform("test.Upper", latin1)), XcodeKitHostError);
  EXPECT_EQ(runOnMainUntilDone(host->perform("test.Upper", buffer())).error, std::nullopt);
}

TEST_F(SourceEditorExtensionHostTest, AnExtensionThatBreaksTheProtocolOrDiesFailsItsCommands) {
  // Each command needs a fresh host, because either one leaves its host unusable.
  for (const char* command : {"test.Garbage", "test.Crash"}) {
    auto host = launch();
    try {
      runOnMainUntilDone(host->perform(command, buffer()));
      ADD_FAILURE() << command << " completed";
    } catch (const XcodeKitHostError& error) {
      const std::string expected =
          std::string(command) == "test.Crash" ? "stopped before it completed" : "a frame does not hold JSON";
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
    }
    EXPECT_TRUE(testing::eventually([&] { return !host->isRunning(); })) << command;
    EXPECT_THROW(runOnMainUntilDone(host->perform("test.Upper", buffer())), XcodeKitHostError) << command;
  }
}

TEST_F(SourceEditorExtensionHostTest, ABundleWithoutItsExecutableCannotBeLaunched) {
  fs::remove(bundle / "Contents" / "MacOS" / "TestExtension");
  EXPECT_THROW(launch(), XcodeKitHostError);
  // Here the whole bundle is absent, not just its executable.
  EXPECT_THROW(runOnMainUntilDone(SourceEditorExtensionHost::launch(home.path() / "None.appex")),
               XcodeKitHostError);
}

}  // namespace
}  // namespace tarvix
