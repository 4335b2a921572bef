// Reading a source editor through Accessibility, its cache, its events and the offset conversions.
#include "XcodeInspector/SourceEditor.h"

#include "AXExtension/AXExtension.h"
#include "AXNotificationStream/AXNotificationStream.h"
#include "EditorModel/TextLines.h"
#include "Foundation/Text.h"
#include "XcodeInspector/AXStatusReporting.h"
#include "XcodeInspector/TaskGroup.h"
#include "XcodeInspector/XcodeInspectorActor.h"

#include <algorithm>
#include <mutex>

namespace tarvix {

namespace {

// Serialises every editor's cache, as one serial queue would.
std::mutex& cacheMutex() {
  // Held only for work on cached values, not during Accessibility requests, so a slow Xcode does
  // not block the other editors' caches.
  static std::mutex mutex;
  return mutex;
}

// The conversions add up the lengths of these lines to get offsets, so the lines together have to
// cover the whole text, line endings included.
std::vector<std::string> splitLines(std::string_view text) {
  return breakLines(text, std::nullopt, false);
}

// An emoji of four UTF-8 bytes, for instance, counts as 2 here. The result is signed so that
// differences between offsets can go below zero without wrapping.
std::int64_t utf16Count(std::string_view line) {
  return static_cast<std::int64_t>(text::utf16Length(line));
}

SourceEditor::Content makeContent(std::string text, std::vector<std::string> lines,
                                  std::vector<CursorRange> selections,
                                  const std::optional<SourceEditor::OffsetRange>& range,
                                  const std::vector<std::string>& annotations) {
  // Without a selection the cursor is out of scope. An unreadable range also gives offset 0, the
  // same as a caret at the very start, so only the empty selections tell the two apart.
  const auto cursor = selections.empty() ? CursorPosition::outOfScope() : selections.front().start;
  const std::int64_t offset = range ? range->lowerBound : 0;
  return SourceEditor::Content(std::move(text), std::move(lines), std::move(selections), cursor, offset,
                               annotations);
}

}  // namespace

std::shared_ptr<SourceEditor> SourceEditor::make(RunningApplicationRef runningApplication,
                                                 AXUIElement element) {
  // The constructor is protected, which rules out make_shared. Observation starts only after the
  // shared pointer exists, because weak_from_this gives an empty pointer inside the constructor.
  std::shared_ptr<SourceEditor> editor(new SourceEditor(std::move(runningApplication), std::move(element)));
  editor->observeAXNotifications();
  return editor;
}

SourceEditor::SourceEditor(RunningApplicationRef runningApplication, AXUIElement element)
    : runningApplication_(std::move(runningApplication)),
      element_(std::move(element)),
      axNotifications_(AsyncPassthroughSubject<AXNotification>::make()) {
  // Set before the first read, so that an Xcode that does not answer cannot hold the calling
  // thread for longer on a request.
  ax::setMessagingTimeout(element_, 2.0F);
}

SourceEditor::~SourceEditor() {
  // A released editor's observers go at once rather than at the element's next notification, so that
  // the many editors made while the focus moves do not keep observers registered.
  std::lock_guard lock(taskMutex_);
  observeAXNotificationsTask_.cancel();
}

std::string SourceEditor::readText() {
  try {
    auto text = ax::copyValue<std::string>(element_, "AXValue");
    reportAXStatus(ObservedAXStatus::granted);
    return text;
  } catch (const AXErrorException& error) {
    // Only a disabled API is reported as not granted. Other errors, such as a timeout, say nothing
    // about the permission and leave the reported status as it was.
    if (error.error() == AXError::apiDisabled) reportAXStatus(ObservedAXStatus::notGranted);
    return {};
  }
}

std::optional<SourceEditor::OffsetRange> SourceEditor::readSelectedRange() const {
  auto range = ax::selectedTextRange(element_);
  if (!range) return std::nullopt;
  return OffsetRange{range->lowerBound, range->upperBound};
}

std::vector<std::string> SourceEditor::readLineAnnotations() const {
  std::vector<std::string> annotations;
  for (const auto& child : ax::children(element_)) {
    if (ax::identifier(child) == "Line Annotation") annotations.push_back(ax::description(child));
  }
  return annotations;
}

SourceEditor::Content SourceEditor::getLatestEvaluatedContent() {
  // Text and range come from separate requests, so the buffer can change in between. The
  // conversion therefore has to accept a range that reaches past the text.
  auto text = readText();
  const auto range = readSelectedRange();

  std::vector<std::string> lines;
  std::vector<CursorRange> selections;
  {
    std::lock_guard lock(cacheMutex());
    // Before the first read the cached text is empty as an optional, which equals no string, so
    // even an empty text is split once.
    const bool unchanged = cache_.sourceContent == text;
    lines = unchanged ? cache_.cachedLines : splitLines(text);
    if (!range) {
      selections = {};
    } else if (unchanged && cache_.sourceSelectedTextRange == range) {
      // Reuse needs both the same text and the same range, since after an edit equal offsets can
      // fall on other lines.
      selections = cache_.cachedSelections;
    } else {
      selections = {convertRangeToCursorRange(*range, lines)};
    }
    // An unchanged text keeps its cached text and lines as they are: a long file's copy of both would
    // cost more than the read.
    if (!unchanged) {
      cache_.sourceContent = text;
      cache_.cachedLines = lines;
    }
    // Stored even when the range is unreadable, so that the cache does not go on offering an older
    // selection.
    cache_.sourceSelectedTextRange = range;
    cache_.cachedSelections = selections;
  }

  const auto annotations = readLineAnnotations();
  // Sent after the cache is filled and the lock released: a subscriber that reads the cache in
  // response finds this content and does not wait on a lock held here.
  axNotifications_->send({AXNotificationKind::evaluatedContentChanged, element_});
  return makeContent(std::move(text), std::move(lines), std::move(selections), range, annotations);
}

SourceEditor::Content SourceEditor::getContentFromCache() {
  // This range only sets the content's offset. The cursor comes from the cached selections, so the
  // two can differ once the caret has moved.
  const auto range = readSelectedRange();
  Cache cached;
  {
    std::lock_guard lock(cacheMutex());
    // A copy is taken under the lock, so the moves below empty the copy and not the shared cache.
    cached = cache_;
  }
  const auto annotations = readLineAnnotations();
  return makeContent(cached.sourceContent.value_or(""), std::move(cached.cachedLines),
                     std::move(cached.cachedSelections), range, annotations);
}

SourceEditor::Cache SourceEditor::cacheSnapshot() const {
  std::lock_guard lock(cacheMutex());
  return cache_;
}

void SourceEditor::replaceCacheForTesting(Cache cache) {
  std::lock_guard lock(cacheMutex());
  cache_ = std::move(cache);
}

// MARK: Conversions

CursorRange SourceEditor::convertRangeToCursorRange(const OffsetRange& range,
                                                    const std::vector<std::string>& lines) {
  if (lines.empty()) return CursorRange::zero();
  CursorPosition start = CursorPosition::zero();
  std::int64_t begin = 0;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const auto line = static_cast<std::int64_t>(index);
    const std::int64_t length = utf16Count(lines[index]);
    if (begin <= range.lowerBound && range.lowerBound < begin + length)
      start = {line, range.lowerBound - begin};
    if (begin <= range.upperBound && range.upperBound < begin + length) {
      return {start, {line, range.upperBound - begin}};
    }
    begin += length;
  }
  // No line holds an offset at (or past) the end of the buffer: it is the end of the last line, for
  // the lower end as for the upper one, so that a caret there stays a caret.
  const CursorPosition end{static_cast<std::int64_t>(lines.size()) - 1, utf16Count(lines.back())};
  if (range.lowerBound >= begin) start = end;
  return {start, end};
}

