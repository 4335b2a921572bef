// The updater's work, all on its own thread: a check reads the feed, compares builds and asks the
// user driver; an installation downloads, verifies, tells the delegate, swaps the bundle and asks
// whether to relaunch. Scheduled checks are a task that sleeps on the Clock between them.
#include "Updater/Updater.h"

#include "Concurrency/Concurrency.h"
#include "Foundation/LogSink.h"
#include "Foundation/Process.h"
#include "Foundation/Text.h"
#include "Foundation/UserDefaults.h"
#include "HTTPClient/URLText.h"
#include "Updater/Installation.h"
#include "Updater/OwnThread.h"
#include "Updater/Transfers.h"

#include <atomic>
#include <mutex>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAutomaticChecksKey = "AutomaticallyChecksForUpdates";
constexpr const char* kLastCheckTimeKey = "LastUpdateCheckTime";

// Prefers the host bundle's settings, then the application's; the standard ones serve when neither
// has an identifier.
std::shared_ptr<UserDefaults> defaultsOf(const Bundle& host, const Bundle& application) {
  if (auto identifier = host.bundleIdentifier()) return UserDefaults::suite(*identifier);
  if (auto identifier = application.bundleIdentifier()) return UserDefaults::suite(*identifier);
  return UserDefaults::standard();
}

// Wall time, because the value is stored and compared again in later runs of the program.
double wallSeconds() {
  const auto since1970 = Clock::current()->wallNow().time_since_epoch();
  return std::chrono::duration<double>(since1970).count();
}

}  // namespace

// What the updater's thread works on. Queued work and the schedule hold it by shared_ptr, so it
// can outlast the Updater for as long as they need it.
struct Updater::State : std::enable_shared_from_this<State> {
  std::shared_ptr<const Bundle> hostBundle;
  std::shared_ptr<const Bundle> applicationBundle;
  std::shared_ptr<UserDriver> userDriver;
  std::weak_ptr<UpdaterDelegate> delegate;
  // Weak, so that a task holding the state does not also keep the thread alive; the Updater owns
  // the executor.
  std::weak_ptr<Executor> executor;
  std::shared_ptr<UserDefaults> defaults;
  // A check, the user's answer and the installation that may follow: one at a time.
  std::atomic<bool> busy{false};

  // Guards the fields below it. A check copies what it needs and lets go before it fetches, as the
  // transfer may take long.
  std::mutex mutex;
  bool started = false;
  std::optional<std::string> startError;
  std::string feedURL;
  TaskHandle<void> schedule;

  void post(std::function<void()> work) {
    // Work that arrives after the executor has gone is dropped silently.
    if (auto target = executor.lock()) target->post(std::move(work));
  }

  void check(bool userInitiated) {
    // Tests and claims in one step, so a check asked for during another one is dropped, not
    // queued. Whoever ends the work has to clear the flag: fail, the branch without a newer build,
    // or answer.
    if (busy.exchange(true)) return;
    std::optional<std::string> error;
    std::string feed;
    {
      std::lock_guard lock(mutex);
      error = startError;
      feed = feedURL;
    }
    if (error) return fail(*error, userInitiated);
    // Stored before the fetch, so a failed attempt counts too. Otherwise the schedule would find
    // no time left to wait and try again at once.
    defaults->set(kLastCheckTimeKey, wallSeconds());

    UpdateItem item;
    try {
      item = parseUpdateFeed(updater::fetch(feed));
    } catch (const UpdaterError& failure) {
      return fail(failure.what(), userInitiated);
    }
    const std::string current = hostBundle->string("CFBundleVersion").value_or("0");
    // Builds decide, not the version shown to the user: 42 in the feed against 41 installed goes
    // on, while an equal or older build stops here. A host without a build counts as "0".
    if (compareVersions(item.build, current) <= 0) {
      if (userInitiated) userDriver->showUpdateNotFound();
      busy = false;
      return;
    }
    std::weak_ptr<State> weak = weak_from_this();
    // The driver may reply on another thread, as the standard one does from the main executor, so
    // the answer is posted back to the updater's thread. The weak reference lets a late reply come
    // to nothing once the state has gone.
    userDriver->showUpdateFound(item, userInitiated, [weak, item](UserDriver::Choice choice) {
      auto self = weak.lock();
      if (!self) return;
      self->post([self, item, choice] { self->answer(item, choice); });
    });
  }

