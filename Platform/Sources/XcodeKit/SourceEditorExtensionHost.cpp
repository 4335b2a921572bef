// Starting the extension, pairing its answers with the open requests, and checking what comes back.
#include "XcodeKit/SourceEditorExtensionHost.h"

#include "Foundation/Bundle.h"

namespace tarvix {

namespace {

using namespace xcodekit_protocol;

// The domain of the errors the host itself completes a command with.
constexpr char kHostErrorDomain[] = "XcodeKit";

// With neither key present, the folder name without its extension is used: "Tools/Editor.appex"
// gives "Editor".
std::string displayNameOf(const Bundle& bundle, const std::filesystem::path& path) {
  if (auto name = bundle.string("CFBundleDisplayName")) return *name;
  if (auto name = bundle.string("CFBundleName")) return *name;
  return path.stem().string();
}

// Input and output are pipes because they carry the frames; standard error is inherited, so
// diagnostics stay out of the frame stream. Launch failures are rethrown as XcodeKitHostError,
// with the executable's path added.
std::shared_ptr<Process> startExtension(const std::filesystem::path& executable) {
  try {
    return Process::launch({.executable = executable,
                            .standardInput = StandardInput::pipe,
                            .standardOutput = StandardOutput::pipe,
                            .standardError = StandardError::inherit});
  } catch (const std::exception& error) {
    throw XcodeKitHostError("Cannot start the extension " + executable.string() + ": " + error.what());
  }
}

}  // namespace

// Starts no reading and leaves the definitions empty. launch does both afterwards, since the
// reader's weak reference needs an owning shared_ptr to exist first.
SourceEditorExtensionHost::SourceEditorExtensionHost(PrivateTag, std::shared_ptr<Process> process,
                                                     std::string displayName)
    : process_(std::move(process)), displayName_(std::move(displayName)) {}

SourceEditorExtensionHost::~SourceEditorExtensionHost() {
  tasks_.cancelAll();
  // End of file on its input lets runSourceEditorExtension return by itself; the SIGTERM that
  // follows also ends a child that does not react to it.
  process_->closeInput();
  process_->terminate();
}

Task<std::shared_ptr<SourceEditorExtensionHost>> SourceEditorExtensionHost::launch(
    std::filesystem::path bundlePath, Clock::Duration timeout) {
  const auto bundle = Bundle::atPath(bundlePath);
  if (!bundle) throw XcodeKitHostError("There is no extension bundle at " + bundlePath.string() + ".");
  const auto executable = bundle->executablePath();
  if (!executable || !std::filesystem::is_regular_file(*executable)) {
    throw XcodeKitHostError("The extension bundle " + bundlePath.string() + " has no executable.");
  }
  auto host = std::make_shared<SourceEditorExtensionHost>(PrivateTag{}, startExtension(*executable),
                                                          displayNameOf(*bundle, bundlePath));
  // The reader has to be started before the first answer is awaited, or nothing would settle that
  // request. It gets the host as a weak_ptr, so the task does not keep the host alive.
  host->tasks_.spawn(makeStrand(), readOutput(host, host->process_->takeStandardOutput()));

  const Message question = CommandDefinitionsRequest();
  // Ids given out by perform start at 1, so 0 cannot collide with an invocation. request takes the
  // message by reference, which is why it is a named local that lives across the await.
  auto asking = withTimeout(timeout, host->request(0, question));
  std::exception_ptr failure;
  try {
    auto answer = co_await std::move(asking);
    // Written once, before launch hands the host to its caller; later methods only read the
    // definitions and therefore take no lock.
    host->definitions_ = std::get<CommandDefinitionsAnswer>(answer).definitions;
  } catch (const OperationTimeoutError&) {
    // Only the timeout is reworded here. Other failures, such as the XcodeKitHostError of a child
    // that stopped early, reach the caller unchanged.
    failure = std::make_exception_ptr(
        XcodeKitHostError("The extension " + bundlePath.string() + " did not name its commands in time."));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  co_return host;
}

// The first definition with this title that also has an identifier wins; one without an identifier
// is passed over.
std::optional<std::string> SourceEditorExtensionHost::identifierForName(const std::string& name) const {
  for (const auto& definition : definitions_) {
    const auto title = definition.find(XCSourceEditorCommandNameKey);
    const auto identifier = definition.find(XCSourceEditorCommandIdentifierKey);
    if (title != definition.end() && identifier != definition.end() && title->second == name)
      return identifier->second;
  }
  return std::nullopt;
}

std::size_t SourceEditorExtensionHost::repeatedCompletions() const {
  std::lock_guard lock(mutex_);
  return repeatedCompletions_;
}

// Sends one message and waits for the promise stored under its id, which deliver fulfils or
// failAll breaks. Encoding comes first, so a message that cannot be encoded leaves no pending
// entry behind.
Task<Message> SourceEditorExtensionHost::request(std::uint64_t id, const Message& message) {
  std::string frame;
  try {
    frame = encodeFrame(message);
  } catch (const XcodeKitProtocolError& error) {
    throw XcodeKitHostError(error.what());
  }
  auto promise = std::make_shared<Promise<Message>>();
  auto answer = promise->future();
  {
    std::lock_guard lock(mutex_);
    // The check and the insertion share one lock with failAll. A request is thus either refused
    // here or already in the map that failAll empties; otherwise it could wait forever on a dead
    // extension.
    if (failure_) throw XcodeKitHostError(*failure_);
    // Registered before the write, because the answer may reach the reader before writeInput
    // returns, and deliver would then count it as a repeated completion.
    pending_[id] = promise;
  }
  if (!process_->writeInput(std::move(frame))) {
    // No throw is needed here: failAll also breaks the promise registered above, so the await
    // below throws.
    failAll("The extension stopped reading its commands.");
  }
  co_return co_await answer;
}

Task<XCSourceEditorCommandResult> SourceEditorExtensionHost::perform(std::string commandIdentifier,
                                                                     XCSourceTextBuffer buffer) {
  bool known = false;
  for (const auto& definition : definitions_) {
    const auto identifier = definition.find(XCSourceEditorCommandIdentifierKey);
    // Checked against the definitions read at launch, so an unknown identifier never reaches the
    // extension.
    known = known || (identifier != definition.end() && identifier->second == commandIdentifier);
  }
  if (!known) throw XcodeKitHostError("The extension has no command \"" + commandIdentifier + "\".");
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
  }
  auto self = shared_from_this();  // the answer may come after the caller let go
  // The message takes a copy of the buffer. The original stays here to be handed back if the
  // command fails or its edit is refused.
  const Message invoke = InvokeRequest{id, commandIdentifier, buffer};
  auto answering = self->request(id, invoke);
  auto answer = co_await std::move(answering);
  auto completed = std::get<CompletedAnswer>(std::move(answer));
  // An error takes precedence over the returned buffer: edits made before the command failed are
  // dropped.
  if (completed.error) co_return XCSourceEditorCommandResult{std::move(buffer), std::move(completed.error)};
  // A bad selection becomes a result with an error, not an exception, so the caller handles it
  // like a failed command.
  if (auto problem = completed.buffer.selectionProblem()) {
    co_return XCSourceEditorCommandResult{
        std::move(buffer), NSError(kHostErrorDomain, 2, "The extension's edit was refused: " + *problem)};
  }
  co_return XCSourceEditorCommandResult{std::move(completed.buffer), std::nullopt};
}

// Matches an answer to its waiting request. A definitions answer carries no id, so it keeps the 0
// that launch used.
void SourceEditorExtensionHost::deliver(Message message) {
  std::uint64_t id = 0;
  if (auto* completed = std::get_if<CompletedAnswer>(&message)) {
    id = completed->id;
  } else if (!std::holds_alternative<CommandDefinitionsAnswer>(message)) {
    failAll("XcodeKit: the extension sent a request, not an answer.");
    process_->terminate();
    return;
  }
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) {
      // The first answer removes its entry, so if invocation 3 completes twice, the second finds
      // nothing and is only counted.
      ++repeatedCompletions_;
      return;
    }
    pending = std::move(found->second);
    pending_.erase(found);
  }
  // Settled after the lock is released, so nothing woken by it can find mutex_ still held by this
  // thread.
  pending->setValue(std::move(message));
}

