// The trust check and its grant list, through the API and through the axtrust command.
#include "Accessibility/AXTrust.h"
#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/Bundle.h"
#include "Foundation/Process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace tarvix {
namespace {

using testing::BundleKind;

// Checks the list of granted bundle identifiers from three sides: the API inside this process, the
// axtrust program run as a child, and the list file class on its own. The fixture's temporary home
// gives each test an empty list, which the child shares through its HOME. Whether this process is
// trusted depends on its main bundle, so tests that need an identity set one first and the fixture
// takes it back.
class TrustTest : public ::testing::Test {
 protected:
  // The main bundle is set for the whole process; left in place, it would give an identity to the
  // test that expects none.
  void TearDown() override { Bundle::setMainForTesting(std::nullopt); }

  // The child gets this process's environment with HOME replaced, so that it reads and writes the
  // list in the test's home and not the user's.
  ProcessResult axtrust(std::vector<std::string> arguments) {
    auto environment = currentProcessEnvironment();
    environment["HOME"] = home.path().string();
    return Process::run(
        {.executable = AXTRUST_PATH, .arguments = std::move(arguments), .environment = environment});
  }

  testing::TemporaryHome home;
};

TEST_F(TrustTest, TheProcessIsTrustedWhileItsBundleIdentifierIsGranted) {
  testing::BundleTree bundles;
  // From here on the process has the service's bundle identifier, which is what the trust check
  // looks up.
  Bundle::setMainForTesting(bundles.bundle(BundleKind::service));
  const std::string service = "com.orvan.tarvix.xpcservice";
  EXPECT_FALSE(AXIsProcessTrusted());

  AXTrustList::grant("com.example.other");
  EXPECT_FALSE(AXIsProcessTrusted());
  AXTrustList::grant(service);
  // Granting again is harmless: the comparison below finds the identifier once, after the one
  // granted before it.
  AXTrustList::grant(service);
  EXPECT_TRUE(AXIsProcessTrusted());
  EXPECT_EQ(AXTrustList::grantedIdentifiers(), (std::vector<std::string>{"com.example.other", service}));

  struct stat info {};
  ASSERT_EQ(::stat(AXTrustList::path().c_str(), &info), 0);
  // `st_mode` holds the file type as well, so the mask keeps the permission bits: the owner may
  // read and write, nobody else may do anything.
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  AXTrustList::revoke(service);
  // Revoking what is no longer granted is not an error and leaves the other entry in place.
  AXTrustList::revoke(service);
  EXPECT_FALSE(AXIsProcessTrusted());
  EXPECT_EQ(AXTrustList::grantedIdentifiers(), (std::vector<std::string>{"com.example.other"}));
}

TEST_F(TrustTest, AProcessWithoutBundleIdentifierIsNeverTrusted) {
  EXPECT_FALSE(AXIsProcessTrusted());  // the test program has no Info.plist
}

TEST_F(TrustTest, InvalidIdentifiersAreRefusedAndChangeNothing) {
  AXTrustList::grant("com.example.kept");
  for (const std::string& bad :
       std::vector<std::string>{"", "has space", "line\nbreak", "semi;colon", std::string(256, 'a')}) {
    EXPECT_THROW(AXTrustList::grant(bad), std::invalid_argument) << bad;
    EXPECT_THROW(AXTrustList::revoke(bad), std::invalid_argument) << bad;
    // Asking about a malformed identifier does not throw as changing it does; the answer is just
    // false.
    EXPECT_FALSE(AXTrustList::isGranted(bad));
  }
  EXPECT_EQ(AXTrustList::grantedIdentifiers(), (std::vector<std::string>{"com.example.kept"}));
}

TEST_F(TrustTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> writers;
  for (int index = 0; index < 8; ++index) {
    // Each thread adds its own identifier to the same file. If two of them read the list before
    // either wrote it back, one entry would be lost and the count would fall below 8.
    writers.emplace_back([index] { AXTrustList::grant("com.example.app" + std::to_string(index)); });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(AXTrustList::grantedIdentifiers().size(), 8U);
}

TEST_F(TrustTest, TheCommandGrantsAndRevokes) {
  auto granted = axtrust({"grant", "com.orvan.tarvix.xpcservice"});
  EXPECT_TRUE(granted.termination.succeeded()) << granted.standardError;
  EXPECT_TRUE(AXTrustList::isGranted("com.orvan.tarvix.xpcservice"));

  auto revoked = axtrust({"revoke", "com.orvan.tarvix.xpcservice"});
  EXPECT_TRUE(revoked.termination.succeeded()) << revoked.standardError;
  // The child changed the file after this process had already read it as granted, so the answer
  // has to come from the file's present state and not from an earlier read.
  EXPECT_FALSE(AXTrustList::isGranted("com.orvan.tarvix.xpcservice"));
}

TEST_F(TrustTest, TheCommandRefusesBadInput) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "usage: axtrust grant|revoke <bundle-identifier>\n"},
      {{"grant"}, "usage: axtrust grant|revoke <bundle-identifier>\n"},
      {{"allow", "com.example.app"}, "usage: axtrust grant|revoke <bundle-identifier>\n"},
      {{"grant", "not valid"}, "axtrust: not a bundle identifier: \"not valid\"\n"},
  };
  for (const auto& testCase : cases) {
    auto result = axtrust(testCase.arguments);
    // Wrong usage and a malformed identifier end with the same status; the message tells them
    // apart.
    EXPECT_EQ(result.termination.status, 64);
    EXPECT_EQ(result.standardError, testCase.message);
  }
  EXPECT_TRUE(AXTrustList::grantedIdentifiers().empty());
}

