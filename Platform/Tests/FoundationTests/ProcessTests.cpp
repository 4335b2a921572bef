// Child processes: exact arguments and environment, collected and streamed output, large output on
// both pipes, standard input, exit status versus signal versus failure to start, descriptors and
// signal dispositions the child gets, termination and cancellation.
#include "Foundation/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// The script is one argument after -c. A further argument that a test appends reaches the script
// as $0, which the detached child below uses for its report path.
ProcessSpec shell(std::string script) {
  return {.executable = "/bin/sh", .arguments = {"-c", std::move(script)}};
}

// The receiver is taken by value so that it lives in the coroutine while that is suspended. The
// loop ends when next() gives no chunk, so the result is complete only once the stream has closed.
Task<std::string> readAll(ChannelReceiver<std::string> receiver) {
  std::string all;
  while (auto chunk = co_await receiver.next()) all += *chunk;
  co_return all;
}

class ProcessTest : public ::testing::Test {
 protected:
  // The tests drive the main executor from their own thread, through runUntil and
  // runOnMainUntilDone, so it is bound to that thread before each body runs.
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }
};

TEST_F(ProcessTest, PassesArgumentsExactlyWithoutAShell) {
  // The format ends in a backslash and an n, which printf itself turns into a line feed. It
  // repeats the format for each argument, so five arguments give five lines and the empty one
  // still shows as []. A shell in between would expand $HOME and split at the semicolon and the
  // bar.
  auto result = Process::run({.executable = "/usr/bin/printf",
                              .arguments = {"[%s]\\n", "two words", "$HOME", "", "'quoted'", "a;b|c"}});
  EXPECT_TRUE(result.termination.succeeded());
  EXPECT_EQ(result.standardOutput, "[two words]\n[$HOME]\n[]\n['quoted']\n[a;b|c]\n");
}

TEST_F(ProcessTest, GivesTheChildExactlyTheEnvironmentAsked) {
  // The env program prints its whole environment, so an exact match shows that not even PATH was
  // added.
  auto exact =
      Process::run({.executable = "/usr/bin/env", .environment = ProcessEnvironment{{"ONLY", "this one"}}});
  EXPECT_EQ(exact.standardOutput, "ONLY=this one\n");

  ::setenv("TARVIX_PROCESS_TEST", "inherited", 1);
  // Without an environment in the spec the child gets the parent's, so the variable has to be set
  // before the launch. It can go once run has returned, as the output is collected by then.
  auto inherited = Process::run(shell("printf %s \"$TARVIX_PROCESS_TEST\""));
  ::unsetenv("TARVIX_PROCESS_TEST");
  EXPECT_EQ(inherited.standardOutput, "inherited");
}

TEST_F(ProcessTest, StartsInTheFolderAsked) {
  auto folder = testing::makeTemporaryDirectory("tarvix-process");
  // The program /bin/pwd, unlike the shell's builtin, resolves symbolic links, so the comparison
  // needs a folder whose own path has none.
  auto result = Process::run({.executable = "/bin/pwd", .currentDirectory = folder});
  EXPECT_EQ(result.standardOutput, folder.string() + "\n");
  fs::remove_all(folder);
}

TEST_F(ProcessTest, KeepsStandardErrorApartOrMergedInOrder) {
  auto apart = Process::run(shell("echo out; echo err >&2; echo out2"));
  EXPECT_EQ(apart.standardOutput, "out\nout2\n");
  EXPECT_EQ(apart.standardError, "err\n");

  auto options = shell("echo one; echo two >&2; echo three");
  // Both streams now share one pipe, where the writes of a single shell arrive in the order they
  // were made. Two pipes could not tell whether "two" came before "three".
  options.standardError = StandardError::standardOutput;
  auto merged = Process::run(options);
  EXPECT_EQ(merged.standardOutput, "one\ntwo\nthree\n");
  EXPECT_EQ(merged.standardError, "");

  options.standardOutput = StandardOutput::discard;
  options.standardError = StandardError::discard;
  EXPECT_EQ(Process::run(options).standardOutput, "");
}

