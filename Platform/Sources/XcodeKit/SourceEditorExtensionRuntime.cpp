// The extension's reading loop and its answers.
#include "XcodeKit/SourceEditorExtensionRuntime.h"

#include "Foundation/LogSink.h"
#include "XcodeKit/XcodeKitProtocol.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tarvix {

namespace {

using namespace xcodekit_protocol;

// Writes whole frames; several completion handlers may answer at once.
class AnswerWriter {
 public:
  // The descriptor is borrowed; this class does not close it.
  explicit AnswerWriter(int fd) : fd_(fd) {}

  void send(const Message& message) {
    std::string frame;
    try {
      // Encoded in full before the first byte is written, so a message that fails to encode leaves
      // no partial frame in the stream.
      frame = encodeFrame(message);
    } catch (const XcodeKitProtocolError& error) {
      logToSink(LogLevel::error, "SourceEditorExtension", error.what());
      return;
    }
    // Held until the whole frame is out. write may take only part of it, and another thread's
    // frame could otherwise land in the gap.
    std::lock_guard lock(mutex_);
    std::string_view rest = frame;
    while (!rest.empty()) {
      const ssize_t written = ::write(fd_, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;  // the editor went away; nobody is left to answer
      // If write takes 4 of 10 bytes, the loop goes on with the remaining 6.
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

// A matching definition without a class name does not end the search; a later one with the same
// identifier may still supply it.
std::optional<std::string> classNameFor(XCSourceEditorExtension& extension, const std::string& identifier) {
  for (auto& definition : extension.commandDefinitions()) {
    const auto found = definition.find(XCSourceEditorCommandIdentifierKey);
    if (found == definition.end() || found->second != identifier) continue;
    const auto className = definition.find(XCSourceEditorCommandClassNameKey);
    if (className != definition.end()) return className->second;
  }
  return std::nullopt;
}

void invoke(XCSourceEditorExtension& extension, const XCSourceEditorCommandFactory& makeCommand,
            const std::shared_ptr<AnswerWriter>& writer, InvokeRequest request) {
  // Only the buffer is moved out of the request; its id and identifier are still read below.
  auto invocation =
      std::make_shared<XCSourceEditorCommandInvocation>(request.commandIdentifier, std::move(request.buffer));
  const auto id = request.id;
  const auto className = classNameFor(extension, request.commandIdentifier);
  // This reference ends when invoke returns, so a command that completes later must be kept alive
  // by something else, such as its own pending work.
  auto command = className ? makeCommand(*className) : nullptr;
  // Reached when no definition gives a class name or the factory returns null. An answer is sent
  // all the same, because the host's perform is waiting for this id.
  if (!command) {
    writer->send(CompletedAnswer{
        id, invocation->buffer(),
        NSError("XcodeKit", 1, "The extension has no command \"" + request.commandIdentifier + "\".")});
    return;
  }
  // The handler holds the invocation: its buffer is what the answer carries back.
  command->perform(invocation, [writer, invocation, id](std::optional<NSError> error) {
    writer->send(CompletedAnswer{id, invocation->buffer(), std::move(error)});
  });
}

}  // namespace

// Serves requests one after another on the calling thread, so a command that blocks in perform
// also holds up the next request. Returns 0 when the input ends or cannot be read, and 2 when the
// editor breaks the protocol.
int runSourceEditorExtension(std::shared_ptr<XCSourceEditorExtension> extension,
                             XCSourceEditorCommandFactory makeCommand, int input, int output) {
  auto writer = std::make_shared<AnswerWriter>(output);
  extension->extensionDidFinishLaunching();
  FrameReader reader;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(input, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return 0;
    // A read may end in the middle of a frame or bring several, so the reader collects the bytes
    // and the inner loop takes out each complete message.
    reader.append(std::string_view(chunk, static_cast<std::size_t>(count)));
    try {
      while (auto message = reader.next()) {
        if (std::holds_alternative<CommandDefinitionsRequest>(*message)) {
          writer->send(CommandDefinitionsAnswer{extension->commandDefinitions()});
        } else if (auto* request = std::get_if<InvokeRequest>(&*message)) {
          invoke(*extension, makeCommand, writer, std::move(*request));
        } else {
          // Thrown inside the try so that a message of the wrong kind ends the loop the same way
          // as a malformed frame.
          throw XcodeKitProtocolError("XcodeKit: the editor sent an answer, not a request");
        }
      }
    } catch (const XcodeKitProtocolError& error) {
      logToSink(LogLevel::error, "SourceEditorExtension", error.what());
      return 2;
    }
  }
}

}  // namespace tarvix
