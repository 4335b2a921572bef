// What the page's links open: web, mail and file URLs, paths of the open project, command links, and
// never a program.
#include "AppConfig/AppConfig.h"
#include "BusTesting/PrivateBus.h"
#include "ChatPageServices/ChatLinks.h"
#include "ChatProjectFixture.h"
#include "CommonTesting/BundleTree.h"
#include "Foundation/Bundle.h"

#include <sys/stat.h>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using Kind = LinkAction::Kind;

// Builds a project with plain files, an executable script, an app-like folder and symbolic links
// that lead out of it, so that a refusal can be traced to what a path is and not to its absence.
class ChatLinksTest : public ChatProjectTest {
 protected:
  ChatLinksTest() {
    Bundle::setMainForTesting(bundles.bundle(testing::BundleKind::service));
    // Resolved first, because the temporary directory may itself be reached through a link and the
    // tests work with resolved paths.
    outside = fs::canonical(testing::makeTemporaryDirectory("ChatOutside"));
    std::ofstream(outside / "x") << "x";
    write("src/App.m");
    // The space in the folder name shows whether paths are percent-encoded when they become URLs.
    write("My Docs/notes.txt");
    write("run.sh", "#!/bin/sh\n");
    ::chmod((project / "run.sh").c_str(), 0755);
    fs::create_directories(project / "Tool.app" / "Contents");
    // One link leads out of the project to a plain file and the next one to a program, so both
    // kinds of escape are covered.
    fs::create_symlink(outside / "x", project / "escape");
    fs::create_symlink("/bin/sh", project / "shell");
  }
  ~ChatLinksTest() override {
    Bundle::setMainForTesting(std::nullopt);
    // Main bundle and platform are global. They are put back in the destructor, which also runs
    // after a failed expectation, so that later tests do not inherit them.
    AppConfig::setPlatform(AppConfig::PlatformType::internal);
    fs::remove_all(outside);
  }

  testing::BundleTree bundles;
  fs::path outside;
};

TEST_F(ChatLinksTest, LinksOpenWhatTheyNameAndNothingElse) {
  // When both temporary folders have the same parent, this path reaches a file that exists, so the
  // refusal cannot come from a missing file.
  const std::string relativeToOutside = "/../" + outside.filename().string() + "/x";
  struct Case {
    std::string link;
    LinkAction action;
  };
  // An expected `{}` is the default action, for links that open nothing. Project paths need a
  // leading slash and are taken literally: "/My Docs/notes.txt" opens with its space encoded,
  // while "/My%20Docs/notes.txt" finds no such folder. The case with a NUL gives its length, 10
  // characters of path plus the NUL and "x", because the literal would otherwise end at the NUL
  // and equal the valid "/src/App.m".
  for (const Case& testCase : std::vector<Case>{
           {"https://example.com/a?b=1", {Kind::openURL, "https://example.com/a?b=1"}},
           {"http://example.com", {Kind::openURL, "http://example.com"}},
           {"mailto:a@example.com", {Kind::openURL, "mailto:a@example.com"}},
           {"https://example.com/a b", {}},
           {"/src/App.m", {Kind::openURL, fileURL(project / "src/App.m", false)}},
           {"/src", {Kind::openURL, fileURL(project / "src", true)}},
           {"/My Docs/notes.txt", {Kind::openURL, "file://" + project.string() + "/My%20Docs/notes.txt"}},
           {"src/App.m", {}},
           {"/My%20Docs/notes.txt", {}},
           {"/missing.m", {}},
           {relativeToOutside, {}},
           {"/../../etc/passwd", {}},
           {"/escape", {}},
           {"/Tool.app", {}},
           {"/Tool.app/Contents", {Kind::openURL, fileURL(project / "Tool.app/Contents", true)}},
           {"/run.sh", {}},
           {"/shell", {}},
           {"file:///bin/sh", {}},
           {"file://" + project.string() + "/run.sh", {}},
           {"file://" + project.string() + "/Tool.app/", {}},
           {"file://" + project.string() + "/src/App.m",
            {Kind::openURL, "file://" + project.string() + "/src/App.m"}},
           {"javascript:alert(1)", {}},
           {"ftp://example.com/x", {}},
           {std::string("/src/App.m\0x", 12), {}},
           {"//command:orvan.tarvix.openSettings", {Kind::openSettings, ""}},
           {"//command:orvan.tarvix.other", {}},
       }) {
    EXPECT_EQ(linkClickAction(testCase.link, project), testCase.action) << testCase.link;
  }
  // Without an open project there is no root to resolve the path against, so even a path that
  // opened above is refused.
  EXPECT_EQ(linkClickAction("/src/App.m", std::nullopt), LinkAction{});
}