CursorRange SourceEditor::convertRangeToCursorRange(const OffsetRange& range, std::string_view text) {
  return convertRangeToCursorRange(range, splitLines(text));
}

std::pair<std::int64_t, std::int64_t> SourceEditor::convertCursorRangeToRange(
    const CursorRange& range, const std::vector<std::string>& lines) {
  if (lines.empty()) return {0, 0};
  std::int64_t location = 0;
  std::int64_t begin = 0;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const auto line = static_cast<std::int64_t>(index);
    if (line == range.start.line) location = begin + range.start.character;
    if (line == range.end.line)
      return {location, std::max<std::int64_t>(begin + range.end.character - location, 0)};
    begin += utf16Count(lines[index]);
  }
  // The end line lies outside the text, so the result is an empty range at the start, or at 0 if
  // the start line was not found either.
  return {location, 0};
}

std::pair<std::int64_t, std::int64_t> SourceEditor::convertCursorRangeToRange(const CursorRange& range,
                                                                              std::string_view text) {
  return convertCursorRangeToRange(range, splitLines(text));
}

// MARK: Notifications

void SourceEditor::observeAXNotifications() {
  // Cancelling and replacing happen under one lock, so two restarts at once cannot leave a running
  // task that no handle can cancel.
  std::lock_guard lock(taskMutex_);
  observeAXNotificationsTask_.cancel();
  observeAXNotificationsTask_ = spawn(XcodeInspectorActor::executor(), observe(weak_from_this()));
}

