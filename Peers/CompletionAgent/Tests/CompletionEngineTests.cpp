// The stand-in agent's completions on the sample's main.swift: what the demo and the README have a
// person type leaves a program a Swift reader would keep (no name declared twice), and the line
// that the suggestion tests type still completes as they expect.
#include "CompletionEngine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvix::agent {
namespace {

constexpr const char* uri = "file:///SampleProject/Sample/main.swift";
const std::string sample =
    "import Foundation\n\nlet greeter = Greeter(name: \"Tarvix\")\nprint(greeter.greeting())\n";

TEST(CompletionEngineTest, CompletesTheTypedLineFromTheDocument) {
  struct Case {
    const char* typed;
    std::optional<std::string> continuation;
  };
  for (const auto& c : {
           Case{"let gre", "eter = Greeter(name: \"Tarvix\")"},
           Case{"let guest = Gre", "eter(name: \"Tarvix\")"},
           Case{"print(guest.gre", "eting())"},
           Case{"print(greeter.gre", "eting())"},
           Case{"guest.g", std::nullopt},  // one letter after the dot says too little
           Case{"   ", std::nullopt},
           Case{"unknown", std::nullopt},
       }) {
    SCOPED_TRACE(c.typed);
    const std::string source = sample + c.typed;
    const std::string typed = c.typed;
    EXPECT_EQ(CompletionEngine().complete(uri, source, 4, std::int64_t(typed.size())), c.continuation);
  }
}

TEST(CompletionEngineTest, TheDemosTwoLinesMakeAProgramWithNoNameDeclaredTwice) {
  CompletionEngine engine;
  std::string source = sample + "let guest = Gre";
  source += engine.complete(uri, source, 4, 15).value_or("");
  source += "\nprint(guest.gre";
  source += engine.complete(uri, source, 5, 15).value_or("");
  EXPECT_EQ(source, sample + "let guest = Greeter(name: \"Tarvix\")\nprint(guest.greeting())");
}

}  // namespace
}  // namespace tarvix::agent
