// A process whose composition left a part out ends at once and names the part: every part of the
// service, a maker that makes nothing, the process's service itself and the handler of editor
// requests, which the service needs before it starts.
#include "Service/Service.h"
#include "Service/SuggestionCommandHandler.h"
#include "ServiceTesting/RecordingComponents.h"
#include "ServiceTesting/RecordingSuggestionCommandHandler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tarvix {
namespace {

using ::testing::ExitedWithCode;

class ServiceMissingPartDeathTest : public ::testing::Test {
 protected:
  // The service's threads are running in this process: the child starts afresh.
  ServiceMissingPartDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ServiceMissingPartDeathTest, EachPartLeftOutEndsTheProcessNamingIt) {
  struct Case {
    const char* part;
    std::function<void(ServiceComponents&)> leaveOut;
  };
  const std::vector<Case> cases = {
      {"GraphicalUserInterfaceController", [](ServiceComponents& c) { c.makeGUIController = nullptr; }},
      {"RealtimeSuggestionController",
       [](ServiceComponents& c) { c.makeRealtimeSuggestionController = nullptr; }},
      {"XcodeThemeController", [](ServiceComponents& c) { c.makeXcodeThemeController = nullptr; }},
      {"GlobalShortcutManager", [](ServiceComponents& c) { c.makeGlobalShortcutManager = nullptr; }},
      {"KeyBindingManager", [](ServiceComponents& c) { c.makeKeyBindingManager = nullptr; }},
      {"ScheduledCleaner", [](ServiceComponents& c) { c.makeScheduledCleaner = nullptr; }},
      {"EditorSuggestionActions", [](ServiceComponents& c) { c.editorActions = nullptr; }},
      // A maker that is set but makes nothing is as good as none.
      {"ScheduledCleaner",
       [](ServiceComponents& c) {
         c.makeScheduledCleaner = [] { return std::shared_ptr<ScheduledCleaner>(); };
       }},
      {"GlobalShortcutManager",
       [](ServiceComponents& c) {
         c.makeGlobalShortcutManager = [](std::shared_ptr<GraphicalUserInterfaceController>) {
           return std::shared_ptr<GlobalShortcutManager>();
         };
       }},
  };
  for (const auto& missing : cases) {
    RecordingComponents parts;
    auto components = parts.components();
    missing.leaveOut(components);
    EXPECT_EXIT(Service::make(components), ExitedWithCode(1),
                std::string("the service's ") + missing.part + " was not installed")
        << missing.part;
  }
}

TEST_F(ServiceMissingPartDeathTest, NoServiceInstalledEndsTheFirstCallerNamingIt) {
  Service::setShared(nullptr);
  EXPECT_EXIT(Service::shared(), ExitedWithCode(1), "the process's Service was not installed");
}

TEST_F(ServiceMissingPartDeathTest, AServiceWithoutTheHandlerOfEditorRequestsDoesNotStart) {
  setSuggestionCommandHandlerFactory(nullptr);
  EXPECT_EXIT(suggestionCommandHandlerFactory(), ExitedWithCode(1),
              "the suggestion command handler factory was not installed");
  RecordingComponents parts;
  auto service = Service::make(parts.components());
  EXPECT_EXIT(service->start(), ExitedWithCode(1),
              "the suggestion command handler factory was not installed");

  setSuggestionCommandHandlerFactory(
      RecordingSuggestionCommandHandler::factory(std::make_shared<RecordingSuggestionCommandHandler::Log>()));
  EXPECT_TRUE(hasSuggestionCommandHandlerFactory());
  setSuggestionCommandHandlerFactory(nullptr);
  EXPECT_FALSE(hasSuggestionCommandHandlerFactory());
}

}  // namespace
}  // namespace tarvix