Task<void> SourceEditor::observe(std::weak_ptr<SourceEditor> weak) {
  // A task that was replaced before its first step leaves here without registering observers.
  const bool cancelled = co_await isCancelled();
  if (cancelled) co_return;
  std::optional<AXUIElement> element;
  // The strong reference ends with this statement. The long wait below holds only the element and
  // a weak pointer, so it does not keep the editor alive.
  if (auto editor = weak.lock()) element = editor->element_;
  if (!element) co_return;

  std::vector<Task<void>> children;
  children.push_back(forwardNotifications(
      weak, AXNotificationStream::make(element->pid(), *element, {"AXSelectedTextChanged", "AXValueChanged"}),
      false));
  // The scroll bar hangs on the parent, not on the text element. Without either of them only text
  // events are forwarded.
  if (auto parent = ax::parent(*element)) {
    if (auto scrollBar = ax::verticalScrollBar(*parent)) {
      children.push_back(forwardNotifications(
          weak, AXNotificationStream::make(element->pid(), *scrollBar, {"AXValueChanged"}), true));
    }
  }
  // An error in one forwarder cancels the other, so observation stops as a whole until it is
  // started again.
  co_await runConcurrently(sharedPool(), std::move(children), ChildFailure::cancelOthers);
}

Task<void> SourceEditor::forwardNotifications(std::weak_ptr<SourceEditor> weak,
                                              std::shared_ptr<AXNotificationStream> stream,
                                              bool isScrollBar) {
  while (auto event = co_await stream->next()) {
    // Checked after each wait, so an event that arrives after cancellation is not passed on.
    co_await checkCancellation();
    co_await yieldNow();
    // Locked anew for each event and released before the next wait, so an idle stream does not
    // hold the editor.
    auto editor = weak.lock();
    if (!editor) co_return;
    std::optional<AXNotificationKind> kind;
    // Both streams deliver "AXValueChanged", and only this flag tells scrolling from an edit.
    if (isScrollBar) {
      kind = AXNotificationKind::scrollPositionChanged;
    } else if (event->name == "AXSelectedTextChanged") {
      kind = AXNotificationKind::selectedTextChanged;
    } else if (event->name == "AXValueChanged") {
      kind = AXNotificationKind::valueChanged;
    }
    if (kind) editor->axNotifications_->send({*kind, event->element});
  }
  // The stream ends quietly when the wait is cancelled; a cancelled child ends with the error.
  co_await checkCancellation();
}

}  // namespace tarvix
