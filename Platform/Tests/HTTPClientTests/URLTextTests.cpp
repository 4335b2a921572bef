#include "Foundation/PercentDecoding.h"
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

TEST(URLText, OriginsNameTheServerAURLReaches) {
  struct Case {
    const char* text;
    std::optional<URLOrigin> origin;
  };
  for (const Case& testCase : std::vector<Case>{
           {"http://127.0.0.1:8080/api", URLOrigin{"http", "127.0.0.1", 8080}},
           {"https://API.Example.com/x?y", URLOrigin{"https", "api.example.com", 443}},
           {"http://h", URLOrigin{"http", "h", 80}},
           {"http://127.0.0.1:8080@evil.com/x", URLOrigin{"http", "evil.com", 80}},
           {"http://127.0.0.1:8080evil.com/x", std::nullopt},
           {"file:///etc/passwd", std::nullopt},
           {"/path", std::nullopt},
       }) {
    EXPECT_EQ(urlOrigin(testCase.text), testCase.origin) << testCase.text;
  }
}

TEST(URLText, RedirectTargetsResolveAgainstTheRequestedURL) {
  struct Case {
    const char* reference;
    std::optional<std::string> resolved;
  };
  for (const Case& testCase : std::vector<Case>{
           {"/b", "http://h:1/b"},
           {"c", "http://h:1/a/c"},
           {"//other/x", "http://other/x"},
           {"https://o.example/y", "https://o.example/y"},
       }) {
    EXPECT_EQ(resolveURL("http://h:1/a/b?q", testCase.reference), testCase.resolved) << testCase.reference;
  }
  EXPECT_EQ(resolveURL("not a url", "/b"), std::nullopt);
}

TEST(URLText, EncodedComponentsCannotChangeTheURL) {
  EXPECT_EQ(percentEncodeComponent("AbZ09-._~"), "AbZ09-._~");
  EXPECT_EQ(percentEncodeComponent("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(percentEncodeComponent("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(text::percentDecode(percentEncodeComponent("a/b?c#d e%")), "a/b?c#d e%");
  EXPECT_EQ(text::percentDecode("100%"), "100%");
  EXPECT_EQ(text::percentDecode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace tarvix
