// The agent's download and integrity check against Peers/MakerService, with a temporary HOME: the
// built stand-in agent is downloaded for real, checked and made executable.
#include "TarvixLSPService/AgentManager.h"

#include "AppConfig/AppConfig.h"
#include "TarvixLSPService/TarvixLSPSuggestionService.h"
#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using maker::Fault;
using Platform = AppConfig::PlatformType;

// A file that is missing or cannot be opened gives an empty string, so a comparison with expected
// bytes fails as an ordinary expectation instead of throwing.
std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Truncates an existing file in place, which keeps its mode and follows a symbolic link. The
// temporary stream is closed at the end of the statement, so the bytes are written out before the
// function returns.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

unsigned permissions(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type: a
  // regular file with mode 0100755 gives 0755.
  return status.st_mode & 07777;
}

// Flips the lowest bit of the middle byte, so the length stays the same and just the content, and
// with it the digest, changes. The input must not be empty.
std::string tampered(std::string bytes) {
  bytes[bytes.size() / 2] ^= 0x01;
  return bytes;
}

struct Finish {
  bool ready = false;
  std::string message;
};

// Marks a file immutable for its lifetime, so that even its owner (root included) cannot change its
// mode; false where the file system or the process's rights do not allow it.
class ImmutableFile {
 public:
  // A read-only descriptor is enough, as the flags are changed through ioctl and not by writing to
  // the file.
  explicit ImmutableFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    // The chain stops at the first step that fails, so set_ becomes true only once the flag is
    // really on. The present flags are read first and the immutable bit is added to them, because
    // FS_IOC_SETFLAGS replaces the whole set.
    set_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  // An immutable file can be neither changed nor deleted, so the flag has to go before the folder
  // around it can be removed. It is cleared only if this object set it, and the descriptor must
  // stay open until then.
  ~ImmutableFile() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  explicit operator bool() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

// Each test gets its own environment and manager. The callbacks set in SetUp collect what the
// manager reports, and waitForRun drives the main executor on the test's thread so that finishes
// can be delivered. Tests then compare the collected results with the files on disk and the
// requests the server saw.
class AgentManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    // finishes is filled and read without a lock, which relies on this callback running on the
    // thread that drives the main executor. Progress is guarded by a mutex instead, so it may be
    // reported from another thread.
    manager.setFinishCallback([this](bool ready, const std::string& message) {
      finishes.push_back({ready, message});
    });
    manager.setProgressCallBack([this](float fraction) {
      std::lock_guard lock(progressMutex);
      progress.push_back(fraction);
    });
  }
  // The platform is static state that outlives the fixture. Tests that spell out version 1.7.0
  // depend on it being internal again.
  void TearDown() override { AppConfig::setPlatform(Platform::internal); }

  std::string version() const { return AgentManager::agentVersion(); }
  fs::path folder() const { return environment.agentFolder(); }
  fs::path agentFile() const { return folder() / "tarvix-macos-x64"; }
  fs::path checksumFile() const { return folder() / ".agent-sha256"; }

  /// Drives the main executor until the run has finished (its callback ran and it is idle again).
  bool waitForRun(std::size_t finishCount = 1) {
    // finishCount is a total since the test began, as finishes is not cleared between runs: a
    // second run waits for 2. The idle check is needed too, because the callback comes while the
    // run still counts as in progress. After 20 seconds the result is false.
    return MainExecutor::shared()->runUntil(
        [&] { return finishes.size() >= finishCount && !manager.inProgress(); }, 20s);
  }

  // Declared before the manager, so the environment is set up before the manager is constructed
  // and is destroyed after it.
  testing::AgentTestEnvironment environment;
  AgentManager manager;
  std::vector<Finish> finishes;
  std::mutex progressMutex;
  std::vector<float> progress;
};

