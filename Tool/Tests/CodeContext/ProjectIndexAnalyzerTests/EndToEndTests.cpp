// End to end on a sample project: the xcodebuild stand-in indexes its Swift and Objective-C sources,
// the process-wide kind of analyzer reads the index, and the neighbour context of an open Swift file
// (and of an Objective-C implementation) comes back with the declaring sources of the types used
// above the caret, once the set-up has finished.
#include <gtest/gtest.h>

#include "EditorModel/TextLines.h"
#include "Foundation/Bundle.h"
#include "NeighborSourceFinder/NeighborSourceFinder.h"
#include "ProjectFixture.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using EndToEndTests = testing::ProjectFixture;
using testing::writeFile;

// Follows a lookup from editor state, through update and the analyzer's index, to the neighbour
// sources left in the context. Each test builds a project first and then writes the open file,
// whose text reaches update through EditorInformation. The Swift test makes its first update
// before the index is ready, while the Objective-C test prepares the analyzer beforehand.
EditorInformation editorInformation(const fs::path& project, const std::string& relativePath,
                                    std::string text, CursorPosition caret, CodeLanguage language) {
  EditorInformation information;
  // The caret serves as both ends of the single range, which makes it an empty selection.
  information.editorContent.emplace(text, breakLines(text), std::vector<CursorRange>{{caret, caret}}, caret,
                                    0, std::vector<std::string>{});
  information.documentURL = fileURL(project / relativePath, false);
  information.projectRootURL = fileURL(project, true);
  information.relativePath = relativePath;
  information.language = std::move(language);
  return information;
}

TEST_F(EndToEndTests, ASwiftNeighbourLookupReturnsTheDeclaringSource) {
  // The space in the project name takes the whole path, from build to lookup, through a folder
  // name that needs correct quoting.
  const fs::path project = makeProject("Sample App", testing::kSources);
  const std::string text =
      "import Foundation\n\nfunc render(view: View) {\n  let m: Model = view.model!\n  \n}\n";
  // Written after makeProject has run the build, so the index holds the declarations in the other
  // sources but not this file.
  writeFile(project / "Sources/Render.swift", text);
  auto analyzer = std::make_shared<Analyzer>();
  ActiveDocumentNeighborSourceContext context{
      "/",         "/", "", CodeLanguage::builtIn(LanguageIdentifier::swift), "", {}, CursorPosition::zero(),
      std::nullopt};

  const CodeLanguage swift = CodeLanguage::builtIn(LanguageIdentifier::swift);
  update(context, editorInformation(project, "Sources/Render.swift", text, {4, 2}, swift), analyzer);
  ASSERT_TRUE(context.neighborSourceContext);
  EXPECT_TRUE(context.neighborSourceContext->context.empty()) << "the index is still being set up";
  // Blocks until the index is ready; otherwise the filled result expected below would depend on
  // timing.
  analyzer->waitForSetUps();

  // The same line again does not recompute; the next line does.
  update(context, editorInformation(project, "Sources/Render.swift", text, {4, 0}, swift), analyzer);
  // Only the column changed, from {4, 2} to {4, 0}, so the empty result from before the set-up
  // stays although the index could now answer.
  EXPECT_TRUE(context.neighborSourceContext->context.empty());
  update(context, editorInformation(project, "Sources/Render.swift", text, {3, 2}, swift), analyzer);
  ASSERT_TRUE(context.neighborSourceContext);
  std::vector<std::string> names;
  for (const auto& entry : context.neighborSourceContext->context) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"View", "Model"}));
  // The import and the doc comment are gone but their line breaks remain, hence the three leading
  // ones. The slashes in the URL and the division survive, and the space before the removed
  // trailing comment stays.
  EXPECT_EQ(context.neighborSourceContext->context[1].signature,
            "\n\n\nstruct Model: Codable {\n  let url = \"https://example.com/a\" \n  var half: Int { total "
            "/ 2 }\n}");
  EXPECT_EQ(context.neighborSourceContext->context[1].occurrence.location.path,
            (project / "Sources/Model.swift").string());
}

TEST_F(EndToEndTests, AnObjectiveCNeighbourLookupReturnsTheDeclaringFile) {
  const fs::path project = makeProject("Sample", testing::kSources);
  const std::string text =
      "#import \"Legacy.h\"\n@implementation Runner\n- (void)go:(Legacy *)legacy {\n}\n@end\n";
  writeFile(project / "Sources/Runner.m", text);
  auto analyzer = std::make_shared<Analyzer>();
  // With the set-up started and awaited here, the first update can already return sources, and no
  // move to another line is needed.
  analyzer->prepare(project.string());
  analyzer->waitForSetUps();
  ActiveDocumentNeighborSourceContext context{
      "/",         "/", "", CodeLanguage::builtIn(LanguageIdentifier::swift), "", {}, CursorPosition::zero(),
      std::nullopt};
  update(context,
         editorInformation(project, "Sources/Runner.m", text, {3, 0},
                           CodeLanguage::builtIn(LanguageIdentifier::objectiveC)),
         analyzer);
  ASSERT_TRUE(context.neighborSourceContext);
  // Stops the test on a wrong count, before element 0 is read. Runner, which the open file itself
  // implements, and NSObject, which the project does not declare, must not appear.
  ASSERT_EQ(context.neighborSourceContext->context.size(), 1u);
  EXPECT_EQ(context.neighborSourceContext->context[0].name, "Legacy");
  // The source comes from Legacy.h, not from the implementation in Legacy.m, with its comment
  // stripped.
  EXPECT_EQ(context.neighborSourceContext->context[0].signature,
            "@interface Legacy : NSObject\n- (void)run; \n@end\n");
}

}  // namespace
}  // namespace tarvix
