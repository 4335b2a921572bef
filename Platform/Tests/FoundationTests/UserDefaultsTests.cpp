// User defaults: value kinds, file places and permissions, observers of this and other processes,
// the global domain, damaged files, and two processes writing one suite at once.
#include "Foundation/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "CommonTesting/Eventually.h"

#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
#include "Foundation/Process.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryHome;

constexpr const char* kSuite = "group.com.orvan.tarvix";

// One call of an observer. An empty oldValue means the key had no value before, an empty newValue
// that it has none now.
struct Change {
  std::string key;
  std::optional<PropertyList> oldValue;
  std::optional<PropertyList> newValue;
};

// Each test gets a home folder of its own. Observers report through the main executor, which is
// bound to the test's thread, so `changes` fills while a test runs that executor with waitFor or
// runPending.
class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    // Suites are opened anew under this test's home, which is already in place because members are
    // built before SetUp.
    UserDefaults::resetForTesting();
  }
  void TearDown() override {
    // Callbacks still queued run now, while `changes` exists: they hold a pointer to this fixture,
    // which is destroyed after TearDown.
    MainExecutor::shared()->runPending();
    UserDefaults::resetForTesting();
    // The main bundle is process-wide and would otherwise carry over into the next test.
    Bundle::setMainForTesting(std::nullopt);
  }

  // The caller must keep the returned token, since dropping it ends the observation.
  Subscription record(const std::shared_ptr<UserDefaults>& defaults, const std::string& key) {
    return defaults->observe(key, MainExecutor::shared(),
                             [this, key](const auto& oldValue, const auto& newValue) {
                               changes.push_back({key, oldValue, newValue});
                             });
  }
  std::size_t countFor(const std::string& key) const {
    return std::count_if(changes.begin(), changes.end(),
                         [&](const Change& change) { return change.key == key; });
  }
  // The count covers the whole test, not just the time since this call. To wait for a second
  // change of a key, pass 2; with 1 the earlier change would satisfy it at once.
  bool waitFor(const std::string& key, std::size_t count = 1) {
    return MainExecutor::shared()->runUntil([&] { return countFor(key) >= count; });
  }

  // Replaces a suite's file the way another process would, adding `key` = `value`.
  static void writeAsAnotherProcess(const fs::path& file, const std::string& key, PropertyList value) {
    PropertyListDictionary values;
    // The existing entries are read first, so that replacing the whole file changes just the one
    // key. The file must hold a readable dictionary at this point.
    if (fs::exists(file)) values = *PropertyList::readFile(file).get<PropertyListDictionary>();
    values.insert_or_assign(key, std::move(value));
    const auto temporary = file.string() + ".other";
    PropertyList(values).writeFile(temporary, PropertyListFormat::xml);
    // The rename swaps the file in one step, so a reader finds the old content or the new, never a
    // part. The path then names a different file from the one that was there before, and a watch
    // has to cope with that. The temporary lies in the same folder because a rename cannot cross
    // file systems.
    fs::rename(temporary, file);
  }

  static ProcessResult runHelper(std::vector<std::string> arguments) {
    return Process::run({.executable = FOUNDATION_TEST_HELPER, .arguments = std::move(arguments)});
  }

  // What another process reads of the suite ("key=text" lines), or a failure when it does not
  // finish within a few seconds (it is killed then).
  static ::testing::AssertionResult anotherProcessReads(const std::string& suite,
                                                        const std::string& expected) {
    // Started without waiting, so that a read which blocks can be killed and does not hang the
    // test.
    auto helper = Process::launch({.executable = FOUNDATION_TEST_HELPER, .arguments = {"print", suite}});
    auto output = helper->takeStandardOutput();
    if (!testing::eventually([&] { return !helper->isRunning(); }, std::chrono::seconds(20))) {
      helper->kill();
      // Waiting after the kill makes sure the process is gone before the test goes on.
      helper->waitUntilExit();
      return ::testing::AssertionFailure() << "reading " << suite << " did not finish";
    }
    // A chunk may end in the middle of a line, so the pieces are joined before comparing.
    std::string text;
    while (auto chunk = runOnMainUntilDone(nextChunk(output))) text += *chunk;
    if (text == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "another process read \"" << text << "\"";
  }
  // Wraps the await in a Task, so that plain test code can drive it on the main executor. An empty
  // result means the stream has ended. The receiver is held by reference and must outlive the
  // task.
  static Task<std::optional<std::string>> nextChunk(ChannelReceiver<std::string>& output) {
    auto chunk = co_await output.next();
    co_return chunk;
  }

  // The entries kept aside beside `file` as "<file>.malformed-<ms>".
  static std::vector<fs::path> setAsideBeside(const fs::path& file) {
    std::vector<fs::path> found;
    // The folder must exist, or the iterator throws.
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      // The end of the name is a time that differs on each run, so only the part before it is
      // compared.
      if (entry.path().filename().string().starts_with(file.filename().string() + ".malformed-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  TemporaryHome home;
  std::vector<Change> changes;
};

TEST_F(UserDefaultsTest, KeepsEveryPropertyListKind) {
  // The values are chosen to show losses: 0.2 has no exact binary form, the data contains bytes
  // that are not text, and the date has half a second.
  const PropertyListDictionary values = {
      {"Bool", true},
      {"Integer", std::int64_t{-42}},
      {"Double", 0.2},
      {"String", "extremeAccurate"},
      {"Data", PropertyListData{0, 1, 254}},
      {"Date", PropertyListDate{757'382'400.5}},
      {"Array", PropertyListArray{"a", 1}},
      {"Dictionary", PropertyListDictionary{{"nested", false}}},
  };
  auto defaults = UserDefaults::suite(kSuite);
  for (const auto& [key, value] : values) EXPECT_TRUE(defaults->set(key, value));
  EXPECT_EQ(defaults->persistentDomain(), values);

  // Without this the second round could be answered from memory and would prove nothing about the
  // file.
  UserDefaults::resetForTesting();
  auto reopened = UserDefaults::suite(kSuite);
  for (const auto& [key, value] : values) EXPECT_EQ(reopened->object(key), value) << key;
  EXPECT_EQ(reopened->object("Missing"), std::nullopt);
}

TEST_F(UserDefaultsTest, LaysOutSuitesUnderHome) {
  const auto preferences = home.path() / "Library" / "Preferences";
  // A suite named "group." has a container folder of its own with Library/Preferences inside; the
  // other names lie directly in the home's Preferences folder.
  EXPECT_EQ(UserDefaults::suite(kSuite)->path(), home.path() / "Library" / "Group Containers" / kSuite /
                                                     "Library" / "Preferences" /
                                                     "group.com.orvan.tarvix.plist");
  EXPECT_EQ(UserDefaults::globalDomain()->path(), preferences / ".GlobalPreferences.plist");
  EXPECT_EQ(UserDefaults::suite("com.apple.dt.Xcode")->path(), preferences / "com.apple.dt.Xcode.plist");

  testing::BundleTree tree;
  Bundle::setMainForTesting(tree.bundle(testing::BundleKind::service));
  // standard() takes its name from the main bundle, which is why the bundle is set first.
  EXPECT_EQ(UserDefaults::standard()->name(), "com.orvan.tarvix.xpcservice");
  EXPECT_EQ(UserDefaults::standard()->path(), preferences / "com.orvan.tarvix.xpcservice.plist");
}

TEST_F(UserDefaultsTest, KeepsFilesReadableByTheirOwnerOnly) {
  auto defaults = UserDefaults::suite(kSuite);
  ASSERT_TRUE(defaults->set("License", "secret-access-key"));
  // The mask also keeps the set-user, set-group and sticky bits, so 0600 means that none of them
  // is set. EXPECT is used because ASSERT does not work in a lambda that returns a value.
  auto mode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode(defaults->path()), 0600u);
  EXPECT_EQ(mode(defaults->path().string() + ".lock"), 0600u);
  // Every folder between the file and the home is checked, not just the innermost; the home itself
  // is left out.
  for (auto folder = defaults->path().parent_path(); folder != home.path(); folder = folder.parent_path()) {
    EXPECT_EQ(mode(folder), 0700u) << folder;
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(defaults->path().parent_path())) {
    files.push_back(entry.path().filename());
  }
  std::sort(files.begin(), files.end());
  // The exact list also shows that writing leaves no temporary file behind, while the lock file
  // stays. It is sorted because a directory has no fixed order.
  EXPECT_EQ(files,
            (std::vector<std::string>{"group.com.orvan.tarvix.plist", "group.com.orvan.tarvix.plist.lock"}));
}

TEST_F(UserDefaultsTest, RejectsNamesThatLeaveThePreferencesFolder) {
  // The last name is given its length because a plain literal would end at the NUL. A system call
  // would cut the path there too, and so use a different file than the name says.
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "../elsewhere", "a/b", std::string("a\0b", 3)}) {
    EXPECT_THROW(UserDefaults::suite(name), std::invalid_argument) << name;
  }
}