  void answer(const UpdateItem& item, UserDriver::Choice choice) {
    if (choice == UserDriver::Choice::install) {
      try {
        const bool relaunching = install(item);
        userDriver->showUpdateInstalled(relaunching);
      } catch (const UpdaterError& failure) {
        userDriver->showUpdaterError(failure.what());
      }
    }
    // Reached after a refusal, an installation and a reported failure alike, which lets the next
    // check in.
    busy = false;
  }

  // Returns whether the new version was started; the work folder is gone by then.
  bool install(const UpdateItem& item) {
    const fs::path host = hostBundle->bundlePath();
    // A sibling of the host bundle, since the renames in installBundle work only within one file
    // system. "Tarvix_for_Xcode.app" gets ".Tarvix_for_Xcode.app.update" next to it.
    const fs::path work = host.parent_path() / ("." + host.filename().string() + ".update");
    std::error_code error;
    fs::remove_all(work, error);
    fs::create_directories(work, error);
    if (error) throw UpdaterError("The update cannot be staged in " + work.string() + ".");
    // Removes the folder on return and on each throw below.
    struct Cleanup {
      fs::path folder;
      ~Cleanup() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
      }
    } cleanup{work};

    const fs::path archive = work / "update.tar.gz";
    updater::download(item.url, archive);
    // Compared before anything is unpacked. Case is ignored because the computed digest is
    // lowercase while the feed's may not be.
    if (!text::equalsIgnoringASCIICase(updater::sha256OfFile(archive), item.sha256)) {
      throw UpdaterError("The downloaded update does not match its checksum.");
    }
    // The delegate hears of the update while the old bundle is still in place.
    if (auto owner = delegate.lock()) owner->didDownloadUpdate(item);
    updater::installBundle(archive, work, host);

    // Locked afresh, as the delegate may have gone during the swap; without one the new version is
    // started.
    auto owner = delegate.lock();
    const bool relaunch = owner ? owner->shouldRelaunchApplication() : true;
    if (relaunch) launchNewVersion(host);
    return relaunch;
  }

  static void launchNewVersion(const fs::path& host) {
    // Looks the bundle up by path again, because hostBundle was obtained before the swap.
    auto bundle = Bundle::atPath(host);
    auto executable = bundle ? bundle->executablePath() : std::nullopt;
    if (!executable) throw UpdaterError("The new version names no executable.");
    try {
      Process::launch({.executable = *executable,
                       .standardOutput = StandardOutput::discard,
                       .standardError = StandardError::discard});
    } catch (const std::exception& failure) {
      throw UpdaterError(std::string("The new version cannot be started: ") + failure.what());
    }
  }

  // Only a user who asked for the check sees the error; a scheduled one just leaves a line in the
  // log.
  void fail(const std::string& message, bool userInitiated) {
    if (userInitiated) {
      userDriver->showUpdaterError(message);
    } else {
      logToSink(LogLevel::error, "Updater", "the scheduled update check failed: " + message);
    }
    busy = false;
  }

  bool automaticChecks() const {
    auto value = defaults->object(kAutomaticChecksKey);
    // A missing value or one that is not a boolean means off.
    const bool* flag = value ? value->get<bool>() : nullptr;
    return flag && *flag;
  }

  Clock::Duration timeUntilNextCheck() const {
    auto value = defaults->object(kLastCheckTimeKey);
    const double* last = value ? value->get<double>() : nullptr;
    if (!last) return Clock::Duration::zero();
    const auto interval = std::chrono::duration<double>(updateCheckInterval);
    // Were the interval 24 hours and the last check 5 hours ago, this gives -5 + 24 = 19 hours. A
    // last check 3 hours ahead gives 27, which is cut to 24 below.
    const auto left = std::chrono::duration<double>(*last - wallSeconds()) + interval;
    if (left <= std::chrono::duration<double>::zero()) return Clock::Duration::zero();
    if (left > interval) return updateCheckInterval;  // a last check "in the future": the clock moved back
    return std::chrono::duration_cast<Clock::Duration>(left);
  }

  // Called with `mutex` held.
  void reschedule() {
    schedule.cancel();
    // Emptied first, so that no cancelled handle stays behind when the conditions below end the
    // method.
    schedule = TaskHandle<void>();
    auto target = executor.lock();
    if (!started || startError || !target || !automaticChecks()) return;
    schedule = spawn(target, runSchedule(shared_from_this()));
  }

  // Loops until it is cancelled and holds the state strongly all the while, so the Updater's
  // destructor has to cancel it.
  static Task<void> runSchedule(std::shared_ptr<State> state) {
    for (;;) {
      const auto wait = state->timeUntilNextCheck();
      if (wait > Clock::Duration::zero()) co_await sleepFor(wait);
      // Needed even when there was no sleep, so that a cancelled schedule does not start one more
      // check.
      co_await checkCancellation();
      state->check(false);
    }
  }
};

