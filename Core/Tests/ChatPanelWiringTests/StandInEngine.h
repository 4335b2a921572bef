// The chat service's engine maker over the stand-in engine in the main bundle's "bin", recording the
// process id of every engine it starts. (Kept out of line: the account's records and the Xcode
// model's headers both declare a `UserInfo` and cannot meet in one file.)
#pragma once

#include "ChatService/ChatService.h"

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <vector>

namespace tarvix::testing {

class StandInEngines {
 public:
  StandInEngines();
  ~StandInEngines();
  StandInEngines(const StandInEngines&) = delete;
  StandInEngines& operator=(const StandInEngines&) = delete;

  /// What a chat service makes its engines with; valid while this object lives.
  decltype(ChatServiceOptions::makeEngineService) maker();
  /// The engines started so far, in order.
  std::vector<pid_t> started() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarvix::testing
