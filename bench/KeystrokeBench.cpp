// One keystroke through the service's realtime path: the stand-in Xcode (offscreen, its own process)
// types a character at the end of a line and posts AXValueChanged on its published tree; in this
// process the real service parts follow it as TarvixService does (the Accessibility bus backend, the
// Xcode model, the realtime controller, the editor actions and command handler, the workspace, the
// agent client against the stand-in agent, the presenter, the GUI controller's data source and the
// widget with its Qt panels, offscreen). A keystroke is timed from the notification's arrival in this
// process (an observer of the same element) to the widget's panel model taking the new suggestion.
//
// The typing pause and the agent client's floor are set aside by the bench's clock: a sleep of exactly
// the shortest pause completes at once, and the wall time moves a second at every reading (the floor
// and the throttles then find their time passed). Every other timer is real: the Accessibility
// messaging timeouts, the widget's own timers.
//
// Beside it, in the same run and interleaved with the keystrokes: a bare round trip on the same
// private bus (raw sd-bus, no layer of ours) and one through our bus layer. A second pass counts, with
// a monitor on the bus, the method calls one keystroke costs, apart before and after the panel showed
// the suggestion, by member and attribute; the Accessibility calls that go straight to the stand-in
// (not over the bus) come from the stand-in's diagnostic call log (AXDirectService.h) and are merged
// in, with each answer's size. Goal: the median keystroke at most 10 bare round trips.
//
// KEYSTROKE_BENCH_LINES=<n> makes the sample's main.swift <n> lines long (its own lines first, then
// short lines of code), to see how a keystroke's cost grows with the file.
#include "AXExtension/AXExtension.h"
#include "Accessibility/AXBusBackend.h"
#include "Accessibility/AXBusProtocol.h"
#include "Accessibility/Accessibility.h"
#include "Bus/Bus.h"
#include "BusTesting/PrivateBus.h"
#include "Foundation/Process.h"
#include "JSONCoding/JSONCoding.h"
#include "MainRunLoop/MainRunLoop.h"
#include "Preferences/UserDefaultsStore.h"
#include "RealtimeSuggestions/FocusedEditorSuggestionActions.h"
#include "RealtimeSuggestions/FocusedEditorSuggestionController.h"
#include "RealtimeSuggestions/RealtimeSuggestionWiring.h"
#include "RoundTrip.h"
#include "Service/Service.h"
#include "Service/WidgetGUIController.h"
#include "Service/WindowBaseCommandHandler.h"
#include "ServiceTesting/RecordingComponents.h"
#include "SuggestionWidget/SuggestionPanelContent/WidgetWindows.h"
#include "SuggestionWidget/SuggestionWidgetController.h"
#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"

#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <QApplication>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Microseconds = std::chrono::duration<double, std::micro>;

constexpr int kTimedKeystrokes = 120;
constexpr int kCountedKeystrokes = 20;
constexpr int kBareCallsPerKeystroke = 5;
// Real typing leaves gaps; the widget's own follow-up work (placing the panel) ends in them.
constexpr auto kGap = 250ms;

// MARK: The bench's clock

// The real clock, except: a timer scheduled exactly `pause` after the scheduling thread's last reading
// of the time (what `sleepFor(pause)` does) fires at once, and every reading of the wall time is a
// second later than the one before.
class PauseFreeClock final : public Clock {
 public:
  explicit PauseFreeClock(Duration pause) : pause_(pause) {}

  TimePoint now() const override {
    lastReading() = RealClock::shared()->now();
    return lastReading();
  }
  WallTime wallNow() const override {
    return RealClock::shared()->wallNow() + std::chrono::seconds(wallReadings_.fetch_add(1) + 1);
  }
  TimerId schedule(TimePoint deadline, std::function<void()> fire) override {
    if (deadline - lastReading() == pause_) {
      skipped_.fetch_add(1);
      fire();
      return kSkippedTimer | nextSkipped_.fetch_add(1);
    }
    return RealClock::shared()->schedule(deadline, std::move(fire));
  }
  void cancel(TimerId id) override {
    if (id & kSkippedTimer) return;
    RealClock::shared()->cancel(id);
  }
  std::int64_t skippedPauses() const { return skipped_.load(); }

