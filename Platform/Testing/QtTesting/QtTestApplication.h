// Including this header gives the test program one QApplication, made before the first test and
// destroyed after the last (QT_QPA_PLATFORM=offscreen is set for every test by the build).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

namespace tarvix::testing {

class QtTestApplication final : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "tarvix-tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* const qtTestApplication =
    ::testing::AddGlobalTestEnvironment(new QtTestApplication);

}  // namespace tarvix::testing
