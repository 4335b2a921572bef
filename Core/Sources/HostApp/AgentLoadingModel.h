// The state of the main window's overlay that follows the completion agent's download and integrity
// check: hidden while the agent is ready; otherwise the progress, the outcome and a retry on tap.
//
// Threading: the state belongs to the main executor. The download's progress arrives on its own
// context and is posted to the main executor; its finish callback arrives there already.
#pragma once

#include "Observation/Published.h"

#include <functional>
#include <memory>
#include <string>

namespace tarvix {

inline constexpr char kAgentRetryText[] = "失败，点击重试！";

/// The download manager as the overlay uses it; `sharedAgentDownloader()` is `AgentManager::shared()`.
class AgentDownloader {
 public:
  virtual ~AgentDownloader() = default;
  virtual void checkAgentReady() = 0;
  virtual bool ready() const = 0;
  virtual void setProgressCallBack(std::function<void(float)> callback) = 0;
  virtual void setFinishCallback(std::function<void(bool, const std::string&)> callback) = 0;
  virtual void downloadAgentIfNeeded() = 0;
  virtual void redownloadAgent() = 0;
};
std::shared_ptr<AgentDownloader> sharedAgentDownloader();

class AgentLoadingModel : public std::enable_shared_from_this<AgentLoadingModel> {
 public:
  explicit AgentLoadingModel(std::shared_ptr<AgentDownloader> downloader = sharedAgentDownloader());

  ObjectWillChange objectWillChange;
  Published<bool> agentReady{false, &objectWillChange};
  /// The overlay's title.
  Published<std::string> loadProgress{"", &objectWillChange};
  /// The overlay's second line.
  Published<std::string> message{"", &objectWillChange};

  /// "完成" from 1 on, else "Loading N%..." with the percentage rounded to a whole number.
  static std::string progressText(float fraction);
  /// "arrow.circlepath" after a failure, "slowmo" otherwise.
  static std::string iconName(const std::string& title);

  /// The window content came on screen: test the agent, install the callbacks, download if needed.
  void appear();
  /// A tap on the overlay: download again unless the agent is ready.
  void tap();

 private:
  std::shared_ptr<AgentDownloader> downloader_;
};

}  // namespace tarvix