TEST_F(UserDefaultsTest, RejectsValuesNoFileCanHoldAndKeepsTheFile) {
  auto defaults = UserDefaults::suite(kSuite);
  ASSERT_TRUE(defaults->set("Username", "someone"));
  EXPECT_THROW(defaults->set("Username", std::string("a\0b", 3)), PropertyListError);
  // C3 needs a following byte from 80 to BF, and 28 is not one, so the text is not UTF-8.
  EXPECT_THROW(defaults->set("Username", std::string("\xC3\x28")), PropertyListError);
  // The throw must come before anything changes: this checks the value in memory, and the reopened
  // suite below checks the file.
  EXPECT_EQ(defaults->object("Username"), PropertyList("someone"));
  UserDefaults::resetForTesting();
  EXPECT_EQ(UserDefaults::suite(kSuite)->object("Username"), PropertyList("someone"));
}

TEST_F(UserDefaultsTest, ReportsOwnWriteOnceWithOldAndNewValue) {
  auto defaults = UserDefaults::suite(kSuite);
  auto token = record(defaults, "RealtimeSuggestionToggle");
  auto marker = record(defaults, "Marker");
  defaults->set("RealtimeSuggestionToggle", false);
  defaults->set("RealtimeSuggestionToggle", false);  // no change, no report
  defaults->set("RealtimeSuggestionToggle", true);
  // A change by "another process" comes through the file watch, after the watch has seen our own
  // writes: once it arrives, any echo of them would have too.
  writeAsAnotherProcess(defaults->path(), "Marker", 1);
  ASSERT_TRUE(waitFor("Marker"));
  // Runs whatever is still queued, so that a surplus report would be counted below.
  MainExecutor::shared()->runPending();

  // Three writes, one of them without a change, make two reports. An ASSERT, because the lines
  // below index into the list.
  ASSERT_EQ(countFor("RealtimeSuggestionToggle"), 2u);
  EXPECT_EQ(changes[0].oldValue, std::nullopt);
  EXPECT_EQ(changes[0].newValue, PropertyList(false));
  EXPECT_EQ(changes[1].oldValue, PropertyList(false));
  EXPECT_EQ(changes[1].newValue, PropertyList(true));
}

