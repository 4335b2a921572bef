// The language table and the lookup of a file's language.
#include "EditorModel/CodeLanguage.h"

#include <gtest/gtest.h>

#include <set>

namespace tarvix {
namespace {

// Walks the whole table with one set shared by all languages, so an extension listed twice fails
// even when the entries belong to different languages. A lookup by extension can therefore have
// one answer at most. Adding a language or an extension means updating the counts here.
TEST(CodeLanguage, TableHas57IdentifiersAnd288DistinctExtensions) {
  EXPECT_EQ(allCases<LanguageIdentifier>().size(), 57u);
  std::set<std::string_view> seen;
  std::size_t total = 0;
  for (const LanguageIdentifier identifier : allCases<LanguageIdentifier>()) {
    for (const std::string_view extension : fileExtensions(identifier)) {
      EXPECT_TRUE(seen.insert(extension).second) << "duplicate extension " << extension;
      EXPECT_FALSE(extension.empty());
      ++total;
    }
  }
  EXPECT_EQ(total, 288u);
  // These two languages have no extensions, so a file's extension cannot lead to them through the
  // table.
  EXPECT_TRUE(fileExtensions(LanguageIdentifier::gitcommit).empty());
  EXPECT_TRUE(fileExtensions(LanguageIdentifier::gitrebase).empty());
  EXPECT_EQ(fileExtensions(LanguageIdentifier::objectiveC).size(), 2u);
  EXPECT_EQ(fileExtensions(LanguageIdentifier::yaml).back(), "yaml");
  EXPECT_EQ(rawValue(LanguageIdentifier::objectiveCpp), "objective-cpp");
}

TEST(CodeLanguage, LookupByFileName) {
  struct Case {
    std::string file;
    CodeLanguage::Kind kind;
    std::string rawValue;
  };
  using K = CodeLanguage::Kind;
  // The lookup uses the last extension of the last path component, after percent-decoding and
  // without query or fragment: a.c%2B%2B is read as "c++" and gives cpp, and x.cljs.hl gives "hl".
  // Case counts, so SWIFT is an unknown language kept under its own spelling. A name that merely
  // starts with a dot has no extension, nor does a dot in a parent folder count. Plain paths work
  // like file URLs.
  const std::vector<Case> cases = {
      {"file:///Users/me/a.swift", K::builtIn, "swift"},
      {"file:///Users/me/a.h", K::builtIn, "objective-c"},
      {"file:///Users/me/a.mm", K::builtIn, "objective-cpp"},
      {"file:///Users/me/a.tex", K::builtIn, "latex"},
      {"file:///Users/me/a.SWIFT", K::other, "SWIFT"},
      {"file:///Users/me/a.txt", K::plaintext, "plaintext"},
      {"file:///Users/me/Makefile", K::plaintext, "plaintext"},
      {"file:///Users/me/a.python", K::builtIn, "python"},
      {"file:///Users/me/a.kt", K::other, "kt"},
      {"file:///Users/me/x.cljs.hl", K::other, "hl"},
      {"file:///Users/me/a.c%2B%2B", K::builtIn, "cpp"},
      {"file:///Users/me/.gitignore", K::plaintext, "plaintext"},
      {"file:///Users/me/a.rb?x=1#y", K::builtIn, "ruby"},
      {"/tmp/project/main.m", K::builtIn, "objective-c"},
      {"/tmp/project.v2/Sources/", K::plaintext, "plaintext"},
  };
  for (const Case& c : cases) {
    const CodeLanguage language = languageIdentifierFromFileURL(c.file);
    EXPECT_EQ(language.kind(), c.kind) << c.file;
    EXPECT_EQ(language.rawValue(), c.rawValue) << c.file;
  }
}

TEST(CodeLanguage, RawValuesAndEquality) {
  EXPECT_EQ(CodeLanguage::fromRawValue("swift"), CodeLanguage::builtIn(LanguageIdentifier::swift));
  EXPECT_EQ(CodeLanguage::fromRawValue("").kind(), CodeLanguage::Kind::plaintext);
  EXPECT_EQ(CodeLanguage::fromRawValue("txt").kind(), CodeLanguage::Kind::plaintext);
  // The name "plaintext" yields the kind other, unlike "txt", yet the result equals plaintext(),
  // because equality compares raw values and ignores the kind.
  const CodeLanguage plaintextByName = CodeLanguage::fromRawValue("plaintext");
  EXPECT_EQ(plaintextByName.kind(), CodeLanguage::Kind::other);
  EXPECT_EQ(plaintextByName, CodeLanguage::plaintext());
  EXPECT_EQ(CodeLanguage::builtIn(LanguageIdentifier::swift), CodeLanguage::other("swift"));
  // Values that compare equal must hash alike, or an unordered container would hold the same
  // language twice.
  EXPECT_EQ(std::hash<CodeLanguage>{}(CodeLanguage::builtIn(LanguageIdentifier::swift)),
            std::hash<CodeLanguage>{}(CodeLanguage::other("swift")));
  EXPECT_NE(CodeLanguage::other("Swift"), CodeLanguage::builtIn(LanguageIdentifier::swift));

  const auto& all = CodeLanguage::allCases();
  // The 57 table entries plus plaintext, which comes last.
  ASSERT_EQ(all.size(), 58u);
  EXPECT_EQ(all.front().rawValue(), "abap");
  EXPECT_EQ(all.back().kind(), CodeLanguage::Kind::plaintext);
}

TEST(CodeLanguage, JSONIsTheRawValue) {
  EXPECT_EQ(dumpJSON(CodeLanguage::builtIn(LanguageIdentifier::objectiveC).toJSON()), "\"objective-c\"");
  // An unknown name decodes to the kind other instead of failing, and "txt" is mapped to plaintext
  // as in fromRawValue(). A JSON value that is not a string throws.
  EXPECT_EQ(decodeJSON<CodeLanguage>("\"kotlin\""), CodeLanguage::other("kotlin"));
  EXPECT_EQ(decodeJSON<CodeLanguage>("\"txt\"").kind(), CodeLanguage::Kind::plaintext);
  EXPECT_THROW(decodeJSON<CodeLanguage>("3"), DecodingError);
}

}  // namespace
}  // namespace tarvix
