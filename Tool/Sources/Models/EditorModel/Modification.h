// One edit of a buffer's line array, and the one rule by which a list of edits is applied: in list
// order, each edit's indices referring to the array as the edits before it left it. Indices outside
// the array are clamped, so applying never fails.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "JSONCoding/JSONCoding.h"

namespace tarvix {

class Modification {
 public:
  /// Delete the lines lower...upper, both included.
  struct Deleted {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    friend bool operator==(const Deleted&, const Deleted&) = default;
  };
  /// Insert the lines before `index`.
  struct Inserted {
    std::int64_t index = 0;
    std::vector<std::string> lines;
    friend bool operator==(const Inserted&, const Inserted&) = default;
  };

  /// Throws std::invalid_argument when lower > upper: a closed range cannot be reversed.
  static Modification deleted(std::int64_t lower, std::int64_t upper);
  static Modification inserted(std::int64_t index, std::vector<std::string> lines);

  const std::variant<Deleted, Inserted>& value() const { return value_; }

  friend bool operator==(const Modification&, const Modification&) = default;

  /// {"deleted":{"_0":[lower, upper]}} or {"inserted":{"_0":index,"_1":[lines]}}.
  JSON toJSON() const;
  static Modification fromJSON(const JSONDecoder& decoder);

 private:
  explicit Modification(std::variant<Deleted, Inserted> value) : value_(std::move(value)) {}

  std::variant<Deleted, Inserted> value_;
};

/// Applies the modifications in order to `lines`, in place.
void apply(std::vector<std::string>& lines, const std::vector<Modification>& modifications);
/// The lines after the modifications; `lines` is left as it is.
std::vector<std::string> applying(std::vector<std::string> lines,
                                  const std::vector<Modification>& modifications);

}  // namespace tarvix
