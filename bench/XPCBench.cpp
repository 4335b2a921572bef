// One `getXPCServiceVersion` round trip through the client, through the XPC connection alone, and as a
// raw bus call of the same size (no arguments, two short strings back), so that what the XPC layers
// add to the bus is visible. The service runs in-process on a private bus, on a strand of its own.
#include "XPCClient/AsyncXPCService.h"

#include "Bus/Bus.h"
#include "BusTesting/PrivateBus.h"
#include "Foundation/Bundle.h"
#include "TestSupport/BundleTree.h"
#include "TestSupport/TemporaryHome.h"
#include "XPC/XPC.h"
#include "XPCShared/XPCServiceProtocol.h"

#include <benchmark/benchmark.h>

#include <csignal>

namespace tarvix {
namespace {

constexpr char kBase[] = "com.orvan.tarvix";
constexpr std::int64_t kBatch = 20;

// Answers the version; nothing else is called here.
class VersionService final : public XPCServiceProtocol {
 public:
  void getXPCServiceVersionWithReply(std::function<void(std::string, std::string)> reply) override {
    reply("1.0.0", "1");
  }
  void getSuggestedCodeWithEditorContent(XPCData, XPCEditorReply) override {}
  void getNextSuggestedCodeWithEditorContent(XPCData, XPCEditorReply) override {}
  void getPreviousSuggestedCodeWithEditorContent(XPCData, XPCEditorReply) override {}
  void getSuggestionAcceptedCodeWithEditorContent(XPCData, XPCEditorReply) override {}
  void getSuggestionRejectedCodeWithEditorContent(XPCData, XPCEditorReply) override {}
  void getRealtimeSuggestedCodeWithEditorContent(XPCData, XPCEditorReply) override {}
  void chatWithSelectionWithEditorContent(XPCData, XPCEditorReply) override {}
  void promptToCodeWithEditorContent(XPCData, XPCEditorReply) override {}
  void customCommandWithId(std::string, XPCData, XPCEditorReply) override {}
  void toggleRealtimeSuggestionWithReply(XPCErrorReply) override {}
  void prefetchRealtimeSuggestionsWithEditorContent(XPCData, XPCEmptyReply) override {}
  void getXPCServiceAccessibilityPermissionWithReply(std::function<void(std::int64_t)>) override {}
  void getXPCServiceExtensionPermissionWithReply(std::function<void(std::int64_t)>) override {}
  void updaterGetAutoWithReply(std::function<void(bool)>) override {}
  void updaterSetAutoWithAutoUpdate(bool, XPCEmptyReply) override {}
  void updaterCheckWithReply(XPCErrorReply) override {}
};

// A private bus with the XPC service on it and, beside it, a raw object answering the same member.
class World {
 public:
  World() {
    Bundle::setMainForTesting(tree_.bundle(testing::BundleKind::host));
    listener_->setShouldAcceptNewConnection([](XPCIncomingConnection& connection) {
      connection.setExportedObject(exportXPCService(std::make_shared<VersionService>()));
      return true;
    });
    spawn(serviceQueue_, listener_->resume()).wait();

    auto version = [](bus::IncomingCall, bus::MethodReply reply) {
      reply.send(bus::pack(std::string("1.0.0"), std::string("1")));
    };
    raw_ = rawService_->exportObject("/raw", {{"com.orvan.tarvix.Raw", {{"getXPCServiceVersionWithReply", "", "ss", version}}}},
                                     serviceQueue_);
  }
  ~World() {
    holder_.reset();
    connection_.reset();
    rawClient_.reset();
    raw_.reset();
    rawService_.reset();
    spawn(serviceQueue_, stop(listener_)).wait();
    Bundle::setMainForTesting(std::nullopt);
  }

  void clientRoundTrips() { spawn(caller_, viaClient(AsyncXPCService(holder_), kBatch)).wait(); }
  void connectionRoundTrips() { spawn(caller_, viaConnection(connection_, kBatch)).wait(); }
  void rawRoundTrips() { spawn(caller_, viaBus(rawClient_, rawService_->uniqueName(), kBatch)).wait(); }

 private:
  static Task<void> stop(std::shared_ptr<XPCListener> listener) {
    listener->invalidate();
    co_return;
  }
  static Task<void> viaClient(AsyncXPCService service, std::int64_t times) {
    for (std::int64_t i = 0; i < times; ++i) benchmark::DoNotOptimize(co_await service.getXPCServiceVersion());
  }
  static Task<void> viaConnection(std::shared_ptr<XPCConnection> connection, std::int64_t times) {
    for (std::int64_t i = 0; i < times; ++i) {
      auto promise = std::make_shared<Promise<bus::Arguments>>();
      connection->sendMessage(
          xpc_service_members::getXPCServiceVersion, {},
          [promise](bus::Arguments results) { promise->setValue(std::move(results)); },
          [promise](const NSError& error) { promise->setException(std::make_exception_ptr(error)); });
      auto answer = promise->future();
      benchmark::DoNotOptimize(co_await answer);
    }
  }
  static Task<void> viaBus(std::shared_ptr<bus::Connection> client, std::string destination, std::int64_t times) {
    for (std::int64_t i = 0; i < times; ++i) {
      bus::MethodCall call{destination, "/raw", "com.orvan.tarvix.Raw", "getXPCServiceVersionWithReply", {}};
      auto pending = client->call(std::move(call), bus::Timeout::infinite());
      benchmark::DoNotOptimize(co_await std::move(pending));
    }
  }

  testing::TemporaryHome home_;
  testing::BundleTree tree_;
  testing::PrivateBus bus_;
  ExecutorRef serviceQueue_ = makeStrand();
  ExecutorRef caller_ = makeStrand();
  std::shared_ptr<XPCListener> listener_ =
      XPCListener::forMachService(xpcServiceName(kBase), xpcServiceInterface(kBase), serviceQueue_);
  std::shared_ptr<bus::Connection> rawService_ = bus_.connect();
  std::shared_ptr<bus::Connection> rawClient_ = bus_.connect();
  Subscription raw_;
  std::shared_ptr<XPCService> holder_ = std::make_shared<XPCService>();
  std::shared_ptr<XPCConnection> connection_ = [] {
    auto connection = XPCConnection::forMachService(xpcServiceName(kBase), xpcServiceInterface(kBase));
    connection->resume();
    return connection;
  }();
};

void run(benchmark::State& state, void (World::*roundTrips)()) {
  World world;
  (world.*roundTrips)();  // the first call pays for the connection's set-up
  for (auto _ : state) (world.*roundTrips)();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ClientGetXPCServiceVersion(benchmark::State& state) { run(state, &World::clientRoundTrips); }
BENCHMARK(BM_ClientGetXPCServiceVersion)->UseRealTime();

void BM_XPCConnectionVersionMessage(benchmark::State& state) { run(state, &World::connectionRoundTrips); }
BENCHMARK(BM_XPCConnectionVersionMessage)->UseRealTime();

void BM_RawBusVersionCall(benchmark::State& state) { run(state, &World::rawRoundTrips); }
BENCHMARK(BM_RawBusVersionCall)->UseRealTime();

}  // namespace
}  // namespace tarvix

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
