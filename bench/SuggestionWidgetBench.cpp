// Laying out and painting the expanded suggestion card: a suggestion is drawn anew at every
// presentation, so the cost of a line must not grow with the length of the suggestion. The card is
// built, laid out and painted in the panel (800 × 400, offscreen) for 1, 50, 200 and 1,000 lines.
// From 50 lines on the panel is full (400 points), so what it paints stays the same and only the
// lines' views grow: the cost per line is the slope between two sizes, t(200) − t(50) over 150 and
// t(1000) − t(200) over 800, and the two must agree within 1.5 times. The bare baseline in the same
// run measures the same lines and draws the visible ones with QPainter alone: the least any view of
// them could cost.
#include <benchmark/benchmark.h>

#include "Concurrency/Concurrency.h"
#include "SuggestionWidget/ExpandableSuggestionService.h"
#include "SuggestionWidget/SuggestionPanelContent/SuggestionPanelView.h"
#include "SuggestionWidget/SuggestionPanelViewModel.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QLayout>
#include <QPainter>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace tarvix;

std::string suggestion(std::int64_t lineCount) {
  std::string code;
  for (std::int64_t line = 0; line < lineCount; ++line) {
    code +=
        "    let value" + std::to_string(line) + " = compute(index, offset) + " + std::to_string(line) + "\n";
  }
  return code;
}

void settle() {
  MainExecutor::shared()->runPending();
  QApplication::sendPostedEvents();
}

void BM_ExpandedCard(benchmark::State& state) {
  const std::string code = suggestion(state.range(0));
  ExpandableSuggestionService::shared().isSuggestionExpanded().set(true);
  QImage image(800, 400, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    auto provider = std::make_shared<SuggestionProvider>(code, "    ", "swift", 0, 1, 0);
    auto model = std::make_shared<SuggestionPanelViewModel>(
        SuggestionPanelViewModel::Content::suggestion(provider), true, ColorScheme::light);
    model->firstLineIndent().set(120);
    model->lineHeight().set(18);
    SuggestionPanelView view(model);
    view.resize(800, 400);
    view.layout()->activate();
    settle();
    image.fill(Qt::transparent);
    view.render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
  settle();
  state.SetComplexityN(state.range(0));
}

// The same lines measured and the visible ones drawn, with nothing else.
void BM_BareLines(benchmark::State& state) {
  const std::string code = suggestion(state.range(0));
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(12);
  QImage image(800, 400, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QFontMetricsF metrics(font);
    const QStringList lines = QString::fromStdString(code).split('\n', Qt::SkipEmptyParts);
    double widest = 0;
    for (const auto& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setFont(font);
    for (qsizetype row = 0; row < lines.size() && row * 18 < 400; ++row) {
      painter.drawText(QPointF(25, 25 + 14 + row * 18.0), lines[row]);
    }
    benchmark::DoNotOptimize(widest);
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_ExpandedCard)->Arg(1)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLines)->Arg(1)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // A home of its own, so that the settings read are the defaults.
  auto home =
      std::filesystem::temp_directory_path() / ("suggestion-widget-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  MainExecutor::shared()->bindToCurrentThread();
  int qtArgc = 1;
  char name[] = "SuggestionWidgetBench";
  char* qtArgv[] = {name, nullptr};
  QApplication app(qtArgc, qtArgv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(home);
  return 0;
}