TEST_F(TrustTest, AProgramThatChecksWhileNotGrantedIsListedOnceWithItsName) {
  testing::BundleTree bundles;
  Bundle::setMainForTesting(bundles.bundle(BundleKind::service));
  const std::string service = "com.orvan.tarvix.xpcservice";
  EXPECT_TRUE(AXTrustList::requests().empty());
  EXPECT_FALSE(AXIsProcessTrusted());
  // The first refused check records the request, and the second finds it there, so `requests()`
  // holds one entry.
  EXPECT_FALSE(AXIsProcessTrusted());
  const std::vector<AXTrustRequest> listed{{service, "TarvixService"}};
  EXPECT_EQ(AXTrustList::requests(), listed);

  // A grant and a revoke keep it listed; a granted check asks nothing.
  AXTrustList::grant(service);
  EXPECT_TRUE(AXIsProcessTrusted());
  AXTrustList::revoke(service);
  EXPECT_FALSE(AXIsProcessTrusted());
  EXPECT_EQ(AXTrustList::requests(), listed);

  // A program without a bundle identifier is never listed.
  Bundle::setMainForTesting(std::nullopt);
  EXPECT_FALSE(AXIsProcessTrusted());
  EXPECT_EQ(AXTrustList::requests(), listed);
}

TEST_F(TrustTest, RequestsKeepTheFirstNameAndRefuseWhatTheFileCannotHold) {
  AXTrustList::recordRequest("com.example.app", "Example");
  AXTrustList::recordRequest("com.example.app", "Renamed");
  AXTrustList::recordRequest("com.example.plain", "");
  AXTrustList::recordRequest("com.example.tabbed", "Has\ta tab");
  // "Renamed" is ignored because the identifier is listed already. An empty name, or one with a
  // tab in it, is replaced by the identifier, so the request itself is not lost.
  EXPECT_EQ(AXTrustList::requests(),
            (std::vector<AXTrustRequest>{{"com.example.app", "Example"},
                                         {"com.example.plain", "com.example.plain"},
                                         {"com.example.tabbed", "com.example.tabbed"}}));
  EXPECT_THROW(AXTrustList::recordRequest("not valid", "Name"), std::invalid_argument);
}

TEST_F(TrustTest, AListFileReplacesAnEntryByItsIdentifierAndSkipsLinesItCannotRead) {
  // The test does not create the `lists` folder; the first `put` has to work without it.
  IdentifierListFile list(home.path() / "lists" / "Entries");
  list.put({"com.example.one", "+", "1.0"});
  list.put({"com.example.two", "-", "2.0"});
  // An entry is keyed by its first field. This one takes the place of the first "com.example.one",
  // so it stays ahead of "com.example.two" with its new fields "-" and "1.1".
  list.put({"com.example.one", "-", "1.1"});
  EXPECT_EQ(list.entries(), (std::vector<IdentifierListFile::Entry>{{"com.example.one", "-", "1.1"},
                                                                    {"com.example.two", "-", "2.0"}}));
  // A line break inside a field, a malformed identifier and an entry with no fields at all are
  // refused, and none of them leaves a trace in the entries read below.
  EXPECT_THROW(list.put({"com.example.three", "a\nb"}), std::invalid_argument);
  EXPECT_THROW(list.put({"bad id", "+"}), std::invalid_argument);
  EXPECT_THROW(list.put({}), std::invalid_argument);
  list.remove("com.example.two");
  list.remove("com.example.missing");
  { std::ofstream(list.path(), std::ios::app) << "\nnot an identifier\tx\n"; }
  // The text appended by hand is an empty line and a line whose first field has spaces in it. Both
  // are passed over, and the entry before them is still read.
  EXPECT_EQ(list.entries(), (std::vector<IdentifierListFile::Entry>{{"com.example.one", "-", "1.1"}}));
  EXPECT_EQ(list.entry("com.example.one"), (IdentifierListFile::Entry{"com.example.one", "-", "1.1"}));
  EXPECT_FALSE(list.entry("com.example.two"));
}

}  // namespace
}  // namespace tarvix
