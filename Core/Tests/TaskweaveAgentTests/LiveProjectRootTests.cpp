// The local code search without a root of its own searches the project of the Xcode window in
// focus, as the live Xcode model reads it; with no Xcode running it finds nothing.
#include "CommonTesting/BundleTree.h"
#include "Foundation/Bundle.h"
#include "Taskweave/LiveWorkspace.h"
#include "Taskweave/LocalCodeSearch.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <fstream>

namespace tarvix::Taskweave {
namespace {

namespace fs = std::filesystem;

// Sets up a service bundle and a project on disk, but starts the inspector only on request, so
// that a test can arrange its Xcode windows beforehand.
class LiveProjectRootTest : public XcodeTestCase {
 protected:
  LiveProjectRootTest() {
    Bundle::setMainForTesting(bundles_.bundle(tarvix::testing::BundleKind::service));
    project_ = fs::canonical(tarvix::testing::makeTemporaryDirectory("LiveProject"));
    fs::create_directories(project_ / ".git");
    fs::create_directories(project_ / "App.xcodeproj");
    fs::create_directories(project_ / "src");
    std::ofstream(project_ / "src" / "App.m") << "int main() { return fetchUserName(); }\n";
    hasRipgrep_ = bundles_.placeSystemRipgrep();
  }
  // The shared pointer is cleared before the fixture's own, so that no global reference keeps the
  // inspector alive. The clock then moves on a minute, which wakes sleeps due in that time, before
  // the bundle and the folder go.
  ~LiveProjectRootTest() override {
    XcodeInspector::setSharedForTesting(nullptr);
    inspector_.reset();
    clock->advance(std::chrono::minutes(1));
    Bundle::setMainForTesting(std::nullopt);
    fs::remove_all(project_);
  }

  // Without Xcode there is no application to wait for, and settling on one would only time out.
  void startInspector(bool withXcode = true) {
    inspector_ = XcodeInspector::make(workspace);
    XcodeInspector::setSharedForTesting(inspector_);
    clock->runDue();
    if (withXcode) {
      ASSERT_TRUE(settleUntil([&] { return !inspector_->xcodes().get().empty(); }));
    }
  }

  tarvix::testing::BundleTree bundles_;
  fs::path project_;
  bool hasRipgrep_ = false;
  std::shared_ptr<XcodeInspector> inspector_;
};

TEST_F(LiveProjectRootTest, SearchesTheProjectOfTheFocusedWindow) {
  if (!hasRipgrep_) GTEST_SKIP() << "rg is not installed";
  auto window = xcode.addWorkspaceWindow({.workspacePath = (project_ / "App.xcodeproj").string(),
                                          .documentPath = (project_ / "src" / "App.m").string()});
  // Window, focus and running Xcode are all in place before the inspector starts.
  xcode.focus(window.window, window.sourceEditor);
  xcode.run(*workspace, true);
  startInspector();
  // The window names App.xcodeproj, yet the root is the folder around it.
  EXPECT_EQ(liveProjectRoot(), project_);
  EXPECT_EQ(liveDocumentPath(), project_ / "src" / "App.m");

  // Built without options, so the root can only come from the live window.
  const LocalCodeSearch search;
  auto chunks = runOnMainUntilDone(search.searchKeyword("fetchUserName"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].path, (project_ / "src" / "App.m").string());
  // The repo of a chunk is the name of the root folder.
  EXPECT_EQ(chunks[0].repo, project_.filename().string());
}

TEST_F(LiveProjectRootTest, WithoutXcodeNothingIsSearched) {
  // No root means an empty result, not an error.
  startInspector(false);
  EXPECT_EQ(liveProjectRoot(), std::nullopt);
  const LocalCodeSearch search;
  EXPECT_TRUE(runOnMainUntilDone(search.searchKeyword("fetchUserName")).empty());
}

}  // namespace
}  // namespace tarvix::Taskweave
