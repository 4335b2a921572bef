// Every character that the windows and the chat page draw is covered by a font installed on this
// machine (scripts/setup installs them: Latin and monospace, CJK, emoji), so that none shows as an
// empty box. The characters are read from the sources that hold those texts: the chat page, the
// programs' and the feature modules' views and strings, and the stand-in Xcode's window.
#include "QtTesting/QtTestApplication.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QString>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// The folders whose files hold what a person reads on the screen; tests and their fixtures aside.
const std::vector<fs::path> textSources = {
    "Peers/ChatPage", "Core/Sources", "Tool/Sources/Toasts/ToastViews", "app", "service", "Peers/Xcode"};

bool isTextFile(const fs::path& path) {
  static const std::set<std::string> extensions = {".cpp", ".h", ".js", ".html", ".css", ".json", ".swift"};
  return extensions.contains(path.extension().string());
}

// Each character beyond ASCII, with the first file it appears in.
std::map<char32_t, std::string> charactersShown() {
  std::map<char32_t, std::string> characters;
  const fs::path root = TARVIX_SOURCE_DIR;
  for (const auto& folder : textSources) {
    for (auto it = fs::recursive_directory_iterator(root / folder); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_directory() && it->path().filename() == "Tests") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || !isTextFile(it->path())) continue;
      std::ifstream file(it->path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(file), {}};
      for (char32_t character : QString::fromUtf8(bytes.data(), qsizetype(bytes.size())).toUcs4()) {
        if (character >= 0x80 && character != 0xFFFD && character != 0xFE0F)
          characters.emplace(character, fs::relative(it->path(), root).string());
      }
    }
  }
  return characters;
}

TEST(FontCoverageTest, EveryCharacterTheWindowsAndThePageDrawHasAnInstalledFont) {
  const auto characters = charactersShown();
  ASSERT_TRUE(characters.contains(U'获')) << "the menu's Chinese commands are among the texts";
  ASSERT_TRUE(characters.contains(U'👍')) << "the page's emoji buttons are among the texts";

  std::vector<QFontMetrics> fonts;
  for (const QString& family : QFontDatabase::families()) fonts.emplace_back(QFont(family));
  ASSERT_FALSE(fonts.empty()) << "no font is installed: run scripts/setup";

  std::string missing;
  for (const auto& [character, file] : characters) {
    bool covered = false;
    for (const auto& font : fonts) {
      if ((covered = font.inFontUcs4(character))) break;
    }
    if (!covered)
      missing += QString::fromUcs4(&character, 1).toStdString() + " U+" +
                 QString::number(uint(character), 16).toUpper().toStdString() + " (in " + file + ")\n";
  }
  EXPECT_TRUE(missing.empty()) << "no installed font draws these, add a font to scripts/setup:\n" << missing;

  // The code font: a monospace family, as the suggestion panel and the chat page's code ask for.
  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  EXPECT_TRUE(QFontInfo(fixed).fixedPitch()) << QFontInfo(fixed).family().toStdString();
}

}  // namespace
}  // namespace tarvix
