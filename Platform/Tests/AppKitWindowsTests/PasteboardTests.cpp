// The plain-text pasteboard: Qt's clipboard on the offscreen platform, reached from the GUI thread
// and from another thread, the in-memory one, and the process's slot.
#include "AppKitWindows/QtPasteboard.h"
#include "QtTesting/QtTestApplication.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <thread>

namespace tarvix {
namespace {

// The contract both pasteboards share: cleared contents read as nullopt, while an empty string
// that was set reads back as an empty string. Quotes, braces and the line break must come back
// unchanged.
void expectPlainText(Pasteboard& pasteboard) {
  pasteboard.clearContents();
  EXPECT_EQ(pasteboard.string(), std::nullopt);
  pasteboard.setString("let a = \"{{clipboard}}\"\n");
  EXPECT_EQ(pasteboard.string(), "let a = \"{{clipboard}}\"\n");
  pasteboard.setString("");
  EXPECT_EQ(pasteboard.string(), "");
  pasteboard.clearContents();
  EXPECT_EQ(pasteboard.string(), std::nullopt);
}

TEST(PasteboardTest, PlainTextInAndOut) {
  QtPasteboard qt;
  expectPlainText(qt);
  InMemoryPasteboard memory;
  expectPlainText(memory);
}

TEST(PasteboardTest, AnotherThreadReachesTheClipboardThroughTheGUIThread) {
  QtPasteboard pasteboard;
  pasteboard.setString("copied");
  std::optional<std::string> read;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    read = pasteboard.string();
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  reader.join();
  EXPECT_EQ(read, "copied");
}

TEST(PasteboardTest, TheGeneralPasteboardIsTheOneInstalled) {
  const auto installed = std::make_shared<InMemoryPasteboard>();
  {
    ScopedPasteboard scope(installed);
    EXPECT_EQ(Pasteboard::general(), installed);
  }
  // Leaving the block ends the replacement, and a usable general pasteboard must remain.
  EXPECT_NE(Pasteboard::general(), installed);
  ASSERT_TRUE(Pasteboard::general());
}

}  // namespace
}  // namespace tarvix