TEST_F(UserDefaultsTest, HearsChangesOfAnotherProcess) {
  auto defaults = UserDefaults::suite(kSuite);
  // Written before the observer exists, so it is not reported, but it is the old value in the
  // later report.
  defaults->set("Username", "before");
  auto token = record(defaults, "Username");
  auto result = runHelper({"set", kSuite, "Username", "after"});
  ASSERT_TRUE(result.termination.succeeded()) << result.standardError;
  ASSERT_TRUE(waitFor("Username"));
  EXPECT_EQ(changes.back().oldValue, PropertyList("before"));
  EXPECT_EQ(changes.back().newValue, PropertyList("after"));
  EXPECT_EQ(defaults->object("Username"), PropertyList("after"));
}

TEST_F(UserDefaultsTest, ReportsRemovalAndADeletedFile) {
  auto defaults = UserDefaults::suite(kSuite);
  defaults->set("Username", "someone");
  defaults->set("License", "key");
  auto username = record(defaults, "Username");
  auto license = record(defaults, "License");

  defaults->removeObject("Username");
  ASSERT_TRUE(waitFor("Username"));
  EXPECT_EQ(changes.back().newValue, std::nullopt);

  // Deleting the file counts as removing each key still in it. The old value then has to come from
  // memory, as the file can no longer tell.
  fs::remove(defaults->path());
  ASSERT_TRUE(waitFor("License"));
  EXPECT_EQ(changes.back().oldValue, PropertyList("key"));
  EXPECT_EQ(changes.back().newValue, std::nullopt);
  EXPECT_TRUE(defaults->persistentDomain().empty());
}

