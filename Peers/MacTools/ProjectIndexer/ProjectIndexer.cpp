// The indexer; see ProjectIndexer.h.
#include "ProjectIndexer/ProjectIndexer.h"

#include <fstream>
#include <sstream>

#include "ASTParser/ASTTraversal.h"
#include "Foundation/Text.h"
#include "ObjectiveCFocusedCodeFinder/ObjectiveCSyntax.h"
#include "SwiftSyntax/SwiftSyntax.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// The `none` value marks files the indexer leaves alone; C shares the Objective-C value because
// both go through the same parser.
enum class SourceLanguage { swift, objectiveC, none };

// The comparison is case-sensitive and looks at the last extension only, so "A.swift" is Swift
// while "A.SWIFT" is `none`. A header is taken as Objective-C whatever it contains.
SourceLanguage languageOf(const fs::path& path) {
  const std::string extension = path.extension().string();
  if (extension == ".swift") return SourceLanguage::swift;
  if (extension == ".h" || extension == ".m" || extension == ".mm" || extension == ".c") {
    return SourceLanguage::objectiveC;
  }
  return SourceLanguage::none;
}

/// Collects the type declarations of a tree, one occurrence per name token.
class DeclarationCollector : public ASTTreeVisitor {
 public:
  // The lines are a separate copy of the tree's text, kept because `add` needs the whole line
  // before a name to compute a byte column.
  DeclarationCollector(ASTTree tree, SourceLanguage language, std::vector<std::string> lines)
      : ASTTreeVisitor(std::move(tree)), language_(language), lines_(std::move(lines)) {}

  // Children are visited even below a recorded declaration, so nested types get occurrences of
  // their own.
  ASTTreeVisitorContinueKind visit(TSNode node) override {
    if (language_ == SourceLanguage::swift) {
      visitSwift(node);
    } else {
      visitObjectiveC(node);
    }
    return ASTTreeVisitorContinueKind::visitChildren;
  }

  std::vector<IndexOccurrence> occurrences;

 private:
  void visitSwift(TSNode node) {
    const std::string keyword = swiftDeclarationKeyword(node);
    // An extension names a type that is declared elsewhere, so recording it would add a second
    // definition of that type.
    if (keyword.empty() || keyword == "extension") return;
    const auto name = swiftDeclarationName(node);
    if (!name) return;
    add(*name, keyword, "s:" + keyword, IndexSymbolRoles::declaration | IndexSymbolRoles::definition);
  }

  // `roles` doubles as the match flag: it stays 0 for node types that are not collected. An
  // interface and its implementation both keep the kind "class", so for `Foo` both yield
  // "c:objc(class)Foo" and differ only in role.
  void visitObjectiveC(TSNode node) {
    using T = ObjectiveCNodeType;
    const T type = objectiveCNodeType(node);
    std::uint64_t roles = 0;
    std::string kind = "class";
    if (type == T::classInterface) roles = IndexSymbolRoles::declaration;
    if (type == T::classImplementation) roles = IndexSymbolRoles::definition;
    if (type == T::protocolDeclaration) {
      roles = IndexSymbolRoles::declaration;
      kind = "protocol";
    }
    if (roles == 0) return;
    const auto name = objectiveCField(node, ObjectiveCField::name);
    if (!name || !name->node) return;
    add(*name->node, kind, "c:objc(" + kind + ")", roles);
  }

  void add(TSNode name, const std::string& kind, const std::string& usrPrefix, std::uint64_t roles) {
    const std::string text = substring(tree().source(), nsRange(name)).value_or("");
    if (text.empty()) return;
    const CursorPosition start = cursorRange(name).start;
    std::int64_t column = 1;
    if (start.line >= 0 && start.line < static_cast<std::int64_t>(lines_.size())) {
      column += static_cast<std::int64_t>(text::utf16OffsetToByte(
          lines_[static_cast<std::size_t>(start.line)], static_cast<std::size_t>(start.character)));
    }
    // The empty strings and `false` hold the places of the path, module and system flag, which
    // `indexSourceFile` fills in after the walk.
    occurrences.push_back({usrPrefix + text, text, kind, roles, "", "", false, start.line + 1, column});
  }

  SourceLanguage language_;
  std::vector<std::string> lines_;
};

// The text after the last newline is a line too, so "a\n" gives "a" and "", and an empty text
// gives one empty line. The index of a line here is thus its zero-based line number.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// `indexFolder` asks this only about folders found during the walk, so a root folder that is
// itself named "build" is still indexed.
bool isSkippedFolder(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.starts_with(".") || name.ends_with(".xcodeproj") || name.ends_with(".xcworkspace") ||
         name == "DerivedData" || name == "build";
}

}  // namespace

IndexRecord indexSourceFile(const fs::path& path, std::string_view text, const std::string& moduleName,
                            bool isSystem) {
  IndexRecord record{path.string(), moduleName, isSystem, {}};
  const SourceLanguage language = languageOf(path);
  // An unsupported extension gives a record with its path and module but no occurrences.
  if (language == SourceLanguage::none) return record;
  ASTTree tree = language == SourceLanguage::swift ? parseSwift(text)
                                                   : ASTParser(ParsableLanguage::objectiveC).parse(text);
  DeclarationCollector collector(std::move(tree), language, splitLines(text));
  collector.walk();
  for (IndexOccurrence& occurrence : collector.occurrences) {
    occurrence.path = record.sourcePath;
    occurrence.moduleName = moduleName;
    occurrence.isSystem = isSystem;
  }
  record.occurrences = std::move(collector.occurrences);
  return record;
}

IndexingSummary indexFolder(const fs::path& folder, const fs::path& storePath, const std::string& moduleName,
                            bool isSystem) {
  IndexingSummary summary;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  if (error) {
    summary.failures.push_back(folder.string() + ": " + error.message());
    return summary;
  }
  for (fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (it->is_directory(error)) {
      // This stops the next increment from descending; the walk goes on with the folder's
      // siblings.
      if (isSkippedFolder(it->path())) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(error) || languageOf(it->path()) == SourceLanguage::none) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // A file that did not open has its fail bit set, so it is noted and the walk continues. An
    // empty file sets the fail bit on `bytes` only, so it still gets a record.
    if (!in.good() && !in.eof()) {
      summary.failures.push_back(it->path().string() + ": cannot be read");
      continue;
    }
    // The absolute, normalized path keeps the record independent of the working directory and of
    // any ".." in `folder`.
    const fs::path absolute = fs::absolute(it->path()).lexically_normal();
    writeIndexRecord(
        storePath, indexSourceFile(absolute, text::replacingInvalidUTF8(bytes.str()), moduleName, isSystem));
    // Counted only after the record is written; an exception from the store ends the whole run.
    ++summary.files;
  }
  return summary;
}

}  // namespace tarvix
