// XPC round trips on the path the client and the service use, each call timed alone: an editor request
// (getSuggestedCodeWithEditorContent through the protocol's proxy, the XPC connection, the listener
// and the exported service, which answers with the bytes it got) at 64 B, 4 KB, 256 KB and 4 MiB,
// beside a raw synchronous sd-bus echo through the same private daemon and a two-process socket
// ping-pong in the same run; and `getXPCServiceVersion` through AsyncXPCService. Each result gives the
// median, the 99th percentile, the ratio to raw sd-bus (x_raw) and the wake-ups per call (see
// RoundTrip.h). The service runs in-process, on a strand of its own; the caller is a task on another.
#include "XPCClient/AsyncXPCService.h"

#include "Bus/Bus.h"
#include "BusTesting/PrivateBus.h"
#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/Bundle.h"
#include "RoundTrip.h"
#include "XPC/XPC.h"
#include "XPCShared/XPCServiceProtocol.h"

#include <benchmark/benchmark.h>

#include <csignal>

namespace tarvix {
namespace {

constexpr char kBase[] = "com.orvan.tarvix";
constexpr std::int64_t kBatch = 20;

// Answers the version, and an editor request with the bytes it got; nothing else is called here.
class VersionService final : public XPCServiceProtocol {
 public:
  void getXPCServiceVersionWithReply(std::function<void(std::string, std::string)> reply) override {
    reply("1.0.0", "1");
  }
  void getSuggestedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) override {
    reply(std::move(editorContent), std::nullopt);
  }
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

// A private bus with the XPC service on it, an XPC client, and the two baselines.
class World {
 public:
  World() {
    Bundle::setMainForTesting(tree_.bundle(testing::BundleKind::host));
    listener_->setShouldAcceptNewConnection([](XPCIncomingConnection& connection) {
      connection.setExportedObject(exportXPCService(std::make_shared<VersionService>()));
      return true;
    });
    spawn(serviceQueue_, listener_->resume()).wait();
  }
  ~World() {
    holder_.reset();
    connection_.reset();
    spawn(serviceQueue_, stop(listener_)).wait();
    Bundle::setMainForTesting(std::nullopt);
  }

  const std::map<std::string, pid_t>& others() const { return others_; }
  bench::SocketPingPong& pingPong() { return pingPong_; }
  bench::RawEcho& raw() { return raw_; }

  bench::Sample editorRequests(std::size_t size) {
    XPCData payload(size, 0x5A);
    return bench::timeTask(
        caller_, bench::callsFor(size),
        [this, payload](std::int64_t times, bench::Durations durations) {
          return timedEditorRequests(connection_, payload, times, durations);
        },
        others_);
  }
  bench::Sample versionRequests() {
    return bench::timeTask(
        caller_, bench::callsFor(0),
        [this](std::int64_t times, bench::Durations durations) {
          return timedVersionRequests(AsyncXPCService(holder_), times, durations);
        },
        others_);
  }

 private:
  static Task<void> stop(std::shared_ptr<XPCListener> listener) {
    listener->invalidate();
    co_return;
  }

  // As AsyncXPCService makes each request: a proxy whose error handler and reply settle a promise.
  static Task<void> timedEditorRequests(std::shared_ptr<XPCConnection> connection, XPCData payload,
                                        std::int64_t times, bench::Durations durations) {
    for (std::int64_t i = 0; i < times; ++i) {
      XPCData data = payload;  // the caller's own copy, made before the clock starts (see BusBench)
      auto start = std::chrono::steady_clock::now();
      auto promise = std::make_shared<Promise<std::size_t>>(Resumption::asContinuation);
      auto answer = promise->future();
      auto proxy = remoteXPCService(connection, [promise](const NSError& error) {
        promise->setException(std::make_exception_ptr(error));
      });
      proxy->getSuggestedCodeWithEditorContent(
          std::move(data), [promise](std::optional<XPCData> data, std::optional<NSError>) {
            promise->setValue(data ? data->size() : 0);
          });
      auto size = co_await answer;
      durations->push_back(std::chrono::steady_clock::now() - start);
      benchmark::DoNotOptimize(size);
    }
  }

  static Task<void> timedVersionRequests(AsyncXPCService service, std::int64_t times,
                                         bench::Durations durations) {
    for (std::int64_t i = 0; i < times; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto version = co_await service.getXPCServiceVersion();
      durations->push_back(std::chrono::steady_clock::now() - start);
      benchmark::DoNotOptimize(version);
    }
  }

  // Forked first, while this process has the fewest threads.
  bench::SocketPingPong pingPong_;
  testing::TemporaryHome home_;
  testing::BundleTree tree_;
  testing::PrivateBus bus_;
  bench::RawEcho raw_{bus_.address()};
  ExecutorRef serviceQueue_ = makeStrand();
  ExecutorRef caller_ = makeStrand();
  std::shared_ptr<XPCListener> listener_ =
      XPCListener::forMachService(xpcServiceName(kBase), xpcServiceInterface(kBase), serviceQueue_);
  std::shared_ptr<XPCService> holder_ = std::make_shared<XPCService>();
  std::shared_ptr<XPCConnection> connection_ = [] {
    auto connection = XPCConnection::forMachService(xpcServiceName(kBase), xpcServiceInterface(kBase));
    connection->resume();
    return connection;
  }();
  std::map<std::string, pid_t> others_ = {{"daemon", bus_.daemonProcessId()},
                                          {"child", pingPong_.childProcessId()}};
};

std::unique_ptr<World>& world() {
  static std::unique_ptr<World> instance;
  if (!instance) instance = std::make_unique<World>();
  return instance;
}

void BM_SocketPingPong(benchmark::State& state) {
  bench::runSocketPingPong(state, world()->pingPong(), world()->others());
}

void BM_RawSdBus(benchmark::State& state) {
  bench::runRawSdBus(state, world()->raw(), world()->others());
}

void BM_XPCEditorRequest(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) bench::report(state, world()->editorRequests(size), size, {}, "raw");
}

// No payload: compared with the raw call of the smallest size.
void BM_ClientGetXPCServiceVersion(benchmark::State& state) {
  for (auto _ : state) bench::report(state, world()->versionRequests(), 0, {}, {});
}

// Adjacent per size, so that each comparison is made at the same moment of the machine's load.
void registerAll() {
  for (std::int64_t size : bench::payloadSizes) {
    bench::registerSized("BM_SocketPingPong", BM_SocketPingPong, size);
    bench::registerSized("BM_RawSdBus", BM_RawSdBus, size);
    bench::registerSized("BM_XPCEditorRequest", BM_XPCEditorRequest, size);
  }
  bench::registerSized("BM_ClientGetXPCServiceVersion", BM_ClientGetXPCServiceVersion, 0);
}

}  // namespace
}  // namespace tarvix

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  tarvix::registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tarvix::world().reset();
  return 0;
}
