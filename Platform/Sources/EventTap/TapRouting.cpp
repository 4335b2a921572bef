/*
 * Takes one event through the taps in order, awaiting each one that may change it before moving to
 * the next. Listen-only taps are told without a wait, and they see the event as earlier taps left
 * it.
 */
#include "EventTap/TapRouting.h"

namespace tarvix::event_tap_detail {

CGEventTapAnswer answerOf(const CGEventTapCallBack& callback, CGEventTapProxy proxy, const CGEvent& event) {
  if (!callback) return CGEventTapAnswer::unchanged();
  try {
    return callback(proxy, event.type, event);
  } catch (...) {
    return CGEventTapAnswer::unchanged();
  }
}

namespace {

enum class Outcome { answered, timedOut, failed };

}  // namespace

Task<std::optional<CGEvent>> routeThroughTaps(std::vector<std::shared_ptr<TapEndpoint>> taps, CGEvent event) {
  for (const auto& tap : taps) {
    if (tap->isDisabled() || !tap->wants(event.type)) continue;
    if (tap->isListenOnly()) {
      tap->tell(event);
      continue;
    }
    auto outcome = Outcome::answered;
    CGEventTapAnswer answer;
    try {
      Task<CGEventTapAnswer> asking = tap->ask(event);
      answer = co_await std::move(asking);
    } catch (const OperationTimeoutError&) {
      outcome = Outcome::timedOut;
    } catch (const CancellationError&) {
      // This handler must precede the std::exception one, which could otherwise take a cancelled
      // route for a failed tap and carry on.
      throw;
    } catch (const std::exception&) {
      outcome = Outcome::failed;  // a tap that went away passes the event on
    }
    // If two routes time out on the same tap, only the first disable() returns true, so one notice
    // is sent.
    if (outcome == Outcome::timedOut && tap->disable())
      tap->tell(CGEvent{kCGEventTapDisabledByTimeout, 0, 0});
    if (outcome != Outcome::answered) continue;
    if (answer.kind == CGEventTapAnswer::Kind::discarded) co_return std::nullopt;
    // Later taps are matched against the replacement's type: a key down replaced by a key up goes
    // on only to taps whose mask has bit 11.
    if (answer.kind == CGEventTapAnswer::Kind::replaced) event = answer.replacement;
  }
  co_return event;
}

}  // namespace tarvix::event_tap_detail
