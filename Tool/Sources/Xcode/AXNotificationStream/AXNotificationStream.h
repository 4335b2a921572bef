// The Accessibility notifications of one running application as an asynchronous stream.
//
//   auto stream = AXNotificationStream::make(app, std::nullopt, {"AXFocusedUIElementChanged"});
//   while (auto event = co_await stream->next()) { ... event->name, event->element, event->info ... }
//
// Creation returns at once. A task on the main executor puts the observer's run-loop source on the
// main run loop and registers the names in passes 1.5 s apart (on the clock) until each is registered
// or given up, reporting the Accessibility permission it finds to `Status`. Events are buffered
// without bound and handed out in arrival order; the stream never throws to its consumer.
//
// The stream ends when its consumer's wait is cancelled, when the object is released, or at creation
// when no observer can be made. When it ends, every requested name is removed from the observer
// (registered or not, results ignored) and the run-loop source leaves the main run loop, once.
#pragma once

#include "Accessibility/AXObserver.h"
#include "Concurrency/Concurrency.h"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

struct AXNotificationEvent {
  std::string name;
  AXUIElement element;
  AXNotificationInfo info;
};

class AXNotificationStream : public std::enable_shared_from_this<AXNotificationStream> {
 public:
  using Element = AXNotificationEvent;

  /// Observes the process `pid`, on `element` or else on the process's application element.
  static std::shared_ptr<AXNotificationStream> make(pid_t pid, std::optional<AXUIElement> element,
                                                    std::vector<std::string> notificationNames);
  /// Releasing the object ends the stream.
  ~AXNotificationStream();
  AXNotificationStream(const AXNotificationStream&) = delete;
  AXNotificationStream& operator=(const AXNotificationStream&) = delete;

  /// The next event, or none once the stream ended. Never throws: cancelling the waiting task ends
  /// the stream, and the wait answers none. The wait does not keep the object alive.
  Task<std::optional<Element>> next();

 private:
  AXNotificationStream();

  ChannelSender<Element> continuation_;
  // Shared with the waits in progress, so that a wait outliving the object can still end the stream.
  std::shared_ptr<ChannelReceiver<Element>> stream_;
};

}  // namespace tarvix
