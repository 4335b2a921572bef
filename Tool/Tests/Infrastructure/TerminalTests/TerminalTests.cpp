// The process runner: the shell call, running to the end, streaming with input and termination, the
// environment it gives, large output, and characters split between reads.
#include "Terminal/Terminal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

namespace tarvix {
namespace {

using Env = std::map<std::string, std::string>;

// Runs real child processes through Terminal and checks their output and the way they end. A
// command is either run to its end, giving the whole output or an exception, or streamed, where
// drainOnMain gathers the chunks and keeps the closing error beside them, and terminationOf
// reduces that error to a reason and a status. The coroutines are driven by runOnMainUntilDone on
// the test's own thread, which the fixture must first bind to the main executor.
struct StreamOutcome {
  std::string text;
  std::exception_ptr error;
};

// An empty chunk ends the loop, while a stream that ends with an error throws out of next(). Both
// references must outlive the task; drainOnMain ensures this by waiting for it.
Task<void> collect(TerminalStream& stream, std::string& text) {
  while (auto chunk = co_await stream.next()) text += *chunk;
}

// The text is filled through a reference, so what arrived before a failure is kept: a child that
// prints and then exits with 5 gives both its text and the error.
StreamOutcome drainOnMain(TerminalStream& stream) {
  StreamOutcome outcome;
  try {
    runOnMainUntilDone(collect(stream, outcome.text));
  } catch (...) {
    outcome.error = std::current_exception();
  }
  return outcome;
}

/// The error a stream ended with, as a TerminationError (fails the test for anything else).
std::optional<ProcessTermination> terminationOf(const StreamOutcome& outcome) {
  // No error means a clean end, so a child that exited with 0 gives no termination at all.
  if (!outcome.error) return std::nullopt;
  try {
    std::rethrow_exception(outcome.error);
  } catch (const Terminal::TerminationError& error) {
    return ProcessTermination{error.reason(), error.status()};
  } catch (const std::exception& error) {
    ADD_FAILURE() << "unexpected error: " << error.what();
  }
  return std::nullopt;
}

std::string run(Terminal& terminal, const std::string& script, const Env& environment = {}) {
  return runOnMainUntilDone(terminal.runCommand("/bin/sh", {"-c", script}, "", environment));
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }
  Terminal terminal;
};

TEST_F(TerminalTest, RunCommandSyncReturnsTheOutputUntrimmed) {
  EXPECT_EQ(terminal.runCommandSync("echo hi"), "hi\n");
  EXPECT_EQ(terminal.runCommandSync("echo out; echo err >&2"), "out\n");
  // More than a pipe usually holds (64 KiB), so the output has to be read while the child still
  // runs, or the child would block on writing and never exit.
  EXPECT_EQ(terminal.runCommandSync("head -c 400000 /dev/zero | tr '\\0' a").size(), 400000u);
}

TEST_F(TerminalTest, RunCommandSyncFailures) {
  // The second command exits with 0 but prints the bytes FF FE, which are not UTF-8; that counts
  // as a failed command too.
  const std::pair<const char*, const char*> cases[] = {
      {"exit 3", "Command failed with status 3"},
      {"printf '\\377\\376'", "Failed to read command output"},
  };
  for (const auto& [command, message] : cases) {
    try {
      terminal.runCommandSync(command);
      ADD_FAILURE() << command << " succeeded";
    } catch (const Terminal::ShellError& error) {
      EXPECT_EQ(error.kind(), Terminal::ShellError::Kind::commandFailed);
      EXPECT_EQ(error.message(), message);
    }
  }
}

TEST_F(TerminalTest, RunCommandReturnsTheWholeOutputOrThrowsWithIt) {
  EXPECT_EQ(run(terminal, "printf '  padded\\n\\n'"), "  padded\n\n");
  // Unlike runCommandSync, this call returns the error output as well: 3,000,000 `a` and 3,000,000
  // `b` make 6,000,000 bytes.
  EXPECT_EQ(
      run(terminal, "head -c 3000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero | tr '\\0' b >&2")
          .size(),
      6000000u);
  EXPECT_EQ(run(terminal, "printf '\\377'"), "") << "output that is not UTF-8 reads as empty";

  try {
    run(terminal, "echo 'no such thing' >&2; exit 2");
    ADD_FAILURE() << "succeeded";
  } catch (const Terminal::LocalizedTerminationError& error) {
    // The child's own output, here from its error output, becomes the description; the generic
    // sentence below is used when it printed nothing.
    EXPECT_EQ(error.errorDescription(), "no such thing\n");
    EXPECT_EQ(error.terminationError().status(), 2);
  }
  // A failing command that prints nothing is still a failure.
  try {
    run(terminal, "exit 2");
    ADD_FAILURE() << "succeeded";
  } catch (const Terminal::LocalizedTerminationError& error) {
    EXPECT_EQ(error.terminationError().reason(), ProcessTermination::Reason::exit);
    EXPECT_EQ(error.terminationError().status(), 2);
    EXPECT_EQ(error.errorDescription(), "The command exited with status 2.");
  }
  EXPECT_THROW(runOnMainUntilDone(terminal.runCommand("/no/such/program", {}, "", {})), ProcessLaunchError);
}

TEST_F(TerminalTest, GivesTheChildUTF8AsItsLanguageUnlessTheCallerSetsOne) {
  const char* previous = std::getenv("LANG");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = previous ? previous : "";
  ::setenv("LANG", "C", 1);
  ::setenv("TARVIX_TERMINAL_TEST", "inherited", 1);
  // The parent's `C` is replaced, while other variables pass through unchanged.
  EXPECT_EQ(run(terminal, "printf '%s %s' \"$LANG\" \"$TARVIX_TERMINAL_TEST\""), "en_US.UTF-8 inherited");
  EXPECT_EQ(run(terminal, "printf '%s %s' \"$LANG\" \"$EXTRA\"", {{"LANG", "de_DE.UTF-8"}, {"EXTRA", "x"}}),
            "de_DE.UTF-8 x");
  EXPECT_EQ(runOnMainUntilDone(terminal.runCommand("/bin/pwd", {}, "/tmp", {})), "/tmp\n");
  ::unsetenv("TARVIX_TERMINAL_TEST");
  // Tells an unset variable from an empty one, so later tests find the environment as it was.
  if (previous) {
    ::setenv("LANG", saved.c_str(), 1);
  } else {
    ::unsetenv("LANG");
  }
}

TEST_F(TerminalTest, StreamsBothOutputsInOrderAndEndsByTheExitStatus) {
  auto stream = terminal.streamCommand("/bin/sh", {"-c", "echo a; echo b >&2; echo c"}, "", {});
  auto outcome = drainOnMain(stream);
  EXPECT_EQ(outcome.text, "a\nb\nc\n");
  EXPECT_FALSE(outcome.error);

  auto failing = terminal.streamCommand("/bin/sh", {"-c", "echo last words; exit 5"}, "", {});
  auto failed = drainOnMain(failing);
  // The output comes out before the error, although the child failed.
  EXPECT_EQ(failed.text, "last words\n");
  EXPECT_EQ(terminationOf(failed), (ProcessTermination{ProcessTermination::Reason::exit, 5}));
  EXPECT_FALSE(terminal.isRunning());
}

TEST_F(TerminalTest, WrittenInputReachesTheChildAndClosesIt) {
  auto stream = terminal.streamCommand("/bin/cat", {}, "", {});
  EXPECT_TRUE(terminal.isRunning());
  // Writing also closes the input. Without that, `cat` would wait for more and the drain below
  // would not end.
  runOnMainUntilDone(terminal.writeInput("to cat and back"));
  runOnMainUntilDone(terminal.writeInput("ignored: the input is closed"));
  auto outcome = drainOnMain(stream);
  EXPECT_EQ(outcome.text, "to cat and back");
  EXPECT_FALSE(outcome.error);
}

TEST_F(TerminalTest, ATerminatedOrReplacedStreamEndsWithStatusOne) {
  auto first = terminal.streamCommand("/bin/sleep", {"30"}, "", {});
  auto second = terminal.streamCommand("/bin/sleep", {"30"}, "", {});  // terminates the first
  // A stopped child is reported as an exit with status 1, not as ended by a signal.
  EXPECT_EQ(terminationOf(drainOnMain(first)), (ProcessTermination{ProcessTermination::Reason::exit, 1}));
  EXPECT_TRUE(terminal.isRunning());
  runOnMainUntilDone(terminal.terminate());
  EXPECT_FALSE(terminal.isRunning());
  // The stream is read only after terminate() is done, so its ending has to be kept for a late
  // reader.
  EXPECT_EQ(terminationOf(drainOnMain(second)), (ProcessTermination{ProcessTermination::Reason::exit, 1}));
}

TEST_F(TerminalTest, AStreamThatCannotStartEndsWithTheLaunchError) {
  // A failed launch does not throw here; the error waits until the stream is read.
  auto stream = terminal.streamCommand("/no/such/program", {}, "", {});
  auto outcome = drainOnMain(stream);
  // Has to stop the test when there is no error, as rethrowing a null exception_ptr is undefined.
  ASSERT_TRUE(outcome.error);
  EXPECT_THROW(std::rethrow_exception(outcome.error), ProcessLaunchError);
}

TEST_F(TerminalTest, ACharacterSplitBetweenReadsArrivesWhole) {
  // C3 opens a two-byte character and stays pending. A9 completes it as é, leaving E4 B8, two of
  // the three bytes of 中. AD completes that, leaving three of the four bytes that the final 80
  // closes.
  std::string pending = "ab\xC3";
  EXPECT_EQ(takeWholeUTF8Characters(pending), "ab");
  EXPECT_EQ(pending, "\xC3");
  pending += "\xA9\xE4\xB8";
  EXPECT_EQ(takeWholeUTF8Characters(pending), "\xC3\xA9");
  pending += "\xAD\xF0\x9F\x98";
  EXPECT_EQ(takeWholeUTF8Characters(pending), "\xE4\xB8\xAD");
  pending += "\x80";
  EXPECT_EQ(takeWholeUTF8Characters(pending), "\xF0\x9F\x98\x80");
  EXPECT_EQ(pending, "");

  // A child that pauses inside a character: its two halves come in separate reads.
  auto stream = terminal.streamCommand("/bin/sh",
                                       {"-c",
                                        "printf 'caf\\303'; sleep 0.2; printf '\\251 \\344\\270'; "
                                        "sleep 0.2; printf '\\255\\n'"},
                                       "", {});
  EXPECT_EQ(drainOnMain(stream).text, "café 中\n");
}

}  // namespace
}  // namespace tarvix