TEST_F(ChatLinksTest, HelpAndFeedbackPagesFollowThePlatform) {
  const std::string production = AppConfig::productionServiceBase();
  const std::string internal = AppConfig::internalServiceBase();
  AppConfig::setPlatform(AppConfig::PlatformType::internal);
  EXPECT_EQ(linkClickAction("//command:orvan.tarvix.visitHelpDocs", project).url, internal + "/help");
  // Both platforms share the production pages, and help is "/readme" there instead of "/help". The
  // platform set last stays until the fixture's destructor resets it.
  for (auto platform : {AppConfig::PlatformType::saas, AppConfig::PlatformType::poc}) {
    AppConfig::setPlatform(platform);
    EXPECT_EQ(linkClickAction("//command:orvan.tarvix.visitHelpDocs", project).url, production + "/readme");
    EXPECT_EQ(linkClickAction("//command:orvan.tarvix.feedback", project).url,
              production + "/?loadFeedback=true");
  }
}

TEST_F(ChatLinksTest, TheHostAppIsTheNearestAppBundleAbove) {
  EXPECT_EQ(hostAppURL("/A/Host.app/Contents/Applications/TarvixService.app"), fs::path("/A/Host.app"));
  // A trailing slash must not make the service bundle count as its own parent.
  EXPECT_EQ(hostAppURL("/A/Host.app/Contents/Applications/TarvixService.app/"), fs::path("/A/Host.app"));
  const auto hostName = *Bundle::main()->string("HOST_APP_NAME");
  // With no app bundle above, the host is expected beside the service, under the name from the
  // main bundle's HOST_APP_NAME plus ".app". The paths are not created by this test, so the result
  // does not depend on their existence.
  EXPECT_EQ(hostAppURL("/opt/x/TarvixService.app"), fs::path("/opt/x") / (hostName + ".app"));

  // Without the name from an Info.plist the fallback cannot be built, and the answer is empty.
  Bundle::setMainForTesting(outside);  // a bundle without an Info.plist
  EXPECT_EQ(hostAppURL("/opt/x/TarvixService.app"), std::nullopt);
}

TEST_F(ChatLinksTest, PageEventsOpenThroughTheWorkspace) {
  openProject();
  int settingsOpened = 0;
  // One link of each outcome: a file that opens, a path that is refused and a command that calls
  // the settings callback.
  for (const char* link :
       {"/My Docs/notes.txt", "/../../etc/passwd", "//command:orvan.tarvix.openSettings"}) {
    handleLinkClick(JSON(link), [&] { ++settingsOpened; });
  }
  // A payload that is not a string must change nothing, which the exact URL list and the count of
  // 1 below confirm.
  handleLinkClick(JSON(7), [&] { ++settingsOpened; });
  EXPECT_EQ(workspace->openedURLs(),
            std::vector<std::string>{"file://" + project.string() + "/My%20Docs/notes.txt"});
  EXPECT_EQ(settingsOpened, 1);
}

