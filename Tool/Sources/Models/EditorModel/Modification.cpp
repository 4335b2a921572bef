// Applying line modifications, and their JSON form.
#include "EditorModel/Modification.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace tarvix {
namespace {

// Edits line arrays in place and codes the edits as JSON. apply() visits each modification's
// variant, and overload resolution picks the applyOne() for the type it holds. All edits of a list
// work on the same vector, so each one sees the indices its predecessors left. Both applyOne()
// overloads clamp, but to different upper bounds.
void applyOne(std::vector<std::string>& lines, const Modification::Deleted& deletion) {
  if (lines.empty()) return;
  const auto count = static_cast<std::int64_t>(lines.size());
  const std::int64_t first = std::max<std::int64_t>(deletion.lower, 0);
  // With 5 lines, deleting 3...9 gives first 3 and last 4, so two lines go; deleting 7...9 gives
  // first 7 and last 4, so nothing does.
  const std::int64_t last = std::min<std::int64_t>(deletion.upper, count - 1);
  if (first > last) return;  // wholly before the first or after the last line
  lines.erase(lines.begin() + first, lines.begin() + last + 1);
}

void applyOne(std::vector<std::string>& lines, const Modification::Inserted& insertion) {
  const auto count = static_cast<std::int64_t>(lines.size());
  // An index below 0 inserts at the start, as near as the array allows.
  const std::int64_t index = std::clamp<std::int64_t>(insertion.index, 0, count);
  lines.insert(lines.begin() + index, insertion.lines.begin(), insertion.lines.end());
}

}  // namespace

Modification Modification::deleted(std::int64_t lower, std::int64_t upper) {
  if (lower > upper) {
    throw std::invalid_argument("a deleted line range needs lower <= upper, got " + std::to_string(lower) +
                                "..." + std::to_string(upper));
  }
  return Modification(Deleted{lower, upper});
}

Modification Modification::inserted(std::int64_t index, std::vector<std::string> lines) {
  // The index is stored unchecked, since its bounds depend on the array's size when the edit is
  // applied.
  return Modification(Inserted{index, std::move(lines)});
}

JSON Modification::toJSON() const {
  if (const auto* deletion = std::get_if<Deleted>(&value_)) {
    return {{"deleted", {{"_0", JSON::array({deletion->lower, deletion->upper})}}}};
  }
  const auto& insertion = std::get<Inserted>(value_);
  return {{"inserted", {{"_0", insertion.index}, {"_1", toJSONValue(insertion.lines)}}}};
}

Modification Modification::fromJSON(const JSONDecoder& decoder) {
  const std::string_view caseKey = decoder.singleCaseKey({"deleted", "inserted"});
  const JSONDecoder payload = decoder[caseKey];
  if (caseKey == "inserted") {
    return inserted(payload.decode<std::int64_t>("_0"), payload.decode<std::vector<std::string>>("_1"));
  }
  const JSONDecoder range = payload["_0"];
  const std::vector<JSONDecoder> bounds = range.elements();
  // Guards the two index accesses below; elements after the second are not read.
  if (bounds.size() < 2) {
    range.fail(DecodingError::Kind::valueNotFound, "Expected a lower and an upper bound.");
  }
  const std::int64_t lower = bounds[0].integer();
  const std::int64_t upper = bounds[1].integer();
  // deleted() checks this too, but would throw std::invalid_argument. Checking first reports bad
  // input through the decoder, as its other failures are.
  if (lower > upper) {
    range.fail(DecodingError::Kind::dataCorrupted, "Cannot initialize ClosedRange with a lowerBound (" +
                                                       std::to_string(lower) + ") greater than upperBound (" +
                                                       std::to_string(upper) + ")");
  }
  return deleted(lower, upper);
}

void apply(std::vector<std::string>& lines, const std::vector<Modification>& modifications) {
  for (const Modification& modification : modifications) {
    std::visit([&lines](const auto& edit) { applyOne(lines, edit); }, modification.value());
  }
}

std::vector<std::string> applying(std::vector<std::string> lines,
                                  const std::vector<Modification>& modifications) {
  // `lines` is a by-value parameter, so the edits touch only this function's own vector. A caller
  // that is done with its lines can move them in and save the copy.
  apply(lines, modifications);
  return lines;
}

}  // namespace tarvix