TEST_F(UserDefaultsTest, StaysSilentForOtherKeysAndAfterTheTokenIsDropped) {
  auto defaults = UserDefaults::suite(kSuite);
  auto dropped = record(defaults, "Username");
  auto marker = record(defaults, "Marker");
  dropped.reset();
  defaults->set("Username", "someone");
  defaults->set("Unobserved", 1);
  // Written last, so that its arrival shows the earlier writes have been dealt with. Silence can
  // then be checked without waiting for a fixed time.
  defaults->set("Marker", 1);
  ASSERT_TRUE(waitFor("Marker"));
  MainExecutor::shared()->runPending();
  EXPECT_EQ(changes.size(), 1u);
}

TEST_F(UserDefaultsTest, ReadsTheGlobalDomainWhereTheSuiteHasNoValue) {
  auto global = UserDefaults::globalDomain();
  global->set("AppleInterfaceStyle", "Dark");
  auto standard = UserDefaults::standard();
  EXPECT_EQ(standard->object("AppleInterfaceStyle"), PropertyList("Dark"));
  // dictionaryRepresentation includes the global domain; persistentDomain holds only what the
  // suite itself stores.
  EXPECT_EQ(standard->dictionaryRepresentation().count("AppleInterfaceStyle"), 1u);
  EXPECT_EQ(standard->persistentDomain().count("AppleInterfaceStyle"), 0u);

  auto token = record(standard, "AppleInterfaceStyle");
  // The suite's own file does not change here, but the value seen through it does, so its observer
  // is told.
  global->removeObject("AppleInterfaceStyle");
  ASSERT_TRUE(waitFor("AppleInterfaceStyle"));
  EXPECT_EQ(changes.back().oldValue, PropertyList("Dark"));
  EXPECT_EQ(changes.back().newValue, std::nullopt);

  // A value of the suite's own hides the global one, and changes of the global one with it.
  standard->set("AppleInterfaceStyle", "Light");
  // The removal was the first report for this key and "Light" is the second, hence 2.
  ASSERT_TRUE(waitFor("AppleInterfaceStyle", 2));
  auto marker = record(standard, "Marker");
  global->set("AppleInterfaceStyle", "Dark");
  standard->set("Marker", 1);
  ASSERT_TRUE(waitFor("Marker"));
  MainExecutor::shared()->runPending();
  EXPECT_EQ(countFor("AppleInterfaceStyle"), 2u);
  EXPECT_EQ(standard->object("AppleInterfaceStyle"), PropertyList("Light"));
}

