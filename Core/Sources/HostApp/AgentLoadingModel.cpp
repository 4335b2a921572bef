// The agent download overlay's state.
#include "HostApp/AgentLoadingModel.h"

#include "Concurrency/Executor.h"
#include "Concurrency/ExecutorCheck.h"
#include "TarvixLSPService/AgentManager.h"

#include <cstdio>

namespace tarvix {
namespace {

// Holds no state: each call goes to the shared manager, so separately created instances act on the
// same download.
class SharedAgentDownloader final : public AgentDownloader {
 public:
  void checkAgentReady() override { AgentManager::shared().checkAgentReady(); }
  bool ready() const override { return AgentManager::shared().ready(); }
  void setProgressCallBack(std::function<void(float)> callback) override {
    AgentManager::shared().setProgressCallBack(std::move(callback));
  }
  void setFinishCallback(std::function<void(bool, const std::string&)> callback) override {
    AgentManager::shared().setFinishCallback(std::move(callback));
  }
  void downloadAgentIfNeeded() override { AgentManager::shared().downloadAgentIfNeeded(); }
  void redownloadAgent() override { AgentManager::shared().redownloadAgent(); }
};

}  // namespace

std::shared_ptr<AgentDownloader> sharedAgentDownloader() {
  return std::make_shared<SharedAgentDownloader>();
}

AgentLoadingModel::AgentLoadingModel(std::shared_ptr<AgentDownloader> downloader)
    : downloader_(std::move(downloader)) {}

std::string AgentLoadingModel::progressText(float fraction) {
  // Only a fraction of at least 1 counts as finished: 0.426 gives "Loading 43%...", while 0.996
  // rounds to "Loading 100%..." and is still loading.
  if (fraction >= 1) return "完成";
  char text[64];
  std::snprintf(text, sizeof text, "Loading %.f%%...", static_cast<double>(fraction) * 100);
  return text;
}

std::string AgentLoadingModel::iconName(const std::string& title) {
  // The title itself carries the failure state: the finish callback stores this exact text in
  // loadProgress, so both places must use the same constant.
  return title == kAgentRetryText ? "arrow.circlepath" : "slowmo";
}

void AgentLoadingModel::appear() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  message = std::string();
  downloader_->checkAgentReady();
  agentReady = downloader_->ready();
  std::weak_ptr<AgentLoadingModel> weak = weak_from_this();
  // Both callbacks are installed before the download is requested, so an early report is not lost.
  // They hold the model weakly, and this one locks it only after the hop to the main executor, as
  // the model may have gone by then.
  downloader_->setProgressCallBack([weak](float fraction) {
    MainExecutor::shared()->post([weak, fraction] {
      if (auto self = weak.lock()) self->loadProgress = progressText(fraction);
    });
  });
  downloader_->setFinishCallback([weak](bool ready, const std::string& outcome) {
    auto self = weak.lock();
    if (!self) return;
    self->agentReady = ready;
    self->loadProgress = std::string(ready ? "完成！" : kAgentRetryText);
    self->message = outcome;
  });
  downloader_->downloadAgentIfNeeded();
}

void AgentLoadingModel::tap() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  if (agentReady.get()) return;
  // Progress and outcome come back through the callbacks that appear() installed; nothing is
  // installed here.
  downloader_->redownloadAgent();
}

}  // namespace tarvix
