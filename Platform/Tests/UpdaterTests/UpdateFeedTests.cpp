/*
 * Checks the reading of an update feed and the ordering of versions. Feeds are built as
 * dictionaries, turned into XML text and handed to the parser, so the tests cover the whole way
 * from text to release. Faulty feeds must all end in the updater's own error type, whichever layer
 * found the fault.
 */
#include "Updater/UpdateFeed.h"

#include "Foundation/PropertyList.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

std::string feedText(PropertyListDictionary feed) {
  return PropertyList(std::move(feed)).serialize(PropertyListFormat::xml);
}

TEST(UpdateFeed, ReadsTheRelease) {
  // The "other" key is unknown and is passed over, so a feed may carry extra keys.
  const auto item = parseUpdateFeed(feedText({{"version", "1.1.0"},
                                              {"build", "42"},
                                              {"url", "http://h/a.tar.gz"},
                                              {"sha256", "ab"},
                                              {"notes", "Faster."},
                                              {"other", 1}}));
  EXPECT_EQ(item, (UpdateItem{"1.1.0", "42", "http://h/a.tar.gz", "ab", "Faster."}));
}

TEST(UpdateFeed, RefusesWhatIsNotAFeed) {
  const PropertyListDictionary complete = {
      {"version", "1"}, {"build", "2"}, {"url", "http://h/a"}, {"sha256", "ab"}};
  // The third text is a well-formed property list whose root is an array, not a dictionary.
  std::vector<std::string> texts = {"", "not a plist",
                                    PropertyList(PropertyListArray{}).serialize(PropertyListFormat::xml)};
  // Two bad feeds per key, one without it and one with a number in its place, so eight join the
  // three above.
  for (const char* key : {"version", "build", "url", "sha256"}) {
    auto missing = complete;
    missing.erase(key);
    texts.push_back(feedText(missing));
    auto wrongType = complete;
    wrongType[key] = 5;
    texts.push_back(feedText(wrongType));
  }
  for (const auto& text : texts) EXPECT_THROW(parseUpdateFeed(text), UpdaterError) << text;
}

TEST(UpdateFeed, ComparesVersionsPieceByPiece) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Pieces compare as numbers, so "1.10" beats "1.9" and "01" equals "1". A missing piece counts
  // as zero, which makes "1" equal to "1.0" and the empty string equal to "0". Letters still
  // decide between "1.0b" and "1.0a".
  for (const Case& c : std::vector<Case>{{"2", "1", 1},
                                         {"10", "9", 1},
                                         {"1.10", "1.9", 1},
                                         {"1", "1.0", 0},
                                         {"01", "1", 0},
                                         {"1.0.1", "1.0", 1},
                                         {"1.0b", "1.0a", 1},
                                         {"", "0", 0},
                                         {"42", "42", 0}}) {
    const int order = compareVersions(c.a, c.b);
    // Only the sign matters, so any result is reduced to -1, 0 or 1: 7 gives 1 - 0 = 1, and -3
    // gives 0 - 1 = -1.
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, or sorting by this function would be
    // inconsistent.
    const int reverse = compareVersions(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.order) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tarvix
