// The focused code of an Objective-C file against the bare parse it cannot do without. Every request
// parses the whole document anew, so the finder's own work (the UTF-16 copy, the scope walk, the
// signatures, the line budget) should add little to the parse, and both must grow linearly with the
// file.
#include <benchmark/benchmark.h>

#include <string>

#include "ASTParser/ASTParser.h"
#include "FocusedCodeFinderTesting/FinderFixtures.h"
#include "ObjectiveCFocusedCodeFinder/ObjectiveCFocusedCodeFinder.h"

namespace {

using tarvix::CursorRange;

/// An Objective-C file of about `lineCount` lines: imports, an interface, then an implementation of
/// eleven-line methods with message sends, locals and comments, one non-ASCII comment in a while.
std::string makeObjectiveCFile(std::int64_t lineCount) {
  std::string text =
      "#import <Foundation/Foundation.h>\n#import \"Model.h\"\n#include <stdlib.h>\n@import UIKit;\n\n"
      "@interface Controller : NSObject <UITableViewDataSource>\n@property (nonatomic, strong) Model "
      "*model;\n"
      "- (NSInteger)count;\n@end\n\n@implementation Controller\n";
  std::int64_t lines = 11;
  for (std::int64_t method = 0; lines + 12 < lineCount; ++method) {
    const std::string index = std::to_string(method);
    text += "// Recomputes the cached row " + index +
            (method % 20 == 0 ? " — caf\xC3\xA9 \xF0\x9F\x98\x80\n" : "\n");
    text += "- (NSInteger)valueAtRow" + index + ":(NSInteger)row inSection:(NSInteger)section {\n";
    text += "  Model *model = [self.model copy];\n";
    text += "  NSArray<Item *> *items = [model itemsInSection:section];\n";
    text += "  if (row >= (NSInteger)items.count) {\n";
    text += "    return -1;\n";
    text += "  }\n";
    text += "  Item *item = items[row];\n";
    text += "  NSInteger total = item.value * " + index + " + section;\n";
    text += "  return total > 0 ? total : 0;\n";
    text += "}\n\n";
    lines += 12;
  }
  text += "@end\n";
  return text;
}

/// A caret inside the middle method.
CursorRange middleCaret(const tarvix::FocusedCodeFinder::Document& document) {
  const auto middle = static_cast<std::int64_t>(document.lines.size() / 2);
  for (auto line = middle; line < static_cast<std::int64_t>(document.lines.size()); ++line) {
    if (document.lines[static_cast<std::size_t>(line)].starts_with("  Item *item"))
      return CursorRange::cursor({line, 4});
  }
  return CursorRange::cursor({middle, 0});
}

void BM_BareParse(benchmark::State& state) {
  const std::string text = makeObjectiveCFile(state.range(0));
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tarvix::objectiveCGrammar());
  for (auto _ : state) {
    TSTree* tree =
        ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
    benchmark::DoNotOptimize(tree);
    ts_tree_delete(tree);
  }
  ts_parser_delete(parser);
  state.SetComplexityN(state.range(0));
}

void BM_FocusedCode(benchmark::State& state) {
  const auto document =
      tarvix::testing::makeDocument(makeObjectiveCFile(state.range(0)), "/project/Controller.m");
  const CursorRange caret = middleCaret(document);
  const tarvix::ObjectiveCFocusedCodeFinder finder(100);
  for (auto _ : state) {
    tarvix::CodeContext context = finder.findFocusedCode(document, caret);
    benchmark::DoNotOptimize(context.focusedCode.data());
    if (context.scopeContexts().size() != 1)
      state.SkipWithError("the caret is not in a method of the implementation");
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_BareParse)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_FocusedCode)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
