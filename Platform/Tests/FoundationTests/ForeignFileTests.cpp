// Reading files the system does not own: what lies at the path decides, in bounded time, with a
// clear reason, and a property list is read the same way.
#include "CommonTesting/HostileFiles.h"
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/ForeignFile.h"
#include "Foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using Status = ForeignFile::Status;

// Puts ordinary and awkward things at a path, reads them, and checks the status, the message and
// the bytes that come back. Reads that could hang, such as opening a FIFO that nobody writes to,
// run inside withinBoundedTime, whose result is asserted. The last test puts the same hostile
// kinds through PropertyList::readFile, which reports by exception instead of by status.
class ForeignFileTest : public ::testing::Test {
 protected:
  ~ForeignFileTest() override { fs::remove_all(folder); }

  // Must stay above hostile: members are initialised in the order they are declared, and hostile
  // builds its path from this one.
  fs::path folder = testing::makeTemporaryDirectory("ForeignFile");
  testing::HostileFiles hostile{folder / "hostile", ".plist"};
};

TEST_F(ForeignFileTest, WhatLiesAtThePathDecidesAndNothingIsWaitedOn) {
  // Ten bytes sit right on the limit used below: a maximum of 10 reads them, a maximum of 9 calls
  // the file too large.
  std::ofstream(folder / "sound") << "0123456789";
  fs::create_symlink(folder / "sound", folder / "link");
  fs::create_directories(folder / "folder");
  struct Case {
    fs::path path;
    ForeignFileRules rules;
    Status status;
    std::string problem;
  };
  const ForeignFileRules bounded{.maximumSize = 10};
  const ForeignFileRules noLinks{.maximumSize = 10, .followsLastLink = false};
  // The kinds are picked by their position here and in the table, so reordering kinds() would
  // change which result each row should expect.
  const auto sparse = hostile.kinds()[2].path;
  // A path that goes on below a regular file counts as missing, like one whose last part is
  // absent. A link is followed or refused by the rules alone, even when its target is a sound
  // file.
  for (const auto& testCase : std::vector<Case>{
           {folder / "sound", bounded, Status::read, ""},
           {folder / "sound", {.maximumSize = 9}, Status::tooLarge, " is larger than the limit of 9 bytes."},
           {folder / "link", bounded, Status::read, ""},
           {folder / "link", noLinks, Status::link, " is a link, which is not followed here."},
           {folder / "missing", bounded, Status::missing, " does not exist."},
           {folder / "sound" / "below", bounded, Status::missing, " does not exist."},
           {folder / "folder", bounded, Status::notRegularFile, " is not a regular file."},
           {hostile.fifo(), bounded, Status::notRegularFile, " is not a regular file."},
           {hostile.kinds()[1].path, bounded, Status::notRegularFile, " is not a regular file."},
           {sparse,
            {.maximumSize = 64 * 1024 * 1024},
            Status::tooLarge,
            " is larger than the limit of 67108864 bytes."},
           {hostile.kinds()[3].path, noLinks, Status::link, " is a link, which is not followed here."},
       }) {
    SCOPED_TRACE(testCase.path.string());
    // Declared outside the lambda so that the result is still there for the checks after it.
    ForeignFile file;
    ASSERT_TRUE(hostile.withinBoundedTime([&] { file = readForeignFile(testCase.path, testCase.rules); }));
    EXPECT_EQ(file.status, testCase.status);
    EXPECT_EQ(file.problem(testCase.path),
              testCase.problem.empty() ? "" : testCase.path.string() + testCase.problem);
    // Bytes come only with the status read; a file that is too large does not hand over its first
    // part.
    EXPECT_EQ(file.bytes, testCase.status == Status::read ? "0123456789" : "");
  }
}

TEST_F(ForeignFileTest, AnUnreadableFileSaysWhy) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  std::ofstream(folder / "closed") << "x";
  // The owner loses read access too, yet the destructor can still delete the file, as that depends
  // on the folder's permissions.
  fs::permissions(folder / "closed", fs::perms::none);
  const auto file = readForeignFile(folder / "closed", {.maximumSize = 10});
  EXPECT_EQ(file.status, Status::unreadable);
  EXPECT_EQ(file.problem(folder / "closed"),
            (folder / "closed").string() + " cannot be read: Permission denied.");
}

TEST_F(ForeignFileTest, APropertyListThatNeverEndsIsAClearErrorInBoundedTime) {
  for (const auto& kind : hostile.kinds()) {
    SCOPED_TRACE(kind.name);
    std::string message;
    ASSERT_TRUE(hostile.withinBoundedTime([&] {
      try {
        const auto plist = PropertyList::readFile(kind.path);
        // For a kind that must fail, a successful read leaves a text without the expected prefix,
        // so the check after the loop's continue reports it.
        message = kind.name == "outside" ? "read" : "read by mistake";
      } catch (const PropertyListError& error) {
        message = error.what();
      }
    }));
    if (kind.name == "outside") {
      EXPECT_NE(message, "read by mistake");  // a sound file, if not a property list: its own error
      continue;
    }
    // Only the start is compared, because the reason that follows the path differs from kind to
    // kind.
    EXPECT_TRUE(message.starts_with("Cannot read property list: " + kind.path.string())) << message;
  }
}

}  // namespace
}  // namespace tarvix