TEST_F(ProcessTest, TellsExitStatusSignalAndFailureToStartApart) {
  EXPECT_EQ(Process::run(shell("exit 3")).termination,
            (ProcessTermination{ProcessTermination::Reason::exit, 3}));
  // $$ is the shell's own pid, so the shell itself dies of the signal. The second field then holds
  // the signal number, not an exit status such as 143 (128 + 15).
  EXPECT_EQ(Process::run(shell("kill -TERM $$")).termination,
            (ProcessTermination{ProcessTermination::Reason::uncaughtSignal, SIGTERM}));

  auto folder = testing::makeTemporaryDirectory("tarvix-process");
  // The stream creates the file without execute permission, so it exists but cannot be executed.
  // The temporary stream closes at the end of the statement, before the first launch.
  std::ofstream(folder / "not-executable") << "#!/bin/sh\n";
  // In the third entry the program exists and only the folder is missing. That must also count as
  // a failure to start, not as a child that exits with an error.
  const std::pair<ProcessSpec, std::errc> failures[] = {
      {{.executable = folder / "missing"}, std::errc::no_such_file_or_directory},
      {{.executable = folder / "not-executable"}, std::errc::permission_denied},
      {{.executable = "/bin/true", .currentDirectory = folder / "missing"},
       std::errc::no_such_file_or_directory},
  };
  // Spawned, and forked (which a parent-death signal asks for).
  for (const std::optional<int> deathSignal : {std::optional<int>(), std::optional<int>(SIGTERM)}) {
    for (const auto& [failing, error] : failures) {
      auto options = failing;
      options.parentDeathSignal = deathSignal;
      try {
        Process::run(options);
        ADD_FAILURE() << options.executable << " started";
      } catch (const ProcessLaunchError& launchError) {
        // Equality of error codes includes the category, so the launch error has to carry a
        // generic code; the same number in the system category would not match.
        EXPECT_EQ(launchError.code(), std::make_error_code(error)) << options.executable;
      }
    }
  }
  fs::remove_all(folder);

  EXPECT_THROW(Process::run({}), std::invalid_argument);
  // The explicit length keeps the NUL inside the string. Arguments reach a program as
  // NUL-terminated strings, so this one would arrive as "a"; it is refused before any launch.
  EXPECT_THROW(Process::run({.executable = "/bin/echo", .arguments = {std::string("a\0b", 3)}}),
               std::invalid_argument);
  // Joined as NAME=value this entry would be A=B=c, which reads back as A with the value "B=c".
  EXPECT_THROW(Process::run({.executable = "/bin/true", .environment = ProcessEnvironment{{"A=B", "c"}}}),
               std::invalid_argument);
}

TEST_F(ProcessTest, DrainsBothPipesOfAChildWritingFarMoreThanTheirBuffers) {
  constexpr int kBytes = 3 * 1024 * 1024;
  // The order of the writes matters: output, error, output. A reader that emptied standard output
  // to its end before turning to standard error would hang, since the child blocks on the full
  // error pipe and never closes its output.
  const auto script = "head -c " + std::to_string(kBytes) + " /dev/zero; head -c " + std::to_string(kBytes) +
                      " /dev/zero >&2; head -c " + std::to_string(kBytes) + " /dev/zero";
  auto result = Process::run(shell(script));
  EXPECT_TRUE(result.termination.succeeded());
  // Two of the three parts go to standard output: 2 * 3145728 = 6291456 bytes.
  EXPECT_EQ(result.standardOutput.size(), 2u * kBytes);
  EXPECT_EQ(result.standardError.size(), std::size_t{kBytes});
}

