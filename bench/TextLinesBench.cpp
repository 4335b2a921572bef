// Breaking buffers into lines and applying modifications to them: both must grow linearly with the
// buffer, since every suggestion request and every accept runs them over the whole document.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "EditorModel/Modification.h"
#include "EditorModel/TextLines.h"

namespace {

/// A source file of `lineCount` lines, mostly ASCII with an occasional non-ASCII line, as code is.
std::string makeBuffer(std::int64_t lineCount) {
  std::string buffer;
  for (std::int64_t line = 0; line < lineCount; ++line) {
    buffer += line % 50 == 0 ? "    // caf\xC3\xA9 \xF0\x9F\x98\x80 note\n"
                             : "    let value = compute(index, offset) + 1\n";
  }
  return buffer;
}

void BM_BreakLines(benchmark::State& state) {
  const std::string buffer = makeBuffer(state.range(0));
  for (auto _ : state) {
    std::vector<std::string> lines = tarvix::breakLines(buffer);
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void BM_ApplyModifications(benchmark::State& state) {
  const std::int64_t lineCount = state.range(0);
  const std::vector<std::string> lines = tarvix::breakLines(makeBuffer(lineCount));
  // An accept in the middle of the file, edits near both ends and one past the end.
  const std::vector<tarvix::Modification> modifications = {
      tarvix::Modification::deleted(lineCount / 2, lineCount / 2),
      tarvix::Modification::inserted(lineCount / 2,
                                     {"    let a = 1\n", "    let b = 2\n", "    let c = 3\n"}),
      tarvix::Modification::deleted(0, 2),
      tarvix::Modification::inserted(1, {"import Foundation\n"}),
      tarvix::Modification::deleted(lineCount - 3, lineCount + 10),
      tarvix::Modification::inserted(lineCount * 2, {"// end\n"}),
  };
  for (auto _ : state) {
    std::vector<std::string> edited = tarvix::applying(lines, modifications);
    benchmark::DoNotOptimize(edited.data());
  }
  state.SetComplexityN(lineCount);
}

BENCHMARK(BM_BreakLines)->RangeMultiplier(4)->Range(1 << 8, 100'000)->Complexity(benchmark::oN);
BENCHMARK(BM_ApplyModifications)->RangeMultiplier(4)->Range(1 << 8, 100'000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