TEST_F(UserDefaultsTest, SetsAsideAFileThatDoesNotParseInsteadOfWritingOverIt) {
  // The path is asked for without opening the suite, so the bad file is in place before anything
  // reads it.
  const auto file = UserDefaults::pathForSuite(kSuite);
  fs::create_directories(file.parent_path());
  // The unnamed stream closes at the end of the statement, so the text is on disk before the suite
  // is opened.
  std::ofstream(file) << "not a property list";

  auto defaults = UserDefaults::suite(kSuite);
  EXPECT_TRUE(defaults->persistentDomain().empty());
  ASSERT_TRUE(defaults->set("Username", "someone"));
  EXPECT_EQ(PropertyList::readFile(file), PropertyList(PropertyListDictionary{{"Username", "someone"}}));

  const auto setAside = setAsideBeside(file);
  ASSERT_EQ(setAside.size(), 1u);
  std::ifstream kept(setAside.front());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a property list");
}

// Unlike the case above, this instance has already read good values when the file is damaged, so a
// write has to bring those back and not start from nothing.
TEST_F(UserDefaultsTest, AWriteAfterTheFileWasTruncatedKeepsEveryKeyLastRead) {
  struct Damage {
    std::string name;
    std::function<std::string(const std::string& whole)> cut;
  };
  const std::vector<Damage> damages = {
      {"empty", [](const std::string&) { return std::string(); }},
      {"half-written", [](const std::string& whole) { return whole.substr(0, whole.size() / 2); }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    // A suite for each kind of damage, so that exactly one file set aside can be expected in each
    // round.
    const std::string suite = std::string(kSuite) + "." + damage.name;
    auto defaults = UserDefaults::suite(suite);
    ASSERT_TRUE(defaults->set("Username", "someone"));
    ASSERT_TRUE(defaults->set("License", "secret-access-key"));

    std::ifstream whole(defaults->path());
    const auto damaged = damage.cut(std::string(std::istreambuf_iterator<char>(whole), {}));
    // The file is cut in place, as an interrupted writer would leave it, and not swapped by a
    // rename.
    std::ofstream(defaults->path(), std::ios::trunc) << damaged;
    ASSERT_TRUE(defaults->set("Marker", "1"));

    const PropertyListDictionary expected = {
        {"License", "secret-access-key"}, {"Marker", "1"}, {"Username", "someone"}};
    EXPECT_EQ(defaults->persistentDomain(), expected);
    EXPECT_EQ(PropertyList::readFile(defaults->path()), PropertyList(expected));
    // A separate process has no memory of these values, so its answer comes from the file.
    EXPECT_TRUE(anotherProcessReads(suite, "License=secret-access-key\nMarker=1\nUsername=someone\n"));
    const auto setAside = setAsideBeside(defaults->path());
    // Even an empty file is set aside and not silently replaced.
    ASSERT_EQ(setAside.size(), 1u);
    std::ifstream kept(setAside.front());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), damaged);
  }
}

TEST_F(UserDefaultsTest, SomethingOtherThanASuiteFileAtThePathIsNeitherWaitedOnNorReadButSetAside) {
  // plant puts the object at the suite's path, and keptAs is the type it must still have once set
  // aside.
  struct Intruder {
    std::string name;
    std::function<void(const fs::path&)> plant;
    fs::file_type keptAs;
  };
  // Opening a fifo to read waits until a writer comes, and /dev/zero has no end, so either could
  // stall a reader that does not check what it opens.
  const std::vector<Intruder> intruders = {
      {"fifo", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }, fs::file_type::symlink},
      // A well-formed suite, but past the size limit.
      {"oversized",
       [](const fs::path& file) {
         auto bytes =
             PropertyList(PropertyListDictionary{{"Username", "huge"}}).serialize(PropertyListFormat::xml);
         // Spaces after the XML change nothing in its meaning, so one byte over 64 MiB makes size
         // the only reason to refuse it.
         bytes.resize(64 * 1024 * 1024 + 1, ' ');
         std::ofstream(file) << bytes;
       },
       fs::file_type::regular},
  };
  for (const auto& intruder : intruders) {
    SCOPED_TRACE(intruder.name);
    const std::string suite = std::string(kSuite) + "." + intruder.name;
    const auto file = UserDefaults::pathForSuite(suite);
    fs::create_directories(file.parent_path());
    intruder.plant(file);

    // The other process reads first: if the read blocks, it can be killed, while a blocked read in
    // this process would hold up the whole run.
    EXPECT_TRUE(anotherProcessReads(suite, ""));
    auto defaults = UserDefaults::suite(suite);
    EXPECT_TRUE(defaults->persistentDomain().empty());
    ASSERT_TRUE(defaults->set("Username", "someone"));
    // symlink_status does not follow links, so this shows that a real file replaced the link and
    // that nothing was written through it.
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    EXPECT_EQ(PropertyList::readFile(file), PropertyList(PropertyListDictionary{{"Username", "someone"}}));
    const auto setAside = setAsideBeside(file);
    ASSERT_EQ(setAside.size(), 1u);
    // The object itself was moved, not its content copied: a fifo is still a fifo and a link still
    // a link.
    EXPECT_EQ(fs::symlink_status(setAside.front()).type(), intruder.keptAs);
    EXPECT_TRUE(anotherProcessReads(suite, "Username=someone\n"));
  }
}

