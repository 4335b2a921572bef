// The agent stream's pieces through the chat service, as the agent's callback thread delivers them:
//   BM_ChatStream/N:   N data notifications (one small item each, then a done) through the stream
//                      callback, the queue, the worker on ChatServiceActor and the memory's actor;
//   BM_PlainLoop/N:    the same notifications decoded and their texts appended in a plain loop, the
//                      baseline. Goal: the stream at least half the loop's rate, and its cost per
//                      piece at 10,000 within 1.5 times that at 100.
#include "ChatService/ChatService.h"
#include "ChatService/GenerationChunk.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace tarvix {
namespace bench {
void installNoXcode();
void removeNoXcode();
}  // namespace bench

namespace {

std::vector<GenerationNotificationItem> notifications(std::size_t count) {
  std::vector<GenerationNotificationItem> items;
  items.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    const JSON item{{"uuid", "answer-1"}, {"content", "token " + std::to_string(index) + " "}};
    items.push_back({GenerationNotificationStatus::data, std::nullopt, std::nullopt, "data:" + item.dump()});
  }
  return items;
}

/// An agent client that takes every generation and keeps its stream callback, so that the bench
/// can play the agent's notification thread.
class StreamingAgent final : public TarvixLSPSuggestionServiceType {
 public:
  GenerateStreamHandler handler;

  Task<void> initConfig() override { co_return; }
  void updateProjectRootURL(const std::filesystem::path&) override {}
  Task<std::vector<CodeSuggestion>> getCompletions(std::filesystem::path, std::string, CursorPosition,
                                                   std::string, std::int64_t, std::int64_t, bool, bool,
                                                   std::vector<TarvixNeighborSnippet>) override {
    co_return std::vector<CodeSuggestion>();
  }
  Task<GenerationItem> generateStream(GenerationType, std::optional<std::string> requestId,
                                      std::optional<std::string>, std::optional<std::string>,
                                      std::optional<std::filesystem::path>, std::optional<std::string>,
                                      std::optional<std::int64_t>,
                                      std::optional<std::vector<GenerationHistory>>,
                                      GenerateStreamHandler generateStreamHandler) override {
    handler = std::move(generateStreamHandler);
    co_return GenerationItem{"steaming", "", std::nullopt, std::nullopt, "unknown", requestId, std::nullopt};
  }
  Task<void> notifyAccepted(CodeSuggestion, std::optional<std::string>) override { co_return; }
  Task<void> notifyShown(CodeSuggestion) override { co_return; }
  Task<void> notifyRejected(std::vector<CodeSuggestion>) override { co_return; }
  Task<void> notifyOpenTextDocument(std::filesystem::path, std::string) override { co_return; }
  Task<void> notifyChangeTextDocument(std::filesystem::path, std::string) override { co_return; }
  Task<void> notifyCloseTextDocument(std::filesystem::path) override { co_return; }
  Task<void> notifySaveTextDocument(std::filesystem::path) override { co_return; }
  Task<void> notifyOpenWorkspace(std::filesystem::path) override { co_return; }
  Task<void> notifyCloseWorkspace(std::filesystem::path) override { co_return; }
  Task<void> cancelRequest() override { co_return; }
  Task<void> cancelOngoingGeneration() override { co_return; }
  Task<void> terminate() override { co_return; }
  Task<void> modify(std::string, std::optional<std::string>, std::optional<std::string>,
                    std::optional<UserFeedback>) override {
    co_return;
  }
  Task<std::string> computeRepoId() override { co_return std::string(); }
  Task<bool> recreateWorkspaceIndex(std::string) override { co_return false; }
  Task<WorkspaceIndexProgress> getWorkspaceIndexProgress(std::string) override {
    co_return WorkspaceIndexProgress{};
  }
};

Task<void> ask(std::shared_ptr<ChatService> chat) {
  auto send =
      runOn(ChatServiceActor::executor(), chat->send("q", std::nullopt, std::nullopt, false, std::nullopt));
  co_await std::move(send);
}

void BM_ChatStream(benchmark::State& state) {
  MainExecutor::shared()->bindToCurrentThread();
  bench::installNoXcode();
  const auto items = notifications(static_cast<std::size_t>(state.range(0)));
  const GenerationNotificationItem done{GenerationNotificationStatus::done, std::nullopt, std::nullopt,
                                        std::nullopt};
  for (auto _ : state) {
    state.PauseTiming();
    auto agent = std::make_shared<StreamingAgent>();
    auto chat = ChatService::make(
        {.agentClient = [agent]() -> std::shared_ptr<TarvixLSPSuggestionServiceType> { return agent; },
         .editorInformation = [] { return std::optional<EditorInformation>(); },
         .makeEngineService = {}});
    runOnMainUntilDone(ask(chat));
    state.ResumeTiming();
    for (const auto& item : items) agent->handler(item);
    agent->handler(done);
    while (chat->isReceivingMessage.get()) std::this_thread::yield();
    state.PauseTiming();
    chat.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  bench::removeNoXcode();
}

void BM_PlainLoop(benchmark::State& state) {
  const auto items = notifications(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string content;
    std::string uuid;
    for (const auto& item : items) {
      auto chunk = decodeGenerationData(*item.data);
      if (auto* text = std::get_if<GenerationChunkText>(&chunk)) {
        content += text->text;
        uuid = text->uuid;
      }
    }
    benchmark::DoNotOptimize(content);
    benchmark::DoNotOptimize(uuid);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ChatStream)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainLoop)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvix

BENCHMARK_MAIN();