// Ends the host for good: failure_ is never cleared, so later requests are refused with the first
// reason recorded. Calls waiting now get the reason of this call. The promises are swapped out
// under the lock and broken outside it.
void SourceEditorExtensionHost::failAll(const std::string& why) {
  std::map<std::uint64_t, Pending> pending;
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = why;
    pending.swap(pending_);
  }
  for (auto& [id, promise] : pending) promise->setException(std::make_exception_ptr(XcodeKitHostError(why)));
}

Task<void> SourceEditorExtensionHost::readOutput(std::weak_ptr<SourceEditorExtensionHost> weak,
                                                 ChannelReceiver<std::string> output) {
  FrameReader reader;
  while (auto chunk = co_await output.next()) {
    // The strong reference lasts for one chunk only and is gone before the next wait, so an idle
    // reader does not hold up the host's destruction.
    auto host = weak.lock();
    if (!host) co_return;
    reader.append(*chunk);
    try {
      while (auto message = reader.next()) host->deliver(std::move(*message));
    } catch (const XcodeKitProtocolError& error) {
      // Failing the calls before ending the child gives them the protocol error, not the general
      // message sent when the output ends.
      host->failAll(error.what());
      host->process_->terminate();
      co_return;
    }
  }
  // The output has ended, so no open request can be answered any more.
  if (auto host = weak.lock()) host->failAll("The extension stopped before it completed the command.");
}

}  // namespace tarvix
