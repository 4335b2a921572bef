// The document: Accessibility offsets and (line, column) positions across LF, CR LF and characters
// beyond the Basic Multilingual Plane, typing over a selection, and the buffer a command gets and
// hands back.
#include "XcodePeer/SourceDocument.h"

#include <gtest/gtest.h>

namespace tarvix::xcode {
namespace {

SourceDocument documentWith(const std::string& text) {
  SourceDocument document;
  document.setText(text);
  return document;
}

TEST(SourceDocumentTest, OffsetsAndPositionsMatchAcrossLineEndingsAndSurrogatePairs) {
  struct Case {
    std::string text;
    std::int64_t offset;
    XCSourceTextPosition position;
  };
  const std::vector<Case> cases{
      {"", 0, {0, 0}},      {"ab\ncd", 4, {1, 1}},       {"ab\ncd", 5, {1, 2}},
      {"ab\n", 3, {1, 0}},  {"ab\r\ncd\r\n", 4, {1, 0}}, {"ab\r\ncd\r\n", 8, {2, 0}},
      {"🎉x\ny", 3, {0, 3}}, {"🎉x\ny", 4, {1, 0}},
  };
  for (const auto& [text, offset, position] : cases) {
    const auto document = documentWith(text);
    EXPECT_EQ(document.position(offset), position) << text << " @" << offset;
    EXPECT_EQ(document.offset(position), offset) << text;
  }
  // Between CR and LF stands at the end of the line's text.
  EXPECT_EQ(documentWith("ab\r\ncd").position(3), (XCSourceTextPosition{0, 2}));
  EXPECT_THROW(documentWith("ab\ncd").offset({0, 3}), std::out_of_range);
  EXPECT_THROW(documentWith("ab\ncd").offset({3, 0}), std::out_of_range);
}

TEST(SourceDocumentTest, TypingReplacesTheSelectionAndTheBufferRoundTrips) {
  auto document = documentWith("let a = 1\r\nlet b = 2\r\n");
  document.select({{1, 4}, {1, 5}});
  document.type("名前");
  EXPECT_EQ(document.text(), "let a = 1\r\nlet 名前 = 2\r\n");
  EXPECT_EQ(document.selection(), (CFRange{17, 0}));

  auto buffer = document.buffer();
  EXPECT_EQ(buffer.lines, (std::vector<std::string>{"let a = 1\r\n", "let 名前 = 2\r\n"}));
  EXPECT_EQ(buffer.selections, (std::vector<XCSourceTextRange>{{{1, 6}, {1, 6}}}));
  EXPECT_EQ(buffer.contentUTI, "public.plain-text");

  buffer.lines.insert(buffer.lines.begin() + 1, "let c = 3\r\n");
  buffer.selections = {{{1, 9}, {1, 9}}, {{0, 0}, {0, 0}}};
  document.apply(buffer);
  EXPECT_EQ(document.text(), "let a = 1\r\nlet c = 3\r\nlet 名前 = 2\r\n");
  EXPECT_EQ(document.selection(), (CFRange{20, 0}));
}

}  // namespace
}  // namespace tarvix::xcode
