/*
 * Turns calls from other threads into work on one serial thread, which owns the event queue and
 * does the slow jobs: shell probes, git and HTTP. An event first passes a metadata refresh, gets a
 * copy of the metadata in enqueue, and waits in events_ until a flush hands the queue to the
 * client, which trims it only after a 200 answer. Callers' threads read and change the metadata
 * too, so metadataMutex_ guards it, and the lock is released before a probe or git runs. Nothing
 * here resets metadata_ once the constructor has filled it, and the code that locks again after
 * such a gap depends on that.
 */
#include "Telemetry/Tracker.h"

#include "Account/ShellProbe.h"
#include "Account/UserService.h"
#include "AppConfig/AppConfig.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
#include "Foundation/ExecutableLookup.h"
#include "Foundation/FileURL.h"
#include "Foundation/Process.h"
#include "Foundation/RequiredOutput.h"
#include "HTTPClient/HTTPClient.h"
#include "HTTPClient/URLText.h"
#include "Preferences/UserDefaultsStore.h"

#include <curl/curl.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStatisticsPath = "/devops/api/open/common/stats";
// The xargs step joins the printed words, three to a line. Without it each word would stand on its
// own line, and the refresh keeps only the first line.
constexpr const char* kOperatingSystemProbe = "sw_vers | awk '{print $2}' | xargs -n3";
constexpr const char* kXcodeProbe = "xcodebuild -version";
constexpr auto kRefreshInterval = std::chrono::seconds(86400);
// Also bounds how long one request can hold up the tracker's thread, and with it all work queued
// behind.
constexpr auto kSendTimeout = std::chrono::seconds(60);
constexpr std::size_t kBatchSize = 10;

const char* describe(Tracker::RequestError error) {
  return error == Tracker::RequestError::serverError ? "serverError" : "invalidURLError";
}

std::int64_t wallSecondsNow() {
  const auto since1970 = Clock::current()->wallNow().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since1970).count();
}

// A file URL's path as the platform gives it: decoded, without a trailing slash.
std::string pathOf(const std::string& projectRootURL) {
  const auto path = pathOfFileURL(projectRootURL);
  return path ? path->string() : pathWithoutTrailingSlashes(projectRootURL);
}

// The remote's path without its first character; empty when the text is no URL or has no path.
std::string nameFromRemoteURL(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // The flag admits schemes this libcurl has no support for, so a remote is not refused for its
  // scheme alone. Text without a scheme fails to parse and gives the empty name.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return {};
  char* path = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK) return {};
  std::string result = path;
  curl_free(path);
  // A bare "/" has size 1 and gives an empty name; "/team/app.git" gives "team/app.git".
  return result.size() > 1 ? result.substr(1) : std::string();
}

// Git is given the project root as its working directory, never as text in a command line.
std::optional<std::string> gitRemotePath(const std::string& projectPath) {
  // The two empty answers differ: nullopt means git gave no remote and the caller leaves the
  // stored name alone, while an empty string means the remote yielded no path and is stored as the
  // name.
  const auto git = findExecutableOnPath("git");
  if (!git) return std::nullopt;
  try {
    const auto result = Process::run({.executable = *git,
                                      .arguments = {"remote", "get-url", "origin"},
                                      .currentDirectory = fs::path(projectPath),
                                      .standardError = StandardError::discard});
    if (!result.termination.succeeded()) return std::nullopt;
    return nameFromRemoteURL(firstNonEmptyLine(result.standardOutput));
  } catch (const std::exception&) {
    return std::nullopt;  // no such folder, or git cannot start
  }
}

}  // namespace

Tracker& Tracker::shared() {
  // Allocated and never deleted, so no destructor runs at process exit and code that runs late in
  // shutdown can still reach the tracker.
  static Tracker* tracker = new Tracker(Configuration{
      .statisticsBase = Bundle::main()->string("TARVIX_STATISTICS_BASE_URL").value_or(""),
      .userService = &UserService::shared(),
  });
  return *tracker;
}

Tracker::Tracker(Configuration configuration)
    : configuration_(std::move(configuration)),
      metadata_(Metadata{}),
      queue_(makeDedicatedThread("com.tracker.serialqueue")) {}

Tracker::~Tracker() = default;

void Tracker::post(std::function<void()> work) {
  queue_->post(std::move(work));
}