TEST_F(ProcessTest, FeedsLargeInputWhileReadingTheOutput) {
  std::string input;
  // The child echoes its input, so it stops reading once its output pipe is full. Writing all the
  // input first and reading afterwards would block both sides. Numbered lines make a lost or
  // swapped chunk show in the comparison.
  for (int line = 0; input.size() < 2 * 1024 * 1024; ++line) input += "line " + std::to_string(line) + "\n";
  ProcessSpec options{.executable = "/bin/cat", .standardInput = StandardInput::pipe};
  auto result = Process::run(options, input);
  EXPECT_TRUE(result.termination.succeeded());
  EXPECT_EQ(result.standardOutput, input);

  auto asynchronous = runOnMainUntilDone(Process::runAsync(options, "once\n"));
  EXPECT_EQ(asynchronous.standardOutput, "once\n");
}

TEST_F(ProcessTest, StreamsOutputAndInputOfARunningChild) {
  auto child = Process::launch({.executable = "/bin/cat", .standardInput = StandardInput::pipe});
  // cat ends only at the end of its input, which is still open here, so the child cannot have
  // exited already.
  EXPECT_TRUE(child->isRunning());
  auto output = child->takeStandardOutput();
  EXPECT_FALSE(child->takeStandardOutput().valid());  // taken once

  ASSERT_TRUE(child->writeInput("ping\n"));
  // The input is still open, so the chunk must arrive while the child runs. The lambda gets the
  // receiver as a parameter, not a capture: captures live in the closure object, not in the
  // coroutine.
  auto first =
      runOnMainUntilDone([](ChannelReceiver<std::string>& output) -> Task<std::optional<std::string>> {
        co_return co_await output.next();
      }(output));
  EXPECT_EQ(first, "ping\n");

  // Input written before closeInput still reaches the child; only later writes are refused.
  // Closing lets cat see the end of its input and exit, which in turn ends the stream that readAll
  // waits for.
  child->writeInput("last");
  child->closeInput();
  EXPECT_FALSE(child->writeInput("too late"));
  EXPECT_EQ(runOnMainUntilDone(readAll(std::move(output))), "last");
  EXPECT_TRUE(child->waitUntilExit().succeeded());
  EXPECT_FALSE(child->isRunning());
}

TEST_F(ProcessTest, TerminatesAndKillsThroughThePidfd) {
  auto sleeper = Process::launch({.executable = "/bin/sleep", .arguments = {"30"}});
  sleeper->terminate();
  EXPECT_EQ(sleeper->waitUntilExit(),
            (ProcessTermination{ProcessTermination::Reason::uncaughtSignal, SIGTERM}));
  sleeper->terminate();  // after the end: nothing to signal

  // The kill may arrive before the shell has set its trap. That does not matter, as SIGKILL cannot
  // be trapped, so no "ready" line is awaited here.
  auto stubborn = Process::launch(shell("trap '' TERM; sleep 30"));
  stubborn->kill();
  EXPECT_EQ(stubborn->waitUntilExit(),
            (ProcessTermination{ProcessTermination::Reason::uncaughtSignal, SIGKILL}));
}

TEST_F(ProcessTest, GivesTheChildOnlyItsStandardDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  auto result = Process::run({.executable = FOUNDATION_TEST_HELPER, .arguments = {"list-fds"}});
  ::close(leaked);
  // An inherited descriptor would appear as one more line after 0, 1 and 2.
  EXPECT_EQ(result.standardOutput, "0\n1\n2\n");
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalDispositions) {
  // This test program ignores SIGPIPE; its children must not inherit that.
  auto result = Process::run(shell("kill -PIPE $$"));
  // An ignored signal stays ignored across exec. Had the child inherited that, kill would have no
  // effect and the shell would exit with status 0.
  EXPECT_EQ(result.termination, (ProcessTermination{ProcessTermination::Reason::uncaughtSignal, SIGPIPE}));
}

TEST_F(ProcessTest, AChildThatStopsReadingCannotKillUsWithSIGPIPE) {
  // The default action is put back for this test, since an ignored SIGPIPE would hide an
  // unprotected write: with the default, such a write ends the whole test program.
  auto previous = ::signal(SIGPIPE, SIG_DFL);
  auto child = Process::launch({.executable = "/bin/true", .standardInput = StandardInput::pipe});
  // Four mebibytes are far more than a pipe holds, and the child reads none of them, so the input
  // cannot all be delivered before it exits.
  child->writeInput(std::string(4 * 1024 * 1024, 'x'));
  EXPECT_TRUE(child->waitUntilExit().succeeded());
  EXPECT_FALSE(child->writeInput("more"));
  ::signal(SIGPIPE, previous);
}

