// What a launch hands to the child besides its arguments: descriptors passed on as 3 and up, standard
// output appended to a file, a parent-death signal (and the same start-up whichever way the child is
// started), and the ways of waiting for and ending children: a bounded wait, several ended at once.
#include "Foundation/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// Launches small real programs, and a helper that lists its open descriptors, then judges each
// launch by the output, the log file or the way the child ended. Pipes made by the test carry what
// a child writes to descriptors passed to it. SetUp binds the main executor to the test's thread
// before anything is launched. Waits that might not end by themselves are given a limit well below
// the 30 seconds that the sleeping children would take.
ProcessSpec shell(std::string script) {
  return {.executable = "/bin/sh", .arguments = {"-c", std::move(script)}};
}

// End of file comes only when no write end is open any more, the caller's own included, so close
// that one first or this waits forever. A read error ends the loop as well.
std::string readToEnd(int fd) {
  std::string read;
  char buffer[256];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) read.append(buffer, count);
  return read;
}

// Owns both ends of a pipe, with -1 for an end that was never opened or is already closed.
// Close-on-exec keeps the ends out of children unless one is passed on purpose.
struct OwnPipe {
  int read = -1;
  int write = -1;
  OwnPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~OwnPipe() {
    closeWrite();
    if (read >= 0) ::close(read);
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    // Forgetting the number keeps the destructor from closing it again, when it may already belong
    // to another file.
    write = -1;
  }
};

// Comparing with the whole value checks that a signal ended the child as well as which one, so an
// exit status with the same number does not match.
ProcessTermination endedBy(int signal) {
  return {ProcessTermination::Reason::uncaughtSignal, signal};
}

class ProcessHandOverTest : public ::testing::Test {
 protected:
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }
  void TearDown() override { fs::remove_all(folder_); }
  const fs::path folder_ = testing::makeTemporaryDirectory("tarvix-process");
};

TEST_F(ProcessHandOverTest, PassedDescriptorsBecomeThreeAndUpInTheirOrderAndStayTheCallers) {
  OwnPipe first, second;
  ASSERT_GE(first.read, 0);
  ASSERT_GE(second.read, 0);
  auto options = shell("echo to-three >&3; echo to-four >&4");
  // The position in the list sets the child's number, whatever the number is here: the first
  // becomes 3, the second 4.
  options.passedDescriptors = {first.write, second.write};
  EXPECT_TRUE(Process::run(options).termination.succeeded());
  EXPECT_GE(::fcntl(first.write, F_GETFD), 0) << "the caller's descriptor is still open";
  // The parent's copies must go before the reads, or readToEnd would never see the end.
  first.closeWrite();
  second.closeWrite();
  EXPECT_EQ(readToEnd(first.read), "to-three\n");
  EXPECT_EQ(readToEnd(second.read), "to-four\n");

  OwnPipe pipe;
  // Three standard streams and the passed write end make 0 to 3; a leaked read end would add a
  // line.
  auto listing = Process::run(
      {.executable = FOUNDATION_TEST_HELPER, .arguments = {"list-fds"}, .passedDescriptors = {pipe.write}});
  EXPECT_EQ(listing.standardOutput, "0\n1\n2\n3\n") << "nothing else leaks in";

  constexpr int kNotOpen = 999'999;
  // Makes sure the number really is unused, so the exception below comes from the bad descriptor.
  ASSERT_EQ(::fcntl(kNotOpen, F_GETFD), -1);
  EXPECT_THROW(Process::run({.executable = "/bin/true", .passedDescriptors = {kNotOpen}}), std::system_error);
}

TEST_F(ProcessHandOverTest, StandardOutputIsAppendedToAFileCreatedOwnerOnly) {
  const auto log = folder_ / "child.log";
  auto options = shell("echo out; echo err >&2");
  options.standardOutput = StandardOutput::file;
  options.standardError = StandardError::standardOutput;
  options.outputFile = log;
  // The second run shows that the file is appended to: truncating it would leave one out and err
  // pair, not two.
  for (int run = 0; run < 2; ++run) {
    auto result = Process::run(options);
    EXPECT_TRUE(result.termination.succeeded());
    EXPECT_EQ(result.standardOutput, "");
  }
  std::stringstream written;
  written << std::ifstream(log).rdbuf();
  EXPECT_EQ(written.str(), "out\nerr\nout\nerr\n");
  // The mask leaves out bits such as setuid and the sticky bit; what remains must be 0600.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  options.outputFile = folder_ / "missing" / "child.log";
  EXPECT_THROW(Process::run(options), std::system_error);
}