TEST_F(AgentManagerTest, LocationsAndAddressesFollowThePlatform) {
  const std::string base = environment.maker().service().baseURL() + "/agent/";
  // saas and poc share one version, so the third case meets the folder that the second one
  // created.
  const std::vector<std::pair<Platform, std::string>> cases = {
      {Platform::internal, "1.7.0"}, {Platform::saas, "1.7.0-saas"}, {Platform::poc, "1.7.0-saas"}};
  for (const auto& [platform, expectedVersion] : cases) {
    AppConfig::setPlatform(platform);
    // The same manager is used for every platform, so the check has to work out its locations anew
    // on each call.
    manager.checkAgentReady();
    const fs::path expectedFolder = environment.home() / ".tarvixforxcode" / expectedVersion;
    EXPECT_EQ(manager.cacheDir(), expectedFolder);
    EXPECT_EQ(manager.agentFileURL(), expectedFolder / "tarvix-macos-x64");
    EXPECT_EQ(manager.shaFileURL(), expectedFolder / ".agent-sha256");
    EXPECT_EQ(manager.downloadURLString(), base + expectedVersion + "/tarvix-macos-x64");
    EXPECT_EQ(manager.shaURLString(), base + expectedVersion + "/sha256");
    EXPECT_TRUE(fs::is_directory(expectedFolder)) << "the version folder is created";
    EXPECT_FALSE(manager.ready());
  }
}

TEST_F(AgentManagerTest, ADownloadWritesTheExecutableWithItsChecksumAndReportsProgress) {
  AppConfig::setPlatform(Platform::saas);
  manager.downloadAgentIfNeeded();
  ASSERT_TRUE(waitForRun());

  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_TRUE(finishes[0].ready);
  EXPECT_EQ(finishes[0].message, kAgentLoadedText);
  EXPECT_EQ(manager.cacheDir(), environment.home() / ".tarvixforxcode" / "1.7.0-saas");
  EXPECT_EQ(readFile(agentFile()), testing::AgentTestEnvironment::completionAgentBytes());
  EXPECT_EQ(permissions(agentFile()), 0755u);
  EXPECT_EQ(readFile(checksumFile()),
            maker::sha256Hex(testing::AgentTestEnvironment::completionAgentBytes()));
  // The two entries are the executable and the hidden checksum file, which a directory iterator
  // lists as well. A leftover partial download would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 2)
      << "nothing else is left";
  {
    std::lock_guard lock(progressMutex);
    ASSERT_FALSE(progress.empty());
    // is_sorted accepts equal neighbours, so a repeated fraction is fine, but a step backwards is
    // not.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_FLOAT_EQ(progress.back(), 1.0f);
  }

  // A new manager knows nothing of the run above, so its readiness can come only from the files on
  // disk.
  AgentManager fresh;
  fresh.checkAgentReady();
  EXPECT_TRUE(fresh.ready()) << "a later check finds the agent ready";
}

TEST_F(AgentManagerTest, WhenReadyNoRunStartsAndNoCallbackComes) {
  environment.installAgent();
  manager.checkAgentReady();
  ASSERT_TRUE(manager.ready());
  manager.downloadAgentIfNeeded();
  EXPECT_FALSE(manager.inProgress());
  // Runs whatever is already queued on the main executor, so that a callback posted by mistake
  // would show up in the next check.
  MainExecutor::shared()->runPending();
  EXPECT_TRUE(finishes.empty());
  EXPECT_TRUE(environment.maker().server().requests().empty());
}

TEST_F(AgentManagerTest, CallsDuringARunStartNothingAndTheRunFinishesOnce) {
  auto gate =
      environment.maker().server().holdAnswers("GET", maker::AgentDownloads::executablePath(version()));
  manager.downloadAgentIfNeeded();
  // The second request is the held download. Once both have reached the server, the run cannot
  // finish before the gate opens, so the calls below surely fall inside it.
  ASSERT_TRUE(environment.maker().server().waitForRequests(2));
  manager.downloadAgentIfNeeded();
  manager.redownloadAgent();
  EXPECT_FALSE(manager.ready()) << "a retry during a run marks the agent not ready";
  EXPECT_TRUE(manager.inProgress());
  // A retry from within the finish callback starts nothing either: the run is still under way there.
  manager.setFinishCallback([this](bool ready, const std::string& message) {
    finishes.push_back({ready, message});
    manager.redownloadAgent();
    manager.downloadAgentIfNeeded();
  });
  gate->release();
  ASSERT_TRUE(waitForRun());
  // The condition is never true, so this drives the executor for the full 200 ms and gives an
  // unwanted second finish time to arrive.
  MainExecutor::shared()->runUntil([] { return false; }, 200ms);

  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(environment.maker().server().requests().size(), 2u) << "one checksum fetch and one download";
  EXPECT_FALSE(manager.inProgress());
}

