// Watches a fixed list of keys of one suite and calls one closure whenever any of them changes,
// whichever process changed it. The closure learns neither the key nor the value: owners read the
// settings they need again.
//
//   observer = std::make_unique<UserDefaultsObserver>(sharedUserDefaults(),
//       std::vector<std::string>{keys.tarvixVerboseLog().key}, executor);
//   observer->setOnChange([weak] { ... });
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Concurrency/Executor.h"
#include "Foundation/UserDefaults.h"
#include "Observation/Subscription.h"

namespace tarvix {

class UserDefaultsObserver {
 public:
  /// Starts observing at once; `onChange` runs on `executor`. The suite is not kept alive.
  UserDefaultsObserver(const std::shared_ptr<UserDefaults>& object, std::vector<std::string> keyPaths,
                       ExecutorRef executor);
  /// Stops every delivery, also those already on their way.
  ~UserDefaultsObserver();
  UserDefaultsObserver(const UserDefaultsObserver&) = delete;
  UserDefaultsObserver& operator=(const UserDefaultsObserver&) = delete;

  /// Called once for every change of an observed key; none (the start) ignores them.
  void setOnChange(std::function<void()> onChange);

  std::shared_ptr<UserDefaults> object() const { return object_.lock(); }
  const std::vector<std::string>& keyPaths() const { return keyPaths_; }

 private:
  struct Handler {
    std::mutex mutex;
    std::function<void()> onChange;
  };

  std::weak_ptr<UserDefaults> object_;
  std::vector<std::string> keyPaths_;
  std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
  std::vector<Subscription> subscriptions_;
};

}  // namespace tarvix
