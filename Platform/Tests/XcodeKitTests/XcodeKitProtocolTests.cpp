// The protocol's frames and messages: round trips, frames cut into any pieces, malformed frames
// refused with a clear error, text that cannot be sent; and the buffer's lines and selection checks.
#include "XcodeKit/XcodeKit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvix {
namespace {

using namespace xcodekit_protocol;

// Exercises the frame codec from both sides, then the text buffer on its own. Well-formed streams
// come from encodeFrame and go through readAll, which feeds a FrameReader piece by piece;
// malformed ones are built by hand with frameOf, since the encoder takes only typed messages. A
// FrameReader keeps state between calls: bytes are appended, then next() is called until it has no
// whole message left. sampleBuffer mixes line endings and non-ASCII text so that byte counts and
// UTF-16 counts differ.
XCSourceTextBuffer sampleBuffer() {
  XCSourceTextBuffer buffer;
  buffer.contentUTI = "public.swift-source";
  buffer.tabWidth = 8;
  buffer.indentationWidth = 2;
  buffer.usesTabsForIndentation = true;
  buffer.lines = {"let 名前 = \"✓\"\r\n", "print(名前)\n", "// 🎉"};
  // Columns count UTF-16 units: 4 to 6 covers the two characters after "let ", and (2, 5) is the
  // very end of the last line, three units plus two for the emoji.
  buffer.selections = {{{0, 4}, {0, 6}}, {{2, 5}, {2, 5}}};
  return buffer;
}

// Puts a four-byte length, highest byte first, before the payload. The payload is not checked, so
// it can be broken JSON.
std::string frameOf(const std::string& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  // Each cast keeps the low eight bits of the shifted value: a payload of 300 bytes gives 0, 0, 1,
  // 44.
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length)};
  return frame + payload;
}

// The piece size must not be zero, or the offset would never advance. The last piece may be
// shorter, as substr stops at the end of the stream. One piece can complete several frames or
// none, hence the inner loop.
std::vector<Message> readAll(const std::string& stream, std::size_t piece) {
  FrameReader reader;
  std::vector<Message> messages;
  for (std::size_t offset = 0; offset < stream.size(); offset += piece) {
    reader.append(std::string_view(stream).substr(offset, piece));
    while (auto message = reader.next()) messages.push_back(std::move(*message));
  }
  // Leftover bytes would mean that a frame was cut short or its length misread.
  EXPECT_EQ(reader.pendingBytes(), 0u);
  return messages;
}

TEST(XcodeKitProtocolTest, EveryMessageSurvivesFramesCutIntoAnyPieces) {
  const std::vector<Message> sent{
      CommandDefinitionsRequest{},
      CommandDefinitionsAnswer{{{{XCSourceEditorCommandClassNameKey, "Tarvix.GetSuggestionsCommand"},
                                 {XCSourceEditorCommandIdentifierKey, "Tarvix.GetSuggestionsCommand"},
                                 {XCSourceEditorCommandNameKey, "获取推荐"}}}},
      InvokeRequest{42, "Tarvix.AcceptSuggestionCommand", sampleBuffer()},
      CompletedAnswer{42, sampleBuffer(), std::nullopt},
      CompletedAnswer{43, XCSourceTextBuffer{},
                      NSError("com.orvan.tarvix", -1, "Task timed out before completion")},
  };
  std::string stream;
  for (const auto& message : sent) stream += encodeFrame(message);
  // Sizes 1 and 3 split the four-byte length, 4 ends right after the first one, 5 takes one
  // payload byte with it, and the full size delivers all the frames at once.
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{17}, stream.size()}) {
    const auto received = readAll(stream, piece);
    // Stops the test here on a mismatch, because the checks below index into the list.
    ASSERT_EQ(received.size(), sent.size()) << piece;
    EXPECT_TRUE(std::holds_alternative<CommandDefinitionsRequest>(received[0]));
    EXPECT_EQ(std::get<CommandDefinitionsAnswer>(received[1]).definitions,
              std::get<CommandDefinitionsAnswer>(sent[1]).definitions);
    const auto& invoke = std::get<InvokeRequest>(received[2]);
    EXPECT_EQ(invoke.id, 42u);
    EXPECT_EQ(invoke.commandIdentifier, "Tarvix.AcceptSuggestionCommand");
    EXPECT_EQ(invoke.buffer, sampleBuffer());
    EXPECT_EQ(std::get<CompletedAnswer>(received[3]).buffer, sampleBuffer());
    EXPECT_EQ(std::get<CompletedAnswer>(received[3]).error, std::nullopt);
    EXPECT_EQ(std::get<CompletedAnswer>(received[4]).error,
              NSError("com.orvan.tarvix", -1, "Task timed out before completion"));
  }
}