// A parent-death signal has the child started by fork and exec; it must start as a spawned one does
// (ProcessTests checks that it fails to start alike too).
TEST_F(ProcessHandOverTest, AChildWithAParentDeathSignalStartsAsAnyOther) {
  // Each check in the loop runs twice, first without a signal and then with SIGTERM, so the two
  // ways of starting a child are held to the same results.
  for (const std::optional<int> deathSignal : {std::optional<int>(), std::optional<int>(SIGTERM)}) {
    SCOPED_TRACE(deathSignal ? "forked" : "spawned");
    const auto with = [&deathSignal](ProcessSpec options) {
      options.parentDeathSignal = deathSignal;
      return options;
    };
    // The given environment replaces the parent's instead of adding to it, so env prints a single
    // line.
    EXPECT_EQ(
        Process::run(with({.executable = "/usr/bin/env", .environment = ProcessEnvironment{{"ONLY", "one"}}}))
            .standardOutput,
        "ONLY=one\n");
    EXPECT_EQ(Process::run(with({.executable = "/bin/pwd", .currentDirectory = folder_})).standardOutput,
              folder_.string() + "\n");
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    OwnPipe pipe;
    auto listing = Process::run(with({.executable = FOUNDATION_TEST_HELPER,
                                      .arguments = {"list-fds"},
                                      .passedDescriptors = {pipe.write}}));
    ::close(leaked);
    // The descriptor opened without close-on-exec would survive an exec, so its absence shows that
    // the launch itself keeps it from the child.
    EXPECT_EQ(listing.standardOutput, "0\n1\n2\n3\n");
    // This test program ignores SIGPIPE; its children must not inherit that.
    EXPECT_EQ(Process::run(with(shell("kill -PIPE $$"))).termination, endedBy(SIGPIPE));
    // cat ends only at the end of its input, so run has to close the pipe after writing the text.
    auto input = with({.executable = "/bin/cat", .standardInput = StandardInput::pipe});
    EXPECT_EQ(Process::run(input, "fed").standardOutput, "fed");
  }
  // Zero is not a signal to deliver, so it is refused and not taken to mean none.
  EXPECT_THROW(Process::run({.executable = "/bin/true", .parentDeathSignal = 0}), std::invalid_argument);
  EXPECT_THROW(Process::launchDetached({.executable = "/bin/true",
                                        .standardOutput = StandardOutput::discard,
                                        .standardError = StandardError::discard,
                                        .parentDeathSignal = SIGTERM}),
               std::invalid_argument);
}

TEST_F(ProcessHandOverTest, AChildWithAParentDeathSignalGetsItWhenTheThreadThatLaunchedItEnds) {
  std::shared_ptr<Process> orphan;
  // Linux ties this signal to the thread that created the child, not to the whole process, so
  // letting a short-lived thread launch it is enough. The handle lives outside the thread and can
  // still be waited on after the join.
  std::thread([&orphan] {
    orphan = Process::launch({.executable = "/bin/sleep", .arguments = {"30"}, .parentDeathSignal = SIGTERM});
  }).join();
  EXPECT_EQ(orphan->waitUntilExit(std::chrono::seconds(10)), endedBy(SIGTERM));

  // Launched from the test's own thread, which is still running, so the bounded wait runs out and
  // gives nullopt.
  auto kept =
      Process::launch({.executable = "/bin/sleep", .arguments = {"30"}, .parentDeathSignal = SIGTERM});
  EXPECT_EQ(kept->waitUntilExit(std::chrono::milliseconds(100)), std::nullopt) << "its launcher still runs";
  kept->kill();
  EXPECT_EQ(kept->waitUntilExit(std::chrono::seconds(10)), endedBy(SIGKILL));
  // The way it ended is remembered: a wait of zero answers at once, though the child was already
  // collected.
  EXPECT_EQ(kept->waitUntilExit(std::chrono::milliseconds(0)), endedBy(SIGKILL)) << "asked again";
}

// The receiver is taken by value so that the coroutine keeps its own across the suspension,
// whatever becomes of the caller's argument.
Task<std::optional<std::string>> nextChunk(ChannelReceiver<std::string> receiver) {
  auto chunk = co_await receiver.next();
  co_return chunk;
}

TEST_F(ProcessHandOverTest, SeveralProcessesAreTerminatedTogetherWithinOneGracePeriod) {
  // The shell says ready only after it has begun to ignore SIGTERM. Without waiting for that line,
  // the signal could arrive first and end it, and the SIGKILL expected below would never be
  // needed.
  auto stubborn = Process::launch(shell("trap '' TERM; echo ready; while :; do sleep 1; done"));
  ASSERT_EQ(runOnMainUntilDone(nextChunk(stubborn->takeStandardOutput())), "ready\n");  // the trap is set
  auto willing = Process::launch({.executable = "/bin/sleep", .arguments = {"30"}});
  std::vector<ProcessReference> references;
  references.emplace_back(stubborn->pid());
  references.emplace_back(willing->pid());
  references.emplace_back(-1);  // names no process: left out
  EXPECT_FALSE(references.back().isValid());

  EXPECT_TRUE(
      ProcessReference::terminateAll(references, std::chrono::milliseconds(200), std::chrono::seconds(10)));
  // It ignores SIGTERM through the 200 ms of grace and is then killed, while the sleep goes at the
  // first signal. The call still succeeds with the invalid reference in the list.
  EXPECT_EQ(stubborn->waitUntilExit(), endedBy(SIGKILL));
  EXPECT_EQ(willing->waitUntilExit(), endedBy(SIGTERM));
  EXPECT_TRUE(
      ProcessReference::terminateAll(references, std::chrono::milliseconds(200), std::chrono::seconds(10)))
      << "those that have ended count as ended";
}

}  // namespace
}  // namespace tarvix