// Notes URLs and launches in separate lists and reports success without opening or starting
// anything.
class RecordingOpener final : public URLOpener {
 public:
  bool openURL(const std::string& url) override {
    urls.push_back(url);
    return true;
  }
  bool launchApplication(const fs::path& executable) override {
    launched.push_back(executable);
    return true;
  }
  std::vector<std::string> urls;
  std::vector<fs::path> launched;
};

TEST(ChatHostAppTest, OpeningTheHostAppStartsItsExecutable) {
  // This test does not use the fixture, so it sets up the main thread, the home and the bundles
  // itself.
  MainExecutor::shared()->bindToCurrentThread();
  testing::TemporaryHome home;
  testing::BundleTree bundles;
  const auto executable = bundles.executable(testing::BundleKind::host);
  fs::create_directories(executable.parent_path());
  fs::copy_file("/bin/true", executable);
  Bundle::setMainForTesting(bundles.bundle(testing::BundleKind::service));
  testing::PrivateBus bus{home.path()};
  auto workspace = runOnMainUntilDone(BusWorkspace::open(bus.connect()));
  auto opener = std::make_shared<RecordingOpener>();
  workspace->setOpener(opener);
  // `openHostApp()` takes no arguments, so the workspace with the recorder is handed over through
  // the shared instance.
  NSWorkspace::setShared(workspace);

  openHostApp();
  EXPECT_EQ(opener->launched, std::vector<fs::path>{executable});
  EXPECT_TRUE(opener->urls.empty());

  // The shared reference goes first, then the local one, and the executors are drained while the
  // bus and the temporary home still exist.
  NSWorkspace::setShared(nullptr);
  workspace.reset();
  drainExecutors();
  Bundle::setMainForTesting(std::nullopt);
}

// A link named "X.app" that points at a plain folder holding Contents/MacOS/X: the workspace would
// start X from the name, so the link is refused by its name, and a link that opens opens the resolved
// path that was checked.
TEST_F(ChatLinksTest, ALinkNamedAsABundleIsRefusedAndNothingIsLaunched) {
  // Resolved so that the URL expected at the end equals the resolved target of the link.
  const auto folder = fs::canonical(testing::makeTemporaryDirectory("ChatLinkTargets"));
  const auto plain = folder / "plain";
  fs::create_directories(plain / "Contents" / "MacOS");
  fs::copy_file("/bin/true", plain / "Contents" / "MacOS" / "Launcher");
  fs::create_symlink(plain, folder / "Launcher.app");
  std::ofstream(folder / "notes.txt") << "notes";
  fs::create_symlink(folder / "notes.txt", folder / "link to notes");
  RecordingOpener opener;
  // What the workspace does with each decision: it starts a bundle's executable, opens anything else.
  auto click = [&](const std::string& link, const std::optional<fs::path>& root) {
    const auto action = linkClickAction(link, root);
    // A refused link stops here and leaves no entry in either list.
    if (action.kind != Kind::openURL) return;
    if (auto executable = applicationExecutable(action.url)) {
      opener.launchApplication(*executable);
    } else {
      opener.openURL(action.url);
    }
  };

  // Three spellings of the same link. The last goes through "plain/..", which leads back to the
  // folder, and ends in a slash, so the check cannot rest on the raw text of the URL.
  for (const auto& link :
       {fileURL(folder / "Launcher.app", true), "file://" + folder.string() + "/Launcher.app",
        "file://" + folder.string() + "/plain/../Launcher.app/"}) {
    click(link, std::nullopt);
  }
  // The same link once more, now as a path inside an open project.
  click("/Launcher.app", folder);
  click("file://" + folder.string() + "/link%20to%20notes", std::nullopt);
  // `front()` is evaluated only when the expectation fails, and then the list has an element.
  EXPECT_TRUE(opener.launched.empty()) << opener.launched.front();
  // Of the five clicks only the one on the notes link opens, and it is recorded as the target
  // file, not as the link.
  EXPECT_EQ(opener.urls, std::vector<std::string>{fileURL(folder / "notes.txt", false)});
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tarvix