TEST_F(ProcessTest, CancellingAnAsyncRunTerminatesTheChild) {
  auto folder = testing::makeTemporaryDirectory("tarvix-process");
  const auto pidFile = folder / "pid";
  // exec replaces the shell with sleep under the same pid, so the pid in the file is that of the
  // process the cancellation has to end.
  auto handle = spawn(MainExecutor::shared(),
                      Process::runAsync(shell("echo $$ > " + pidFile.string() + "; exec sleep 30")));
  // The redirection creates the file before echo fills it, so existence alone is not enough.
  ASSERT_TRUE(
      MainExecutor::shared()->runUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }));
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  // A pid of 0 would make the later kill address the test's own process group, which exists for as
  // long as the test does.
  ASSERT_GT(pid, 0);

  handle.cancel();
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return handle.isDone(); }));
  EXPECT_THROW(handle.wait(), CancellationError);
  // The child was signalled; once reaped, its pid no longer names a process.
  EXPECT_TRUE(MainExecutor::shared()->runUntil([&] { return ::kill(pid, 0) != 0; }));
  fs::remove_all(folder);
}

// Reads one chunk and gives up the receiver, which belongs to the coroutine; whatever the child
// writes later is not read.
Task<std::optional<std::string>> nextChunk(ChannelReceiver<std::string> receiver) {
  auto chunk = co_await receiver.next();
  co_return chunk;
}

