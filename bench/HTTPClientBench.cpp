// What a gzip bomb costs the HTTP client: a body of 1 MB that inflates to 1 GiB of zeros, from the
// maker's stand-in server on 127.0.0.1, refused at the 16 MiB limit of a whole body; against the bare
// baseline of inflating that same body to its end with zlib in the same run. The client is meant to
// stop decompressing at the limit, so its time is a small fraction of the baseline's.
#include "HTTPClient/HTTPClient.h"
#include "MakerServiceCore/Server.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <stdexcept>
#include <string>

namespace tarvix {
namespace {

constexpr std::uint64_t kInflated = std::uint64_t(1) << 30;

// The bare baseline: every byte of the body inflated, nothing kept.
std::uint64_t inflateAll(const std::string& body) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  std::string out(64 * 1024, '\0');
  std::uint64_t total = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    status = inflate(&stream, Z_NO_FLUSH);
    total += out.size() - stream.avail_out;
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("the body did not inflate to its end");
  return total;
}

void BM_InflateTheWholeBomb(benchmark::State& state) {
  const std::string body = maker::Reply::gzipBomb(kInflated).body;
  for (auto _ : state) benchmark::DoNotOptimize(inflateAll(body));
  state.counters["compressedBytes"] = static_cast<double>(body.size());
}

void BM_ClientRefusesTheBomb(benchmark::State& state) {
  maker::Server server;
  server.route("GET", "/bomb", [](const maker::Request&) { return maker::Reply::gzipBomb(kInflated); });
  server.start();
  const HTTPRequest request{.url = server.baseURL() + "/bomb"};
  for (auto _ : state) {
    try {
      HTTPClient::shared().sendAndWait(request);
      state.SkipWithError("the bomb was not refused");
      return;
    } catch (const HTTPTransportError& error) {
      if (error.kind() != HTTPTransportError::Kind::bodyTooLarge) {
        state.SkipWithError(error.what());
        return;
      }
    }
  }
}

BENCHMARK(BM_InflateTheWholeBomb)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientRefusesTheBomb)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvix

BENCHMARK_MAIN();
