// The raw records, the library check and the LMDB-backed reader; see IndexStore.h.
#include "IndexStore/IndexStore.h"

#include "Foundation/FileReplacement.h"
#include "Foundation/ForeignFile.h"

#include <lmdb.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// decodeIndexRecord compares this line whole, so raising the number makes every record written
// before unreadable to it; a poll then lists those records as rejected.
constexpr std::string_view kRecordVersionLine = "tarvix-index-record 1";
// Far above the record of any source file; a larger one is refused unread.
constexpr std::size_t kMaximumRecordSize = 256 * 1024 * 1024;
constexpr std::string_view kRecordExtension = ".record";
/// Stale records live here only in the instant between their write and their rename.

std::string escaped(std::string_view field) {
  // A tab separates fields and a line break ends a line, so neither may appear raw inside a field.
  // The backslash is doubled as well; otherwise a field holding a backslash and a "t" would come
  // back as a tab.
  std::string out;
  for (const char character : field) {
    switch (character) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += character;
    }
  }
  return out;
}

// The inverse of escaped. A backslash at the very end or before any character other than those
// four makes the whole field invalid rather than being passed through.
std::optional<std::string> unescaped(std::string_view field) {
  std::string out;
  for (std::size_t index = 0; index < field.size(); ++index) {
    if (field[index] != '\\') {
      out += field[index];
      continue;
    }
    if (++index == field.size()) return std::nullopt;
    switch (field[index]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Empty fields are kept: "a", "" and "b" give two tabs in a row, and splitFields returns three
// fields again.
std::string joinedFields(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t index = 0; index < fields.size(); ++index) {
    if (index > 0) line += '\t';
    line += escaped(fields[index]);
  }
  return line;
}

/// None when a field holds a broken escape.
std::optional<std::vector<std::string>> splitFields(std::string_view line) {
  // Splitting comes before unescaping, which is sound because an escaped field holds no raw tab.
  // An empty line yields one empty field, so the result has at least one element and callers check
  // the count.
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    auto field =
        unescaped(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (!field) return std::nullopt;
    fields.push_back(std::move(*field));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

// The number must fill the whole text: "12x", " 12", "+12" and values out of the type's range give
// none. A minus sign passes only for signed types.
template <class Integer>
std::optional<Integer> integer(std::string_view text) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<bool> flag(std::string_view text) {
  if (text == "0") return false;
  if (text == "1") return true;
  return std::nullopt;
}

[[noreturn]] void corrupt(const std::string& reason) {
  throw IndexStoreError("corrupt index record: " + reason);
}

/// A stable name for a source file's record (FNV-1a of its path, in hex).
std::string recordName(std::string_view sourcePath) {
  // The hash depends on the path's bytes alone, so a later run finds and replaces the same file,
  // which std::hash would not promise. The name is 16 hex digits plus the extension; the buffer's
  // 17th byte holds the NUL.
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char character : sourcePath) {
    hash ^= character;
    hash *= 1099511628211ull;
  }
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(buffer) + std::string(kRecordExtension);
}

// The database form of an occurrence: nine fields in an order that occurrenceFromValue reads back
// by position, so the two must change together. Unlike a line of a raw record it carries the path,
// module and system flag, since a lookup sees no record around it.
std::string occurrenceValue(const IndexOccurrence& occurrence) {
  return joinedFields({occurrence.usr, occurrence.name, occurrence.kind, std::to_string(occurrence.roles),
                       occurrence.path, occurrence.moduleName, occurrence.isSystem ? "1" : "0",
                       std::to_string(occurrence.line), std::to_string(occurrence.utf8Column)});
}

std::optional<IndexOccurrence> occurrenceFromValue(std::string_view value) {
  const auto fields = splitFields(value);
  if (!fields || fields->size() != 9) return std::nullopt;
  const auto roles = integer<std::uint64_t>((*fields)[3]);
  const auto isSystem = flag((*fields)[6]);
  const auto line = integer<std::int64_t>((*fields)[7]);
  const auto column = integer<std::int64_t>((*fields)[8]);
  if (!roles || !isSystem || !line || !column) return std::nullopt;
  return IndexOccurrence{(*fields)[0], (*fields)[1], (*fields)[2], *roles, (*fields)[4],
                         (*fields)[5], *isSystem,    *line,        *column};
}

// Wraps the bytes without copying them, so they must outlive the LMDB call. The const_cast is
// there because MDB_val has a mutable pointer; LMDB does not write through it for the keys and
// data passed in here.
MDB_val value(std::string_view bytes) {
  return {bytes.size(), const_cast<char*>(bytes.data())};
}

// The view points into LMDB's own memory and holds only until the transaction writes again or
// ends; copy what has to last longer.
std::string_view view(const MDB_val& bytes) {
  return {static_cast<const char*>(bytes.mv_data), bytes.mv_size};
}

void check(int status, const char* what) {
  if (status != MDB_SUCCESS) throw IndexStoreError(std::string(what) + ": " + mdb_strerror(status));
}

/// A transaction that aborts unless committed.
class Transaction {
 public:
  Transaction(MDB_env* environment, bool readOnly) {
    check(mdb_txn_begin(environment, nullptr, readOnly ? MDB_RDONLY : 0, &transaction_), "index database");
  }
  ~Transaction() {
    if (transaction_) mdb_txn_abort(transaction_);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  MDB_txn* get() const { return transaction_; }
  void commit() {
    // mdb_txn_commit frees the transaction even when it fails, so the pointer is cleared first;
    // otherwise the destructor would abort freed memory as check throws.
    MDB_txn* transaction = std::exchange(transaction_, nullptr);
    check(mdb_txn_commit(transaction), "index database commit");
  }

 private:
  MDB_txn* transaction_ = nullptr;
};

// Must be destroyed before its transaction ends when that is a write transaction, because LMDB
// frees such cursors itself at commit or abort. Declared after the Transaction, or in an inner
// block, it is.
class Cursor {
 public:
  Cursor(MDB_txn* transaction, MDB_dbi database) {
    check(mdb_cursor_open(transaction, database, &cursor_), "cursor");
  }
  ~Cursor() { mdb_cursor_close(cursor_); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  MDB_cursor* get() const { return cursor_; }

 private:
  MDB_cursor* cursor_ = nullptr;
};

/// The prefix of every occurrence key of a name: the name and a NUL.
std::string namePrefix(std::string_view name) {
  // The NUL keeps a search for "foo" from matching "foobar": the keys of "foobar" have a "b" where
  // the prefix has the NUL.
  std::string prefix(name);
  prefix += '\0';
  return prefix;
}

}  // namespace

// Records.

std::string encodeIndexRecord(const IndexRecord& record) {
  std::string text(kRecordVersionLine);
  text += '\n';
  text += joinedFields({"file", record.sourcePath, record.moduleName, record.isSystem ? "1" : "0"}) + "\n";
  for (const IndexOccurrence& occurrence : record.occurrences) {
    // The occurrence's own path, module and system flag are not written. Decoding fills them from
    // the file line, so a record survives the round trip unchanged only if its occurrences agree
    // with it on those three.
    text += joinedFields({"occ", occurrence.usr, occurrence.name, occurrence.kind,
                          std::to_string(occurrence.roles), std::to_string(occurrence.line),
                          std::to_string(occurrence.utf8Column)}) +
            "\n";
  }
  text += "end\n";
  return text;
}

IndexRecord decodeIndexRecord(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Every line ends in a line break, so a remainder without one means the text was cut off.
    if (end == std::string_view::npos) corrupt("the last line has no line break");
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty() || lines.front() != kRecordVersionLine) corrupt("not a record of this version");
  // Three lines are the minimum: version, file and end. A record without occurrences is valid.
  if (lines.size() < 3 || lines.back() != "end") corrupt("truncated (no end line)");
  const auto header = splitFields(lines[1]);
  if (!header || header->size() != 4 || (*header)[0] != "file" || !flag((*header)[3]))
    corrupt("bad file line");
  IndexRecord record{(*header)[1], (*header)[2], *flag((*header)[3]), {}};
  for (std::size_t index = 2; index + 1 < lines.size(); ++index) {
    const auto fields = splitFields(lines[index]);
    if (!fields || fields->size() != 7 || (*fields)[0] != "occ")
      corrupt("bad line " + std::to_string(index + 1));
    const auto roles = integer<std::uint64_t>((*fields)[4]);
    const auto line = integer<std::int64_t>((*fields)[5]);
    const auto column = integer<std::int64_t>((*fields)[6]);
    if (!roles || !line || !column) corrupt("bad number on line " + std::to_string(index + 1));
    record.occurrences.push_back({(*fields)[1], (*fields)[2], (*fields)[3], *roles, record.sourcePath,
                                  record.moduleName, record.isSystem, *line, *column});
  }
  return record;
}

void writeIndexRecord(const fs::path& storePath, const IndexRecord& record) {
  const fs::path folder = storePath / "records";
  // With an error code, a folder that already exists is no failure and the message can name the
  // folder.
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw IndexStoreError("cannot make " + folder.string() + ": " + error.message());
  const std::string name = recordName(record.sourcePath);
  try {
    replaceFileAtomically(folder / name, encodeIndexRecord(record), 0644);
  } catch (const std::system_error& failure) {
    throw IndexStoreError(failure.what());
  }
}

// The library.

IndexStoreLibrary IndexStoreLibrary::load(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    throw IndexStoreError("no index-store library at " + path.string());
  }
  std::ifstream in(path, std::ios::binary);
  std::string firstLine;
  // A file that cannot be opened leaves firstLine empty, and so fails the comparison below like a
  // file with other content.
  std::getline(in, firstLine);
  if (firstLine != kSignature) throw IndexStoreError("not an index-store library: " + path.string());
  return IndexStoreLibrary(path);
}

// The reader.

struct IndexStoreDB::Environment {
  MDB_env* environment = nullptr;
  MDB_dbi units = 0;
  MDB_dbi occurrences = 0;

  ~Environment() {
    if (environment) mdb_env_close(environment);
  }
};

// An IndexStoreLibrary comes only from load, so holding one shows that the library file passed its
// check. If a step below throws, the already constructed environment_ member still closes the LMDB
// environment.
IndexStoreDB::IndexStoreDB(fs::path storePath, fs::path databasePath, const IndexStoreLibrary&)
    : storePath_(std::move(storePath)),
      databasePath_(std::move(databasePath)),
      environment_(std::make_unique<Environment>()) {
  std::error_code error;
  if (!fs::is_directory(storePath_, error)) throw IndexStoreError("no index store at " + storePath_.string());
  if (!fs::is_directory(databasePath_, error)) {
    throw IndexStoreError("no database folder at " + databasePath_.string());
  }
  check(mdb_env_create(&environment_->environment), "index database");
  // Both limits are set before the environment is opened. Two named databases are used, units and
  // occurrences; the map size caps the database at 4 GiB, and writes beyond it fail.
  check(mdb_env_set_maxdbs(environment_->environment, 2), "index database");
  check(mdb_env_set_mapsize(environment_->environment, std::size_t(1) << 32), "index database");
  // MDB_NOTLS ties a reader slot to its transaction instead of to the thread, which suits a store
  // whose calls may come from different threads.
  check(mdb_env_open(environment_->environment, databasePath_.c_str(), MDB_NOTLS, 0600),
        "opening the index database");
  Transaction transaction(environment_->environment, false);
  check(mdb_dbi_open(transaction.get(), "units", MDB_CREATE, &environment_->units), "index database");
  check(mdb_dbi_open(transaction.get(), "occurrences", MDB_CREATE, &environment_->occurrences),
        "index database");
  // The two handles opened in this transaction become usable by later ones only once it has
  // committed.
  transaction.commit();
}

IndexStoreDB::~IndexStoreDB() = default;

namespace {

/// Deletes the occurrences a unit imported, by the names its entry lists.
void forgetUnit(MDB_txn* transaction, MDB_dbi units, MDB_dbi occurrences, const std::string& unit,
                std::string_view entry) {
  const auto fields = splitFields(entry);
  if (fields) {
    // The first two fields are the record's time and size; the names start at index 2.
    for (std::size_t index = 2; index < fields->size(); ++index) {
      const std::string prefix = namePrefix((*fields)[index]) + unit + '\0';
      // The keys are copied and the cursor is closed before anything is deleted, since a deletion
      // can move the memory that the views point into and shift the cursor's position.
      std::vector<std::string> keys;
      {
        Cursor cursor(transaction, occurrences);
        MDB_val key = value(prefix);
        MDB_val data;
        for (int status = mdb_cursor_get(cursor.get(), &key, &data, MDB_SET_RANGE);
             status == MDB_SUCCESS && view(key).starts_with(prefix);
             status = mdb_cursor_get(cursor.get(), &key, &data, MDB_NEXT)) {
          keys.emplace_back(view(key));
        }
      }
      for (const std::string& each : keys) {
        MDB_val key = value(each);
        check(mdb_del(transaction, occurrences, &key, nullptr), "index database");
      }
    }
  }
  MDB_val key = value(unit);
  const int status = mdb_del(transaction, units, &key, nullptr);
  // A unit that has no entry any more is already forgotten, so that status is accepted.
  if (status != MDB_NOTFOUND) check(status, "index database");
}

}  // namespace

// Compares the record files with the units database by time and size, then brings both databases
// in line within one write transaction. An exception on the way aborts it, so a failed poll leaves
// the database as it was. A rejected record does not stop the poll.
IndexPollResult IndexStoreDB::pollForUnitChangesAndWait() {
  IndexPollResult result;
  std::map<std::string, std::string> stamps;  // record file name -> "mtime\tsize"
  const fs::path folder = storePath_ / "records";
  std::error_code error;
  // Without a records folder stamps stays empty, and every known unit is then forgotten.
  if (fs::is_directory(folder, error)) {
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(kRecordExtension) || !it->is_regular_file(error)) continue;
      const auto size = it->file_size(error);
      const auto time = it->last_write_time(error);
      if (error) continue;
      stamps[name] = std::to_string(time.time_since_epoch().count()) + "\t" + std::to_string(size);
    }
  }

  MDB_env* environment = environment_->environment;
  Transaction transaction(environment, false);
  // A full copy, because the loops below change the units database while they walk this map. The
  // inner block closes the cursor before those writes and the commit.
  std::map<std::string, std::string> known;  // record file name -> its entry
  {
    Cursor cursor(transaction.get(), environment_->units);
    MDB_val key;
    MDB_val data;
    for (int status = mdb_cursor_get(cursor.get(), &key, &data, MDB_FIRST); status == MDB_SUCCESS;
         status = mdb_cursor_get(cursor.get(), &key, &data, MDB_NEXT)) {
      known.emplace(std::string(view(key)), std::string(view(data)));
    }
  }
  for (const auto& [unit, entry] : known) {
    if (stamps.contains(unit)) continue;
    forgetUnit(transaction.get(), environment_->units, environment_->occurrences, unit, entry);
    ++result.removed;
  }
  const std::size_t maxKeySize = static_cast<std::size_t>(mdb_env_get_maxkeysize(environment));
  for (const auto& [unit, stamp] : stamps) {
    const auto previous = known.find(unit);
    if (previous != known.end()) {
      // An entry is the stamp followed by the record's names. The tab keeps a stamp ending in size
      // 12 from matching an entry of size 120; the plain comparison covers a record that
      // contributed no names. Comparing raw text works because escaping leaves the digits alone.
      if (previous->second.starts_with(stamp + "\t") || previous->second == stamp) continue;
      // The old occurrences go before the new ones are read: a changed record may have fewer of
      // them, and the surplus keys would otherwise stay.
      forgetUnit(transaction.get(), environment_->units, environment_->occurrences, unit, previous->second);
    }
    IndexRecord record;
    try {
      // Records lie in the store's own folder: a link, a FIFO or a huge file there is refused unread.
      auto file =
          readForeignFile(folder / unit, {.maximumSize = kMaximumRecordSize, .followsLastLink = false});
      if (!file.isRead()) throw IndexStoreError(file.problem(folder / unit));
      record = decodeIndexRecord(file.bytes);
    } catch (const IndexStoreError& failure) {
      result.rejected.push_back(unit + ": " + failure.what());
      // No units entry is written, so the next poll tries this record again even if its file has
      // not changed. Its former occurrences are gone by now.
      continue;
    }
    std::vector<std::string> entry = {stamp.substr(0, stamp.find('\t')), stamp.substr(stamp.find('\t') + 1)};
    std::set<std::string> names;
    for (std::size_t index = 0; index < record.occurrences.size(); ++index) {
      const IndexOccurrence& occurrence = record.occurrences[index];
      std::string key = namePrefix(occurrence.name) + unit + '\0';
      // The index is appended with its high byte first, so that LMDB's byte order keeps the
      // record's order: 258 becomes 00 00 01 02 and sorts after 1. It also keeps several
      // occurrences of one name in one unit from overwriting each other.
      for (int shift = 24; shift >= 0; shift -= 8) key += static_cast<char>((index >> shift) & 0xff);
      // LMDB refuses keys above this size, which would fail the whole poll, so such an occurrence
      // is left out. Its name is not listed on its account either.
      if (key.size() > maxKeySize) continue;
      const std::string data = occurrenceValue(occurrence);
      MDB_val keyValue = value(key);
      MDB_val dataValue = value(data);
      check(mdb_put(transaction.get(), environment_->occurrences, &keyValue, &dataValue, 0),
            "index database");
      names.insert(occurrence.name);
    }
    // The entry lists each stored name once, in sorted order; forgetUnit depends on this list to
    // find the keys to delete.
    entry.insert(entry.end(), names.begin(), names.end());
    const std::string entryText = joinedFields(entry);
    MDB_val keyValue = value(unit);
    MDB_val dataValue = value(entryText);
    check(mdb_put(transaction.get(), environment_->units, &keyValue, &dataValue, 0), "index database");
    ++result.imported;
  }
  transaction.commit();
  return result;
}

