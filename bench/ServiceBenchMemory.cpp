// The service's resident memory over many suggestions. Every part is real (SuggestionLoopWorld): the
// service started by activation, the stand-in Xcode offscreen on the sample project, and the stand-in
// agent answering at once. Get-suggestions requests go over XPC as the extension sends them, each one
// with a new text on the caret's line so that each asks the agent and shows its suggestion; the next
// request goes out once the service reported the shown suggestion to the agent. Each request takes the
// agent client's floor of 300 ms.
//
//   ServiceBenchMemory [--typing | --lines=N] [mark ...]    (default marks: 100 1000)
//
// With --lines=N each request's buffer has N lines more before the caret's line (a large file).
// With --typing the suggestions come from typing instead: the stand-in Xcode types one character at a
// time, and the service's realtime suggestions follow the text changes it reads over Accessibility.
//
// prints the service's resident memory (VmRSS, and RssAnon, its own part) and thread count when idle
// and after each mark, and the growth per suggestion between marks. Goal: after 10,000 suggestions
// within 5% of after 1,000.
#include "SuggestionLoopWorld/SuggestionLoopWorld.h"
#include "XPCClient/AsyncXPCService.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvix {
namespace {

using namespace std::chrono_literals;

// The caret line's text changes with `index`, so that no two requests share a snapshot; `extraLines`
// more lines stand before it.
EditorContent editorFor(std::size_t index, std::size_t extraLines) {
  std::vector<std::string> lines{"import Foundation\n", "\n", "let greeter = Greeter(name: \"Tarvix\")\n",
                                 "print(greeter.greeting())\n"};
  for (std::size_t line = 0; line < extraLines; ++line)
    lines.push_back("let value" + std::to_string(line) + " = compute(" + std::to_string(line) + ")\n");
  lines.push_back("let value" + std::to_string(index) + " = gre\n");
  const auto column = static_cast<std::int64_t>(lines.back().size() - 1);
  const auto caretLine = static_cast<std::int64_t>(lines.size() - 1);
  EditorContent editor{.lines = lines,
                       .uti = "public.swift-source",
                       .cursorPosition = {caretLine, column},
                       .selections = {{{caretLine, column}, {caretLine, column}}},
                       .tabSize = 4,
                       .indentSize = 4};
  for (const auto& line : lines) editor.content += line;
  return editor;
}

// VmRSS counts the mapped libraries' pages too, which the kernel drops and reads again as the machine
// needs memory; RssAnon is the process's own memory, what a leak grows.
struct Usage {
  long residentKilobytes = -1;
  long anonymousKilobytes = -1;
  long threads = -1;
};

Usage usageOf(pid_t pid) {
  Usage usage;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) usage.residentKilobytes = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("RssAnon:", 0) == 0) usage.anonymousKilobytes = std::strtol(line.c_str() + 8, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) usage.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return usage;
}

// Counts the agent's "notifyShown" messages in its log, reading only what was added since last time.
class ShownCounter {
 public:
  explicit ShownCounter(std::filesystem::path log) : log_(std::move(log)) {}
  std::size_t count() {
    std::ifstream stream(log_, std::ios::binary);
    stream.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(stream, line)) {
      if (stream.eof()) break;  // a line still being written: read again next time
      offset_ += line.size() + 1;
      if (line.find("\"notifyShown\"") != std::string::npos) ++count_;
    }
    return count_;
  }

 private:
  std::filesystem::path log_;
  std::size_t offset_ = 0;
  std::size_t count_ = 0;
};

int run(std::vector<std::size_t> marks, bool typing, std::size_t extraLines) {
  testing::SuggestionLoopWorld world;
  world.environment().setAgentScript(JSON::parse(R"json({"rules": [{"method": "getCompletions",
      "result": {"code": 0, "data": [{"uuid": "u1", "completionText": "eter.greeting()",
      "range": [4, 0, 4, 0], "uri": "", "resultType": 0}]}}]})json"));
  testing::ScriptedXcode xcode;
  xcode.answerTo("open " + world.mainFile().string() + "\ncaret 4 0\n");
  AsyncXPCService service{std::make_shared<XPCService>()};
  ShownCounter shown(world.home() / "agent-messages.log");

  // The first suggestion starts the agent; idle is measured after it has settled.
  std::size_t done = 0;
  const auto suggest = [&] {
    const auto asked = std::chrono::steady_clock::now();
    if (typing) {
      // A new line now and then keeps the typed line short.
      xcode.answerTo(done % 40 == 0 ? "type \\nlet v\n" : "type a\n");
    } else {
      runOnMainUntilDone(service.getSuggestedCode(editorFor(done, extraLines)));
    }
    while (shown.count() <= done) {
      const auto waited = std::chrono::steady_clock::now() - asked;
      if (waited > 30s) throw std::runtime_error("no suggestion was shown");
      // A keystroke the service did not follow (it came while it was still busy) is typed again.
      if (typing && waited > 3s) return;
      std::this_thread::sleep_for(2ms);
    }
    ++done;
  };
  suggest();
  std::this_thread::sleep_for(2s);
  const auto services = world.services();
  if (services.size() != 1) throw std::runtime_error("expected one running service");
  const pid_t pid = services.front();
  const auto idle = usageOf(pid);
  std::printf("suggestions  rss_kb  rss_anon_kb  threads  anon_kb_per_suggestion_since_previous\n");
  std::printf("%11zu  %6ld  %11ld  %7ld\n", done, idle.residentKilobytes, idle.anonymousKilobytes,
              idle.threads);
  std::fflush(stdout);
  auto previous = idle;
  std::size_t previousDone = done;
  for (const auto mark : marks) {
    while (done < mark) suggest();
    const auto now = usageOf(pid);
    std::printf("%11zu  %6ld  %11ld  %7ld  %.3f\n", done, now.residentKilobytes, now.anonymousKilobytes,
                now.threads,
                static_cast<double>(now.anonymousKilobytes - previous.anonymousKilobytes) /
                    static_cast<double>(done - previousDone));
    std::fflush(stdout);
    previous = now;
    previousDone = done;
  }
  return 0;
}

}  // namespace
}  // namespace tarvix

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::setenv("TARVIX_COMPLETION_AGENT", COMPLETION_AGENT, 0);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);  // the stand-in Xcode and the service draw offscreen
  tarvix::MainExecutor::shared()->bindToCurrentThread();
  std::vector<std::size_t> marks;
  bool typing = false;
  std::size_t extraLines = 0;
  for (int index = 1; index < argc; ++index) {
    const std::string_view option(argv[index]);
    if (option == "--typing") {
      typing = true;
      continue;
    }
    if (option.starts_with("--lines=")) {
      extraLines = std::strtoull(argv[index] + 8, nullptr, 10);
      continue;
    }
    marks.push_back(std::strtoull(argv[index], nullptr, 10));
  }
  if (marks.empty()) marks = {100, 1'000};
  try {
    return tarvix::run(marks, typing, extraLines);
  } catch (const std::exception& error) {
    std::cerr << "ServiceBenchMemory: " << error.what() << std::endl;
    return 1;
  }
}
