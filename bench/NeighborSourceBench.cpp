// The neighbour lookup of one type name in a project of 2,000 Swift files, against the bare LMDB
// lookup of the same name in the same index. A cold lookup queries the index and caches the
// occurrence; a warm one is answered from the cache. Both then read and parse the declaring file,
// which is most of their cost. The indexer's time for 1,000 lines stands beside the bare parse of
// the same text.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "IndexStore/IndexStore.h"
#include "ProjectIndexAnalyzer/ProjectIndexAnalyzer.h"
#include "ProjectIndexer/ProjectIndexer.h"
#include "SwiftSyntax/SwiftSyntax.h"
#include "XcodeRestart/XcodeRestart.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvix;

constexpr int kFiles = 2000;

std::string swiftFile(int index) {
  const std::string name = "Type" + std::to_string(index);
  std::string text = "import Foundation\n\n/// The " + name + ".\nstruct " + name + ": Codable {\n";
  for (int field = 0; field < 8; ++field) {
    text += "  var field" + std::to_string(field) + ": Type" + std::to_string((index + field + 1) % kFiles) +
            "? // link\n";
  }
  text += "  func total() -> Int { return " + std::to_string(index) + " / 2 }\n}\n";
  return text;
}

/// A home with an Xcode folder, the stand-ins on PATH and the generated project indexed once.
struct Project {
  fs::path home;
  fs::path folder;
  fs::path store;

  Project() {
    home = fs::temp_directory_path() / ("neighbor-bench-" + std::to_string(getpid()));
    fs::remove_all(home);
    folder = home / "Projects" / "Big";
    fs::create_directories(folder / "Big.xcodeproj");
    fs::create_directories(folder / "Sources");
    for (int index = 0; index < kFiles; ++index) {
      std::ofstream(folder / "Sources" / ("Type" + std::to_string(index) + ".swift")) << swiftFile(index);
    }
    ::setenv("HOME", home.c_str(), 1);
    const std::string path = std::string(TARVIX_MAC_TOOLS_DIR) + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    setXcodeApplicationPath(home / "Xcode.app");
    fs::create_directories(indexStoreLibraryPath().parent_path());
    std::ofstream(indexStoreLibraryPath()) << IndexStoreLibrary::kSignature << "\n";
    store = derivedDataRoot() / "Big-benchmark" / "Index.noindex" / "DataStore";
    indexFolder(folder, store, "Big", false);
  }
  ~Project() { fs::remove_all(home); }
};

Project& project() {
  static Project shared;
  return shared;
}

std::shared_ptr<Analyzer> readyAnalyzer() {
  auto analyzer = std::make_shared<Analyzer>();
  analyzer->prepare(project().folder.string());
  analyzer->waitForSetUps();
  return analyzer;
}

void BM_BareLMDBLookup(benchmark::State& state) {
  const fs::path database = project().home / "bare-db";
  fs::create_directories(database);
  IndexStoreDB db(project().store, database, IndexStoreLibrary::load(indexStoreLibraryPath()));
  db.pollForUnitChangesAndWait();
  for (auto _ : state) {
    std::size_t found = 0;
    db.forEachCanonicalSymbolOccurrence("Type1234", [&](const IndexOccurrence&) {
      ++found;
      return true;
    });
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_BareLMDBLookup);

void BM_NeighborLookupCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto analyzer = readyAnalyzer();
    state.ResumeTiming();
    const auto occurrence = analyzer->typeDefinitionOccurrence("Type1234");
    const auto text = analyzer->typeDeclarationText(*occurrence);
    benchmark::DoNotOptimize(text);
    state.PauseTiming();
    analyzer.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_NeighborLookupCold)->Iterations(20);

void BM_NeighborLookupWarm(benchmark::State& state) {
  auto analyzer = readyAnalyzer();
  analyzer->typeDefinitionOccurrence("Type1234");
  for (auto _ : state) {
    const auto occurrence = analyzer->typeDefinitionOccurrence("Type1234");
    const auto text = analyzer->typeDeclarationText(*occurrence);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NeighborLookupWarm);

void BM_ProjectSetUp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readyAnalyzer());
}
BENCHMARK(BM_ProjectSetUp)->Iterations(5)->Unit(benchmark::kMillisecond);

std::string thousandLines() {
  std::string text;
  for (int index = 0; text.size() < 1 || std::count(text.begin(), text.end(), '\n') < 1000; ++index) {
    text += swiftFile(index);
  }
  return text;
}

void BM_BareSwiftParse1000Lines(benchmark::State& state) {
  const std::string text = thousandLines();
  for (auto _ : state) benchmark::DoNotOptimize(parseSwift(text));
}
BENCHMARK(BM_BareSwiftParse1000Lines)->Unit(benchmark::kMicrosecond);

void BM_Indexer1000Lines(benchmark::State& state) {
  const std::string text = thousandLines();
  for (auto _ : state) benchmark::DoNotOptimize(indexSourceFile("/p/Big.swift", text, "Big", false));
}
BENCHMARK(BM_Indexer1000Lines)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
