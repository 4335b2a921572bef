// The Taskweave chat stream, as it arrives: 10,000 recorded events of about 2 KB each (a growing
// summary and a code chunk, as the service sends them), one event per "data" line with its "id", fed
// in 16 KiB pieces.
//   BM_ParseEventStream:  the event-stream parser alone, over the whole stream;
//   BM_DecodeStreamEvents: decoding the same events' data as `AutoTarvixResponse`, the baseline
//                          the parser must stay at least ten times faster than.
#include "EventSource/EventStreamParser.h"
#include "Taskweave/StreamEvents.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace tarvix {
namespace {

constexpr std::size_t kEvents = 10'000;
// Pieces are cut by byte count alone, so a boundary can fall inside an event, a field name or the
// JSON. The parser has to carry the unfinished part over to its next feed.
constexpr std::size_t kPieceSize = 16 * 1024;

// Builds the JSON of one event. The index changes the step number, the path (which repeats every
// 17 events) and the timestamp, one higher each time; `end` in the detail is true only for the
// last index, 9,999. None of the strings holds a line break, which would split the event's single
// data line.
std::string eventData(std::size_t index) {
  const std::string summary = "The function parses the text and returns the value; step " +
                              std::to_string(index) + ". " + std::string(900, 'a');
  const JSON chunk = {{"repo", "App"},
                      {"path", "Sources/Parser" + std::to_string(index % 17) + ".m"},
                      {"content", std::string(700, 'c')},
                      {"contentStart", {{"line", 10}, {"column", 0}, {"index", 0}}},
                      {"contentEnd", {{"line", 30}, {"column", 4}, {"index", 0}}},
                      {"codeChunkValid", true}};
  const JSON event = {{"messageId", 1000},
                      {"conversationId", 100},
                      {"tasks", JSON::array({{{"id", 1},
                                              {"messageId", 1000},
                                              {"taskType", "ANSWER"},
                                              {"desc", "Answering"},
                                              {"status", "PROCESSING"}}})},
                      {"content",
                       {{"messageId", 1000},
                        {"type", "markdown"},
                        {"detail",
                         {{"summary", summary},
                          {"end", index + 1 == kEvents},
                          {"data", JSON::array({chunk})},
                          {"knowledge", JSON::array()},
                          {"web", JSON::array()}}},
                        {"append", false},
                        {"end", false},
                        {"mode", "agent"},
                        {"interactionMode", "chat"}}},
                      {"timestamp", 1767225600 + static_cast<std::int64_t>(index)},
                      {"cancelled", false},
                      {"mode", "agent"}};
  return dumpJSON(event);
}

// `data` holds each event's bare JSON for the decoder, `pieces` the framed stream for the parser,
// and `bytes` the length of that whole stream.
struct Recording {
  std::vector<std::string> data;
  std::vector<std::string> pieces;
  std::size_t bytes = 0;
};

// Built on the first call and shared afterwards. Both benchmarks call it before their timed loop,
// so building the stream is not measured.
const Recording& recording() {
  static const Recording recorded = [] {
    Recording r;
    std::string stream;
    for (std::size_t index = 0; index < kEvents; ++index) {
      r.data.push_back(eventData(index));
      // Ids start at 1, so index 0 is sent as "id: 1". The empty line ends the event; without it
      // the parser would run neighbouring events together.
      stream += "id: " + std::to_string(index + 1) + "\ndata: " + r.data.back() + "\n\n";
    }
    r.bytes = stream.size();
    // `substr` shortens the last piece to what is left: a stream of 40,000 bytes would give
    // 16,384, 16,384 and 7,232.
    for (std::size_t at = 0; at < stream.size(); at += kPieceSize)
      r.pieces.push_back(stream.substr(at, kPieceSize));
    return r;
  }();
  return recorded;
}

// Does as little as possible per event, so that the time measured is the parser's own.
struct CountingSink final : EventStreamSink {
  std::size_t events = 0;
  std::size_t bytes = 0;
  void event(std::string_view, std::string_view data, std::string_view) override {
    ++events;
    bytes += data.size();
  }
  void comment(std::string_view) override {}
  void retry(std::chrono::milliseconds) override {}
};

void BM_ParseEventStream(benchmark::State& state) {
  const Recording& recorded = recording();
  for (auto _ : state) {
    // Parser and sink are new in each iteration: a sink kept from the last one would reach 20,000
    // events and fail the check below.
    EventStreamParser parser;
    CountingSink sink;
    for (const auto& piece : recorded.pieces) parser.feed(piece, sink);
    if (sink.events != kEvents) state.SkipWithError("events lost");
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * recorded.bytes));
}
BENCHMARK(BM_ParseEventStream)->Unit(benchmark::kMillisecond);

void BM_DecodeStreamEvents(benchmark::State& state) {
  const Recording& recorded = recording();
  for (auto _ : state) {
    std::size_t summaries = 0;
    for (const auto& data : recorded.data) {
      const auto event = decodeJSON<Taskweave::AutoTarvixResponse>(data);
      // Using a decoded field keeps the decoding from being optimized away.
      summaries += event.content.detail.summary.size();
    }
    benchmark::DoNotOptimize(summaries);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
  // Counts the whole stream, framing included, although only the data is decoded, so that both
  // benchmarks' byte rates share one base.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * recorded.bytes));
}
BENCHMARK(BM_DecodeStreamEvents)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvix

BENCHMARK_MAIN();
