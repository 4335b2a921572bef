// A process of the service's workspace code, for the test that a new process restores the files an
// earlier one remembered: it finds or creates the workspace of the file given (no Xcode: by its project
// root), lets the recovery of remembered files run, and prints the workspace's files, one a line.
#include "AppKitTesting/FakeWorkspace.h"
#include "Concurrency/Concurrency.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "WorkspaceTesting/RecordingSuggestionService.h"
#include "XcodeInspector/XcodeInspector.h"

#include <csignal>
#include <iostream>

namespace {

using namespace tarvix;

Task<std::vector<std::filesystem::path>> filesOf(std::shared_ptr<service::Workspace> workspace) {
  std::vector<std::filesystem::path> files;
  for (const auto& filespace : workspace->filespaces()) files.push_back(filespace->fileURL());
  co_return files;
}

Task<std::vector<std::filesystem::path>> openAndList(std::filesystem::path file) {
  auto found = co_await service::Workspace::findOrCreate(file);
  // The recovery runs as a job on ServiceActor queued at construction: one more job runs after it.
  auto files = co_await runOn(ServiceActor::executor(), filesOf(found.first));
  co_return files;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) {
    std::cerr << "usage: WorkspaceRecoveryProbe <file>\n";
    return 2;
  }
  MainExecutor::shared()->bindToCurrentThread();
  auto platformWorkspace = FakeWorkspace::make();
  tarvix::NSWorkspace::setShared(platformWorkspace);
  XcodeInspector::setSharedForTesting(XcodeInspector::make(platformWorkspace));
  service::Workspace::setSuggestionServiceFactory([](const std::filesystem::path&, OnServiceLaunched) {
    return std::make_shared<testing::RecordingSuggestionService>();
  });
  for (const auto& file : runOnMainUntilDone(openAndList(argv[1]))) std::cout << file.string() << "\n";
  std::cout.flush();
  std::_Exit(0);
}
