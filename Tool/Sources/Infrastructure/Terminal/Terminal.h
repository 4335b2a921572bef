// `Terminal` runs child processes for the rest of the system, in three ways:
//
//   Terminal().runCommandSync("sw_vers -productVersion");       // through /bin/sh, blocking
//   co_await terminal.runCommand(path, args, folder, env);       // to the end, the whole output
//   auto stream = terminal.streamCommand(path, args, folder, env);
//   while (auto chunk = co_await stream.next()) { ... }           // as the output comes
//
// `runCommand` and `streamCommand` take the executable's full path (no shell, no PATH search) and
// give the child this process's environment with "LANG" = "en_US.UTF-8" and then the caller's
// entries on top. Standard output and standard error share one stream, in the order written.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"

namespace tarvix {

namespace detail {
struct TerminalState;
}

/// Takes the whole characters off the front of `pending`, leaving the start of a character that the
/// next read completes: output read in pieces never splits a character.
std::string takeWholeUTF8Characters(std::string& pending);

/// A streamed command's output: text chunks in order (a chunk never splits a character), ending
/// normally or with the error that ended the command.
class TerminalStream {
 public:
  using Item = std::variant<std::string, std::exception_ptr>;

  TerminalStream() = default;
  explicit TerminalStream(ChannelReceiver<Item> receiver) : receiver_(std::move(receiver)) {}

  /// The next chunk; none once the command ended well; throws the error it ended with.
  Task<std::optional<std::string>> next();
  /// Stops reading: the rest of the output is dropped.
  void cancel() { receiver_.cancel(); }

 private:
  ChannelReceiver<Item> receiver_;
  bool ended_ = false;
};

class TerminalType {
 public:
  virtual ~TerminalType() = default;
  virtual TerminalStream streamCommand(const std::string& command, const std::vector<std::string>& arguments,
                                       const std::string& currentDirectoryPath,
                                       const std::map<std::string, std::string>& environment) = 0;
  virtual Task<std::string> runCommand(const std::string& command, const std::vector<std::string>& arguments,
                                       const std::string& currentDirectoryPath,
                                       const std::map<std::string, std::string>& environment) = 0;
  virtual Task<void> terminate() = 0;
  virtual Task<void> writeInput(std::string input) = 0;
  virtual bool isRunning() const = 0;
};

class Terminal final : public TerminalType {
 public:
  /// How a command ended that did not end well.
  class TerminationError : public std::runtime_error {
   public:
    TerminationError(ProcessTermination::Reason reason, int status);
    ProcessTermination::Reason reason() const { return reason_; }
    /// The exit status, or the signal number.
    int status() const { return status_; }

   private:
    ProcessTermination::Reason reason_;
    int status_;
  };

  /// A failed `runCommand`: its description (`what()`) is what the command wrote.
  class LocalizedTerminationError : public std::runtime_error {
   public:
    LocalizedTerminationError(TerminationError terminationError, std::string errorDescription);
    const TerminationError& terminationError() const { return terminationError_; }
    const std::string& errorDescription() const { return errorDescription_; }

   private:
    TerminationError terminationError_;
    std::string errorDescription_;
  };

  class ShellError : public std::runtime_error {
   public:
    enum class Kind { commandFailed };
    static ShellError commandFailed(std::string message) { return ShellError(Kind::commandFailed, message); }
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

   private:
    ShellError(Kind kind, std::string message);
    Kind kind_;
    std::string message_;
  };

  Terminal();
  /// Leaves a running child running.
  ~Terminal() override;

  /// Starts the command, first terminating the one streamed before (whose stream then ends with a
  /// TerminationError). Launch failures end the stream with ProcessLaunchError.
  TerminalStream streamCommand(const std::string& command, const std::vector<std::string>& arguments,
                               const std::string& currentDirectoryPath,
                               const std::map<std::string, std::string>& environment) override;
  /// Runs the command to its end and returns its output. Throws ProcessLaunchError, or
  /// LocalizedTerminationError when it did not exit with 0 (also when it wrote nothing). Output that
  /// is not UTF-8 reads as the empty string.
  Task<std::string> runCommand(const std::string& command, const std::vector<std::string>& arguments,
                               const std::string& currentDirectoryPath,
                               const std::map<std::string, std::string>& environment) override;
  /// Stops the streamed command (SIGTERM) and forgets it.
  Task<void> terminate() override;
  /// Writes the text to the latest launched command's standard input and closes that input; once
  /// per launch.
  Task<void> writeInput(std::string input) override;
  bool isRunning() const override;

  /// Runs "/bin/sh -c <cmd>" on the calling thread and returns its standard output, untrimmed.
  /// Throws ShellError::commandFailed("Command failed with status <n>") for a non-zero exit and
  /// ("Failed to read command output") for output that is not UTF-8.
  std::string runCommandSync(const std::string& cmd);

 private:
  std::shared_ptr<detail::TerminalState> state_;
};

}  // namespace tarvix
