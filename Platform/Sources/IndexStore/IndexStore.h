// The index store: what a build leaves behind about the symbols of a project, and the reader that
// answers questions about them.
//
// A store is a folder (Index.noindex/DataStore in a DerivedData build folder) with one raw record per
// source file under "records/", in a small versioned text format of ours, each written whole to a
// temporary file and renamed into place, so a reader never sees half a record. The reader keeps its
// own LMDB database in a folder given to it; only the reader writes there. `pollForUnitChangesAndWait`
// imports new and changed records and forgets removed ones; lookups read the database alone.
//
// Threading: an `IndexStoreDB` may be used from any thread, one call at a time (its owner serialises
// them); a record is written by one writer at a time per source file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

class IndexStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The roles of an occurrence, as a bit mask (the same bits as the code context finder's roles).
struct IndexSymbolRoles {
  static constexpr std::uint64_t declaration = 1 << 0;
  static constexpr std::uint64_t definition = 1 << 1;
  static constexpr std::uint64_t reference = 1 << 2;
};

struct IndexOccurrence {
  std::string usr;
  std::string name;
  /// The symbol kind's name: "struct", "class", "protocol", "enum", "extension", "function", ...
  std::string kind;
  std::uint64_t roles = 0;
  std::string path;
  std::string moduleName;
  bool isSystem = false;
  /// One-based.
  std::int64_t line = 0;
  /// One-based, in UTF-8 bytes.
  std::int64_t utf8Column = 0;

  friend bool operator==(const IndexOccurrence&, const IndexOccurrence&) = default;
};

/// The raw record of one source file.
struct IndexRecord {
  std::string sourcePath;
  std::string moduleName;
  bool isSystem = false;
  std::vector<IndexOccurrence> occurrences;

  friend bool operator==(const IndexRecord&, const IndexRecord&) = default;
};

/// The record as text: a version line, the file's lines, one line per occurrence, an end line.
std::string encodeIndexRecord(const IndexRecord& record);
/// Throws IndexStoreError for another version, a corrupt line or a record without its end line.
IndexRecord decodeIndexRecord(std::string_view text);

/// Writes the record under the store's "records/" (made when missing) by rename; throws
/// IndexStoreError when it cannot.
void writeIndexRecord(const std::filesystem::path& storePath, const IndexRecord& record);

/// The index-store library: the file the reader needs beside the toolchain.
class IndexStoreLibrary {
 public:
  /// Throws IndexStoreError when there is no such regular file, or it is not the library.
  static IndexStoreLibrary load(const std::filesystem::path& path);
  const std::filesystem::path& path() const { return path_; }

  /// The first line the library file holds.
  static constexpr std::string_view kSignature = "tarvix-index-store-library 1";

 private:
  explicit IndexStoreLibrary(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

/// What one poll did.
struct IndexPollResult {
  std::size_t imported = 0;
  std::size_t removed = 0;
  /// "<record file>: <reason>" for each record that could not be read; it is left out.
  std::vector<std::string> rejected;
};

class IndexStoreDB {
 public:
  /// Opens (creating when empty) the database in `databasePath`, an existing folder, for the store at
  /// `storePath`. Throws IndexStoreError when the store folder is missing or the database cannot be
  /// opened.
  IndexStoreDB(std::filesystem::path storePath, std::filesystem::path databasePath,
               const IndexStoreLibrary& library);
  ~IndexStoreDB();
  IndexStoreDB(const IndexStoreDB&) = delete;
  IndexStoreDB& operator=(const IndexStoreDB&) = delete;

  const std::filesystem::path& storePath() const { return storePath_; }
  const std::filesystem::path& databasePath() const { return databasePath_; }

  /// Imports every record that is new or changed since the last poll and forgets removed ones;
  /// returns when done. Throws IndexStoreError when the database cannot be written.
  IndexPollResult pollForUnitChangesAndWait();

  /// The declaration and definition occurrences of symbols named exactly `name` (case-sensitive),
  /// in the database's order, until `body` answers false.
  void forEachCanonicalSymbolOccurrence(std::string_view name,
                                        const std::function<bool(const IndexOccurrence&)>& body) const;

 private:
  struct Environment;
  std::filesystem::path storePath_;
  std::filesystem::path databasePath_;
  std::unique_ptr<Environment> environment_;
};

}  // namespace tarvix
