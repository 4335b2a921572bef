// The three ways of running a command, over the Foundation process layer.
#include "Terminal/Terminal.h"

#include <mutex>

#include "Foundation/Text.h"

namespace tarvix {

namespace detail {

// The state that a Terminal shares with its running commands. Streamed commands fill both slots,
// while those of runCommand() fill just the input slot, so terminate() and isRunning() do not
// concern them. Emptying or replacing `process` also tells the displaced command's pump that it no
// longer holds the terminal. The mutex guards both pointers.
struct TerminalState {
  std::mutex mutex;
  std::shared_ptr<Process> process;       // the latest streamed command
  std::shared_ptr<Process> inputProcess;  // the latest launched command, whose input writeInput feeds
};

}  // namespace detail

namespace {

// How many bytes at the end of `bytes` begin a character that the next read completes.
std::size_t incompleteCharacterLength(std::string_view bytes) {
  // Steps back over continuation bytes to the last lead byte and compares the length it announces
  // with the bytes present. Ending in E2 82, the lead is 2 back and announces 3, so 2 bytes are
  // held back; ending in E2 82 AC, all 3 are there and the result is 0.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  // Three continuation bytes in a row, or no bytes at all: there is no unfinished character to
  // wait for.
  return 0;
}

}  // namespace

std::string takeWholeUTF8Characters(std::string& pending) {
  const std::size_t whole = pending.size() - incompleteCharacterLength(pending);
  std::string text = pending.substr(0, whole);
  pending.erase(0, whole);
  return text;
}

namespace {

using detail::TerminalState;

ProcessSpec commandSpec(const std::string& command, const std::vector<std::string>& arguments,
                        const std::string& currentDirectoryPath,
                        const std::map<std::string, std::string>& environment) {
  auto childEnvironment = currentProcessEnvironment();
  // Set before the caller's variables are applied, so that a caller can still choose another LANG.
  childEnvironment["LANG"] = "en_US.UTF-8";
  for (const auto& [name, value] : environment) childEnvironment[name] = value;
  ProcessSpec options{
      .executable = command, .arguments = arguments, .environment = std::move(childEnvironment)};
  if (!currentDirectoryPath.empty()) options.currentDirectory = currentDirectoryPath;
  options.standardInput = StandardInput::pipe;
  // Error output is merged into standard output, so streams and failure descriptions carry both.
  options.standardError = StandardError::standardOutput;
  return options;
}

std::string describe(const ProcessTermination& termination) {
  if (termination.reason == ProcessTermination::Reason::uncaughtSignal) {
    return "The command was ended by signal " + std::to_string(termination.status) + ".";
  }
  return "The command exited with status " + std::to_string(termination.status) + ".";
}

// Tells whether this command is still the terminal's current one. It is false once terminate() or
// a newer streamed command has emptied the slot, and also when the Terminal's state is gone, which
// the weak pointer allows while a stream is still running.
bool holds(const std::weak_ptr<TerminalState>& terminal, const std::shared_ptr<Process>& process) {
  auto state = terminal.lock();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return state->process == process;
}

Task<void> pumpStream(std::shared_ptr<Process> process, ChannelReceiver<std::string> output,
                      ChannelSender<TerminalStream::Item> sink, std::weak_ptr<TerminalState> terminal) {
  std::string pending;
  while (auto chunk = co_await output.next()) {
    pending += *chunk;
    // A read can end in the middle of a character; its first bytes stay in `pending` and are
    // completed by the next chunk.
    auto text = takeWholeUTF8Characters(pending);
    // Text that is not UTF-8 even with its characters whole is dropped.
    if (!text.empty() && text::isValidUTF8(text)) sink.send(std::move(text));
    // Nobody is reading any more, so further output need not be collected.
    if (sink.isTerminated()) break;
  }
  output.cancel();
  const auto termination = co_await process->termination();
  if (!holds(terminal, process)) {
    // A displaced command reports exit status 1 whatever its real ending was, so its reader sees a
    // failure and not the signal or a clean end.
    sink.send(std::make_exception_ptr(Terminal::TerminationError(ProcessTermination::Reason::exit, 1)));
  } else if (!termination.succeeded()) {
    sink.send(std::make_exception_ptr(Terminal::TerminationError(termination.reason, termination.status)));
  }
  sink.finish();
}

Task<std::string> runToEnd(std::shared_ptr<TerminalState> state, ProcessSpec options) {
  auto process = Process::launch(options);
  {
    std::lock_guard lock(state->mutex);
    // From here on writeInput() feeds this command, even if a streamed one is still running.
    state->inputProcess = process;
  }
  auto output = process->takeStandardOutput();
  std::string bytes;
  while (auto chunk = co_await output.next()) bytes += *chunk;
  const auto termination = co_await process->termination();
  const bool isText = text::isValidUTF8(bytes);
  // Output that is not valid UTF-8 does not turn a success into a failure; it yields an empty
  // string.
  if (termination.succeeded()) co_return isText ? bytes : std::string();
  // A failure stays a failure even when the command wrote nothing.
  throw Terminal::LocalizedTerminationError(
      Terminal::TerminationError(termination.reason, termination.status),
      isText && !bytes.empty() ? bytes : describe(termination));
}

// A finished task for methods that are not coroutines themselves: their work is done during the
// call, whether or not the caller awaits the result.
Task<void> done() {
  co_return;
}

}  // namespace

// MARK: Errors

Terminal::TerminationError::TerminationError(ProcessTermination::Reason reason, int status)
    : std::runtime_error(describe({reason, status})), reason_(reason), status_(status) {}

Terminal::LocalizedTerminationError::LocalizedTerminationError(TerminationError terminationError,
                                                               std::string errorDescription)
    : std::runtime_error(errorDescription),
      terminationError_(std::move(terminationError)),
      errorDescription_(std::move(errorDescription)) {}

Terminal::ShellError::ShellError(Kind kind, std::string message)
    : std::runtime_error(message), kind_(kind), message_(std::move(message)) {}

// MARK: TerminalStream

Task<std::optional<std::string>> TerminalStream::next() {
  // Once the end or an error has been delivered, further calls keep returning none and do not
  // touch the channel.
  if (ended_ || !receiver_.valid()) co_return std::nullopt;
  auto item = co_await receiver_.next();
  if (!item) {
    ended_ = true;
    co_return std::nullopt;
  }
  if (auto* error = std::get_if<std::exception_ptr>(&*item)) {
    ended_ = true;
    // Failures travel through the channel as items, so the reader receives all text sent earlier
    // before the exception is thrown.
    std::rethrow_exception(*error);
  }
  co_return std::get<std::string>(std::move(*item));
}

// MARK: Terminal

Terminal::Terminal() : state_(std::make_shared<TerminalState>()) {}
Terminal::~Terminal() = default;

TerminalStream Terminal::streamCommand(const std::string& command, const std::vector<std::string>& arguments,
                                       const std::string& currentDirectoryPath,
                                       const std::map<std::string, std::string>& environment) {
  auto [sink, receiver] = makeChannel<TerminalStream::Item>();
  std::shared_ptr<Process> previous;
  {
    std::lock_guard lock(state_->mutex);
    // The slot is emptied before the old process is told to end, so its pump finds itself
    // displaced and reports exit status 1. Terminating happens after the lock is released.
    previous = std::exchange(state_->process, nullptr);
  }
  if (previous) previous->terminate();

  std::shared_ptr<Process> process;
  try {
    process = Process::launch(commandSpec(command, arguments, currentDirectoryPath, environment));
  } catch (...) {
    // A failed launch is not thrown from this call; it arrives at the first next(), where the
    // reader handles the other failures too.
    sink.send(std::current_exception());
    sink.finish();
    return TerminalStream(std::move(receiver));
  }
  {
    std::lock_guard lock(state_->mutex);
    // Must happen before the pump is spawned: a quick command could otherwise finish while the
    // slot is still empty and be reported as displaced despite its success.
    state_->process = process;
    state_->inputProcess = process;
  }
  spawn(makeStrand(), pumpStream(process, process->takeStandardOutput(), sink, state_));
  return TerminalStream(std::move(receiver));
}

Task<std::string> Terminal::runCommand(const std::string& command, const std::vector<std::string>& arguments,
                                       const std::string& currentDirectoryPath,
                                       const std::map<std::string, std::string>& environment) {
  return runToEnd(state_, commandSpec(command, arguments, currentDirectoryPath, environment));
}

Task<void> Terminal::terminate() {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(state_->mutex);
    // Emptying the slot makes isRunning() false at once, even while the process is still shutting
    // down, and makes a second call do nothing.
    process = std::exchange(state_->process, nullptr);
  }
  if (process) process->terminate();
  return done();
}

Task<void> Terminal::writeInput(std::string input) {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(state_->mutex);
    process = state_->inputProcess;
  }
  if (process) {
    process->writeInput(std::move(input));
    // Closing the input gives the command its end of file, without which one that reads to the end
    // would keep waiting. It also means a command takes input from a single call.
    process->closeInput();
  }
  return done();
}

bool Terminal::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->process && state_->process->isRunning();
}

std::string Terminal::runCommandSync(const std::string& cmd) {
  // Going through the shell lets `cmd` use pipes, quoting and variables. Unlike the other two
  // ways, it has no input, drops error output and blocks the calling thread.
  auto result = Process::run({.executable = "/bin/sh",
                              .arguments = {"-c", cmd},
                              .standardInput = StandardInput::null,
                              .standardError = StandardError::discard});
  if (!result.termination.succeeded()) {
    throw ShellError::commandFailed("Command failed with status " +
                                    std::to_string(result.termination.status));
  }
  if (!text::isValidUTF8(result.standardOutput))
    throw ShellError::commandFailed("Failed to read command output");
  return std::move(result.standardOutput);
}

}  // namespace tarvix
