// The editor's side of the protocol (XcodeKitProtocol.h): starts a source-editor extension from its
// bundle as a child process, reads its command definitions, and runs its commands on buffers.
//
//   auto host = co_await SourceEditorExtensionHost::launch(appexPath);
//   auto identifier = host->identifierForName("采纳推荐");
//   auto result = co_await host->perform(*identifier, buffer);
//   if (!result.error) buffer = result.buffer;
//
// A command that fails leaves the buffer as it was: `perform` then answers the buffer it was given.
// So does an answer whose selections lie outside its lines. The child is started through
// Foundation's Process and ended (its input closed, then SIGTERM) when the host goes.
//
// Threading: every method may be called from any thread. One task on a strand of the host's own reads
// the extension's output and settles the waiting calls; nothing of the caller runs on it.
#pragma once

#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"
#include "XPC/NSError.h"
#include "XcodeKit/SourceEditorCommand.h"
#include "XcodeKit/XcodeKitProtocol.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

/// The extension cannot be started, broke the protocol, or stopped while a command was open.
class XcodeKitHostError : public std::runtime_error {
 public:
  explicit XcodeKitHostError(const std::string& what) : std::runtime_error(what) {}
};

struct XCSourceEditorCommandResult {
  /// The edited buffer, or the one given when the command failed.
  XCSourceTextBuffer buffer;
  /// The error the command completed with, which the editor shows.
  std::optional<NSError> error;
};

class SourceEditorExtensionHost : public std::enable_shared_from_this<SourceEditorExtensionHost> {
 public:
  /// Starts the executable of the bundle at `bundlePath` (a .appex folder) and reads its command
  /// definitions, waiting at most `timeout` on Clock::current(). Throws XcodeKitHostError.
  static Task<std::shared_ptr<SourceEditorExtensionHost>> launch(
      std::filesystem::path bundlePath, Clock::Duration timeout = std::chrono::seconds(10));
  ~SourceEditorExtensionHost();
  SourceEditorExtensionHost(const SourceEditorExtensionHost&) = delete;
  SourceEditorExtensionHost& operator=(const SourceEditorExtensionHost&) = delete;

  /// The name of the extension's menu: its bundle's CFBundleDisplayName (else CFBundleName).
  const std::string& displayName() const { return displayName_; }
  const std::vector<XCSourceEditorCommandDefinition>& commandDefinitions() const { return definitions_; }
  /// The identifier of the command titled `name` in the menu.
  std::optional<std::string> identifierForName(const std::string& name) const;
  pid_t processIdentifier() const { return process_->pid(); }
  bool isRunning() const { return process_->isRunning(); }

  /// Runs the command on `buffer` and answers once the extension completed it. Throws
  /// XcodeKitHostError when the buffer cannot be sent, the identifier is not one of the definitions,
  /// or the extension stopped or broke the protocol first.
  Task<XCSourceEditorCommandResult> perform(std::string commandIdentifier, XCSourceTextBuffer buffer);

  /// Answers for invocations that were already completed: a fault of the extension, counted and
  /// otherwise ignored.
  std::size_t repeatedCompletions() const;

  struct PrivateTag {};
  SourceEditorExtensionHost(PrivateTag, std::shared_ptr<Process> process, std::string displayName);

 private:
  using Pending = std::shared_ptr<Promise<xcodekit_protocol::Message>>;

  static Task<void> readOutput(std::weak_ptr<SourceEditorExtensionHost> weak,
                               ChannelReceiver<std::string> output);
  Task<xcodekit_protocol::Message> request(std::uint64_t id, const xcodekit_protocol::Message& message);
  void deliver(xcodekit_protocol::Message message);
  void failAll(const std::string& why);

  std::shared_ptr<Process> process_;
  std::string displayName_;
  std::vector<XCSourceEditorCommandDefinition> definitions_;
  TaskSet tasks_;

  mutable std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  // Id 0 is the request for the definitions.
  std::map<std::uint64_t, Pending> pending_;
  std::optional<std::string> failure_;
  std::size_t repeatedCompletions_ = 0;
};

}  // namespace tarvix
