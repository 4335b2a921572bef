// Local code search over a generated project of 10,000 source files (about 100 MB), each keyword
// found in a few hundred of them:
//   BM_SearchLocalCode: `searchLocalCode` of a question with six keywords, rg run from the resource
//                       bundle "bin" as the search runs it (awaited, output parsed into chunks);
//   BM_ShellRipgrep:    the baseline, the same six rg runs with the same arguments from one shell,
//                       their output only collected. Goal: the search at most 1.1 times this.
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
#include "Foundation/Process.h"
#include "Taskweave/LocalCodeSearch.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFiles = 10'000;
constexpr std::size_t kLinesPerFile = 200;
const std::vector<std::string> kKeywords = {"fetchUserName", "parseHeader",  "renderFrame",
                                            "closeSession",  "decodeRecord", "scheduleTimer"};

std::string quoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

// The project and a bundle whose bin.bundle holds the machine's rg, made once per process.
struct Fixture {
  fs::path base;
  fs::path project;
  fs::path rg;

  Fixture() {
    char pattern[] = "/tmp/LocalCodeSearchBench-XXXXXX";
    base = mkdtemp(pattern);
    project = base / "Project";
    for (std::size_t file = 0; file < kFiles; ++file) {
      const auto folder = project / ("Module" + std::to_string(file % 100));
      fs::create_directories(folder);
      std::ofstream out(folder / ("File" + std::to_string(file) + ".m"));
      for (std::size_t line = 0; line < kLinesPerFile; ++line) {
        out << "    NSInteger value" << line << " = [self compute:" << file * line << " with:@\"text\"];";
        // Each keyword on one line of about every 30th file.
        if ((file + line * 7) % (30 * kLinesPerFile / 6) < kKeywords.size()) {
          out << " // " << kKeywords[(file + line) % kKeywords.size()];
        }
        out << '\n';
      }
    }
    const auto bin = base / "Bench.app" / "Contents" / "Resources" / "bin.bundle" / "ripgrep" / "bin";
    fs::create_directories(bin);
    rg = bin / "rg";
    for (const char* candidate : {"/usr/bin/rg", "/usr/local/bin/rg", "/bin/rg"}) {
      if (fs::exists(candidate)) {
        fs::copy_file(candidate, rg);
        break;
      }
    }
    Bundle::setMainForTesting(base / "Bench.app");
  }
  ~Fixture() { fs::remove_all(base); }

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

void BM_SearchLocalCode(benchmark::State& state) {
  auto& fixture = Fixture::shared();
  const Taskweave::LocalCodeSearch search(
      {.projectRoot = [&] { return std::optional<fs::path>(fixture.project); }});
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto results = runOnMainUntilDone(search.searchLocalCode({question()}), std::chrono::seconds(120));
    chunks = 0;
    for (const auto& result : results) chunks += result.codeChunks.size();
    benchmark::DoNotOptimize(results);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_SearchLocalCode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellRipgrep(benchmark::State& state) {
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
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto result = Process::run({.executable = "/bin/sh", .arguments = {"-c", script}});
    bytes = result.standardOutput.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ShellRipgrep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvix

BENCHMARK_MAIN();
