// The raw records (round trip, and every way a record can be broken), the library check, and the
// reader's polls: import, change, removal and corrupt records, with lookups by exact name.
#include "IndexStore/IndexStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "CommonTesting/HostileFiles.h"
#include "CommonTesting/TemporaryHome.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;

IndexOccurrence occurrence(std::string name, std::string kind, std::uint64_t roles, std::string path,
                           bool isSystem = false) {
  return {"s:" + name, std::move(name), std::move(kind), roles, std::move(path), "App", isSystem, 3, 8};
}

IndexRecord record(const std::string& path, std::vector<IndexOccurrence> occurrences) {
  return {path, "App", false, std::move(occurrences)};
}

class IndexStoreTests : public ::testing::Test {
 protected:
  IndexStoreTests() : root_(testing::makeTemporaryDirectory("index-store")) {
    fs::create_directories(store());
    fs::create_directories(database());
    std::ofstream(library()) << IndexStoreLibrary::kSignature << "\n";
  }
  ~IndexStoreTests() override { fs::remove_all(root_); }

  fs::path store() const { return root_ / "DataStore"; }
  fs::path database() const { return root_ / "db"; }
  fs::path library() const { return root_ / "libIndexStore.dylib"; }

  std::vector<IndexOccurrence> lookUp(const IndexStoreDB& db, const std::string& name) {
    std::vector<IndexOccurrence> found;
    db.forEachCanonicalSymbolOccurrence(name, [&](const IndexOccurrence& each) {
      found.push_back(each);
      return true;
    });
    return found;
  }

  fs::path root_;
};

TEST_F(IndexStoreTests, ARecordRoundTripsWithAwkwardText) {
  const IndexRecord original =
      record("/p/a b/\"q\"\t\\x.swift", {occurrence("Model", "struct", IndexSymbolRoles::definition, ""),
                                         occurrence("名前", "class", IndexSymbolRoles::declaration, "")});
  IndexRecord expected = original;
  for (auto& each : expected.occurrences) each.path = original.sourcePath;
  EXPECT_EQ(decodeIndexRecord(encodeIndexRecord(original)), expected);
}

TEST_F(IndexStoreTests, BrokenRecordsAreRefused) {
  const std::string good = encodeIndexRecord(record("/p/A.swift", {occurrence("A", "struct", 2, "")}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"another version", "tarvix-index-record 2" + good.substr(good.find('\n'))},
      {"truncated", good.substr(0, good.size() - 4)},
      {"cut mid-line", good.substr(0, good.size() - 10)},
      {"bad escape", "tarvix-index-record 1\nfile\t/p\\q\tApp\t0\nend\n"},
      {"bad number", "tarvix-index-record 1\nfile\t/p\tApp\t0\nocc\tu\tA\tstruct\tx\t1\t1\nend\n"},
      {"bad flag", "tarvix-index-record 1\nfile\t/p\tApp\t2\nend\n"},
      {"too few fields", "tarvix-index-record 1\nfile\t/p\tApp\t0\nocc\tu\tA\nend\n"},
  };
  for (const auto& [what, text] : cases) {
    EXPECT_THROW(decodeIndexRecord(text), IndexStoreError) << what;
  }
}

TEST_F(IndexStoreTests, TheLibraryMustBeThere) {
  EXPECT_NO_THROW(IndexStoreLibrary::load(library()));
  EXPECT_THROW(IndexStoreLibrary::load(root_ / "missing.dylib"), IndexStoreError);
  EXPECT_THROW(IndexStoreLibrary::load(root_), IndexStoreError);
  std::ofstream(root_ / "other.dylib") << "something else\n";
  EXPECT_THROW(IndexStoreLibrary::load(root_ / "other.dylib"), IndexStoreError);
}

TEST_F(IndexStoreTests, OpeningNeedsTheStoreAndTheDatabaseFolder) {
  const auto loaded = IndexStoreLibrary::load(library());
  EXPECT_THROW(IndexStoreDB(root_ / "none", database(), loaded), IndexStoreError);
  EXPECT_THROW(IndexStoreDB(store(), root_ / "none", loaded), IndexStoreError);
}

