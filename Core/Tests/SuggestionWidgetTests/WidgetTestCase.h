// The ground of the widget's tests: a temporary home with fresh settings, the main executor bound to
// the test's thread, a manual clock and the expandable switch folded.
#pragma once

#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/UserDefaults.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "SuggestionWidget/ExpandableSuggestionService.h"

#include <gtest/gtest.h>

#include <QApplication>

namespace tarvix {

class WidgetTestCase : public ::testing::Test {
 protected:
  WidgetTestCase() {
    MainExecutor::shared()->bindToCurrentThread();
    UserDefaults::resetForTesting();
    Logger::resetForTesting();
    ExpandableSuggestionService::shared().isSuggestionExpanded().set(false);
    settle();
  }
  ~WidgetTestCase() override {
    ExpandableSuggestionService::shared().isSuggestionExpanded().set(false);
    settle();
    Logger::resetForTesting();
    UserDefaults::resetForTesting();
  }

  /// Runs what the main executor and Qt have queued, moving no time.
  void settle() {
    for (int round = 0; round < 5; ++round) {
      clock->runDue();
      MainExecutor::shared()->runPending();
      if (qApp) QApplication::processEvents();
    }
  }

  void setExpanded(bool expanded) {
    ExpandableSuggestionService::shared().isSuggestionExpanded().set(expanded);
    settle();
  }

  tarvix::testing::TemporaryHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock{clock};
};

}  // namespace tarvix
