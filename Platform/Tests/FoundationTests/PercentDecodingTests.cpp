// Percent-decoding: what each form keeps, what the exact form refuses.
#include "Foundation/PercentDecoding.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvix::text {
namespace {

// Checks three decoders that differ in what they refuse. percentDecode keeps an escape it cannot
// read, percentDecodeExactly gives nullopt for the whole text, and removingPercentEncoding also
// wants the decoded bytes to be UTF-8. hexDigitValue takes both cases and answers -1 for anything
// else, since 0 is a real digit.
TEST(PercentDecoding, HexDigits) {
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('9'), 9);
  EXPECT_EQ(hexDigitValue('a'), 10);
  EXPECT_EQ(hexDigitValue('F'), 15);
  EXPECT_EQ(hexDigitValue('g'), -1);
  EXPECT_EQ(hexDigitValue('%'), -1);
}

TEST(PercentDecoding, BothFormsAgreeOnWellFormedText) {
  struct Case {
    std::string text, decoded;
  };
  // The nul is built with an explicit length, because the literal "\0" would convert to an empty
  // string.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%2f%2F", "//"},
      {"%C3%A9", "\xC3\xA9"},
      {"%2541", "%41"},  // decoded once, never twice
      {"end%41", "endA"},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& [text, decoded] : cases) {
    EXPECT_EQ(percentDecode(text), decoded) << text;
    EXPECT_EQ(percentDecodeExactly(text), decoded) << text;
  }
}

TEST(PercentDecoding, AMalformedEscapeIsKeptOrRefused) {
  for (const std::string text : {"100%", "%4", "%zz", "a%4g", "%%41"}) {
    EXPECT_EQ(percentDecodeExactly(text), std::nullopt) << text;
  }
  EXPECT_EQ(percentDecode("100%"), "100%");
  EXPECT_EQ(percentDecode("%zz%4"), "%zz%4");
  // The first % is kept, as %4 are not two hex digits; reading goes on one character later, where
  // %41 gives A.
  EXPECT_EQ(percentDecode("%%41"), "%A");
}

TEST(PercentDecoding, RemovingPercentEncodingAsksForUTF8Text) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  // An escape can be well formed and still fail here: %E9 decodes to one byte, which is not UTF-8
  // by itself.
  const Case cases[] = {
      {"file:///Users/a/My%20App/main.m", "file:///Users/a/My App/main.m"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"", ""},
      {"%E9", std::nullopt},        // Latin-1, not UTF-8
      {"%C3", std::nullopt},        // a sequence cut short
      {"%ED%A0%80", std::nullopt},  // a surrogate
      {"100%", std::nullopt},
      {"%zz", std::nullopt},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(removingPercentEncoding(text), decoded) << text;
}

}  // namespace
}  // namespace tarvix::text
