// The key-binding step on Xcode's key-bindings file in a temporary home.
#include "HostApp/KeyBindings.h"

#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"
#include "FileRights.h"
#include "Foundation/Bundle.h"
#include "Foundation/PropertyList.h"
#include "Foundation/UserDefaults.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using testing::BundleKind;

// Runs KeyBindings::update() against a real property list on disk and compares the file's bytes,
// modification time or parsed content afterwards. binding() and keyBindingsFile() build the input,
// and the fixture places it under a temporary home, where the path computed by the step also
// leads. Some tests give input that has to come through untouched, others give entries that must
// gain a "Keyboard Shortcut". The last test makes the write itself fail and looks for the report
// on standard output and in the log.
constexpr char kPrefix[] = "com.orvan.tarvix.editor.Tarvix.";

// Binary mode keeps the comparison exact to the byte. A file that can't be opened gives an empty
// string, so the result does not tell a missing file from an empty one.
std::string contents(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), {}};
}

// Without a commandID the key is left out altogether, not stored as empty text, which gives the
// tests an entry with nothing to match on.
PropertyList binding(std::optional<std::string> commandID, std::string title = "Item") {
  PropertyListDictionary entries{
      {"Title", title}, {"Parent Title", "Editor"}, {"Group", "Editor Menu for Source Code"}};
  if (commandID) entries["CommandID"] = *commandID;
  return entries;
}

// The "Text Key Bindings" part holds a dictionary where the menu part holds a list. It is there so
// that a whole-file comparison notices if the step drops or alters what lies outside the menu
// bindings.
PropertyList keyBindingsFile(PropertyListArray bindings) {
  return PropertyListDictionary{
      {"Menu Key Bindings", PropertyListDictionary{{"Key Bindings", std::move(bindings)}, {"Version", 3}}},
      {"Text Key Bindings",
       PropertyListDictionary{{"Key Bindings", PropertyListDictionary{{"^$K", "deleteToEndOfParagraph:"}}}}},
  };
}

class KeyBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bundle::setMainForTesting(tree.bundle(BundleKind::host));
    UserDefaults::resetForTesting();
    Logger::resetForTesting();
    // An output file stream does not create missing folders, so the folder must exist before a
    // test writes its input.
    fs::create_directories(file.parent_path());
  }
  void TearDown() override {
    // The fixture's members, the temporary home among them, are destroyed after TearDown, so the
    // log is flushed while its folder still exists.
    Logger::flush();
    Logger::resetForTesting();
    UserDefaults::resetForTesting();
    Bundle::setMainForTesting(std::nullopt);
  }

  void write(const PropertyList& plist, PropertyListFormat format = PropertyListFormat::xml) {
    plist.writeFile(file, format);
  }
  // Runs the step and says whether the file's bytes or modification time changed.
  bool updateChangesFile() {
    // The file must exist already, because last_write_time throws for a missing one. Bytes and
    // time are both taken: a rewrite with identical content shows only in the time.
    const auto before = contents(file);
    const auto time = fs::last_write_time(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // so that a rewrite shows in the time
    KeyBindings::update();
    return contents(file) != before || fs::last_write_time(file) != time;
  }

  testing::TemporaryHome home;
  testing::BundleTree tree;
  // Members are initialised in the order they are declared, so this path is computed after the
  // temporary home is in place. Moving it above home would resolve it against another home.
  fs::path file = KeyBindings::keyBindingsPath();
};

TEST_F(KeyBindingsTest, TheFileLiesInXcodesUserDataFolder) {
  EXPECT_EQ(file, home.path() / "Library/Developer/Xcode/UserData/KeyBindings/Default.idekeybindings");
}

TEST_F(KeyBindingsTest, WithoutAFileNothingIsCreated) {
  KeyBindings::update();
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(KeyBindingsTest, XcodesOwnBindingsOnlyLeaveBytesAndTimeAlone) {
  // The input is binary on purpose: the step writes XML, so even a rewrite that changed no entry
  // would alter the bytes.
  write(keyBindingsFile({binding("Xcode.IDEKit.CmdDefinition.Build"), binding(std::nullopt)}),
        PropertyListFormat::binary);
  EXPECT_FALSE(updateChangesFile());
}

TEST_F(KeyBindingsTest, BadFilesStayByteForByte) {
  // The array root and the loose-text case each contain a binding that would match in a
  // well-formed file. They show that one element of the wrong shape stops the whole update, with
  // no partial change to the good entries.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"malformed", "<?xml version=\"1.0\"?><plist><dict><key>Menu"},
      {"not a property list", "Menu Key Bindings = ();"},
      {"an array root",
       PropertyList(PropertyListArray{binding(std::string(kPrefix) + "NextSuggestionCommand")})
           .serialize(PropertyListFormat::xml)},
      {"bindings not a list",
       PropertyList(
           PropertyListDictionary{{"Menu Key Bindings", PropertyListDictionary{{"Key Bindings", "x"}}}})
           .serialize(PropertyListFormat::xml)},
      {"a binding not a dictionary",
       keyBindingsFile({binding(std::string(kPrefix) + "NextSuggestionCommand"), PropertyList("loose")})
           .serialize(PropertyListFormat::xml)},
      {"an identifier that is no text",
       keyBindingsFile({PropertyListDictionary{{"CommandID", 7}}}).serialize(PropertyListFormat::xml)},
      {"empty bindings", keyBindingsFile({}).serialize(PropertyListFormat::xml)},
      // Contains the command's identifier, but not at its end.
      {"mid-string match", keyBindingsFile({binding(std::string(kPrefix) + "NextSuggestionCommand.copy")})
                               .serialize(PropertyListFormat::xml)},
      {"case differs", keyBindingsFile({binding("com.orvan.tarvix.editor.tarvix.NextSuggestionCommand")})
                           .serialize(PropertyListFormat::xml)},
  };
  for (const auto& [name, bytes] : cases) {
    // The temporary stream is closed at the end of this statement, so all the bytes are on disk
    // before the step reads them.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_FALSE(updateChangesFile()) << name;
    EXPECT_EQ(contents(file), bytes) << name;
  }
}