TEST_F(AgentManagerTest, ATamperedExecutableIsRefusedAndNothingStartableIsLeft) {
  environment.installAgent();  // a previous agent, replaced by the download
  // The published checksum stays that of the good executable, so the one flipped bit is what the
  // check has to catch.
  environment.downloads().replaceExecutableKeepingChecksum(
      version(), tampered(testing::AgentTestEnvironment::completionAgentBytes()));
  // downloadAgentIfNeeded would start nothing if it found the installed agent ready, so the run is
  // forced.
  manager.redownloadAgent();
  ASSERT_TRUE(waitForRun());

  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_FALSE(finishes[0].ready);
  EXPECT_EQ(finishes[0].message, kAgentIntegrityFailedText);
  EXPECT_FALSE(fs::exists(agentFile()));
  EXPECT_FALSE(fs::exists(agentFile().string() + ".download"));
  EXPECT_FALSE(manager.agentExists());

  environment.setAgentScript(JSON::object());
  EXPECT_THROW(TarvixLSPSuggestionService::make("/tmp"), TarvixError);
  EXPECT_TRUE(environment.agentMessages().empty()) << "no agent was started";
}

TEST_F(AgentManagerTest, TheServiceRefusesAnInstalledAgentChangedByOneByte) {
  manager.downloadAgentIfNeeded();
  ASSERT_TRUE(waitForRun());
  ASSERT_TRUE(finishes.at(0).ready);
  // The overwrite keeps the file's mode and leaves the stored checksum alone, so the content is
  // the sole difference from the good installation.
  writeFile(agentFile(), tampered(readFile(agentFile())));

  // The shared manager is a different object from the fixture's, which has just finished
  // successfully. It has to find the change by examining the files.
  AgentManager::shared().checkAgentReady();
  EXPECT_FALSE(AgentManager::shared().ready());
  try {
    // Caught by hand rather than with EXPECT_THROW, so that the error's kind and text can be
    // checked too. The line after it is reached only if no error was thrown.
    TarvixLSPSuggestionService::make(environment.home());
    ADD_FAILURE() << "the client was made";
  } catch (const TarvixError& error) {
    EXPECT_EQ(error.kind(), TarvixError::Kind::agentNotReady);
    EXPECT_EQ(std::string(error.what()), kAgentNotReadyText);
  }
  EXPECT_TRUE(environment.agentMessages().empty()) << "no agent was started";
}

