// The agent's downloads: the executable and its checksum per version, tampering, unknown versions.
#include "HTTPClient/HTTPClient.h"
#include "MakerServiceCore/AgentDownloads.h"

#include <gtest/gtest.h>

namespace tarvix::maker {
namespace {

class AgentDownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the test's thread the main one, which runOnMainUntilDone relies on to drive the
    // client's task to its end.
    MainExecutor::shared()->bindToCurrentThread();
    server.start();
  }

  HTTPResponse get(const std::string& path) {
    return runOnMainUntilDone(HTTPClient::shared().send(HTTPRequest{.url = server.baseURL() + path}));
  }

  Server server;
  // Declared after server because install needs it; members are initialised in this order.
  std::shared_ptr<AgentDownloads> agents = AgentDownloads::install(server);
};

TEST(AgentChecksumTest, IsTheLowercaseHexDigestOfTheBytes) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(AgentDownloadsTest, ServesTheExecutableAndItsChecksumPerVersion) {
  agents->serveExecutable("1.7.0", "internal agent");
  // The two versions share a prefix, so the different bodies below show that a version is matched
  // whole.
  agents->serveExecutable("1.7.0-saas", "saas agent");

  const auto executable = get("/agent/1.7.0-saas/tarvix-macos-x64");
  EXPECT_EQ(executable.status, 200);
  EXPECT_EQ(executable.body, "saas agent");
  // "saas agent" is ten bytes long.
  EXPECT_EQ(executable.headers.value("Content-Length"), "10");
  EXPECT_EQ(get("/agent/1.7.0-saas/sha256").body, sha256Hex("saas agent"));
  EXPECT_EQ(get("/agent/1.7.0/tarvix-macos-x64").body, "internal agent");
  EXPECT_EQ(get(AgentDownloads::checksumPath("1.7.0")).body, sha256Hex("internal agent"));
}

TEST_F(AgentDownloadsTest, ATamperedExecutableKeepsTheOriginalChecksum) {
  agents->serveExecutable("1.7.0", "original");
  // Both texts have eight bytes and differ only in the first, so the length gives nothing away and
  // only the digest tells them apart.
  agents->replaceExecutableKeepingChecksum("1.7.0", "0riginal");
  EXPECT_EQ(get("/agent/1.7.0/tarvix-macos-x64").body, "0riginal");
  EXPECT_EQ(get("/agent/1.7.0/sha256").body, sha256Hex("original"));

  // The text is served exactly as given, trailing newline included, so a test can choose the form
  // of the checksum answer.
  agents->setChecksumText("1.7.0", sha256Hex("0riginal") + "\n");
  EXPECT_EQ(get("/agent/1.7.0/sha256").body, sha256Hex("0riginal") + "\n");
}

TEST_F(AgentDownloadsTest, UnknownOrRemovedVersionsAnswerNotFound) {
  EXPECT_EQ(get("/agent/9.9.9/tarvix-macos-x64").status, 404);
  agents->serveExecutable("1.7.0", "agent");
  agents->remove("1.7.0");
  EXPECT_EQ(get("/agent/1.7.0/tarvix-macos-x64").status, 404);
  EXPECT_EQ(get("/agent/1.7.0/sha256").status, 404);
  // A checksum can be set for a version that has no executable: the checksum path then answers
  // while the executable's path stays 404.
  agents->setChecksumText("2.0", "only a checksum");
  EXPECT_EQ(get("/agent/2.0/tarvix-macos-x64").status, 404);
  EXPECT_EQ(get("/agent/2.0/sha256").body, "only a checksum");
}

}  // namespace
}  // namespace tarvix::maker