// Walks the keys that start with the name, which lie next to each other: grouped by record file,
// then in the order of the record. The body runs while the read transaction is open, but gets an
// occurrence with strings of its own.
void IndexStoreDB::forEachCanonicalSymbolOccurrence(
    std::string_view name, const std::function<bool(const IndexOccurrence&)>& body) const {
  const std::string prefix = namePrefix(name);
  Transaction transaction(environment_->environment, true);
  Cursor cursor(transaction.get(), environment_->occurrences);
  MDB_val key = value(prefix);
  MDB_val data;
  // MDB_SET_RANGE lands on the first key at or after the prefix, which may belong to another name,
  // so the prefix is checked from the first step on.
  for (int status = mdb_cursor_get(cursor.get(), &key, &data, MDB_SET_RANGE);
       status == MDB_SUCCESS && view(key).starts_with(prefix);
       status = mdb_cursor_get(cursor.get(), &key, &data, MDB_NEXT)) {
    const auto occurrence = occurrenceFromValue(view(data));
    if (!occurrence) continue;
    // One of the two bits is enough: a definition that is also a reference has roles 6 and passes,
    // a mere reference has 4 and is skipped.
    if ((occurrence->roles & (IndexSymbolRoles::declaration | IndexSymbolRoles::definition)) == 0) continue;
    if (!body(*occurrence)) return;
  }
}

}  // namespace tarvix
