// The get-suggestions path through the service, beside what it is made of. One call of the path is a
// bus round trip whose handler decodes the EditorContent, finds the document's workspace and filespace
// on ServiceActor, asks the stand-in completion agent through the workspace's suggestion service (the
// agent answers at once) and encodes the suggestions as the reply. The baselines, timed in the same run:
// the agent client's round trip alone (the workspace's suggestion service, as the workspace calls it),
// and a bus round trip carrying the same bytes each way. Goal: the path costs at most 1.5 times the sum
// of the two.
//
// The agent client holds every answer back to 300 ms after the request; the bench's clock sets that
// floor aside (its wall time moves a second at every reading), leaving timeouts on the steady time.
#include "AppKit/FakeWorkspace.h"
#include "Bus/Bus.h"
#include "BusTesting/PrivateBus.h"
#include "JSONCoding/JSONCoding.h"
#include "SuggestionService/TarvixSuggestionProvider.h"
#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "XPCShared/EditorContent.h"
#include "XcodeInspector/XcodeInspector.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tarvix {
namespace {

using service::Workspace;
constexpr std::int64_t kBatch = 10;
constexpr char kInterface[] = "com.orvan.tarvix.Bench";

// The real clock, but every reading of the wall time is a second later than the one before.
class FloorFreeClock final : public Clock {
 public:
  TimePoint now() const override { return RealClock::shared()->now(); }
  WallTime wallNow() const override {
    return RealClock::shared()->wallNow() + std::chrono::seconds(readings_.fetch_add(1) + 1);
  }
  TimerId schedule(TimePoint deadline, std::function<void()> fire) override {
    return RealClock::shared()->schedule(deadline, std::move(fire));
  }
  void cancel(TimerId id) override { RealClock::shared()->cancel(id); }

