// The agent stream's pieces through the chat service, as the agent's callback thread delivers them:
//   BM_ChatStream/N:   N data notifications (one small item each, then a done) through the stream
//                      callback, the queue, the worker on ChatServiceActor and the memory's actor;
//   BM_PlainLoop/N:    the same notifications decoded and their texts appended in a plain loop, the
//                      baseline. Goal: the stream at least half the loop's rate, and its cost per
//                      piece at 10,000 within 1.5 times that at 100.
//   BM_ChatSend/N:     one question sent on the agent road into a conversation of N messages, from the
//                      call of `send` to its return (the agent takes the request at once); every send
//                      is timed and its median and 99th percentile reported. The floor is the same
//                      send at 0 messages, run beside it. Goal: at 10,000 messages within 1.2 times
//                      the send at 1,000.
#include "AppConfig/AppConfig.h"
#include "ChatService/ChatService.h"
#include "ChatService/GenerationChunk.h"
#include "Percentiles.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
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

// A conversation of `count` messages, questions and answers by turns, as a long chat leaves it.
std::vector<ChatMessage> conversation(std::int64_t count) {
  std::vector<ChatMessage> history;
  history.reserve(static_cast<std::size_t>(count));
  const std::string answer(600, 'a');
  for (std::int64_t index = 0; index < count; ++index) {
    const bool question = index % 2 == 0;
    history.emplace_back(
        "message-" + std::to_string(index), question ? ChatMessage::Role::user : ChatMessage::Role::assistant,
        ChatMessage::MessageStatus::success, ChatMessage::MessageType::session,
        question ? "How does part " + std::to_string(index) + " of the project work?" : answer, std::nullopt,
        std::nullopt, question ? std::string() : "chat-" + std::to_string(index), index + 1,
        question ? std::nullopt : std::optional<std::int64_t>(index), std::optional<std::int64_t>(1),
        std::nullopt, std::nullopt, std::nullopt);
  }
  return history;
}

Task<void> setHistory(std::shared_ptr<ChatService> chat, std::vector<ChatMessage> history) {
  auto set = chat->memory()->memory()->setHistory(std::move(history));
  co_await std::move(set);
}

// Takes the question and reply a send appended back out, so that every send meets the same history;
// the last entries go by their ids, which leaves the memory's index of ids as it was.
Task<void> dropLastTwo(std::shared_ptr<ChatService> chat) {
  auto reading = chat->memory()->historyView();
  auto view = co_await std::move(reading);
  std::vector<std::string> ids;
  for (auto entry = view->rbegin(); entry != view->rend() && ids.size() < 2; ++entry)
    ids.push_back(entry->id);
  view.reset();
  for (auto& id : ids) {
    auto removing = chat->memory()->removeMessages(std::move(id));
    co_await std::move(removing);
  }
}

using SendTimes = bench::Percentiles;
std::map<std::int64_t, SendTimes>& sendTimes() {
  static std::map<std::int64_t, SendTimes> times;
  return times;
}

void BM_ChatSend(benchmark::State& state) {
  MainExecutor::shared()->bindToCurrentThread();
  // As in TarvixService: telemetry is off there, so no event queue grows behind the sends.
  AppConfig::setPlatform(AppConfig::PlatformType::saas);
  bench::installNoXcode();
  const GenerationNotificationItem done{GenerationNotificationStatus::done, std::nullopt, std::nullopt,
                                        std::nullopt};
  auto agent = std::make_shared<StreamingAgent>();
  auto chat = ChatService::make(
      {.agentClient = [agent]() -> std::shared_ptr<TarvixLSPSuggestionServiceType> { return agent; },
       .editorInformation = [] { return std::optional<EditorInformation>(); },
       .makeEngineService = {}});
  runOnMainUntilDone(setHistory(chat, conversation(state.range(0))));
  // Both runs of a size go into one sample.
  auto& times = sendTimes()[state.range(0)];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    runOnMainUntilDone(ask(chat));
    times.values.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    agent->handler(done);
    while (chat->isReceivingMessage.get()) std::this_thread::yield();
    runOnMainUntilDone(dropLastTwo(chat));
    state.ResumeTiming();
  }
  state.counters["median_us"] = times.median();
  state.counters["p99_us"] = times.p99();
  chat->shutdown();
  chat.reset();
  bench::removeNoXcode();
}

void printSendTable() {
  auto& times = sendTimes();
  if (times.empty()) return;
  std::printf("\n%9s | %12s | %12s | %s\n", "messages", "median us", "p99 us", "median / median at 1,000");
  const auto base = times.count(1'000) ? times[1'000].median() : 0.0;
  for (auto& [count, sample] : times) {
    std::printf("%9lld | %12.0f | %12.0f | %.2f\n", static_cast<long long>(count), sample.median(),
                sample.p99(), base > 0 ? sample.median() / base : 0.0);
  }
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
// Interleaved sizes: the floor at 0 and 1,000 messages runs on both sides of the 10,000.
BENCHMARK(BM_ChatSend)->Arg(0)->Arg(1'000)->Arg(10'000)->Arg(1'000)->Arg(0)->Iterations(200)->UseRealTime();

}  // namespace
}  // namespace tarvix

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  tarvix::printSendTable();
  benchmark::Shutdown();
  return 0;
}