TEST_F(ProcessTest, CallerPipesAreHandedOverAndLeftAloneByTheChildsThread) {
  auto child = Process::launch({.executable = "/bin/cat",
                                .standardInput = StandardInput::callerPipe,
                                .standardOutput = StandardOutput::callerPipe});
  // Taking a descriptor hands over its ownership: a second take gives -1, writeInput no longer
  // works, and the test closes both ends itself.
  const int input = child->takeInputDescriptor();
  const int output = child->takeOutputDescriptor();
  ASSERT_GE(input, 0);
  ASSERT_GE(output, 0);
  EXPECT_EQ(child->takeInputDescriptor(), -1);
  EXPECT_FALSE(child->writeInput("not through the layer"));
  // Without this flag another child could inherit the write end, and cat would not see the end of
  // its input after the test closes its own copy.
  EXPECT_NE(::fcntl(input, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(input, "hello", 5), 5);
  ::close(input);
  // The input has to be closed before this loop: cat then ends and closes its output, and read
  // returns 0. Otherwise the loop would wait forever.
  std::string read;
  char buffer[64];
  for (ssize_t count; (count = ::read(output, buffer, sizeof buffer)) > 0;) read.append(buffer, count);
  ::close(output);
  EXPECT_EQ(read, "hello");
  EXPECT_TRUE(child->waitUntilExit().succeeded());
}

TEST_F(ProcessTest, TheExitHandlerIsCalledOnceAfterTheExitAlsoWhenSetLate) {
  auto child = Process::launch(shell("exit 3"));
  std::atomic<int> calls{0};
  child->setExitHandler([&calls] { ++calls; });
  EXPECT_EQ(child->waitUntilExit().status, 3);
  // waitUntilExit may return before the handler has run, so the call is awaited rather than
  // expected at once.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return calls.load() == 1; }));
  std::atomic<int> lateCalls{0};
  child->setExitHandler([&lateCalls] { ++lateCalls; });
  // There is no waiting here: a handler set after the exit has run by the time setExitHandler
  // returns. The first handler is not called again.
  EXPECT_EQ(lateCalls.load(), 1);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ProcessTest, TerminateWithAGracePeriodKillsAChildThatIgnoresSIGTERM) {
  // The first script ignores SIGTERM, so only the SIGKILL after the 200 milliseconds ends it. The
  // second dies of the first signal, which shows that the grace period does not turn every end
  // into a kill.
  const struct {
    const char* script;
    int signal;
  } cases[] = {{"trap '' TERM; echo ready; while :; do sleep 1; done", SIGKILL},
               {"echo ready; exec sleep 30", SIGTERM}};
  for (const auto& c : cases) {
    auto child = Process::launch(shell(c.script));
    auto output = child->takeStandardOutput();
    const auto first = runOnMainUntilDone(nextChunk(std::move(output)));  // the trap is set
    ASSERT_EQ(first, "ready\n");
    const pid_t pid = child->pid();
    child->terminate(std::chrono::milliseconds(200));
    // The probe comes before waitUntilExit on purpose: terminate with a grace period returns only
    // when the child has been reaped. The termination can still be asked for afterwards.
    EXPECT_EQ(::kill(pid, 0), -1) << "the child was reaped";
    const auto termination = child->waitUntilExit();
    EXPECT_EQ(termination, (ProcessTermination{ProcessTermination::Reason::uncaughtSignal, c.signal}))
        << c.script;
  }
}

TEST_F(ProcessTest, ADetachedChildOutlivesItsLauncherInASessionOfItsOwn) {
  auto folder = testing::makeTemporaryDirectory("tarvix-process");
  const auto report = folder / "report";
  // Once its launcher has returned, the child writes its pid, its parent and its session.
  auto options = shell(
      "sleep 0.2; read -r stat < /proc/$$/stat; set -- $stat; "
      "echo \"$1 $4 $6\" > \"$0.partial\" && mv \"$0.partial\" \"$0\"");
  // This becomes $0 of the script. The child writes to a .partial file and renames it, so the loop
  // below cannot find a half-written report.
  options.arguments.push_back(report.string());
  options.standardOutput = StandardOutput::discard;
  options.standardError = StandardError::inherit;
  Process::launchDetached(options);
  // A detached child leaves nothing to wait on, so the test polls for its file: 500 rounds of 10
  // ms, about five seconds at most.
  for (int i = 0; i < 500 && !fs::exists(report); ++i) ::usleep(10'000);
  // Without a report all three stay 0, and then the parent and session checks would both pass;
  // only the check of pid notices.
  pid_t pid = 0, parent = 0, session = 0;
  // The script prints fields 1, 4 and 6 of its stat line in /proc: pid, parent and session.
  // Splitting at blanks keeps these positions because the name field, (sh), contains none.
  std::ifstream(report) >> pid >> parent >> session;
  EXPECT_GT(pid, 0) << "the child wrote its report";
  EXPECT_NE(parent, ::getpid()) << "the child is not ours to reap";
  EXPECT_EQ(session, pid) << "the child leads a session of its own";
  fs::remove_all(folder);

  // Although the child is detached, a failure to start still comes back to the caller as the same
  // launch error as from run.
  try {
    Process::launchDetached({.executable = folder / "missing",
                             .standardOutput = StandardOutput::discard,
                             .standardError = StandardError::discard});
    ADD_FAILURE() << "a missing program started";
  } catch (const ProcessLaunchError& launchError) {
    EXPECT_EQ(launchError.code(), std::make_error_code(std::errc::no_such_file_or_directory));
  }
  EXPECT_THROW(Process::launchDetached({}), std::invalid_argument);
  // This case and the next turn just one stream into a pipe and leave the others acceptable, so
  // each refusal can only be due to that pipe.
  EXPECT_THROW(Process::launchDetached({.executable = "/bin/true",
                                        .standardOutput = StandardOutput::discard,
                                        .standardError = StandardError::pipe}),
               std::invalid_argument);
  EXPECT_THROW(Process::launchDetached({.executable = "/bin/true",
                                        .standardInput = StandardInput::pipe,
                                        .standardOutput = StandardOutput::discard,
                                        .standardError = StandardError::discard}),
               std::invalid_argument);
}

}  // namespace
}  // namespace tarvix
