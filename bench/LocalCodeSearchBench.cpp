// Local code search over a generated project of 50,000 source files (about 600 MB; the variable
// TARVIX_BENCH_FILES sets another count), each keyword found in about one file of 30:
//   BM_SearchLocalCode: `searchLocalCode` of a question with six keywords, rg run from the resource
//                       bundle "bin" as the search runs it (awaited, output parsed into chunks);
//   BM_ShellRipgrep:    the baseline, the same six rg runs with the same arguments from one shell,
//                       their output only collected. Goal: the search at most 1.1 times this.
//   BM_SearchBesideShell: the two by turns in each iteration, each timed; the program ends with their
//                       medians and 99th percentiles side by side, so that load swings hit both alike.
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
#include "Foundation/Process.h"
#include "Percentiles.h"
#include "Taskweave/LocalCodeSearch.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

std::size_t fileCount() {
  const char* count = std::getenv("TARVIX_BENCH_FILES");
  return count ? std::strtoull(count, nullptr, 10) : 50'000;
}
constexpr std::size_t kLinesPerFile = 200;
const std::vector<std::string> kKeywords = {"fetchUserName", "parseHeader",  "renderFrame",
                                            "closeSession",  "decodeRecord", "scheduleTimer"};

std::string quoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

// The project and a bundle whose bin.bundle holds the machine's rg, made once per process; or, when
// TARVIX_BENCH_TREE names a folder, made there once and kept for the next runs.
struct Fixture {
  fs::path base;
  fs::path project;
  fs::path rg;
  bool kept = false;

  Fixture() {
    if (const char* tree = std::getenv("TARVIX_BENCH_TREE")) {
      base = tree;
      kept = true;
    } else {
      char pattern[] = "/tmp/LocalCodeSearchBench-XXXXXX";
      base = mkdtemp(pattern);
    }
    project = base / "Project";
    const auto done = base / ("made-" + std::to_string(fileCount()));
    if (!fs::exists(done)) makeTree();
    std::ofstream{done};
    const auto bin = base / "Bench.app" / "Contents" / "Resources" / "bin.bundle" / "ripgrep" / "bin";
    fs::create_directories(bin);
    rg = bin / "rg";
    for (const char* candidate : {"/usr/bin/rg", "/usr/local/bin/rg", "/bin/rg"}) {
      if (fs::exists(candidate)) {
        fs::copy_file(candidate, rg, fs::copy_options::overwrite_existing);
        break;
      }
    }
    Bundle::setMainForTesting(base / "Bench.app");
  }
  ~Fixture() {
    if (!kept) fs::remove_all(base);
  }

  void makeTree() const {
    fs::remove_all(project);
    const auto files = fileCount();
    for (std::size_t file = 0; file < files; ++file) {
      const auto folder = project / ("Module" + std::to_string(file % 100));
      fs::create_directories(folder);
      std::ofstream out(folder / ("File" + std::to_string(file) + ".m"));
      for (std::size_t line = 0; line < kLinesPerFile; ++line) {
        out << "    NSInteger value" << line << " = [self compute:" << file * line << " with:@\"text\"];";
        // About one keyword line per file, each keyword in one line of about every fifth file.
        if ((file + line * 7) % (30 * kLinesPerFile / 6) < kKeywords.size()) {
          out << " // " << kKeywords[(file + line) % kKeywords.size()];
        }
        out << '\n';
      }
    }
  }

  static Fixture& shared() {
    static Fixture fixture;
    return fixture;
  }
};

std::string question() {
  std::string text = "how do";
  for (const auto& keyword : kKeywords) text += " " + keyword;
  return text + "?";
}

std::size_t searchOnce(const Taskweave::LocalCodeSearch& search) {
  auto results = runOnMainUntilDone(search.searchLocalCode({question()}), std::chrono::seconds(120));
  std::size_t chunks = 0;
  for (const auto& result : results) chunks += result.codeChunks.size();
  benchmark::DoNotOptimize(results);
  return chunks;
}

Taskweave::LocalCodeSearch benchSearch() {
  auto& fixture = Fixture::shared();
  return Taskweave::LocalCodeSearch(
      {.projectRoot = [&] { return std::optional<fs::path>(fixture.project); }});
}

void BM_SearchLocalCode(benchmark::State& state) {
  const auto search = benchSearch();
  std::size_t chunks = 0;
  for (auto _ : state) chunks = searchOnce(search);
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_SearchLocalCode)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string shellScript() {
  auto& fixture = Fixture::shared();
  std::string script;
  for (const auto& keyword : kKeywords) {
    script += quoted(fixture.rg.string());
    for (const auto& argument :
         Taskweave::ripgrepArguments(keyword, fixture.project.string(), {"build", "output"})) {
      script += " " + quoted(argument);
    }
    script += "\n";
  }
  return script;
}

std::size_t shellOnce(const std::string& script) {
  auto result = Process::run({.executable = "/bin/sh", .arguments = {"-c", script}});
  benchmark::DoNotOptimize(result);
  return result.standardOutput.size();
}

void BM_ShellRipgrep(benchmark::State& state) {
  const auto script = shellScript();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = shellOnce(script);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ShellRipgrep)->Unit(benchmark::kMillisecond)->UseRealTime();

using Times = bench::Percentiles;
Times searchTimes;
Times shellTimes;

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_SearchBesideShell(benchmark::State& state) {
  const auto search = benchSearch();
  const auto script = shellScript();
  std::size_t chunks = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bytes = shellOnce(script);
    shellTimes.values.push_back(millisSince(start));
    start = std::chrono::steady_clock::now();
    chunks = searchOnce(search);
    searchTimes.values.push_back(millisSince(start));
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SearchBesideShell)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

void printTable() {
  if (searchTimes.values.empty()) return;
  std::printf("\n%-16s | %10s | %10s\n", "", "median ms", "p99 ms");
  std::printf("%-16s | %10.0f | %10.0f\n", "search", searchTimes.median(), searchTimes.p99());
  std::printf("%-16s | %10.0f | %10.0f\n", "shell rg", shellTimes.median(), shellTimes.p99());
  std::printf("search / shell rg (medians): %.3f\n", searchTimes.median() / shellTimes.median());
}

}  // namespace
}  // namespace tarvix

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  tarvix::printTable();
  benchmark::Shutdown();
  return 0;
}
