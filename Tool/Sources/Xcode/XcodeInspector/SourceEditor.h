// `SourceEditor`: one source-editor element of a running Xcode. It reads the editor's text, selected
// range and line annotations into a `SourceEditorContent` snapshot, keeps the last read's lines and
// selections so that an unchanged buffer is not split again, turns the element's Accessibility
// notifications into typed events, and converts between UTF-16 offsets into the text and
// line/character ranges.
//
// Reads are synchronous on the calling thread, under the element's 2-second messaging timeout, and
// never throw: an unreadable text is the empty string, an unreadable range gives no selections.
#pragma once

#include "Accessibility/AXUIElement.h"
#include "AsyncAlgorithms/AsyncPassthroughSubject.h"
#include "EditorModel/CursorPosition.h"
#include "EditorModel/EditorInformation.h"
#include "XcodeInspector/RunningApplicationRef.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvix {

class AXNotificationStream;

class SourceEditor : public std::enable_shared_from_this<SourceEditor> {
 public:
  enum class AXNotificationKind {
    selectedTextChanged,
    valueChanged,
    scrollPositionChanged,
    evaluatedContentChanged
  };

  struct AXNotification {
    AXNotificationKind kind;
    /// The element the notification reports (the editor's own for `evaluatedContentChanged`).
    AXUIElement element;
    friend bool operator==(const AXNotification&, const AXNotification&) = default;
  };

  /// A closed range of UTF-16 offsets into the text; a caret has equal ends.
  struct OffsetRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;
    friend bool operator==(const OffsetRange&, const OffsetRange&) = default;
  };

  /// The last fresh read with what was derived from it. Every editor's cache is read and written
  /// under one process-wide lock.
  struct Cache {
    std::optional<std::string> sourceContent;
    std::vector<std::string> cachedLines;
    std::optional<OffsetRange> sourceSelectedTextRange;
    std::vector<CursorRange> cachedSelections;
  };

  using Content = EditorInformation::SourceEditorContent;

  /// Sets the element's messaging timeout to 2 seconds and starts observing its notifications.
  static std::shared_ptr<SourceEditor> make(RunningApplicationRef runningApplication, AXUIElement element);
  /// Stops observing the element's notifications.
  virtual ~SourceEditor();
  SourceEditor(const SourceEditor&) = delete;
  SourceEditor& operator=(const SourceEditor&) = delete;

  const RunningApplicationRef& runningApplication() const { return runningApplication_; }
  const AXUIElement& element() const { return element_; }
  /// This editor's events; subscribers call `makeStream()`.
  const std::shared_ptr<AsyncPassthroughSubject<AXNotification>>& axNotifications() const {
    return axNotifications_;
  }

  /// A fresh snapshot; refreshes the cache and sends one `evaluatedContentChanged`. Any thread.
  virtual Content getLatestEvaluatedContent();
  /// The text, lines and selections of the last fresh read, with the range and annotations read
  /// anew. Sends nothing. Any thread.
  virtual Content getContentFromCache();
  /// "AXValue" as text, the empty string when unreadable; reports to the service status whether the
  /// Accessibility API works.
  virtual std::string readText();
  /// (Re)starts the notification task on XcodeInspectorActor.
  virtual void observeAXNotifications();

  /// A copy of the cache, for tests and diagnostics.
  Cache cacheSnapshot() const;
  /// Puts a cache in place, so that tests can tell a reused value from a rebuilt one.
  void replaceCacheForTesting(Cache cache);

  /// Offsets are UTF-16 code units of the whole text; each line's length includes its line ending.
  static CursorRange convertRangeToCursorRange(const OffsetRange& range,
                                               const std::vector<std::string>& lines);
  static CursorRange convertRangeToCursorRange(const OffsetRange& range, std::string_view text);
  /// (location, length) in UTF-16 code units.
  static std::pair<std::int64_t, std::int64_t> convertCursorRangeToRange(
      const CursorRange& range, const std::vector<std::string>& lines);
  static std::pair<std::int64_t, std::int64_t> convertCursorRangeToRange(const CursorRange& range,
                                                                         std::string_view text);

 protected:
  SourceEditor(RunningApplicationRef runningApplication, AXUIElement element);

 private:
  static Task<void> observe(std::weak_ptr<SourceEditor> weak);
  static Task<void> forwardNotifications(std::weak_ptr<SourceEditor> weak,
                                         std::shared_ptr<AXNotificationStream> stream, bool isScrollBar);
  std::optional<OffsetRange> readSelectedRange() const;
  std::vector<std::string> readLineAnnotations() const;

  RunningApplicationRef runningApplication_;
  AXUIElement element_;
  std::mutex taskMutex_;
  TaskHandle<void> observeAXNotificationsTask_;
  std::shared_ptr<AsyncPassthroughSubject<AXNotification>> axNotifications_;
  Cache cache_;
};

}  // namespace tarvix