TEST_F(AgentManagerTest, FailuresFinishOnceWithTheirMessageAndLeaveNoExecutable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> message;  // none: a transport failure's own description
  };
  const std::string agentPath = maker::AgentDownloads::executablePath("1.7.0");
  const std::string checksumPath = maker::AgentDownloads::checksumPath("1.7.0");
  const std::string digest = maker::sha256Hex(testing::AgentTestEnvironment::completionAgentBytes());
  const std::vector<Case> cases = {
      {"checksum with a line end", [&] { environment.downloads().setChecksumText("1.7.0", digest + "\n"); },
       std::string(kAgentIntegrityFailedText)},
      {"upper-case checksum",
       [&] {
         std::string upper = digest;
         std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
         environment.downloads().setChecksumText("1.7.0", upper);
       },
       std::string(kAgentIntegrityFailedText)},
      {"error pages", [&] { environment.downloads().remove("1.7.0"); },
       std::string(kAgentIntegrityFailedText)},
      {"no checksum this run",
       [&] { environment.maker().server().inject("GET", checksumPath, Fault::closeConnection()); },
       std::string(kAgentIntegrityFailedText)},
      {"the download breaks off",
       [&] { environment.maker().server().inject("GET", agentPath, Fault::closeConnection()); },
       std::nullopt},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(cases[index].name);
    // Puts the good executable back and clears the faults before the next case is arranged.
    // Otherwise the removal in the third case, for example, would still be in force in the fourth.
    environment.downloads().serveExecutable("1.7.0", testing::AgentTestEnvironment::completionAgentBytes());
    environment.maker().server().clearFaults();
    cases[index].arrange();
    manager.redownloadAgent();
    // The manager and finishes are shared by all cases, so the case at index 2 waits for the third
    // finish.
    ASSERT_TRUE(waitForRun(index + 1));
    ASSERT_EQ(finishes.size(), index + 1);
    EXPECT_FALSE(finishes.back().ready);
    if (cases[index].message) {
      EXPECT_EQ(finishes.back().message, *cases[index].message);
    } else {
      // The text of a transport failure is not fixed, so it is only required to say something and
      // not to be the success message.
      EXPECT_FALSE(finishes.back().message.empty());
      EXPECT_NE(finishes.back().message, kAgentLoadedText);
    }
    EXPECT_FALSE(fs::exists(agentFile()));
    EXPECT_FALSE(fs::exists(agentFile().string() + ".download"));
    // Looks at the disk again: whatever the failed run left behind, a checksum file included, must
    // not count as an installed agent.
    manager.checkAgentReady();
    EXPECT_FALSE(manager.ready());
  }
}

TEST_F(AgentManagerTest, TheDecisionWaitsForThisRunsChecksum) {
  // A checksum left from before that matches the new executable must not decide this run: the run's
  // own checksum, which arrives late and differs, does.
  fs::create_directories(folder());
  writeFile(checksumFile(), maker::sha256Hex(testing::AgentTestEnvironment::completionAgentBytes()));
  environment.downloads().setChecksumText(version(), std::string(64, '0'));
  auto gate = environment.maker().server().holdAnswers("GET", maker::AgentDownloads::checksumPath(version()));
  manager.downloadAgentIfNeeded();
  // Progress of 1.0 shows that the executable has arrived in full while the checksum is still held
  // back, so from here on the checksum is all the run is waiting for.
  ASSERT_TRUE(MainExecutor::shared()->runUntil(
      [&] {
        std::lock_guard lock(progressMutex);
        return !progress.empty() && progress.back() == 1.0f;
      },
      20s));
  // runUntil returns false when its time runs out, so the expected result is 300 ms without a
  // finish.
  EXPECT_FALSE(MainExecutor::shared()->runUntil([&] { return !finishes.empty(); }, 300ms))
      << "no decision before the checksum has arrived";

  gate->release();
  ASSERT_TRUE(waitForRun());
  EXPECT_FALSE(finishes[0].ready);
  EXPECT_EQ(finishes[0].message, kAgentIntegrityFailedText);
  // This run's checksum has replaced the older one on disk even though the run failed.
  EXPECT_EQ(readFile(checksumFile()), std::string(64, '0'));
  EXPECT_FALSE(fs::exists(agentFile()));
}

