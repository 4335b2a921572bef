// AgentDownload: fetches the completion agent and its SHA-256 into ~/.tarvixforxcode/<version>/ with
// the agent client's own download (AgentManager), as the host app does at its start, and verifies it.
//
//   AgentDownload <bundle>
//
// The bundle (the host app's, or the service's) gives the download address, as the host app's own
// Info.plist would. It prints the outcome and ends with 0 once the agent is ready, else 1.
#include "AppConfig/AppConfig.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
#include "TarvixLSPService/AgentManager.h"

#include <csignal>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
  using namespace tarvix;
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2 || !std::filesystem::is_directory(argv[1])) {
    std::cerr << "usage: AgentDownload <bundle folder>\n";
    return 2;
  }
  // The service runs on this platform, so the agent version is the one it looks for.
  AppConfig::setPlatform(AppConfig::PlatformType::saas);
  Bundle::setMainForTesting(std::filesystem::path(argv[1]));
  MainExecutor::shared()->bindToCurrentThread();

  AgentManager manager;
  bool finished = false;
  manager.setFinishCallback([&finished](bool, const std::string&) { finished = true; });
  manager.checkAgentReady();
  if (!manager.ready()) {
    std::cout << "AgentDownload: fetching " << manager.downloadURLString() << std::endl;
    manager.downloadAgentIfNeeded();
    // The finish callback comes on this thread's executor once the run ends; a stalled run ends too.
    MainExecutor::shared()->runUntil([&finished] { return finished; }, std::chrono::minutes(5));
  }
  if (!manager.ready()) {
    std::cerr << "AgentDownload: the agent is not ready: " << manager.callbackMsg() << "\n";
    return 1;
  }
  std::cout << "AgentDownload: ready at " << manager.agentFileURL().string() << std::endl;
  return 0;
}
