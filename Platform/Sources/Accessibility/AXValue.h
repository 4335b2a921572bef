// What Accessibility attributes hold: plain values (text, numbers, booleans), wrapped structures
// (`AXValue`: a point, size, rectangle, text range or error), elements and lists of elements.
//
// A wrapped structure is unpacked by asking for the kind it should be, as the platform's
// AXValueGetValue does: asking for another kind gives nothing.
#pragma once

#include "Accessibility/AXError.h"

#include <cstdint>
#include <optional>
#include <variant>

namespace tarvix {

struct CGPoint {
  double x = 0;
  double y = 0;
  bool operator==(const CGPoint&) const = default;
};

struct CGSize {
  double width = 0;
  double height = 0;
  bool operator==(const CGSize&) const = default;
};

struct CGRect {
  CGPoint origin;
  CGSize size;
  bool operator==(const CGRect&) const = default;
  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
};

/// A run of text: `length` UTF-16 code units from `location`.
struct CFRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  bool operator==(const CFRange&) const = default;
};

/// The kinds of wrapped structures, with the platform's numbers.
enum class AXValueType : std::uint32_t {
  illegal = 0,
  cgPoint = 1,
  cgSize = 2,
  cgRect = 3,
  cfRange = 4,
  axError = 5
};

/// A wrapped structure.
class AXValue {
 public:
  explicit AXValue(CGPoint point) : storage_(point) {}
  explicit AXValue(CGSize size) : storage_(size) {}
  explicit AXValue(CGRect rect) : storage_(rect) {}
  explicit AXValue(CFRange range) : storage_(range) {}
  explicit AXValue(AXError error) : storage_(error) {}

  AXValueType type() const;

  /// The structure when it is of the kind asked for (CGPoint, CGSize, CGRect, CFRange or AXError).
  template <class T>
  std::optional<T> get() const {
    if (const T* value = std::get_if<T>(&storage_)) return *value;
    return std::nullopt;
  }

  bool operator==(const AXValue&) const = default;

 private:
  std::variant<CGPoint, CGSize, CGRect, CFRange, AXError> storage_;
};

}  // namespace tarvix