TEST_F(KeyBindingsTest, AMatchTakesItsShortcutAndTheRestIsKept) {
  // Matching goes by the end of the identifier: with "Some.Prefix." in front it still counts,
  // while the ".copy" ending in the previous test does not.
  const auto next = std::string("Some.Prefix.") + kPrefix + "NextSuggestionCommand";
  write(keyBindingsFile({binding(std::nullopt, "No identifier"), binding("Xcode.Build", "Build"),
                         binding(next, "Next Suggestion"),
                         binding(std::string(kPrefix) + "RejectSuggestionCommand", "Reject")}),
        PropertyListFormat::binary);
  EXPECT_TRUE(updateChangesFile());

  // The expected file is built afresh from the same four bindings, then only entries 2 and 3 get a
  // shortcut. Comparing the full serialised text also pins the order of entries, the other keys
  // and the text bindings.
  auto expected = keyBindingsFile({binding(std::nullopt, "No identifier"), binding("Xcode.Build", "Build"),
                                   binding(next, "Next Suggestion"),
                                   binding(std::string(kPrefix) + "RejectSuggestionCommand", "Reject")});
  auto& list = *(*expected.get<PropertyListDictionary>())["Menu Key Bindings"]
                    .get<PropertyListDictionary>()
                    ->at("Key Bindings")
                    .get<PropertyListArray>();
  (*list[2].get<PropertyListDictionary>())["Keyboard Shortcut"] = "^@.";
  (*list[3].get<PropertyListDictionary>())["Keyboard Shortcut"] = "^@\\\\";
  // Written back as an XML property list, the way the platform's dictionary writer writes it.
  EXPECT_EQ(contents(file), expected.serialize(PropertyListFormat::xml));
}

TEST_F(KeyBindingsTest, EveryRowHasItsKeyString) {
  PropertyListArray bindings;
  for (const auto& row : KeyBindings::commands)
    bindings.push_back(binding(kPrefix + std::string(row.commandClass)));
  // One binding is written for each row, in table order, so index i below stands for row i of
  // KeyBindings::commands.
  write(keyBindingsFile(bindings));
  KeyBindings::update();
  const auto written = PropertyList::readFile(file);
  const auto& list = *written.find("Menu Key Bindings")->find("Key Bindings")->get<PropertyListArray>();
  const std::vector<std::string> expected = {"^@\n", "^@\\\\", "^@.", "^@,", "^@y"};
  // This has to be the fatal form, since the loop indexes expected by the list's size.
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(*list[i].find("Keyboard Shortcut")->get<std::string>(), expected[i]) << i;
  }
  // The literal "^@\\\\" holds four characters: a caret, an at sign and two backslashes. The count
  // guards against an escaping slip made alike in the table and in the list above.
  EXPECT_EQ(expected[1].size(), 4u);
}

TEST_F(KeyBindingsTest, AReadOnlyFileIsReportedOnStandardOutputAndInTheLog) {
  set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
  write(keyBindingsFile({binding(std::string(kPrefix) + "AcceptSuggestionCommand")}));
  const auto before = contents(file);
  ::chmod(file.c_str(), 0444);
  ::testing::internal::CaptureStdout();
  {
    // Mode 0444 does not stop a process that may override file permissions, such as one run as
    // root, so the step runs within this object's scope.
    testing::WithoutFileOverrideRights asAnOrdinaryUser;
    KeyBindings::update();
  }
  const auto printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Permission denied"), std::string::npos) << printed;
  EXPECT_TRUE(printed.ends_with("\n"));
  EXPECT_EQ(contents(file), before);

  // The log is read from disk below, so entries still waiting have to be written out first.
  Logger::flush();
  std::string log;
  // Every entry in the folder is joined, so the test does not depend on the log file's name.
  for (const auto& entry : fs::directory_iterator(home.path() / ".tarvixforxcode" / "com.orvan.tarvix")) {
    log += contents(entry.path());
  }
  EXPECT_NE(log.find("  Tarvix: Key Binding Error: Write Failed!\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarvix
