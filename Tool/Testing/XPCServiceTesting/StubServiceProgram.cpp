// A stub service's listener and main loop.
#include "XPCServiceTesting/StubServiceProgram.h"

#include "Concurrency/Concurrency.h"
#include "XPC/XPC.h"

#include <chrono>
#include <csignal>
#include <cstdio>

namespace tarvix::testing {

// Sets up the main executor on the calling thread, starts a listener whose connections all share
// one service object, and then runs the executor in hour-long turns without end.
int serveStubXPCService(std::shared_ptr<XPCServiceProtocol> service, const char* programName) {
  constexpr char kBundleIdentifierBase[] = "com.orvan.tarvix";
  // A write to a peer that has gone then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto main = MainExecutor::shared();
  main->bindToCurrentThread();
  auto listener = XPCListener::forMachService(xpcServiceName(kBundleIdentifierBase),
                                              xpcServiceInterface(kBundleIdentifierBase), main);
  // Installed before resume(), so the first connection already finds the handler.
  listener->setShouldAcceptNewConnection([service](XPCIncomingConnection& connection) {
    connection.setExportedObject(exportXPCService(service));
    return true;
  });
  try {
    runOnMainUntilDone(listener->resume());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", programName, error.what());
    return 1;
  }
  while (true) main->runUntil([] { return false; }, std::chrono::hours(1));
}

}  // namespace tarvix::testing