TEST_F(UserDefaultsTest, ALockFileThatIsALinkIsNotFollowed) {
  auto defaults = UserDefaults::suite(kSuite);
  const auto target = home.path() / "planted";
  // The target does not exist. Opening the lock through the link with permission to create would
  // make it, and the check below would find it.
  fs::create_symlink(target, defaults->path().string() + ".lock");

  EXPECT_FALSE(defaults->set("Username", "someone"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  // Without its lock a write must not touch the suite's file either.
  EXPECT_FALSE(fs::exists(defaults->path()));
  // The change lives in memory, as for any file that cannot be written.
  EXPECT_EQ(defaults->object("Username"), PropertyList("someone"));
}

TEST_F(UserDefaultsTest, AChangeThatWouldMakeTheFilePastTheLimitStaysInMemory) {
  auto defaults = UserDefaults::suite(kSuite);
  ASSERT_TRUE(defaults->set("Username", "someone"));
  // The data alone is below the 64 MiB limit, but as base64 it grows by a third, to about 66.7
  // MiB. The size that counts is that of the written file.
  EXPECT_FALSE(defaults->set("Blob", PropertyListData(50 * 1024 * 1024)));
  EXPECT_EQ(PropertyList::readFile(defaults->path()),
            PropertyList(PropertyListDictionary{{"Username", "someone"}}));
  EXPECT_EQ(defaults->object("Blob")->get<PropertyListData>()->size(), 50u * 1024 * 1024);
}

TEST_F(UserDefaultsTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kCount = 1000;
  auto launch = [](const char* prefix) {
    return Process::launch({.executable = FOUNDATION_TEST_HELPER,
                            .arguments = {"write-keys", kSuite, prefix, std::to_string(kCount)}});
  };
  // Both are started before either is waited for, so that their writes overlap.
  auto first = launch("First");
  auto second = launch("Second");
  EXPECT_TRUE(first->waitUntilExit().succeeded());
  EXPECT_TRUE(second->waitUntilExit().succeeded());

  auto values = *PropertyList::readFile(UserDefaults::pathForSuite(kSuite)).get<PropertyListDictionary>();
  // The prefixes keep the keys apart, so all 2000 must be there. If one process wrote back a
  // dictionary it had read before the other's last write, keys would be missing.
  ASSERT_EQ(values.size(), 2u * kCount);
  for (int index = 0; index < kCount; ++index) {
    EXPECT_EQ(values.at("First" + std::to_string(index)), PropertyList(index));
    EXPECT_EQ(values.at("Second" + std::to_string(index)), PropertyList(index));
  }
  auto defaults = UserDefaults::suite(kSuite);
  defaults->synchronize();
  EXPECT_EQ(defaults->persistentDomain().size(), 2u * kCount);
}

}  // namespace
}  // namespace tarvix
