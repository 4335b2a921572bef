// Creation, the registration passes and the end of an Accessibility notification stream.
#include "AXNotificationStream/AXNotificationStream.h"

#include "Logger/Logger.h"
#include "Status/Status.h"

#include <set>

namespace tarvix {

namespace {

using namespace std::chrono_literals;

constexpr auto kPassInterval = 1500ms;
// The pause follows each pass, the last one included, so names that keep failing with
// `cannotComplete` are tried for at least 100 x 1.5 s = 150 s.
constexpr int kMaximumPasses = 100;

// `insert` reports true only for a name's first appearance: A, B, A gives A, B. The termination
// handler uses this list, so a name requested twice is removed once.
std::vector<std::string> uniqueInOrder(const std::vector<std::string>& names) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& name : names) {
    if (seen.insert(name).second) unique.push_back(name);
  }
  return unique;
}

// What one registration result means for the passes.
struct Verdict {
  // True when the name needs no further pass, whether it was registered or given up.
  bool leavesPending = false;
  // Set only when the result tells whether the permission is there; none leaves the status as it
  // was.
  std::optional<ObservedAXStatus> permission;
};

// `logDisabledAPI` and `pass` belong to the caller and carry over between calls. The flag limits a
// run of `apiDisabled` results to one log line, and the next success arms it again.
Verdict judge(AXError result, const std::string& name, bool& logDisabledAPI, int& pass) {
  const auto& log = Logger::service();
  switch (result) {
    case AXError::success:
      logDisabledAPI = true;
      return {true, ObservedAXStatus::granted};
    case AXError::apiDisabled:
      if (logDisabledAPI) log.error("AXObserver: Accessibility API disabled, will try again later: " + name);
      logDisabledAPI = false;
      --pass;  // while the permission is missing the passes go on without end
      return {false, ObservedAXStatus::notGranted};
    // An expected result in later passes, because names that are already registered are added
    // again each time.
    case AXError::notificationAlreadyRegistered:
      log.info("AXObserver: Notification already registered: " + name);
      return {true, std::nullopt};
    case AXError::notificationUnsupported:
      log.error("AXObserver: Notification unsupported: " + name);
      return {true, std::nullopt};
    case AXError::actionUnsupported:
      log.error("AXObserver: Action unsupported: " + name);
      return {true, std::nullopt};
    case AXError::invalidUIElementObserver:
      log.error("AXObserver: Invalid UI element observer");
      return {true, std::nullopt};
    case AXError::invalidUIElement:
      log.error("AXObserver: Invalid UI element, notification name " + name);
      return {true, std::nullopt};
    case AXError::cannotComplete:
      log.error("AXObserver: Failed to observe " + name + ", will try again later");
      return {false, std::nullopt};
    // An unknown code keeps the name pending, so it is retried until the passes run out.
    default:
      log.error("AXObserver: Unrecognized error " + axErrorName(result) + " when registering " + name +
                ", will try again later");
      return {false, std::nullopt};
  }
}

// Runs on the main executor. Holds the stream only for the length of a pass and its pause.
Task<void> registerNames(std::weak_ptr<AXNotificationStream> weak, AXObserver observer, AXUIElement element,
                         std::vector<std::string> names) {
  // The observer delivers its callbacks through this source, so it is on the run loop before the
  // first name is registered.
  observer.runLoopSource().addToMainRunLoop();
  // Decides only when the passes stop; the loop below goes through `names`, not through this set.
  std::set<std::string> pending(names.begin(), names.end());
  if (pending.empty() || weak.expired()) co_return;
  int pass = 1;
  bool logDisabledAPI = true;
  while (true) {
    // If the owner lets go during a pass, this reference is the last one, and the stream ends when
    // the iteration does.
    auto stream = weak.lock();
    if (!stream) co_return;
    // Every name, every pass: also those registered or given up before.
    for (const auto& name : names) {
      // Registering blocks the main executor, so other work gets a turn before each name.
      co_await yieldNow();
      const auto verdict = judge(observer.addNotification(element, name), name, logDisabledAPI, pass);
      if (verdict.leavesPending) pending.erase(name);
      if (verdict.permission) co_await Status::shared()->updateAXStatus(*verdict.permission);
    }
    co_await sleepFor(kPassInterval);
    // Tested after the pause, so even a first pass that settles every name holds the stream for
    // another 1.5 s.
    if (pending.empty() || pass >= kMaximumPasses) co_return;
    ++pass;
  }
}

// Takes the receiver rather than the stream object; the coroutine's own copy keeps the receiver
// alive until the wait is over.
Task<std::optional<AXNotificationEvent>> nextEvent(
    std::shared_ptr<ChannelReceiver<AXNotificationEvent>> stream) {
  auto waiting = stream->next();
  std::optional<AXNotificationEvent> event;
  bool cancelled = false;
  try {
    event = co_await waiting;
  } catch (const CancellationError&) {
    cancelled = true;
  }
  // Ends the channel as well as this wait, so a cancelled consumer does not leave the observer
  // registered.
  if (cancelled) stream->cancel();
  co_return event;
}

}  // namespace

AXNotificationStream::AXNotificationStream() {
  auto [continuation, stream] = makeChannel<Element>();
  continuation_ = std::move(continuation);
  stream_ = std::make_shared<ChannelReceiver<Element>>(std::move(stream));
}

AXNotificationStream::~AXNotificationStream() {
  continuation_.finish();
}

std::shared_ptr<AXNotificationStream> AXNotificationStream::make(pid_t pid,
                                                                 std::optional<AXUIElement> element,
                                                                 std::vector<std::string> notificationNames) {
  // The constructor is private, which rules out `make_shared`.
  auto stream = std::shared_ptr<AXNotificationStream>(new AXNotificationStream());
  std::weak_ptr<AXNotificationStream> weak = stream;
  // The callback reaches the stream weakly: once it is released, notifications go nowhere.
  auto observer = AXObserverCreate(
      pid, [weak](const AXUIElement& notified, const std::string& name, const AXNotificationInfo& info) {
        if (auto self = weak.lock()) self->continuation_.send(Element{name, notified, info});
      });
  if (!observer) {
    // Nothing has been registered yet, so the stream is returned already ended, with no
    // termination handler and no task.
    stream->continuation_.finish();
    return stream;
  }
  auto observed = element.value_or(AXUIElementCreateApplication(pid));
  // The handler owns copies of the observer, element and names instead of reaching for the stream,
  // so it can still run from the destructor. It is set before the task starts, and it must copy
  // the names before they are moved into that task below.
  stream->continuation_.setOnTermination(
      [observer = *observer, observed, names = uniqueInOrder(notificationNames)](ChannelTermination) {
        for (const auto& name : names) (void)observer.removeNotification(observed, name);
        observer.runLoopSource().removeFromMainRunLoop();
      });
  spawn(MainExecutor::shared(), registerNames(weak, *observer, observed, std::move(notificationNames)));
  return stream;
}

Task<std::optional<AXNotificationEvent>> AXNotificationStream::next() {
  return nextEvent(stream_);
}

}  // namespace tarvix
