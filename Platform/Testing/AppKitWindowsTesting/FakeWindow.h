// `FakeWindow`: a headless `Window` for tests. It keeps the state a real window would have, calls its
// delegate as a real one does, and records every call as one line ("setFrame(10,20,30,40)",
// "orderFront", ...) in `calls()`.
#pragma once

#include "AppKitWindows/Window.h"

#include <string>
#include <vector>

namespace tarvix {

// Stands in for a window without a display: getters answer from plain fields, and setters and
// ordering calls change those fields and add a line to the record. A test passes the window to the
// code under test, then checks the resulting state, the recorded lines or both. The fields have no
// lock, so calls from several threads need outside ordering.
class FakeWindow final : public Window {
 public:
  using Options = WindowOptions;

  FakeWindow() = default;
  explicit FakeWindow(Options options) : options_(options) {}

  CGRect frame() const override { return frame_; }
  void setFrame(const CGRect& frame, bool display = true, bool animate = false) override;
  double alphaValue() const override { return alpha_; }
  void setAlphaValue(double alpha) override;
  int level() const override { return level_; }
  void setLevel(int level) override;
  bool ignoresMouseEvents() const override { return ignoresMouseEvents_; }
  void setIgnoresMouseEvents(bool ignores) override;
  bool hasShadow() const override { return hasShadow_; }
  void setHasShadow(bool hasShadow) override;
  CollectionBehavior collectionBehavior() const override { return collectionBehavior_; }
  void setCollectionBehavior(CollectionBehavior behavior) override;
  bool canBecomeKey() const override { return options_.canBecomeKey; }
  bool canBecomeMain() const override { return options_.canBecomeMain; }
  bool isKeyWindow() const override { return isKey_; }
  bool isMainWindow() const override { return isMain_; }
  bool isVisible() const override { return isVisible_; }
  void orderFront() override;
  void makeKeyAndOrderFront() override;
  void orderOut() override;
  bool isFullScreen() const override { return isFullScreen_; }
  void toggleFullScreen() override;
  // Not recorded in calls(). Null switches the notifications off.
  void setDelegate(WindowDelegate* delegate) override { delegate_ = delegate; }

  const std::vector<std::string>& calls() const { return calls_; }
  // Empties the record only; frame, visibility and other state stay, so a test can set up first
  // and then check later calls alone.
  void clearCalls() { calls_.clear(); }

 private:
  // Set at construction and not changed afterwards; decides whether makeKeyAndOrderFront grants
  // key and main status.
  Options options_;
  CGRect frame_;
  double alpha_ = 1;
  int level_ = WindowLevel::normal;
  bool ignoresMouseEvents_ = false;
  bool hasShadow_ = true;
  CollectionBehavior collectionBehavior_ = CollectionBehavior::none;
  bool isKey_ = false;
  bool isMain_ = false;
  bool isVisible_ = false;
  bool isFullScreen_ = false;
  // Not owned: the delegate must outlive the window or be reset with setDelegate(nullptr).
  WindowDelegate* delegate_ = nullptr;
  std::vector<std::string> calls_;
};

}  // namespace tarvix
