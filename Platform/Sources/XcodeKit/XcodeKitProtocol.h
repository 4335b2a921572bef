// The protocol between an editor and a source-editor extension that runs as its own process.
//
// The editor starts the extension's executable (<name>.appex/Contents/MacOS/<CFBundleExecutable>)
// with a pipe on its standard input and one on its standard output; the extension's standard error is
// the editor's. Each direction is a sequence of frames:
//
//   frame   = length payload
//   length  = 4 bytes, unsigned, big-endian: the payload's size, at most 16 MiB
//   payload = one JSON object in UTF-8 with a "type" member
//
// Messages, editor to extension:
//   {"type":"commandDefinitions"}
//       asks for the menu; answered by {"type":"commandDefinitions","definitions":[{<key>:<text>}...]}
//       with the definition keys of SourceEditorCommand.h
//   {"type":"invoke","id":<n>,"commandIdentifier":<text>,"buffer":<buffer>}
//       runs a command; answered once by {"type":"completed","id":<n>,"buffer":<buffer>} and, when the
//       command failed, "error":{"domain":<text>,"code":<n>,"description":<text>}
// where
//   buffer   = {"contentUTI":<text>,"tabWidth":<n>,"indentationWidth":<n>,
//               "usesTabsForIndentation":<bool>,"lines":[<text>...],"selections":[range...]}
//   range    = {"start":position,"end":position},  position = {"line":<n>,"column":<n>}
//
// Invocations may overlap; "id" pairs an answer with its request. The extension ends when its
// standard input ends. A frame that is too long, is not a JSON object, has no known "type" or lacks a
// member of the right kind is refused with XcodeKitProtocolError; the stream is then out of step and
// the reader stays failed.
#pragma once

#include "XPC/NSError.h"
#include "XcodeKit/SourceEditorCommand.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvix {

/// A frame that does not follow the protocol, or a value that cannot be put in one.
class XcodeKitProtocolError : public std::runtime_error {
 public:
  explicit XcodeKitProtocolError(const std::string& what) : std::runtime_error(what) {}
};

namespace xcodekit_protocol {

inline constexpr std::uint32_t maximumPayloadLength = 16u << 20;

struct CommandDefinitionsRequest {};
struct CommandDefinitionsAnswer {
  std::vector<XCSourceEditorCommandDefinition> definitions;
};
struct InvokeRequest {
  std::uint64_t id = 0;
  std::string commandIdentifier;
  XCSourceTextBuffer buffer;
};
struct CompletedAnswer {
  std::uint64_t id = 0;
  XCSourceTextBuffer buffer;
  std::optional<NSError> error;
};

using Message =
    std::variant<CommandDefinitionsRequest, CommandDefinitionsAnswer, InvokeRequest, CompletedAnswer>;

/// The whole frame of `message`. Throws XcodeKitProtocolError when a text in it is not UTF-8 or the
/// payload would be too long.
std::string encodeFrame(const Message& message);

/// Cuts frames out of a byte stream that arrives in pieces of any size.
class FrameReader {
 public:
  void append(std::string_view bytes);
  /// The next whole message, none until one has arrived. Throws XcodeKitProtocolError for a frame
  /// that breaks the protocol, and again on every later call.
  std::optional<Message> next();
  /// Bytes received that do not make a whole frame yet.
  std::size_t pendingBytes() const { return buffer_.size() - offset_; }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace xcodekit_protocol
}  // namespace tarvix
