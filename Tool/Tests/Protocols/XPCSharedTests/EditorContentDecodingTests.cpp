// The one-pass reader of a request's editor content against the general decoder: the same record for
// every form the general decoder takes, and the same error, word for word, for every form it refuses.
#include "XPCShared/EditorContent.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

// Decodes the same texts with decodeJSON and decodeEditorContent and demands equal outcomes, so
// the general decoder serves as the reference and no expected value is written out. Many cases are
// this valid record with one piece replaced by plainWith, and outcome turns a result or a decoding
// error into text that can be compared. A second test sends a large record through the encoder and
// the one-pass reader and compares it with the original.
constexpr std::string_view kPlain =
    R"({"content":"ab\ncd","lines":["ab\n","cd"],"uti":"public.swift-source",)"
    R"("cursorPosition":{"line":1,"character":1},)"
    R"("selections":[{"start":{"line":0,"character":1},"end":{"line":1,"character":1}}],)"
    R"("tabSize":4,"indentSize":2,"usesTabsForIndentation":true})";

// `kPlain` with the first occurrence of `from` replaced by `to`.
std::string plainWith(std::string_view from, std::string_view to) {
  // A piece that is not found is recorded as a failure, since the case would otherwise quietly
  // test the unchanged record. Only the first match changes: the position
  // {"line":1,"character":1}, with its comma is the cursor's, not the selection's end.
  std::string text(kPlain);
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The decoder's answer as text: the record's JSON, or the error's message.
std::string outcome(const std::function<EditorContent()>& decode) {
  // Only DecodingError becomes text; any other exception escapes and fails the test. The prefix
  // keeps a message from being taken for a record.
  try {
    return decode().toJSON().dump();
  } catch (const DecodingError& error) {
    return std::string("error: ") + error.what();
  }
}

TEST(EditorContentDecoding, AgreesWithTheGeneralDecoder) {
  // The first string only labels a failure. Some values sit right at an edge: 9223372036854775808
  // is 2^63, one more than a signed 64-bit integer holds, and 2e1 is the whole number 20 in
  // another form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", std::string(kPlain)},
      {"keys in another order, an unknown key",
       R"({"usesTabsForIndentation":false,"extra":[1,{"a":null}],"indentSize":0,"tabSize":8,)"
       R"("selections":[],"cursorPosition":{"character":-1,"line":-1},"uti":"","lines":[],"content":""})"},
      {"escapes and text beyond ASCII",
       plainWith(R"("ab\ncd")", R"("\t\"\\\u00e9\ud83d\ude00 中文\u0000x")")},
      {"a key given twice: the last one counts", plainWith(R"("tabSize":4)", R"("tabSize":"x","tabSize":4)")},
      {"a whole number written as a decimal", plainWith(R"("tabSize":4)", R"("tabSize":4.0)")},
      {"a number in exponent form", plainWith(R"("indentSize":2)", R"("indentSize":2e1)")},
      {"a number past the integer range", plainWith(R"("tabSize":4)", R"("tabSize":9223372036854775808)")},
      {"a fraction", plainWith(R"("tabSize":4)", R"("tabSize":4.5)")},
      {"a missing key", plainWith(R"("uti":"public.swift-source",)", "")},
      {"a null value", plainWith(R"("uti":"public.swift-source")", R"("uti":null)")},
      {"a string for a number", plainWith(R"("tabSize":4)", R"("tabSize":"4")")},
      {"a number for a boolean",
       plainWith(R"("usesTabsForIndentation":true)", R"("usesTabsForIndentation":1)")},
      {"a line that is not a string", plainWith(R"(["ab\n","cd"])", R"(["ab\n",3])")},
      {"lines that are not an array", plainWith(R"(["ab\n","cd"])", R"("ab\ncd")")},
      {"a selection without its end", plainWith(R"(,"end":{"line":1,"character":1})", "")},
      {"a position without its character", plainWith(R"({"line":1,"character":1},)", R"({"line":1},)")},
      {"a lone surrogate", plainWith(R"("ab\ncd")", R"("\ud800")")},
      {"not valid UTF-8", plainWith("public", "pub\xff\xfelic")},
      {"not JSON", "{not json"},
      {"trailing text", std::string(kPlain) + " x"},
      {"not an object", "[1,2]"},
      {"empty", ""},
  };
  for (const auto& [name, json] : cases) {
    // The capture gives json a name of its own because it is a structured binding, which not every
    // compiler lets a lambda capture directly.
    const auto general = outcome([&json = json] { return decodeJSON<EditorContent>(json); });
    const auto onePass = outcome([&json = json] { return decodeEditorContent(json); });
    EXPECT_EQ(onePass, general) << name;
  }
}

TEST(EditorContentDecoding, ReadsALargeBufferWhole) {
  EditorContent editor;
  // Each line takes 10 bytes plus the digits of its number, so the content comes to 288,890 bytes.
  // The cursor is put on index 19,999, the last line, so a reader that stopped early could not
  // agree.
  for (int line = 0; line < 20'000; ++line) editor.lines.push_back("let v" + std::to_string(line) + " = 1\n");
  for (const auto& line : editor.lines) editor.content += line;
  editor.uti = "public.swift-source";
  editor.cursorPosition = {19'999, 3};
  editor.selections = {{{19'999, 3}, {19'999, 3}}};
  editor.tabSize = 4;
  editor.indentSize = 4;
  const auto decoded = decodeEditorContent(encodeJSON(editor));
  EXPECT_EQ(decoded.content, editor.content);
  EXPECT_EQ(decoded.lines, editor.lines);
  // Content and lines are compared on their own first, which tells where a difference lies; this
  // check covers the remaining fields.
  EXPECT_EQ(decoded.toJSON(), editor.toJSON());
}

}  // namespace
}  // namespace tarvix