 private:
  static constexpr TimerId kSkippedTimer = TimerId(1) << 63;
  static TimePoint& lastReading() {
    thread_local TimePoint reading;
    return reading;
  }
  const Duration pause_;
  mutable std::atomic<std::int64_t> wallReadings_{0};
  std::atomic<std::int64_t> skipped_{0};
  std::atomic<TimerId> nextSkipped_{1};
};

// MARK: Counting the calls on the bus

// A monitor connection on the private bus: every method call and signal that crosses it, with the
// moment it was seen.
class BusMonitor {
 public:
  struct Message {
    Steady::time_point seen;
    std::string sender;
    std::string what;  // "Member attribute" for Accessibility calls, else "interface.Member"
    bool isSignal;
    /// The answer's size, for calls read from the stand-in's call log (0 for the bus's messages).
    std::size_t bytes = 0;
  };

  explicit BusMonitor(const std::string& address) {
    check(sd_bus_new(&bus_), "sd_bus_new");
    check(sd_bus_set_address(bus_, address.c_str()), "sd_bus_set_address");
    check(sd_bus_set_monitor(bus_, 1), "sd_bus_set_monitor");
    check(sd_bus_set_bus_client(bus_, 1), "sd_bus_set_bus_client");
    check(sd_bus_start(bus_), "sd_bus_start");
    sd_bus_message* call = nullptr;
    check(sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus.Monitoring", "BecomeMonitor"),
          "BecomeMonitor");
    check(sd_bus_message_append(call, "asu", 2, "type='method_call'", "type='signal'", 0u), "append");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call(bus_, call, 5'000'000, &error, nullptr);
    sd_bus_message_unref(call);
    if (r < 0) {
      const std::string message = error.message ? error.message : "failed";
      sd_bus_error_free(&error);
      throw std::runtime_error("BecomeMonitor: " + message);
    }
    thread_ = std::thread([this] { read(); });
  }
  ~BusMonitor() {
    stopping_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }

  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  static void check(int r, const char* what) {
    if (r < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-r));
  }

  void read() {
    while (!stopping_) {
      sd_bus_message* message = nullptr;
      const int r = sd_bus_process(bus_, &message);
      if (r < 0) return;
      if (message) {
        note(message);
        sd_bus_message_unref(message);
        continue;
      }
      if (r > 0) continue;
      sd_bus_wait(bus_, 50'000);
    }
  }

  void note(sd_bus_message* message) {
    const auto seen = Steady::now();
    std::uint8_t type = 0;
    sd_bus_message_get_type(message, &type);
    if (type != SD_BUS_MESSAGE_METHOD_CALL && type != SD_BUS_MESSAGE_SIGNAL) return;
    const char* sender = sd_bus_message_get_sender(message);
    const char* interface = sd_bus_message_get_interface(message);
    const char* member = sd_bus_message_get_member(message);
    std::string what = std::string(interface ? interface : "") + "." + (member ? member : "");
    if (interface && std::string_view(interface) == ax_bus_protocol::interfaceName) {
      std::uint64_t node = 0;
      const char* first = nullptr;
      // Calls name the element and the attribute (or action); the signal its key, element and name.
      const bool isNotification = type == SD_BUS_MESSAGE_SIGNAL;
      int read = isNotification ? sd_bus_message_read(message, "sts", &first, &node, &first)
                                : sd_bus_message_read(message, "ts", &node, &first);
      what = std::string(member ? member : "");
      if (read >= 0 && first) what += std::string(" ") + first;
    }
    std::lock_guard lock(mutex_);
    messages_.push_back({seen, sender ? sender : "", std::move(what), type == SD_BUS_MESSAGE_SIGNAL});
  }

  sd_bus* bus_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

// MARK: The stand-in Xcode

class Xcode {
 public:
  Xcode()
      : process_(Process::launch({.executable = XCODE_PEER,
                                  .arguments = {"--script", "-"},
                                  .standardInput = StandardInput::pipe,
                                  .standardError = StandardError::inherit})),
        output_(process_->takeStandardOutput()) {}
  ~Xcode() {
    process_->closeInput();
    const auto deadline = Steady::now() + 10s;
    while (process_->isRunning() && Steady::now() < deadline) std::this_thread::sleep_for(20ms);
    if (process_->isRunning()) process_->kill();
  }
  pid_t pid() const { return process_->pid(); }
  void send(const std::string& lines) {
    if (!process_->writeInput(lines)) throw std::runtime_error("the stand-in Xcode takes no more input");
  }
  /// What it answered to `lines`, once all of them were carried out.
  std::string answerTo(const std::string& lines) {
    const auto marker = "end-" + std::to_string(++markers_) + "\n";
    send(lines + "echo " + marker);
    spawn(reader_, withTimeout(30s, readUntil(&output_, &received_, marker))).wait();
    const auto end = received_.find(marker);
    auto answer = received_.substr(0, end);
    received_.erase(0, end + marker.size());
    return answer;
  }

 private:
  static Task<void> readUntil(ChannelReceiver<std::string>* output, std::string* received, std::string line) {
    while (received->find(line) == std::string::npos) {
      auto chunk = co_await output->next();
      if (!chunk) throw std::runtime_error("the stand-in Xcode ended");
      *received += *chunk;
    }
  }
  std::shared_ptr<Process> process_;
  ChannelReceiver<std::string> output_;
  ExecutorRef reader_ = makeStrand();
  std::string received_;
  int markers_ = 0;
};

// MARK: The world

// What the panel showed and when the editor's text changes arrived, as seen on the main executor.
struct Moments {
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t shown = 0;
  Steady::time_point lastShown;
  std::int64_t textChanges = 0;
  Steady::time_point lastTextChange;
};

template <class T>
T onMain(std::function<T()> read) {
  auto run = [](std::function<T()> work) -> Task<T> { co_return work(); };
  return spawn(MainExecutor::shared(), run(std::move(read))).wait();
}

class World {
 public:
  // Made on the main thread before Qt's loop runs, as TarvixService makes its parts.
  World() {
    ::setenv("TARVIX_COMPLETION_AGENT", COMPLETION_AGENT, 0);
    environment_ = std::make_unique<testing::AgentTestEnvironment>();
    environment_->installAgent();
    // The agent answers at once with a suggestion that never fits the next keystroke, so that every
    // keystroke clears the last one and shows a new one.
    environment_->setAgentScript(JSON::parse(R"json({"rules": [{"method": "getCompletions", "result":
        {"code": 0, "data": [{"uuid": "u1", "completionText": "print(greeter.greeting())",
         "range": [5, 1, 5, 1], "uri": "", "resultType": 0}]}}]})json"));
    bus_ = std::make_unique<testing::PrivateBus>(environment_->home());
    fs::copy(SAMPLE_PROJECT, home() / "SampleProject", fs::copy_options::recursive);
    sharedUserDefaults()->set("RealtimeSuggestionDebounce", PropertyList(0.0));
    sharedUserDefaults()->set("RealtimeSuggestionToggle", PropertyList(true));
    if (std::getenv("KEYSTROKE_BENCH_VERBOSE"))
      sharedUserDefaults()->set("TarvixVerboseLog", PropertyList(true));

    installAXBackend(AXBusBackend::make(bus::Connection::session()));
    setSuggestionCommandHandlerFactory(WindowBaseCommandHandler::factory());

    RecordingComponents recording;
    auto components = recording.components();
    auto editorActions = service::RealtimeSuggestionWiring::install(components).editorActions();
    components.makeGUIController = [this, editorActions] {
      auto environment = widget::SuggestionWidgetEnvironment::defaults();
      environment.windows = std::make_shared<QtWidgetWindowFactory>();
      auto actions = GUIControllerActions::defaults();
      actions.acceptSuggestionInActiveEditor = [editorActions] {
        return editorActions->acceptSuggestionInActiveEditor();
      };
      widget_ = widget::WidgetWindowsController::make(std::move(environment));
      return WidgetGUIController::make(widget_, std::move(actions));
    };
    Service::setShared(Service::make(std::move(components)));
    Service::shared()->start();

    shownSubscription_ = widget_->suggestionPanelViewModel()->content().subscribe(
        MainExecutor::shared(), [moments = moments_](const auto& content) {
          if (!content || !content->provider) return;
          const auto now = Steady::now();
          std::lock_guard lock(moments->mutex);
          ++moments->shown;
          moments->lastShown = now;
          moments->changed.notify_all();
        });
    raw_ = std::make_unique<bench::RawEcho>(bus_->address());
    echoService_ = bus_->connect();
    echoClient_ = bus_->connect();
    auto echo = [](bus::IncomingCall call, bus::MethodReply reply) { reply.send(std::move(call.arguments)); };
    echoObject_ = echoService_->exportObject(
        "/bench", {{"com.orvan.tarvix.Bench", {{"Echo", "ay", "ay", echo}}}}, makeStrand());
  }

  /// Ends the stand-in Xcode and the bus with what it started.
  void stop() {
    xcode_.reset();
    bus_->stop();
  }

  const fs::path& home() const { return environment_->home(); }
  fs::path mainFile() const { return home() / "SampleProject" / "Sample" / "main.swift"; }
  fs::path callLog() const { return home() / "ax-calls.log"; }

  /// The Accessibility calls that reached the stand-in over its direct link, as the monitor's messages.
  std::vector<BusMonitor::Message> directCalls() const {
    std::vector<BusMonitor::Message> calls;
    std::ifstream log(callLog());
    for (std::string line; std::getline(log, line);) {
      std::istringstream fields(line);
      long long arrived = 0;
      long long answered = 0;
      BusMonitor::Message call{};
      fields >> arrived >> answered >> call.sender >> call.bytes;
      std::getline(fields >> std::ws, call.what);
      call.seen = Steady::time_point(std::chrono::nanoseconds(arrived));
      calls.push_back(std::move(call));
    }
    return calls;
  }

  /// Makes main.swift `lines` lines long: its own lines, then short lines of code.
  void lengthenMainFile(std::size_t lines) const {
    std::ifstream original(mainFile());
    std::string text((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>());
    std::size_t count = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    for (; count < lines; ++count)
      text += "let value" + std::to_string(count) + " = " + std::to_string(count) + "\n";
    std::ofstream(mainFile(), std::ios::trunc) << text;
  }

  /// The stand-in Xcode on the sample, the widget following its document, the controller its editor.
  void openXcode() {
    if (const char* lines = std::getenv("KEYSTROKE_BENCH_LINES")) lengthenMainFile(std::stoul(lines));
    ::setenv("TARVIX_DIAGNOSTIC_AX_CALL_LOG", callLog().c_str(), 1);
    xcode_ = std::make_unique<Xcode>();
    xcode_->answerTo("open " + mainFile().string() + "\ncaret 3 25\n");
    // The widget takes the document Xcode shows as its current file once the Xcode model knows it.
    for (int attempt = 0; attempt < 100 && !widgetFollows(); ++attempt) std::this_thread::sleep_for(100ms);
    if (!widgetFollows()) throw std::runtime_error("the widget does not follow the document");
    observeTextChanges();
    // The controller follows the editor once a keystroke shows a suggestion.
    xcode_->answerTo("type \\n\n");
    for (int attempt = 0; attempt < 60; ++attempt) {
      const auto before = shownCount();
      xcode_->answerTo("type x\n");
      if (awaitShown(before, 2s)) return;
    }
    throw std::runtime_error("no suggestion was shown while typing (the log is under " + home().string() +
                             ")");
  }

  struct Keystroke {
    bool shown = false;
    Steady::time_point typed;
    Steady::time_point arrived;
    Steady::time_point shownAt;
  };
  /// Types one character and waits for the panel to show the suggestion it brings.
  Keystroke keystroke() {
    Keystroke result;
    std::int64_t shownBefore = 0;
    std::int64_t changesBefore = 0;
    {
      std::lock_guard lock(moments_->mutex);
      shownBefore = moments_->shown;
      changesBefore = moments_->textChanges;
    }
    result.typed = Steady::now();
    xcode_->send("type x\n");
    std::unique_lock lock(moments_->mutex);
    result.shown = moments_->changed.wait_for(
        lock, 10s, [&] { return moments_->shown > shownBefore && moments_->textChanges > changesBefore; });
    result.arrived = moments_->lastTextChange;
    result.shownAt = moments_->lastShown;
    lock.unlock();
    xcode_->answerTo("");
    return result;
  }

  Microseconds rawRoundTrip() {
    const auto start = Steady::now();
    benchmark::DoNotOptimize(raw_->call(payload_));
    return Steady::now() - start;
  }
  Microseconds layerRoundTrip() {
    const auto start = Steady::now();
    bus::PendingCall call =
        echoClient_->startCall({echoService_->uniqueName(), "/bench", "com.orvan.tarvix.Bench", "Echo",
                                bus::pack(bus::Bytes(payload_))},
                               bus::Timeout::after(5s));
    benchmark::DoNotOptimize(call.wait());
    return Steady::now() - start;
  }
  const std::string& busAddress() const { return bus_->address(); }
  /// The unique names of the bus connections of `pid`, asked of the daemon.
  std::string processOf(const std::string& sender) {
    if (sender.empty() || sender == "org.freedesktop.DBus") return "bus";
    try {
      bus::PendingCall asking =
          echoClient_->startCall({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", bus::pack(sender)},
                                 bus::Timeout::after(5s));
      const auto [pid] = bus::unpack<std::uint32_t>(asking.wait());
      if (static_cast<pid_t>(pid) == ::getpid()) return "service";
      if (xcode_ && static_cast<pid_t>(pid) == xcode_->pid()) return "xcode";
      return "other";
    } catch (const std::exception&) {
      return "gone";
    }
  }

 private:
  bool widgetFollows() const {
    auto widget = widget_;
    const auto file = mainFile();
    return onMain<bool>([widget, file] { return widget->currentFileURL() == file; });
  }
  std::int64_t shownCount() const {
    std::lock_guard lock(moments_->mutex);
    return moments_->shown;
  }
  bool awaitShown(std::int64_t before, std::chrono::milliseconds bound) const {
    std::unique_lock lock(moments_->mutex);
    return moments_->changed.wait_for(lock, bound, [&] { return moments_->shown > before; });
  }
  // An observer of the editor's text changes beside the service's, on the same main executor.
  void observeTextChanges() {
    auto created = AXObserverCreate(
        xcode_->pid(),
        [moments = moments_](const AXUIElement&, const std::string&, const AXNotificationInfo&) {
          const auto now = Steady::now();
          std::lock_guard lock(moments->mutex);
          ++moments->textChanges;
          moments->lastTextChange = now;
          moments->changed.notify_all();
        });
    if (!created) throw std::runtime_error("no observer of the stand-in Xcode");
    observer_ = *created;
    observer_->runLoopSource().addToMainRunLoop();
    const auto application = AXUIElementCreateApplication(xcode_->pid());
    auto editor = application.copyAttributeValue("AXFocusedUIElement");
    if (!editor ||
        observer_->addNotification(std::get<AXUIElement>(*editor), "AXValueChanged") != AXError::success)
      throw std::runtime_error("the editor's text changes cannot be observed");
  }

  std::unique_ptr<testing::AgentTestEnvironment> environment_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::shared_ptr<widget::WidgetWindowsController> widget_;
  std::shared_ptr<Moments> moments_ = std::make_shared<Moments>();
  Subscription shownSubscription_;
  std::optional<AXObserver> observer_;
  std::unique_ptr<Xcode> xcode_;
  std::unique_ptr<bench::RawEcho> raw_;
  std::shared_ptr<bus::Connection> echoService_;
  std::shared_ptr<bus::Connection> echoClient_;
  Subscription echoObject_;
  std::vector<std::uint8_t> payload_ = std::vector<std::uint8_t>(64, 0x2a);
};

World* world = nullptr;
std::shared_ptr<PauseFreeClock> benchClock;

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

void BM_Keystroke(benchmark::State& state) {
  std::vector<double> keystrokes;
  std::vector<double> fromTyped;
  std::vector<double> raw;
  std::vector<double> layer;
  int missed = 0;
  const auto skippedBefore = benchClock->skippedPauses();
  for (auto _ : state) {
    for (int i = 0; i < kTimedKeystrokes; ++i) {
      const auto stroke = world->keystroke();
      if (!stroke.shown) {
        ++missed;
        continue;
      }
      keystrokes.push_back(Microseconds(stroke.shownAt - stroke.arrived).count());
      fromTyped.push_back(Microseconds(stroke.shownAt - stroke.typed).count());
      std::this_thread::sleep_for(kGap);
      for (int call = 0; call < kBareCallsPerKeystroke; ++call) {
        raw.push_back(world->rawRoundTrip().count());
        layer.push_back(world->layerRoundTrip().count());
      }
    }
  }
  const double median = percentile(keystrokes, 0.5);
  const double rawMedian = percentile(raw, 0.5);
  state.counters["keystroke_median_us"] = median;
  state.counters["keystroke_p99_us"] = percentile(keystrokes, 0.99);
  state.counters["from_typed_median_us"] = percentile(fromTyped, 0.5);
  state.counters["bare_median_us"] = rawMedian;
  state.counters["bare_p99_us"] = percentile(raw, 0.99);
  state.counters["layer_median_us"] = percentile(layer, 0.5);
  state.counters["x_bare"] = rawMedian > 0 ? median / rawMedian : 0;
  state.counters["missed"] = missed;
  state.counters["pauses_skipped_per_keystroke"] =
      keystrokes.empty() ? 0
                         : static_cast<double>(benchClock->skippedPauses() - skippedBefore) /
                               static_cast<double>(keystrokes.size() + static_cast<std::size_t>(missed));
}
BENCHMARK(BM_Keystroke)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The calls one keystroke costs, seen on the bus: before the panel showed the suggestion (what the
// keystroke waited for) and after it, until the next keystroke.
void BM_BusCallsPerKeystroke(benchmark::State& state) {
  std::vector<World::Keystroke> strokes;
  std::vector<BusMonitor::Message> messages;
  for (auto _ : state) {
    BusMonitor monitor(world->busAddress());
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < kCountedKeystrokes; ++i) {
      strokes.push_back(world->keystroke());
      std::this_thread::sleep_for(kGap);
    }
    strokes.push_back({true, Steady::now(), Steady::now(), Steady::now()});  // the end of the last gap
    std::this_thread::sleep_for(100ms);
    messages = monitor.messages();
    auto direct = world->directCalls();
    messages.insert(messages.end(), direct.begin(), direct.end());
    std::stable_sort(messages.begin(), messages.end(),
                     [](const auto& a, const auto& b) { return a.seen < b.seen; });
  }
  std::map<std::string, std::string> processes;
  std::map<std::string, std::pair<int, int>> calls;  // what -> (before shown, after)
  int before = 0;
  int after = 0;
  int notices = 0;
  for (const auto& message : messages) {
    if (message.seen < strokes.front().typed || message.seen >= strokes.back().typed) continue;
    auto found = processes.find(message.sender);
    if (found == processes.end())
      found = processes.emplace(message.sender, world->processOf(message.sender)).first;
    if (message.isSignal) {
      ++notices;
      continue;
    }
    if (found->second != "service") continue;
    const auto stroke = std::upper_bound(strokes.begin(), strokes.end(), message.seen,
                                         [](auto seen, const auto& s) { return seen < s.typed; }) -
                        1;
    const bool beforeShown = message.seen <= stroke->shownAt;
    auto& count = calls[message.what];
    (beforeShown ? count.first : count.second) += 1;
    (beforeShown ? before : after) += 1;
  }
  // One keystroke's calls in order, the last one counted, from its typing on.
  const auto& last = strokes[strokes.size() - 2];
  std::cout << "The last keystroke, from its typing (µs; * after the panel showed it):\n";
  for (const auto& message : messages) {
    if (message.seen < last.typed || message.seen >= strokes.back().typed) continue;
    std::cout << "  " << static_cast<long>(Microseconds(message.seen - last.typed).count()) << " "
              << (message.seen > last.shownAt ? "* " : "  ") << processes[message.sender] << " "
              << (message.isSignal ? "signal " : "") << message.what
              << (message.bytes ? " (" + std::to_string(message.bytes) + " B, direct)" : std::string())
              << "\n";
  }
  const double keystrokes = kCountedKeystrokes;
  state.counters["calls_before_shown"] = before / keystrokes;
  state.counters["calls_after_shown"] = after / keystrokes;
  state.counters["signals"] = notices / keystrokes;
  std::cout << "Method calls of the service per keystroke (before the panel showed it / after):\n";
  for (const auto& [what, count] : calls)
    std::cout << "  " << what << ": " << count.first / keystrokes << " / " << count.second / keystrokes
              << "\n";
}
BENCHMARK(BM_BusCallsPerKeystroke)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvix

int main(int argc, char** argv) {
  using namespace tarvix;
  std::signal(SIGPIPE, SIG_IGN);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  benchmark::Initialize(&argc, argv);
  benchClock = std::make_shared<PauseFreeClock>(service::FocusedEditorSuggestionController::shortestDebounce);
  ScopedClock scoped(benchClock);
  QApplication application(argc, argv);
  driveMainExecutorFromQt();
  world = new World();
  std::thread bench([] {
    try {
      world->openXcode();
      benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& error) {
      std::cerr << "KeystrokeBench: " << error.what() << std::endl;
    }
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  application.exec();
  bench.join();
  world->stop();
  benchmark::Shutdown();
  std::cout.flush();
  // The service's parts and loop threads stay as they are, as the program leaves them.
  std::_Exit(0);
}
