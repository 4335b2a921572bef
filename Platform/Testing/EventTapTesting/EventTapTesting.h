// The ground of event-tap tests: the service's bundle as the process's main bundle, granted on the
// trust list of the test's temporary home (made before it).
#pragma once

#include "Accessibility/AXTrust.h"
#include "CommonTesting/BundleTree.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace tarvix::testing {

inline constexpr char kTrustedBundleIdentifier[] = "com.orvan.tarvix.xpcservice";

class TrustedProcess {
 public:
  TrustedProcess() {
    Bundle::setMainForTesting(bundles.bundle(BundleKind::service));
    AXTrustList::grant(kTrustedBundleIdentifier);
  }
  ~TrustedProcess() { Bundle::setMainForTesting(std::nullopt); }

  BundleTree bundles;
};

/// An executor whose work runs only when the test says: a tap that is slow to answer.
class HeldExecutor final : public Executor {
 public:
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  bool isCurrent() const override { return false; }
  std::size_t runAll() {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return ran;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
      ++ran;
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace tarvix::testing
