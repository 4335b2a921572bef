/*
 * Reads a property list into an UpdateItem and orders version strings. Four texts must be present
 * and not empty; the notes are optional. Versions are split at the dots, and the first unequal
 * pair of pieces decides. The pieces are views into the caller's strings and live no longer than
 * those.
 */
#include "Updater/UpdateFeed.h"

#include "Foundation/PropertyList.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tarvix {
namespace {

// "1.2" gives two pieces, "1." only one and an empty string none; "1..2" has an empty piece in the
// middle.
std::vector<std::string_view> pieces(std::string_view version) {
  std::vector<std::string_view> parts;
  while (!version.empty()) {
    const std::size_t dot = version.find('.');
    parts.push_back(version.substr(0, dot));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

bool isNumber(std::string_view piece) {
  return !piece.empty() &&
         std::all_of(piece.begin(), piece.end(), [](unsigned char c) { return std::isdigit(c); });
}

int comparePieces(std::string_view a, std::string_view b) {
  // Numbers are never converted, so their length cannot overflow anything. Without leading zeros
  // the longer one is larger: "010" against "9" becomes "10" against "9" and gives 1.
  if (isNumber(a) && isNumber(b)) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  }
  const int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::string requiredString(const PropertyList& feed, const char* key) {
  const PropertyList* entry = feed.find(key);
  const std::string* text = entry ? entry->get<std::string>() : nullptr;
  // A missing key, a value of another type and an empty text all end in the same error.
  if (!text || text->empty()) throw UpdaterError(std::string("The update feed has no \"") + key + "\" text.");
  return *text;
}

}  // namespace

UpdateItem parseUpdateFeed(std::string_view bytes) {
  PropertyList feed;
  try {
    feed = PropertyList::parse(bytes);
  } catch (const PropertyListError& error) {
    throw UpdaterError(std::string("The update feed is not a property list: ") + error.what());
  }
  if (!feed.get<PropertyListDictionary>()) throw UpdaterError("The update feed is not a dictionary.");
  UpdateItem item{
      .version = requiredString(feed, "version"),
      .build = requiredString(feed, "build"),
      .url = requiredString(feed, "url"),
      .sha256 = requiredString(feed, "sha256"),
  };
  // Notes that are not a string are ignored and do not spoil the feed.
  if (const PropertyList* notes = feed.find("notes"); notes && notes->get<std::string>()) {
    item.notes = *notes->get<std::string>();
  }
  return item;
}

int compareVersions(std::string_view a, std::string_view b) {
  const auto left = pieces(a);
  const auto right = pieces(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    // For "1.2" against "1.2.1" the third pair is "0" against "1", so the result is -1.
    const std::string_view x = i < left.size() ? left[i] : "0";
    const std::string_view y = i < right.size() ? right[i] : "0";
    if (const int order = comparePieces(x, y); order != 0) return order;
  }
  return 0;
}

}  // namespace tarvix
