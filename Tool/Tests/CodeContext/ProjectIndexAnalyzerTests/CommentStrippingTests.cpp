// Comments go, everything else stays: strings and character literals with slashes, URLs and comment
// markers in them, nested Swift block comments, multi-line and raw strings, and every line break.
#include "ProjectIndexAnalyzer/CommentStripping.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

// Runs a table of source texts through strippingComments and compares the complete output, so a
// lost space or line break fails a row just as a leftover comment does. Rows are read as Swift
// unless they name another dialect, and one loop checks them all.
struct StripCase {
  const char* what;
  std::string text;
  std::string expected;
  CommentDialect dialect = CommentDialect::swift;
};

TEST(CommentStrippingTests, StripTable) {
  const std::vector<StripCase> cases = {
      {"line comment", "let a = 1 // one\nlet b = 2\n", "let a = 1 \nlet b = 2\n"},
      {"division", "let half = total / 2\n", "let half = total / 2\n"},
      {"slash in a string", "let s = \"a/b\" // c\n", "let s = \"a/b\" \n"},
      {"URL in a string", "let u = \"https://example.com/x\"\n", "let u = \"https://example.com/x\"\n"},
      {"comment marker in a string", "let s = \"/* not */ // not\"\n", "let s = \"/* not */ // not\"\n"},
      {"escaped quote", "let s = \"a\\\"//b\" // c\n", "let s = \"a\\\"//b\" \n"},
      {"block comment across lines", "a /* one\ntwo\nthree */ b\n", "a \n\n b\n"},
      {"doc comment above", "/// The model.\n/// More.\nstruct M {}\n", "\n\nstruct M {}\n"},
      {"nested block comment", "a /* x /* y */ still */ b", "a  b"},
      {"multi-line string", "let s = \"\"\"\n// kept\n\"quoted\" /* kept */\n\"\"\" // gone\n",
       "let s = \"\"\"\n// kept\n\"quoted\" /* kept */\n\"\"\" \n"},
      {"raw string", "let r = #\"a \"//\" b\"# // gone\n", "let r = #\"a \"//\" b\"# \n"},
      {"raw multi-line string", "let r = ##\"\"\"\n\"\"\"# //\n\"\"\"## // gone\n",
       "let r = ##\"\"\"\n\"\"\"# //\n\"\"\"## \n"},
      {"interpolation with a string", "let s = \"\\(f(\"//\")) // in\" // out\n",
       "let s = \"\\(f(\"//\")) // in\" \n"},
      {"comment in an interpolation", "let s = \"\\(a /* c */ + b)\"\n", "let s = \"\\(a  + b)\"\n"},
      {"unterminated block comment", "a /* b\nc", "a \n"},
      {"unterminated string ends at its line", "let s = \"abc // d\nlet t = 1 // e\n",
       "let s = \"abc // d\nlet t = 1 \n"},
      {"C character literal", "char c = '/'; // x\nchar q = '\\''; // y\n",
       "char c = '/'; \nchar q = '\\''; \n", CommentDialect::c},
      {"C block comments do not nest", "a /* x /* y */ b */", "a  b */", CommentDialect::c},
      {"CR LF kept", "a // x\r\nb /* y\r\n */ c\r\n", "a \r\nb \r\n c\r\n"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's label tells failures
  // apart, since they all report the same source line.
  for (const StripCase& entry : cases) {
    EXPECT_EQ(strippingComments(entry.text, entry.dialect), entry.expected) << entry.what;
  }
}

}  // namespace
}  // namespace tarvix
