/*
 * Hands a chat service a maker that starts an engine for a project, sets its delegate and notes
 * its process id. The maker and this object share one State, which holds the account, the list of
 * ids and the mutex that guards the list.
 */
#include "StandInEngine.h"

#include "Account/UserService.h"
#include "TarvixEngine/EngineService.h"

namespace tarvix::testing {

namespace {

class Account final : public UserService {
 public:
  std::string getXcodeVersion() override { return "Xcode 15.2"; }
};

}  // namespace

struct StandInEngines::State {
  Account account;
  mutable std::mutex mutex;
  std::vector<pid_t> started;
};

StandInEngines::StandInEngines() : state_(std::make_shared<State>()) {}
StandInEngines::~StandInEngines() = default;

decltype(ChatServiceOptions::makeEngineService) StandInEngines::maker() {
  // The closure owns a share of the state, so the raw account pointer given to the engine stays
  // valid while the maker exists.
  return [state = state_](const std::filesystem::path& projectRoot,
                          std::weak_ptr<EngineLSPChatServiceMessageType> delegate)
             -> std::shared_ptr<EngineLSPChatServiceType> {
    // The test's own environment: no login shell to read.
    auto engine = EngineService::make(
        projectRoot, EngineServiceOptions{.account = &state->account,
                                          .baseEnvironment = [] { return currentProcessEnvironment(); }});
    engine->setDelegate(std::move(delegate));
    // The lock covers only the append, so starting an engine does not block a reader of the list.
    std::lock_guard lock(state->mutex);
    state->started.push_back(engine->server()->processID());
    return engine;
  };
}

std::vector<pid_t> StandInEngines::started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

}  // namespace tarvix::testing
