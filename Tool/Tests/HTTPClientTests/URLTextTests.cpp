/*
 * Checks the URL text helpers: validation accepts absolute http and https URLs with a host and no
 * spaces, and encoding a component escapes separators so that decoding restores it.
 */
#include "HTTPClient/URLText.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

TEST(URLText, ValidHTTPURLs) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& testCase : std::vector<Case>{
           {"https://api.example.com/api", true},
           {"http://127.0.0.1:8080/api//api/key/type/x", true},
           {"http://h/a%2Fb", true},
           {"", false},
           {"/api", false},
           {" http://h/api", false},
           {"http://h/a b", false},
           {"ftp://h/file", false},
           {"http://", false},
       }) {
    EXPECT_EQ(isValidHTTPURL(testCase.text), testCase.valid) << '"' << testCase.text << '"';
  }
}

TEST(URLText, EncodedComponentsCannotChangeTheURL) {
  EXPECT_EQ(percentEncodeComponent("AbZ09-._~"), "AbZ09-._~");
  EXPECT_EQ(percentEncodeComponent("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  // One character, two UTF-8 bytes: escapes are made per byte.
  EXPECT_EQ(percentEncodeComponent("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percentDecode(percentEncodeComponent("a/b?c#d e%")), "a/b?c#d e%");
  // A malformed or incomplete escape stays as it is.
  EXPECT_EQ(percentDecode("100%"), "100%");
  EXPECT_EQ(percentDecode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace tarvix