TEST(XcodeKitProtocolTest, MalformedFramesAreRefusedWithAClearError) {
  // A complete buffer, so that in the cases using it the fault lies elsewhere in the message.
  const std::string buffer =
      R"({"contentUTI":"","tabWidth":4,"indentationWidth":4,"usesTabsForIndentation":false,"lines":[],"selections":[]})";
  // Each case pairs a frame with a fragment of the expected error. The first is a bare length of
  // 4294967295, which must be refused before any payload arrives, not waited for.
  const std::vector<std::pair<std::string, std::string>> cases{
      {std::string("\xff\xff\xff\xff", 4), "more than the 16777216 a frame may hold"},
      {frameOf("{\"type\":"), "a frame does not hold JSON"},
      {frameOf("[1,2]"), "the frame does not hold a JSON object"},
      {frameOf("{}"), "the message lacks \"type\""},
      {frameOf(R"({"type":"dance"})"), "unknown message type \"dance\""},
      {frameOf(R"({"type":"invoke","commandIdentifier":"x","buffer":)" + buffer + "}"),
       "the message lacks \"id\""},
      {frameOf(R"({"type":"invoke","id":-1,"commandIdentifier":"x","buffer":)" + buffer + "}"),
       "\"id\" is not a whole number"},
      {frameOf(R"({"type":"invoke","id":1,"commandIdentifier":"x","buffer":{"lines":[]}})"),
       "buffer lacks \"contentUTI\""},
      {frameOf(R"({"type":"completed","id":1,"buffer":{"contentUTI":"","tabWidth":4,"indentationWidth":4,)"
               R"("usesTabsForIndentation":false,"lines":[1],"selections":[]}})"),
       "buffer.lines holds a value that is not a text"},
      {frameOf(R"({"type":"completed","id":1,"buffer":{"contentUTI":"","tabWidth":4,"indentationWidth":4,)"
               R"("usesTabsForIndentation":false,"lines":[],"selections":[{"start":{"line":0},"end":{}}]}})"),
       "buffer.selections[0].start lacks \"column\""},
      {frameOf(R"({"type":"completed","id":1,"buffer":)" + buffer + R"(,"error":{"domain":"d","code":"x"}})"),
       "error.code is not an integer"},
      {frameOf(R"({"type":"commandDefinitions","definitions":[{"XCSourceEditorCommandName":3}]})"),
       "\"XCSourceEditorCommandName\" is not a text"},
  };
  for (const auto& [frame, expected] : cases) {
    // A reader that has refused a frame stays unusable, so every case starts with a new one.
    FrameReader reader;
    reader.append(frame);
    try {
      reader.next();
      ADD_FAILURE() << "accepted: " << expected;
    } catch (const XcodeKitProtocolError& error) {
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
    }
    // Out of step for good: a well-formed frame after it is refused too.
    reader.append(encodeFrame(CommandDefinitionsRequest{}));
    EXPECT_THROW(reader.next(), XcodeKitProtocolError) << expected;
  }
}

TEST(XcodeKitProtocolTest, TextThatIsNotUTF8CannotBeSent) {
  auto buffer = sampleBuffer();
  buffer.lines[1] = "caf\xe9\n";
  try {
    // Encoding must throw here instead of silently replacing the bad byte, which would alter the
    // user's text.
    encodeFrame(InvokeRequest{1, "x", buffer});
    ADD_FAILURE() << "sent";
  } catch (const XcodeKitProtocolError& error) {
    EXPECT_STREQ(error.what(),
                 "XcodeKit: the buffer holds text that is not valid UTF-8, so it cannot be sent");
  }
}

TEST(SourceTextBufferTest, LinesKeepTheirEndingsAndJoinBack) {
  // CR LF counts as one ending and a lone CR as an ending too. Text after the last ending forms a
  // line, but a final ending adds no empty line, and empty text has no lines at all.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a\n"}},
      {"a\nb", {"a\n", "b"}},
      {"a\r\nb\r\n\r\n", {"a\r\n", "b\r\n", "\r\n"}},
      {"a\rb\n", {"a\r", "b\n"}},
      {"\n\n", {"\n", "\n"}},
  };
  for (const auto& [text, lines] : cases) {
    XCSourceTextBuffer buffer;
    buffer.setCompleteBuffer(text);
    EXPECT_EQ(buffer.lines, lines) << text;
    EXPECT_EQ(buffer.completeBuffer(), text);
  }
}

TEST(SourceTextBufferTest, SelectionsMustLieOnTheLinesCountedInUTF16) {
  struct Case {
    XCSourceTextRange range;
    bool fits;
  };
  XCSourceTextBuffer buffer;
  buffer.lines = {"let 🎉 = 1\r\n", "x"};  // the first line is 10 UTF-16 units without its ending
  for (const auto& [range, fits] : std::vector<Case>{{{{0, 0}, {0, 10}}, true},
                                                     {{{0, 11}, {0, 11}}, false},
                                                     {{{1, 1}, {2, 0}}, true},
                                                     {{{1, 2}, {1, 2}}, false},
                                                     {{{2, 1}, {2, 1}}, false},
                                                     {{{-1, 0}, {0, 0}}, false},
                                                     {{{0, -1}, {0, 0}}, false}}) {
    // One range at a time, so the verdict belongs to this range alone.
    buffer.selections = {range};
    EXPECT_EQ(!buffer.selectionProblem().has_value(), fits) << range.start.line << ":" << range.start.column;
  }
  buffer.selections = {{{3, 0}, {3, 0}}};
  EXPECT_EQ(buffer.selectionProblem(), "The selection end (3, 0) lies outside the buffer's 2 lines.");
}

}  // namespace
}  // namespace tarvix