void Tracker::addEvent(std::string event, std::optional<std::string> result,
                       std::optional<std::string> reserve, std::optional<std::string> session_id) {
  if (AppConfig::isSaaSOrPoc()) return;
  post([this, event = std::move(event), result = std::move(result), reserve = std::move(reserve),
        session_id = std::move(session_id)]() mutable {
    refreshMetadataIfNeeded();
    // The timestamp is read when this work runs, after any refresh, not when the caller made the
    // call. addDurationEvent takes its start time from the caller instead.
    enqueue(Event{.event = std::move(event),
                  .timestamp = wallSecondsNow(),
                  .result = std::move(result),
                  .reserve = std::move(reserve),
                  .sessionID = std::move(session_id)});
  });
}

void Tracker::addDurationEvent(std::string event, std::int64_t startTimestamp, std::int64_t duration,
                               std::optional<std::string> reserve, std::optional<std::string> session_id) {
  if (AppConfig::isSaaSOrPoc()) return;
  post([this, event = std::move(event), startTimestamp, duration, reserve = std::move(reserve),
        session_id = std::move(session_id)]() mutable {
    refreshMetadataIfNeeded();
    enqueue(Event{.event = std::move(event),
                  .timestamp = startTimestamp,
                  .duration = duration,
                  .reserve = std::move(reserve),
                  .sessionID = std::move(session_id)});
  });
}

void Tracker::enqueue(Event event) {
  {
    std::lock_guard lock(metadataMutex_);
    if (metadata_) event.copyMetadata(*metadata_);
  }
  events_.push_back(std::move(event));
  // The send is posted, not run here, so events already waiting on the thread join the batch.
  // After a failed send the queue is still at ten or more, so the next event, say the eleventh,
  // asks for a send again.
  if (events_.size() >= kBatchSize) sendEvents();
}

void Tracker::sendEvents() {
  if (AppConfig::isSaaSOrPoc()) return;
  // Counted before posting, so that flush, which may start at once on the other thread, finds its
  // own send in the count.
  queuedSends_.fetch_add(1);
  post([this] { flush(); });
}

// fetch_sub returns the count before the subtraction. With two sends queued the first sees 2 and
// leaves, and the second sees 1 and sends.
void Tracker::flush() {
  // A send queued after this one takes everything this one would have sent, and more.
  if (queuedSends_.fetch_sub(1) > 1) return;
  if (events_.empty()) return;
  client_.send(events_, *this);
}

void Tracker::Client::send(const std::vector<Event>& events, Tracker& tracker) const {
  const std::string url = tracker.configuration_.statisticsBase + kStatisticsPath;
  if (!isValidHTTPURL(url)) return tracker.reportFailure(describe(RequestError::invalidURLError), false);
  HTTPRequest request{
      .method = "POST", .url = url, .body = encodeEventBatch(events), .timeout = kSendTimeout};
  request.headers.add("Content-Type", "application/json");
  HTTPResponse response;
  try {
    response = HTTPClient::shared().sendAndWait(std::move(request));
  } catch (const std::exception& error) {
    return tracker.reportFailure(error.what(), true);
  }
  // Only 200 counts as delivered. Another status, even 204, leaves the events queued for a later
  // batch.
  if (response.status != 200) return tracker.reportFailure(describe(RequestError::serverError), false);
  tracker.removeSent(events);
}

void Tracker::removeSent(const std::vector<Event>& sent) {
  // flush passes events_ itself, so `sent` is the same vector as the one being trimmed. Each event
  // finds a match, none is shifted during the scan, and the queue ends empty.
  std::erase_if(events_,
                [&](const Event& event) { return std::find(sent.begin(), sent.end(), event) != sent.end(); });
}

void Tracker::reportFailure(const std::string& description, bool toJournal) const {
  if (toJournal) {
    // The description goes in as an argument to "%s", so a percent sign in an error text is not
    // read as a format. The closing nullptr ends the field list.
    sd_journal_send("MESSAGE=%s", description.c_str(), "PRIORITY=%i", LOG_ERR,
                    "SYSLOG_IDENTIFIER=com.orvan.tarvix", "TARVIX_SUBSYSTEM=com.orvan.tarvix",
                    "TARVIX_CATEGORY=tracker", nullptr);
  }
  printRequiredLine("======Error sending events: " + description);
}