Updater::Updater(std::shared_ptr<const Bundle> hostBundle, std::shared_ptr<const Bundle> applicationBundle,
                 std::shared_ptr<UserDriver> userDriver, std::weak_ptr<UpdaterDelegate> delegate)
    : executor_(makeDedicatedThread("Updater")), state_(std::make_shared<State>()) {
  state_->hostBundle = std::move(hostBundle);
  state_->applicationBundle = std::move(applicationBundle);
  state_->userDriver = std::move(userDriver);
  state_->delegate = std::move(delegate);
  state_->executor = executor_;
  // Reads both bundles, so it has to follow their assignment, and neither may be null.
  state_->defaults = defaultsOf(*state_->hostBundle, *state_->applicationBundle);
}

Updater::~Updater() {
  TaskHandle<void> schedule;
  {
    std::lock_guard lock(state_->mutex);
    // Taken out under the lock but waited for without it: a running check needs the same mutex,
    // and waiting while holding it could block both threads.
    schedule = std::exchange(state_->schedule, TaskHandle<void>());
  }
  schedule.cancel();
  if (schedule) {
    try {
      // Cancellation is the expected end here, so its exception is swallowed.
      schedule.wait();
    } catch (const CancellationError&) {
    }
  }
  // Lets the remaining work finish while executor_ still exists. The destructor must therefore not
  // run on the updater's own thread.
  updater::waitForQueuedWork(executor_);
}

void Updater::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->started) return;
  // Set before the feed address is examined, so a failed start is final: a later call returns
  // quietly, and checks report the stored error.
  state_->started = true;
  const auto feed = state_->hostBundle->string(feedURLKey);
  if (!feed || !isValidHTTPURL(*feed)) {
    state_->startError =
        "The host bundle's Info.plist names no update feed (" + std::string(feedURLKey) + ").";
    throw UpdaterError(*state_->startError);
  }
  state_->feedURL = *feed;
  // Comes last because it acts only on a started updater without an error.
  state_->reschedule();
}

bool Updater::isStarted() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && !state_->startError;
}

void Updater::checkForUpdates() {
  // The fetch blocks, so it runs on the updater's thread and the caller returns at once.
  state_->post([state = state_] { state->check(true); });
}

bool Updater::automaticallyChecksForUpdates() const {
  return state_->automaticChecks();
}

void Updater::setAutomaticallyChecksForUpdates(bool value) {
  // Stored first, since reschedule reads the setting back to decide whether to start a schedule.
  state_->defaults->set(kAutomaticChecksKey, value);
  std::lock_guard lock(state_->mutex);
  state_->reschedule();
}

}  // namespace tarvix