TEST_F(IndexStoreTests, PollsImportChangesAndRemovals) {
  writeIndexRecord(store(),
                   record("/p/A.swift", {occurrence("Model", "struct", IndexSymbolRoles::definition, ""),
                                         occurrence("Model", "struct", IndexSymbolRoles::reference, "")}));
  writeIndexRecord(store(),
                   record("/p/B.swift", {occurrence("View", "class", IndexSymbolRoles::definition, "")}));
  IndexStoreDB db(store(), database(), IndexStoreLibrary::load(library()));
  EXPECT_TRUE(lookUp(db, "Model").empty()) << "nothing before the first poll";

  auto result = db.pollForUnitChangesAndWait();
  EXPECT_EQ(result.imported, 2u);
  ASSERT_EQ(lookUp(db, "Model").size(), 1u) << "references are not canonical";
  EXPECT_EQ(lookUp(db, "Model")[0].path, "/p/A.swift");
  EXPECT_TRUE(lookUp(db, "Mode").empty()) << "names match exactly";
  EXPECT_TRUE(lookUp(db, "model").empty()) << "names match case-sensitively";

  // Nothing changed: nothing imported again.
  EXPECT_EQ(db.pollForUnitChangesAndWait().imported, 0u);

  // A's record now declares something else; B's is gone.
  writeIndexRecord(store(),
                   record("/p/A.swift", {occurrence("Other", "protocol", IndexSymbolRoles::definition, ""),
                                         occurrence("Extra", "struct", IndexSymbolRoles::definition, "")}));
  for (const auto& entry : fs::directory_iterator(store() / "records")) {
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find("/p/B.swift") != std::string::npos) fs::remove(entry.path());
  }
  result = db.pollForUnitChangesAndWait();
  EXPECT_EQ(result.removed, 1u);
  EXPECT_TRUE(lookUp(db, "Model").empty());
  EXPECT_TRUE(lookUp(db, "View").empty());
  EXPECT_EQ(lookUp(db, "Other").size(), 1u);
}

TEST_F(IndexStoreTests, CorruptRecordsAreLeftOutAndReported) {
  writeIndexRecord(store(),
                   record("/p/A.swift", {occurrence("Model", "struct", IndexSymbolRoles::definition, "")}));
  std::ofstream(store() / "records" / "broken.record")
      << "tarvix-index-record 1\nfile\t/p/C.swift\tApp\t0\nocc";
  std::ofstream(store() / "records" / "ignored.txt") << "not a record";
  IndexStoreDB db(store(), database(), IndexStoreLibrary::load(library()));
  const auto result = db.pollForUnitChangesAndWait();
  EXPECT_EQ(result.imported, 1u);
  ASSERT_EQ(result.rejected.size(), 1u);
  EXPECT_TRUE(result.rejected[0].starts_with("broken.record: ")) << result.rejected[0];
  EXPECT_EQ(lookUp(db, "Model").size(), 1u);
}

// Records that never end, or lead out of the store: left out with their reason, in bounded time.
TEST_F(IndexStoreTests, RecordsThatNeverEndOrLeadElsewhereAreLeftOutAndReported) {
  writeIndexRecord(store(),
                   record("/p/A.swift", {occurrence("Model", "struct", IndexSymbolRoles::definition, "")}));
  const testing::HostileFiles hostile(store() / "records", ".record");
  IndexStoreDB db(store(), database(), IndexStoreLibrary::load(library()));
  IndexPollResult result;
  ASSERT_TRUE(hostile.withinBoundedTime([&] { result = db.pollForUnitChangesAndWait(); }));
  EXPECT_EQ(result.imported, 1u);
  std::sort(result.rejected.begin(), result.rejected.end());
  const auto records = (store() / "records").string();
  EXPECT_EQ(
      result.rejected,
      (std::vector<std::string>{
          "outside.record: " + records + "/outside.record is a link, which is not followed here.",
          "sparse.record: " + records + "/sparse.record is larger than the limit of 268435456 bytes."}));
  EXPECT_EQ(lookUp(db, "Model").size(), 1u);
}

TEST_F(IndexStoreTests, TheDatabaseOutlivesItsReader) {
  writeIndexRecord(store(),
                   record("/p/A.swift", {occurrence("Model", "struct", IndexSymbolRoles::definition, "")}));
  {
    IndexStoreDB db(store(), database(), IndexStoreLibrary::load(library()));
    db.pollForUnitChangesAndWait();
  }
  IndexStoreDB reopened(store(), database(), IndexStoreLibrary::load(library()));
  EXPECT_EQ(lookUp(reopened, "Model").size(), 1u);
  EXPECT_EQ(reopened.pollForUnitChangesAndWait().imported, 0u);
}

}  // namespace
}  // namespace tarvix
