// `FakeScreens`: screens a test sets, for code that places windows by `Screens::shared()`.
#pragma once

#include "AppKitWindows/Screen.h"

#include <optional>
#include <utility>
#include <vector>

namespace tarvix {

class FakeScreens final : public Screens {
 public:
  FakeScreens(std::vector<Screen> screens, std::optional<Screen> main)
      : screens_(std::move(screens)), main_(main) {}
  std::vector<Screen> screens() const override { return screens_; }
  std::optional<Screen> main() const override { return main_; }
  void set(std::vector<Screen> screens, std::optional<Screen> main) {
    screens_ = std::move(screens);
    main_ = main;
  }

 private:
  std::vector<Screen> screens_;
  std::optional<Screen> main_;
};

}  // namespace tarvix
