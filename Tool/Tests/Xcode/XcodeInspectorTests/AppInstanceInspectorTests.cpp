// An application as the Xcode model sees it, and the per-language suggestion switch.
#include "Foundation/Bundle.h"
#include "Preferences/UserDefaultsStore.h"
#include "XcodeInspector/AppInstanceInspector.h"
#include "XcodeInspector/DisabledLanguageList.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

namespace tarvix {
namespace {

using AppInstanceInspectorTest = XcodeTestCase;

TEST_F(AppInstanceInspectorTest, ARunningXcode) {
  auto inspector = AppInstanceInspector::make(xcode.run(*workspace, false));
  EXPECT_EQ(inspector->processIdentifier(), xcode.pid());
  EXPECT_EQ(inspector->bundleIdentifier(), "com.apple.dt.Xcode");
  EXPECT_EQ(inspector->bundleURL(), "file:///Applications/Xcode.app/");
  EXPECT_TRUE(inspector->isXcode());
  // Xcode was started in the background, so the change to active further down comes from
  // `activate` alone, which also leaves exactly one request.
  EXPECT_FALSE(inspector->isActive());
  EXPECT_FALSE(inspector->isCurrentApp());
  EXPECT_EQ(inspector->appElement(), xcode.application());
  // The element carries its own limit on how long an accessibility call may wait for Xcode to
  // answer.
  EXPECT_EQ(inspector->appElement().effectiveMessagingTimeout(), std::chrono::seconds(2));

  EXPECT_TRUE(inspector->activate());
  EXPECT_TRUE(inspector->isActive());
  EXPECT_EQ(workspace->activationRequests(), std::vector<std::int32_t>{xcode.pid()});
}

TEST_F(AppInstanceInspectorTest, ATerminatedXcodeAnswersFalseButKeepsWhatItCopied) {
  auto inspector = AppInstanceInspector::make(xcode.run(*workspace, true));
  // Ends the application while the inspector still holds it. Questions about its state now answer
  // false, but the bundle identifier and the element's pid are still available.
  workspace->removeApplication(xcode.pid());
  EXPECT_TRUE(inspector->isTerminated());
  EXPECT_FALSE(inspector->isActive());
  EXPECT_FALSE(inspector->isXcode());
  EXPECT_FALSE(inspector->isCurrentApp());
  EXPECT_EQ(inspector->bundleIdentifier(), "com.apple.dt.Xcode");
  EXPECT_EQ(inspector->appElement().pid(), xcode.pid());
  // Activation of an ended application reports failure through its result and does not throw.
  EXPECT_FALSE(inspector->activate());
  EXPECT_TRUE(isXcode(*inspector->runningApplication()));  // the helper does not look at termination
}

TEST_F(AppInstanceInspectorTest, TwoAbsentBundleIdentifiersAreTheSameApp) {
  // The rest of the test rests on this, so it stops here if the program does have an identifier.
  ASSERT_EQ(Bundle::main()->bundleIdentifier(), std::nullopt);  // a test program has none
  auto anonymous = workspace->addApplication({.processIdentifier = 5000});
  auto named = workspace->addApplication({.processIdentifier = 5001, .bundleIdentifier = std::string("a.b")});
  // Two empty optionals compare equal, so an application without an identifier counts as this one.
  // "a.b" against none is unequal. Xcode's identifier is a present value, so the anonymous
  // application cannot match it.
  EXPECT_TRUE(isCurrentApp(*anonymous));
  EXPECT_TRUE(AppInstanceInspector::make(anonymous)->isCurrentApp());
  EXPECT_FALSE(isCurrentApp(*named));
  EXPECT_FALSE(isXcode(*anonymous));
}

TEST_F(AppInstanceInspectorTest, TheDirectoryTest) {
  EXPECT_TRUE(isDirectory(home.path()));
  // A path that does not exist gives false, not an exception.
  EXPECT_FALSE(isDirectory(home.path() / "missing"));
}

class DisabledLanguageListTest : public XcodeTestCase {
 protected:
  ~DisabledLanguageListTest() override {
    // The shared reference is cleared before the fixture's own so that the inspector can go, and
    // the minute lets its timed work come due before the next test.
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
    clock->advance(1min);
  }
  // Reads the preference itself, so the tests check what was written and not only what the list
  // reports.
  std::vector<std::string> stored() {
    return value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::suggestionFeatureDisabledLanguageList);
  }
  // Writes past the list, which must then answer from the new value without being told of the
  // change.
  void store(const std::vector<std::string>& languages) {
    set(*sharedUserDefaults(), languages, &UserDefaultPreferenceKeys::suggestionFeatureDisabledLanguageList);
  }

  // One object serves the whole process. A test can still expect an empty list at first because
  // the entries are kept in the user defaults.
  DisabledLanguageList& list = DisabledLanguageList::shared();
  std::shared_ptr<XcodeInspector> inspector;
};

TEST_F(DisabledLanguageListTest, DisablingAndEnabling) {
  const auto swift = CodeLanguage::builtIn(LanguageIdentifier::swift);
  const auto objectiveC = CodeLanguage::builtIn(LanguageIdentifier::objectiveC);
  EXPECT_TRUE(list.list().empty());
  EXPECT_TRUE(list.isEnabled(swift));

  list.disable(swift);
  list.disable(objectiveC);
  // Entries are the languages' raw values, in the order in which they were disabled.
  EXPECT_EQ(stored(), (std::vector<std::string>{"swift", "objective-c"}));
  EXPECT_FALSE(list.isEnabled(swift));

  // The doubled entry tells the two operations apart: disabling leaves all three entries
  // untouched, while enabling removes both copies and keeps "objective-c".
  store({"swift", "swift", "objective-c"});
  list.disable(swift);  // already listed: nothing is written
  EXPECT_EQ(stored(), (std::vector<std::string>{"swift", "swift", "objective-c"}));
  list.enable(swift);  // every entry goes
  EXPECT_EQ(stored(), std::vector<std::string>{"objective-c"});
  // Swift is no longer listed, so enabling it again changes nothing.
  list.enable(swift);
  EXPECT_EQ(list.list(), std::vector<std::string>{"objective-c"});
}

TEST_F(DisabledLanguageListTest, PlainTextIsARawValueLikeAnyOther) {
  EXPECT_TRUE(list.isEnabled(CodeLanguage::plaintext()));
  store({"plaintext"});
  EXPECT_FALSE(list.isEnabled(CodeLanguage::plaintext()));
  // A language that is not built in is looked up in the same way, and "lisp" is not in the stored
  // list.
  EXPECT_TRUE(list.isEnabled(CodeLanguage::other("lisp")));
}

TEST_F(DisabledLanguageListTest, TheActiveDocumentsLanguage) {
  inspector = XcodeInspector::make(FakeWorkspace::make());
  XcodeInspector::setSharedForTesting(inspector);
  clock->runDue();
  // Without a document there is no language at all, which differs from the plain text given below
  // for a document whose name has no extension.
  EXPECT_EQ(list.activeDocumentLanguage(), std::nullopt);
  // The URL is set directly on the inspector, so no Xcode window is needed. The `.swift` extension
  // decides the language.
  inspector->activeDocumentURL().set(FileURL("/Users/a/App/main.swift"));
  EXPECT_EQ(list.activeDocumentLanguage(), CodeLanguage::builtIn(LanguageIdentifier::swift));
  inspector->activeDocumentURL().set(FileURL("/Users/a/App/notes"));
  EXPECT_EQ(list.activeDocumentLanguage(), CodeLanguage::plaintext());
}

}  // namespace
}  // namespace tarvix