void Tracker::refreshMetadataIfNeeded() {
  {
    std::lock_guard lock(metadataMutex_);
    if (!metadata_) return;
  }
  const auto now = Clock::current()->now();
  // Measured on the steady clock, so setting the system time neither hastens nor delays the daily
  // refresh. The first event finds no earlier refresh and goes on.
  if (lastMetadataRefresh_ && now - *lastMetadataRefresh_ < kRefreshInterval) return;

  std::string uid;
  try {
    uid = configuration_.userService->getMACUDID();
  } catch (const std::exception& error) {
    printRequiredLine(error.what());
    lastMetadataRefresh_ = Clock::current()->now();  // the next attempt waits as long as a refresh
    // The metadata stays as it was, and events are still queued with it.
    return;
  }
  const std::string username = value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::username);
  bool hasEnv = false;
  {
    std::lock_guard lock(metadataMutex_);
    hasEnv = metadata_->env.has_value();
  }
  // Probes run without the lock: callers that change the metadata never wait for a shell.
  std::optional<std::string> os;
  std::optional<std::string> xcode;
  if (hasEnv) {
    try {
      os = shellFirstLine(kOperatingSystemProbe);
      xcode = shellFirstLine(kXcodeProbe);
    } catch (const std::exception&) {
      // A failed probe keeps its field; after a failed system probe Xcode is not asked.
    }
  }
  {
    // The lock was free during the probes, so env and tarvix are tested again before they are
    // written.
    std::lock_guard lock(metadataMutex_);
    metadata_->uid = uid;
    metadata_->username = username;
    if (metadata_->env && os) metadata_->env->os = os;
    if (metadata_->env && xcode) metadata_->env->xcode = xcode;
    if (metadata_->tarvix) updateProductSettings(*metadata_);
  }
  lastMetadataRefresh_ = Clock::current()->now();
}

// The caller holds metadataMutex_ and has checked that metadata.tarvix is set.
void Tracker::updateProductSettings(Metadata& metadata) const {
  const auto& defaults = *sharedUserDefaults();
  Metadata::Tarvix& tarvix = *metadata.tarvix;
  tarvix.timely = value(defaults, &UserDefaultPreferenceKeys::realtimeSuggestionToggle);
  const double milliseconds = value(defaults, &UserDefaultPreferenceKeys::realtimeSuggestionDebounce) * 1000;
  // Casting a double that int64 cannot hold is undefined, so infinities, NaN and values near the
  // limit of about 9.22e18 become an absent delay. A setting of 0.25 seconds gives 250.
  const bool fits = std::isfinite(milliseconds) && milliseconds > -9.2e18 && milliseconds < 9.2e18;
  tarvix.delay = fits ? std::optional<std::int64_t>(static_cast<std::int64_t>(milliseconds)) : std::nullopt;
  tarvix.quality = std::string(rawValue(value(defaults, &UserDefaultPreferenceKeys::suggestionQuality)));
  tarvix.version = Bundle::main()->string("CFBundleShortVersionString");
}

void Tracker::updateProjectPath(const std::string& projectRootURL) {
  const std::string path = pathOf(projectRootURL);
  {
    std::lock_guard lock(metadataMutex_);
    if (!metadata_) return;
    if (metadata_->projectPath == path) return;
    // Stored before the lookup runs, so repeated reports of the same root return above and start
    // git once.
    metadata_->projectPath = path;
  }
  post([this, path] { lookUpProjectName(path); });
}

void Tracker::lookUpProjectName(const std::string& projectPath) {
  {
    std::lock_guard lock(metadataMutex_);
    if (!metadata_ || !metadata_->app) return;
  }
  const auto name = gitRemotePath(projectPath);
  if (!name) return;
  // Taken only after git has finished, so callers reading the metadata do not wait for it.
  std::lock_guard lock(metadataMutex_);
  if (metadata_->app) metadata_->app->name = name;
}

void Tracker::updateTarvixConfigInfo() {
  const std::string username = value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::username);
  std::lock_guard lock(metadataMutex_);
  if (!metadata_) return;
  if (metadata_->tarvix) updateProductSettings(*metadata_);
  metadata_->username = username;
}

Metadata Tracker::metadata() const {
  std::lock_guard lock(metadataMutex_);
  return metadata_.value_or(Metadata{});
}

std::vector<Event> Tracker::queuedEvents() {
  auto promise = std::make_shared<Promise<std::vector<Event>>>();
  auto copy = promise->future();
  answerWhenIdle(std::move(promise));
  return copy.wait();
}

// A send that the work before it queued comes after it: the answer waits for that too.
void Tracker::answerWhenIdle(std::shared_ptr<Promise<std::vector<Event>>> promise) {
  // Reposting moves the answer behind work already queued. If the tenth event ran just before, its
  // flush lies behind this answer: the count is 1, the answer goes to the back, the flush runs,
  // and then the queue is copied. The promise is shared because std::function needs a copyable
  // callable.
  post([this, promise = std::move(promise)]() mutable {
    if (queuedSends_.load() > 0) return answerWhenIdle(std::move(promise));
    promise->setValue(events_);
  });
}

}  // namespace tarvix