TEST_F(AgentManagerTest, NothingOutsideTheVersionFolderIsWrittenOrRemoved) {
  // The manager downloads before any check, as the host app may; links planted in the version folder
  // are replaced, never followed, and a folder in the way is not emptied.
  const fs::path outside = environment.home() / "outside.txt";
  const fs::path otherVersion = environment.home() / ".tarvixforxcode" / "0.9" / "tarvix-macos-x64";
  writeFile(outside, "keep me");
  fs::create_directories(otherVersion.parent_path());
  writeFile(otherVersion, "older agent");
  fs::create_directories(folder());
  fs::create_symlink(outside, agentFile());
  // The partial download has a predictable name beside the agent, so a link there could also lead
  // a write outside the folder.
  fs::create_symlink(outside, agentFile().string() + ".download");
  fs::create_symlink(outside, checksumFile());

  manager.downloadAgentIfNeeded();
  ASSERT_TRUE(waitForRun());
  EXPECT_TRUE(finishes[0].ready);
  EXPECT_EQ(readFile(outside), "keep me");
  EXPECT_EQ(readFile(otherVersion), "older agent");
  EXPECT_FALSE(fs::is_symlink(agentFile()));
  EXPECT_FALSE(fs::is_symlink(checksumFile()));
  EXPECT_TRUE(fs::exists(environment.home() / "outside.txt"));

  // Now a folder that is not empty stands where the executable belongs. The run has to fail rather
  // than clear it away.
  fs::remove(agentFile());
  fs::create_directories(agentFile() / "inside");
  writeFile(agentFile() / "inside" / "file", "kept");
  manager.redownloadAgent();
  ASSERT_TRUE(waitForRun(2));
  EXPECT_FALSE(finishes[1].ready);
  EXPECT_EQ(readFile(agentFile() / "inside" / "file"), "kept");
}

TEST_F(AgentManagerTest, AStalledDownloadFailsOnceAndARetryStartsAfresh) {
  // libcurl measures a stall in real time (not on the test clock): this manager gives up after a
  // second instead of a minute.
  AgentManager stalling(1s);
  std::vector<Finish> outcomes;
  stalling.setFinishCallback([&](bool ready, const std::string& message) {
    outcomes.push_back({ready, message});
  });
  // Does the same as waitForRun, but for this manager and its own list of outcomes.
  const auto finished = [&](std::size_t count) {
    return MainExecutor::shared()->runUntil(
        [&] { return outcomes.size() >= count && !stalling.inProgress(); }, 20s);
  };
  auto& server = environment.maker().server();
  const std::string agentPath = maker::AgentDownloads::executablePath(version());
  // The fault is limited to one request, so the retry for the same path gets a normal answer.
  server.inject("GET", agentPath, Fault::stallAfterHeaders(), 1);

  stalling.downloadAgentIfNeeded();
  ASSERT_TRUE(finished(1));
  // Leaves time for a second finish of the failed run, which would otherwise be mistaken for the
  // retry's outcome.
  MainExecutor::shared()->runUntil([] { return false; }, 200ms);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].ready);
  EXPECT_FALSE(outcomes[0].message.empty());
  EXPECT_NE(outcomes[0].message, kAgentLoadedText);
  EXPECT_FALSE(fs::exists(agentFile()));
  EXPECT_FALSE(fs::exists(agentFile().string() + ".download"));

  stalling.redownloadAgent();
  ASSERT_TRUE(finished(2));
  EXPECT_TRUE(outcomes[1].ready) << outcomes[1].message;
  // One request stalled and one succeeded: the manager did not try again by itself.
  EXPECT_EQ(server.requests("GET", agentPath).size(), 2u);
  EXPECT_EQ(readFile(agentFile()), testing::AgentTestEnvironment::completionAgentBytes());
}

