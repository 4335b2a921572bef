// The tracker: the process's telemetry entry point. Callers name an event and give up to three
// details; the tracker adds its metadata (machine, user, project, suggestion settings), queues the
// event and sends the whole queue to the statistics endpoint once ten or more wait, or when asked.
//
//   Tracker::shared().addEvent("accept_sug_swift", std::nullopt, "1", suggestion.uuid);
//   Tracker::shared().sendEvents();
//
// Events exist on the internal platform only: on saas and poc the event and send operations do
// nothing. All queue work (building events, the shell probes, the sends) runs in order on the
// tracker's own thread, and a send blocks it until the endpoint answered; callers never wait. At
// most one send is queued behind the others: a send with another queued after it leaves the work to
// that one, so a slow or dead endpoint never piles up resends. Failures are printed and logged to the
// journal, never reported to callers; unsent events stay queued for the next batch.
#pragma once

#include "Concurrency/AsyncResult.h"
#include "Concurrency/Executor.h"
#include "Telemetry/TelemetryEvent.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

class UserService;

class Tracker {
 public:
  enum class RequestError { invalidURLError, serverError };

  struct Configuration {
    /// The statistics service: a scheme and host, without the path.
    std::string statisticsBase;
    /// Where the machine identifier comes from.
    UserService* userService = nullptr;
  };

  /// Sends one batch and trims the tracker's queue on success. Runs on the tracker's thread.
  class Client {
   public:
    void send(const std::vector<Event>& events, Tracker& tracker) const;
  };

  /// The process's tracker: the main bundle's "TARVIX_STATISTICS_BASE_URL", UserService::shared().
  static Tracker& shared();

  explicit Tracker(Configuration configuration);
  /// Work still queued is dropped; a send in progress is waited for.
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  void addEvent(std::string event, std::optional<std::string> result = std::nullopt,
                std::optional<std::string> reserve = std::nullopt,
                std::optional<std::string> session_id = std::nullopt);
  /// `startTimestamp` in whole seconds since 1970, `duration` in milliseconds.
  void addDurationEvent(std::string event, std::int64_t startTimestamp, std::int64_t duration,
                        std::optional<std::string> reserve = std::nullopt,
                        std::optional<std::string> session_id = std::nullopt);
  void sendEvents();
  /// The project root (a file URL or a path); a change looks up the project's git remote "origin".
  void updateProjectPath(const std::string& projectRootURL);
  /// Reads the suggestion settings and the user name into the metadata now.
  void updateTarvixConfigInfo();

  /// The metadata as it is now.
  Metadata metadata() const;
  /// The queue, read on the tracker's thread once the work queued before this call (and the sends it
  /// queued) has run. Blocks; never call it on the tracker's thread.
  std::vector<Event> queuedEvents();

 private:
  void post(std::function<void()> work);
  void enqueue(Event event);
  void flush();
  void refreshMetadataIfNeeded();
  void updateProductSettings(Metadata& metadata) const;
  void lookUpProjectName(const std::string& projectPath);
  void removeSent(const std::vector<Event>& sent);
  void reportFailure(const std::string& description, bool toJournal) const;
  void answerWhenIdle(std::shared_ptr<Promise<std::vector<Event>>> promise);

  const Client client_{};
  const Configuration configuration_;
  // Touched only on the tracker's thread.
  std::vector<Event> events_;
  std::optional<std::chrono::steady_clock::time_point> lastMetadataRefresh_;
  // Sends queued and not yet started: the last of them is the one that sends.
  std::atomic<int> queuedSends_{0};

  mutable std::mutex metadataMutex_;
  std::optional<Metadata> metadata_;

  // Last, so that it stops (and the thread joins) before the members its work uses go.
  ExecutorRef queue_;
};

}  // namespace tarvix
