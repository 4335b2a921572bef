// A process without a running Xcode, for the chat service's tests: the memory's context step and
// the editor snapshot find no editor. (Kept out of line: the Xcode model's headers and the account's
// records both declare a `UserInfo` and cannot meet in one file.)
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tarvix::testing {

class NoXcode {
 public:
  NoXcode();
  ~NoXcode();
  NoXcode(const NoXcode&) = delete;
  NoXcode& operator=(const NoXcode&) = delete;

  /// The URLs the process's workspace (a recording one) was asked to open, in order.
  std::vector<std::string> openedURLs() const;

 private:
  std::shared_ptr<void> state_;
};

}  // namespace tarvix::testing