 private:
  mutable std::atomic<std::int64_t> readings_{0};
};

EditorContent benchEditor() {
  EditorContent editor;
  for (int line = 0; line < 200; ++line)
    editor.lines.push_back("let value" + std::to_string(line) + " = compute(" + std::to_string(line) + ")\n");
  editor.lines.push_back("let total = ");
  for (const auto& line : editor.lines) editor.content += line;
  editor.uti = "public.swift-source";
  editor.cursorPosition = {200, 12};
  editor.tabSize = 4;
  editor.indentSize = 4;
  return editor;
}

bus::Bytes bytesOf(const std::string& text) {
  return bus::Bytes(text.begin(), text.end());
}

class World {
 public:
  World() {
    // The main executor runs on a thread of its own here, as Qt's loop runs it in the program.
    std::atomic<bool> bound{false};
    std::thread([&bound] {
      MainExecutor::shared()->bindToCurrentThread();
      bound = true;
      for (;;) MainExecutor::shared()->runUntil([] { return false; }, std::chrono::hours(1));
    }).detach();
    while (!bound) std::this_thread::yield();
    ::setenv("TARVIX_COMPLETION_AGENT", TARVIX_COMPLETION_AGENT_PATH, 0);
    environment_ = std::make_unique<testing::AgentTestEnvironment>();
    environment_->installAgent();
    environment_->setAgentScript(
        JSON::parse(R"json({"rules": [{"method": "getCompletions", "result": {"code": 0,
        "data": [{"uuid": "u1", "completionText": "values.reduce(0, +)", "range": [200, 12, 200, 12],
                  "uri": "", "resultType": 0}]}}]})json"));
    // No Xcode: the document's workspace comes from its project root, and no neighbour is read.
    root_ = environment_->home() / "App";
    std::filesystem::create_directories(root_ / ".git");
    file_ = root_ / "main.swift";
    editor_ = benchEditor();
    fileOf() = file_;
    std::ofstream(file_) << editor_.content;
    tarvix::Workspace::setShared(platformWorkspace_);
    XcodeInspector::setSharedForTesting(XcodeInspector::make(platformWorkspace_));
    bus_ = std::make_unique<testing::PrivateBus>(environment_->home());
    service_ = bus_->connect();
    client_ = bus_->connect();

    request_ = bytesOf(encodeJSON(editor_));
    auto path = [](bus::IncomingCall call, bus::MethodReply reply) {
      auto [data] = bus::unpack<bus::Bytes>(call.arguments);
      spawn(sharedPool(), getSuggestionsPath(std::move(data), std::move(reply)));
    };
    exported_ = service_->exportObject(
        "/bench", {{kInterface, {{"GetSuggestions", "ay", "ay", path}, {"Echo", "ay", "ay", echo()}}}},
        serviceQueue_);
    // The first call starts the agent and opens the workspace; its answer is the size the echo sends back.
    answer_ = call("GetSuggestions");
  }
  ~World() {
    exported_.reset();
    client_.reset();
    service_.reset();
    bus_.reset();
    Workspace::resetRegistry();
    XcodeInspector::setSharedForTesting(nullptr);
    std::weak_ptr<TarvixLSPSuggestionServiceType> weak = sharedLSPSuggestionService();
    resetSharedLSPSuggestionServiceForTesting();
    tarvix::Workspace::setShared(nullptr);
  }

  void pathRoundTrips() {
    for (std::int64_t i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(call("GetSuggestions"));
  }
  void busRoundTrips() {
    for (std::int64_t i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(call("Echo"));
  }
  /// The same path entered on ServiceActor directly, without the bus, decoding or encoding.
  void workspaceRoundTrips() { spawn(caller_, workspaceCalls(editor_, kBatch)).wait(); }
  static Task<void> workspaceCalls(EditorContent editor, std::int64_t times) {
    for (std::int64_t i = 0; i < times; ++i) {
      auto running = runOn(ServiceActor::executor(), request(editor));
      auto answer = co_await std::move(running);
      benchmark::DoNotOptimize(answer);
    }
  }
  void agentRoundTrips() { spawn(caller_, agentCalls(file_, editor_, kBatch)).wait(); }
  std::size_t requestSize() const { return request_.size(); }
  std::size_t answerSize() const { return answer_.size(); }

 private:
  bus::MethodHandler echo() {
    return [this](bus::IncomingCall, bus::MethodReply reply) { reply.send(bus::pack(answer_)); };
  }
  bus::Bytes call(const char* member) {
    auto answer = spawn(caller_, send(client_, service_->uniqueName(), member, request_)).wait();
    return answer;
  }
  static Task<bus::Bytes> send(std::shared_ptr<bus::Connection> client, std::string destination,
                               std::string member, bus::Bytes request) {
    bus::MethodCall message{destination, "/bench", kInterface, member, bus::pack(std::move(request))};
    auto pending = client->call(std::move(message), bus::Timeout::infinite());
    auto results = co_await std::move(pending);
    auto [bytes] = bus::unpack<bus::Bytes>(results);
    co_return bytes;
  }

  // What the service does for a get-suggestions request, but for the command handler's presentation.
  static Task<void> getSuggestionsPath(bus::Bytes data, bus::MethodReply reply) {
    const auto editor =
        decodeJSON<EditorContent>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    auto running = runOn(ServiceActor::executor(), request(editor));
    auto suggestions = co_await std::move(running);
    JSON list = JSON::array();
    for (const auto& suggestion : suggestions) list.push_back(suggestion.toJSON());
    reply.send(bus::pack(bytesOf(dumpJSON(list))));
  }
  static Task<std::vector<CodeSuggestion>> request(EditorContent editor) {
    auto finding = Workspace::findOrCreate(fileOf());
    auto found = co_await std::move(finding);
    auto requesting = found.first->requestSuggestions(fileOf(), std::move(editor));
    auto suggestions = co_await std::move(requesting);
    co_return suggestions;
  }
  // The agent client as the workspace reaches it: its suggestion service.
  static Task<void> agentCalls(std::filesystem::path file, EditorContent editor, std::int64_t times) {
    auto service = Workspace::registry().front().second->existingSuggestionService();
    std::string content;
    for (const auto& line : editor.lines) content += line;
    for (std::int64_t i = 0; i < times; ++i) {
      std::vector<TarvixNeighborSnippet> none;
      auto pending = service->getSuggestions(file, content, editor.cursorPosition, editor.cursorLeftCode(),
                                             editor.tabSize, editor.indentSize, false, true, std::move(none));
      auto answer = co_await std::move(pending);
      benchmark::DoNotOptimize(answer);
    }
  }
  static std::filesystem::path& fileOf() {
    static std::filesystem::path file;
    return file;
  }

  std::shared_ptr<FloorFreeClock> clock_ = std::make_shared<FloorFreeClock>();
  ScopedClock scoped_{clock_};
  std::unique_ptr<testing::AgentTestEnvironment> environment_;
  std::shared_ptr<FakeWorkspace> platformWorkspace_ = FakeWorkspace::make();
  std::unique_ptr<testing::PrivateBus> bus_;
  std::shared_ptr<bus::Connection> service_;
  std::shared_ptr<bus::Connection> client_;
  ExecutorRef serviceQueue_ = makeStrand();
  ExecutorRef caller_ = makeStrand();
  Subscription exported_;
  std::filesystem::path root_;
  std::filesystem::path file_;
  EditorContent editor_;
  bus::Bytes request_;
  bus::Bytes answer_;
};

World& world() {
  static World* instance = new World();
  return *instance;
}

void run(benchmark::State& state, void (World::*roundTrips)()) {
  auto& shared = world();
  for (auto _ : state) (shared.*roundTrips)();
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["request_bytes"] = static_cast<double>(shared.requestSize());
  state.counters["answer_bytes"] = static_cast<double>(shared.answerSize());
}

void BM_GetSuggestionsPathThroughTheService(benchmark::State& state) {
  run(state, &World::pathRoundTrips);
}
BENCHMARK(BM_GetSuggestionsPathThroughTheService)->UseRealTime();

void BM_WorkspaceRequestAlone(benchmark::State& state) {
  run(state, &World::workspaceRoundTrips);
}
BENCHMARK(BM_WorkspaceRequestAlone)->UseRealTime();

void BM_BareAgentRoundTrip(benchmark::State& state) {
  run(state, &World::agentRoundTrips);
}
BENCHMARK(BM_BareAgentRoundTrip)->UseRealTime();

void BM_BareBusRoundTripOfTheSameSize(benchmark::State& state) {
  run(state, &World::busRoundTrips);
}
BENCHMARK(BM_BareBusRoundTripOfTheSameSize)->UseRealTime();

}  // namespace
}  // namespace tarvix

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::_Exit(0);
}
