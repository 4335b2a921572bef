// The JSON-RPC link's hot paths in messages per second, for small (about 200 B) and large (64 KB)
// "textDocument/didChange" notifications:
//   read:  framing, JSON decoding and dispatch to the notification handler, fed in 64 KiB chunks;
//   write: encoding and framing of the notification, handed to the byte transport.
// The body's JSON text three ways, to weigh the link's own writer: appending the finished text (the
// bare baseline: what any writer costs at least), the link's writer, and nlohmann's dump.
// And what one message at the agent link's length limit costs to read from a child process: the
// peak resident memory the framed transport adds while it arrives, per byte of the message.
#include "JSONRPC/Connection.h"
#include "JSONRPC/ProcessTransport.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvix::jsonrpc {
namespace {

// A byte transport that the benchmark drives by hand: reads are fed synchronously, writes dropped.
class BenchTransport final : public ByteTransport {
 public:
  void start(Receiver receiver) override { receiver_ = std::move(receiver); }
  bool write(std::string bytes, const std::shared_ptr<WriteWithdrawal>&) override {
    written_ += bytes.size();
    return true;
  }
  void close() override {}
  bool isOpen() const override { return true; }

  void feed(std::string_view bytes) { receiver_.onData(bytes); }
  std::size_t written() const { return written_; }

 private:
  Receiver receiver_;
  std::size_t written_ = 0;
};

// Source text of about `size` bytes, with the quotes, backslashes, tabs and line breaks of real code.
std::string sourceText(std::size_t size) {
  const std::string line = "\tlet label = \"Total: \\(items.count) \u00e9l\u00e9ments\" // sum them\n";
  std::string text;
  while (text.size() + line.size() <= size) text += line;
  text.append(size - text.size(), 'x');
  return text;
}

JSON didChangeParams(std::size_t textSize) {
  return JSON{{"textDocument", {{"uri", "file:///Users/me/App/Sources/main.swift"}, {"version", 0}}},
              {"contentChanges", JSON::array({{{"text", sourceText(textSize)}}})}};
}

// Small messages carry 30 bytes of text: their bodies are about 200 bytes.
constexpr std::size_t kSmallText = 30;
constexpr std::size_t kLargeText = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

void BM_ReadDidChange(benchmark::State& state) {
  const auto textSize = static_cast<std::size_t>(state.range(0));
  const auto body = encodeNotification("textDocument/didChange", didChangeParams(textSize));
  const std::size_t messagesPerStream = std::max<std::size_t>(1, (4 * 1024 * 1024) / body.size());
  std::string stream;
  for (std::size_t index = 0; index < messagesPerStream; ++index) appendFrame(stream, body);
  std::vector<std::string_view> chunks;
  for (std::size_t offset = 0; offset < stream.size(); offset += kChunk) {
    chunks.emplace_back(stream.data() + offset, std::min(kChunk, stream.size() - offset));
  }

  auto bytes = std::make_shared<BenchTransport>();
  auto connection = Connection::make(std::make_shared<FramedTransport>(bytes));
  std::size_t received = 0;
  connection->setNotificationHandler(
      [&received](const Notification& notification) { received += notification.params ? 1 : 0; });
  connection->start();
  for (auto _ : state) {
    for (auto chunk : chunks) bytes->feed(chunk);
  }
  if (received != messagesPerStream * state.iterations()) state.SkipWithError("messages were lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_WriteDidChange(benchmark::State& state) {
  const auto params = didChangeParams(static_cast<std::size_t>(state.range(0)));
  auto bytes = std::make_shared<BenchTransport>();
  auto connection = Connection::make(std::make_shared<FramedTransport>(bytes));
  connection->start();
  for (auto _ : state) connection->notify("textDocument/didChange", params);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes->written()));
}

enum class BodyWriter { copy, link, nlohmannDump };

void BM_BodyText(benchmark::State& state, BodyWriter writer) {
  const auto params = didChangeParams(static_cast<std::size_t>(state.range(0)));
  const std::string finished = params.dump(-1, ' ', false, JSON::error_handler_t::replace);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    switch (writer) {
      case BodyWriter::copy:
        out.append(finished);
        break;
      case BodyWriter::link:
        appendJSONText(out, params);
        break;
      case BodyWriter::nlohmannDump:
        out += params.dump(-1, ' ', false, JSON::error_handler_t::replace);
        break;
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  if (bytes != finished.size() * state.iterations()) state.SkipWithError("the writers disagree");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The process's resident-set high-water mark in bytes.
std::size_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

void BM_ReadLimitSizedMessageFromProcess(benchmark::State& state) {
  const std::size_t size = FrameDecoder::Limits{}.maxBodyBytes;
  char path[] = "/tmp/JSONRPCBench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  ::close(fd);
  std::ofstream(path) << frame(std::string(size, ' '));
  double peakPerByte = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the high-water mark from now
    const auto before = peakResidentBytes();
    std::atomic<bool> received{false};
    auto process = ProcessTransport::launch({"/bin/cat", {path}, std::nullopt, std::nullopt});
    auto framed = std::make_shared<FramedTransport>(process);
    framed->setReader({[&received](std::string_view) { received = true; }, nullptr, nullptr});
    while (!received) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto peak = peakResidentBytes();
    peakPerByte = std::max(peakPerByte, static_cast<double>(peak - before) / static_cast<double>(size));
  }
  ::unlink(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
  state.counters["peak_rss_per_body_byte"] = peakPerByte;
}

BENCHMARK(BM_ReadDidChange)->Arg(kSmallText)->Arg(kLargeText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteDidChange)->Arg(kSmallText)->Arg(kLargeText)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BodyText, copy, BodyWriter::copy)
    ->Arg(kSmallText)
    ->Arg(kLargeText)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BodyText, link, BodyWriter::link)
    ->Arg(kSmallText)
    ->Arg(kLargeText)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BodyText, nlohmann_dump, BodyWriter::nlohmannDump)
    ->Arg(kSmallText)
    ->Arg(kLargeText)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadLimitSizedMessageFromProcess)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvix::jsonrpc

BENCHMARK_MAIN();