TEST_F(AgentManagerTest, SymbolicLinksAreNotTheAgentAndTheNextDownloadReplacesThem) {
  // Each link leads to files that would pass the check: another program with its own digest.
  const std::string otherProgram = "#!/bin/sh\necho another program\n";
  const fs::path elsewhere = environment.home() / "elsewhere";
  struct Case {
    const char* name;
    fs::path link;
  };
  const std::vector<Case> cases = {{"the version folder", folder()},
                                   {"the agent file", agentFile()},
                                   {"the checksum file", checksumFile()}};
  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(cases[index].name);
    // remove_all does not follow a symbolic link, so if the folder is one, just the link goes and
    // its target stays.
    fs::remove_all(folder());
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    writeFile(elsewhere / "tarvix-macos-x64", otherProgram);
    writeFile(elsewhere / ".agent-sha256", maker::sha256Hex(otherProgram));
    // With the folder itself as the link, both files are reached through it. The parent must exist
    // before the link can be made.
    if (cases[index].link == folder()) {
      fs::create_directories(folder().parent_path());
      fs::create_directory_symlink(elsewhere, folder());
    } else {
      fs::create_directories(folder());
      // Both files start out real and matching, then one is swapped for a link to its namesake in
      // elsewhere. The link is thus the only reason to refuse: the checksum case, for instance,
      // points to elsewhere/.agent-sha256 with the same digest.
      writeFile(agentFile(), otherProgram);
      writeFile(checksumFile(), maker::sha256Hex(otherProgram));
      fs::remove(cases[index].link);
      fs::create_symlink(elsewhere / cases[index].link.filename(), cases[index].link);
    }

    manager.checkAgentReady();
    EXPECT_FALSE(manager.ready());

    // No forced download is needed, as the refused link leaves the agent not ready.
    manager.downloadAgentIfNeeded();
    ASSERT_TRUE(waitForRun(index + 1));
    EXPECT_TRUE(finishes.back().ready) << finishes.back().message;
    EXPECT_FALSE(fs::is_symlink(cases[index].link));
    EXPECT_EQ(readFile(agentFile()), testing::AgentTestEnvironment::completionAgentBytes());
    EXPECT_EQ(readFile(elsewhere / "tarvix-macos-x64"), otherProgram)
        << "nothing was written through the link";
    EXPECT_EQ(readFile(elsewhere / ".agent-sha256"), maker::sha256Hex(otherProgram));
  }
}

TEST_F(AgentManagerTest, AVerifiedAgentWithoutItsExecuteBitIsMadeExecutableAgain) {
  environment.installAgent();
  ASSERT_EQ(::chmod(agentFile().c_str(), 0644), 0);
  // The check itself repairs the mode, from 0644 to 0755, without a download.
  manager.checkAgentReady();
  EXPECT_TRUE(manager.ready());
  EXPECT_EQ(permissions(agentFile()), 0755u);

  // The bit has to be taken away before the file is locked, since chmod on an immutable file fails
  // with EPERM.
  ASSERT_EQ(::chmod(agentFile().c_str(), 0644), 0);
  const ImmutableFile locked(agentFile());
  // The repair above has been checked by now, but the test is still reported as skipped.
  if (!locked) GTEST_SKIP() << "cannot make a file immutable here";
  AgentManager::shared().checkAgentReady();
  EXPECT_FALSE(AgentManager::shared().ready());
  // The content is still right, so the failed chmod is what keeps the agent from being ready, and
  // its system error text becomes the message.
  EXPECT_EQ(AgentManager::shared().callbackMsg(), std::system_category().message(EPERM));
  try {
    TarvixLSPSuggestionService::make(environment.home());
    ADD_FAILURE() << "the client was made";
  } catch (const TarvixError& error) {
    EXPECT_EQ(error.kind(), TarvixError::Kind::agentNotReady) << error.what();
  }
  EXPECT_TRUE(environment.agentMessages().empty()) << "no agent was started";
}

TEST(AgentIntegrityTest, TheDigestMustMatchExactly) {
  const testing::TemporaryHome home;
  const fs::path file = home.path() / "agent";
  writeFile(file, "abc");
  // The SHA-256 digest of the three bytes "abc", a well-known test value, in lower-case
  // hexadecimal.
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(AgentManager::checkIntegrity(file, digest));
  // Each variant stands for the same digest, but a line end, a leading space or upper-case letters
  // are enough to refuse it, as the text is not normalised.
  EXPECT_FALSE(AgentManager::checkIntegrity(file, digest + "\n"));
  EXPECT_FALSE(AgentManager::checkIntegrity(file, " " + digest));
  EXPECT_FALSE(
      AgentManager::checkIntegrity(file, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  // A file that cannot be read counts as a mismatch and gives false rather than an exception.
  EXPECT_FALSE(AgentManager::checkIntegrity(home.path() / "missing", digest));
  EXPECT_FALSE(AgentManager::checkIntegrity(home.path(), digest)) << "a folder cannot be read as the agent";
}

}  // namespace
}  // namespace tarvix
