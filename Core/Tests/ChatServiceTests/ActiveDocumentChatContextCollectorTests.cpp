// The active-document collector: its prompt texts, the functions it offers by scope and state, and
// the focus functions with their progress reports, failures and argument decoding.
#include "ChatService/ActiveDocumentChatContextCollector.h"
#include "CollectorTestSupport.h"

namespace tarvix {
namespace {

using Annotation = EditorInformation::LineAnnotation;

// Tests the collector in three steps: the prompt text of a hand-made context, the functions
// offered when collecting from a scripted editor, and those functions invoked with raw JSON. It
// all turns on one stored context: collectContext fills it from the focused editor, the focus
// functions move its focus, and the next collection decides by that focus what to offer. Tests
// that expect a function to succeed therefore collect first. The prompts in ContextPromptTest are
// compared character for character, and this text opens each of them.
const std::string kHeader =
    "## File and Code Scope\n\nYou can use the following context to answer my questions about the editing "
    "document or code. The context shows only a part of the code in the editing document, and will change "
    "during the conversation, so it may not match our conversation.\n\n";

ActiveDocumentContext swiftContext(CursorRange selection) {
  ActiveDocumentContext context;
  context.relativePath = "A/B.swift";
  context.language = CodeLanguage::builtIn(LanguageIdentifier::swift);
  context.selectionRange = selection;
  return context;
}

// The context range is simply the code range here. The enclosing declarations and both annotation
// lists start empty, and an empty one leaves its section out of the prompt.
ActiveDocumentContext::FocusedContext focused(CursorRange codeRange, std::string code) {
  ActiveDocumentContext::FocusedContext focus;
  focus.codeRange = codeRange;
  focus.contextRange = codeRange;
  focus.code = std::move(code);
  return focus;
}

TEST(ContextPromptTest, WithoutAFocusedContext) {
  auto context = swiftContext(CursorRange::withPairs({3, 0}, {3, 4}));
  // Without a focus the selection range is shown and the parts are one newline apart; with a
  // focus, in the next test, the focused range takes its place and a blank line separates the
  // parts.
  EXPECT_EQ(ActiveDocumentChatContextCollector::contextPrompt(context),
            kHeader +
                "\n\nEditing Document Context: ###\n"
                "Document Relative Path: A/B.swift\n"
                "Language: swift\n"
                "Selection Range [line, character]: CursorRange(start: {3, 0}, end: {3, 4})\n"
                "###");

  context.language = CodeLanguage::other("pascal");
  context.lineAnnotations = {{"Error", 3, "Missing return"}, {"Warning", 9, "Unused"}};
  EXPECT_EQ(
      ActiveDocumentChatContextCollector::contextPrompt(context),
      kHeader +
          "\n\nEditing Document Context: ###\n"
          "Document Relative Path: A/B.swift\n"
          "Language: pascal\n"
          "Line Annotations:\"\"\"\n- Line 3, Error: Missing return\n- Line 9, Warning: Unused\n\"\"\"\n"
          "Selection Range [line, character]: CursorRange(start: {3, 0}, end: {3, 4})\n"
          "###");
}

TEST(ContextPromptTest, WithAFocusedContext) {
  auto context = swiftContext(CursorRange::zero());
  context.focusedContext = focused(CursorRange::withPairs({0, 0}, {1, 1}), "func a() {\n}");
  const std::string opening = kHeader +
                              "When you don't known what I am asking, I am probably referring to the code."
                              "\n\nEditing Document Context: ###\n\n"
                              "Document Relative Path: A/B.swift\n\n"
                              "Language: swift\n\n";
  // Six parts; line 0 is introduced as line 1.
  EXPECT_EQ(ActiveDocumentChatContextCollector::contextPrompt(context),
            opening +
                "Focused Range [line, character]: CursorRange(start: {0, 0}, end: {1, 1})\n\n"
                "Focused Code (start from line 1):\n```swift\nfunc a() {\n}\n```\n\n"
                "###");

  context.focusedContext = focused(CursorRange::withPairs({4, 4}, {6, 5}), "body");
  context.focusedContext->context = {{"struct Counter", "Counter", {}}, {"func f()", "f", {}}};
  context.focusedContext->lineAnnotations = {{"Error", 5, "Bad"}};
  context.focusedContext->otherLineAnnotations = {{"Warning", 12, "Far"}};
  EXPECT_EQ(
      ActiveDocumentChatContextCollector::contextPrompt(context),
      opening +
          "Focused Context:\n```\nstruct Counter\nfunc f()\n```\n\n"
          "Focused Range [line, character]: CursorRange(start: {4, 4}, end: {6, 5})\n\n"
          "Focused Code (start from line 5):\n```swift\nbody\n```\n\n"
          "Annotations Inside Focused Range:\"\"\"\n- Line 5, Error: Bad\n\"\"\"\n\n"
          "Other Annotations:\"\"\"\n(They are not inside the focused code. You don't known how to handle "
          "them until you get the code at the line)\n- Line 12, Warning: Far\n\"\"\"\n\n"
          "###");
}

TEST(ContextPromptTest, TheResultText) {
  EXPECT_EQ(
      FocusRangeResult(CursorRange::withPairs({4, 0}, {9, 12})).readableText(),
      "Editing Document Context is updated to display code at CursorRange(start: {4, 0}, end: {9, 12}).");
}

class CollectorTest : public ChatEditorTestCase {
 protected:
  // Collects as a side effect, so the stored context is refreshed as well. Both a collection that
  // gives nothing and one without functions come back as an empty list.
  std::vector<std::string> functionNames(const std::set<std::string>& scopes) {
    const auto context = collector->collectContext({}, scopes, "q");
    std::vector<std::string> names;
    if (context) {
      for (const auto& function : context->functions) names.push_back(function->name());
    }
    return names;
  }
  /// Calls the function with these arguments on the collector; its reports land in `progress`.
  template <class Function>
  std::string call(const std::string& arguments) {
    // Each call gets a new function but the same recorder, so progress texts add up over a test.
    auto function = std::make_shared<Function>(collector);
    function->setReportProgress(progress.reporter());
    // The two expected failures become strings that a table can compare; another exception is left
    // to fail the test.
    try {
      return run(function->invoke(arguments))->readableText();
    } catch (const FocusFunctionError& error) {
      EXPECT_EQ(error.errorDescription(), error.what());
      return std::string("error: ") + error.what();
    } catch (const DecodingError&) {
      return "decoding error";
    }
  }

  const std::int64_t inIncrement = offsetOfLine(kCounterSource, 6) + 8;
  std::shared_ptr<ActiveDocumentChatContextCollector> collector = ActiveDocumentChatContextCollector::make();
  ProgressRecorder progress;
};

TEST_F(CollectorTest, TheFunctionsForTheCodeScope) {
  // A range of length 0 is a cursor, not a selection. The annotation says 11 and the call below
  // asks for 10, because the function counts lines from zero.
  openFile("Sources/Counter.swift", kCounterSource, CFRange{inIncrement, 0},
           {"Warning: Unused:11 never used"});
  // The scope "c" works as the short form of "code". getCodeAtLine is offered because an
  // annotation lies outside the focused code; without one, in the next test, it is not.
  EXPECT_EQ(functionNames({"c"}), (std::vector<std::string>{"expandFocusRange", "getCodeAtLine"}));

  // The focus moved away from the selection, onto the annotation: moving back is offered, going to
  // another line no longer.
  EXPECT_NE(call<MoveToCodeAroundLineFunction>(R"({"line": 10})").find("updated"), std::string::npos);
  // Collecting again does not pull the focus back to the cursor; if it did, the list would be the
  // one above.
  EXPECT_EQ(functionNames({"code"}), (std::vector<std::string>{"expandFocusRange", "moveToFocusedCode"}));
}

TEST_F(CollectorTest, WithoutAnnotationsOutsideOnlyExpandIsOffered) {
  openFile("Sources/Counter.swift", kCounterSource, CFRange{inIncrement, 0});
  EXPECT_EQ(functionNames({"code", "file"}), std::vector<std::string>{"expandFocusRange"});
}

TEST_F(CollectorTest, TheFileScopeShowsNoFocusedCode) {
  openFile("Sources/Counter.swift", kCounterSource, CFRange{inIncrement, 0},
           {"Warning: Unused:11 never used"});
  const auto context = collector->collectContext({}, {"f"}, "q");
  ASSERT_TRUE(context);
  EXPECT_TRUE(context->functions.empty());
  EXPECT_EQ(context->systemPrompt.find("Focused"), std::string::npos);
  EXPECT_NE(context->systemPrompt.find(
                "Selection Range [line, character]: CursorRange(start: {6, 8}, end: {6, 8})"),
            std::string::npos);
  // The focus is still found and stored; the file scope only keeps it out of the prompt.
  ASSERT_TRUE(collector->activeDocumentContext());
  EXPECT_TRUE(collector->activeDocumentContext()->focusedContext);
}

TEST_F(CollectorTest, OtherScopesGiveNothingButRefreshTheStoredContext) {
  openFile("Sources/Counter.swift", kCounterSource, CFRange{inIncrement, 0});
  EXPECT_FALSE(collector->collectContext({}, {"", "web"}, "q"));
  ASSERT_TRUE(collector->activeDocumentContext());
  EXPECT_EQ(collector->activeDocumentContext()->relativePath, "/Sources/Counter.swift");
  EXPECT_EQ(collector->activeDocumentContext()->selectionRange, CursorRange::cursor({6, 8}));
}

TEST_F(CollectorTest, WithoutAFocusedEditorNothingChanges) {
  startWithoutXcode();
  EXPECT_FALSE(collector->collectContext({}, {"code"}, "q"));
  EXPECT_FALSE(collector->activeDocumentContext());

  openFile("Sources/Counter.swift", kCounterSource, CFRange{inIncrement, 0});
  ASSERT_TRUE(collector->collectContext({}, {"code"}, "q"));
  // Focus goes to the window itself, not a text editor, and the notification tells the inspector
  // to look again. The wait is needed because the inspector may notice later; collecting at once
  // could still see the old editor.
  xcode.focusElement(window->window);
  xcode.post(xcode.application(), "AXFocusedUIElementChanged");
  ASSERT_TRUE(settleUntil([&] { return !inspector->focusedEditor().get(); }));
  EXPECT_FALSE(collector->collectContext({}, {"code"}, "q"));
  EXPECT_EQ(collector->activeDocumentContext()->selectionRange, CursorRange::cursor({6, 8}));
}

TEST_F(CollectorTest, GetCodeAtLineReportsItsLineAndNoFinalFullStop) {
  openFile("Sources/Counter.swift", kCounterSource, CFRange{inIncrement, 0});
  collector->collectContext({}, {"code"}, "q");
  const auto text = call<MoveToCodeAroundLineFunction>(R"({"line": 12})");
  const auto range = collector->activeDocumentContext()->focusedContext->codeRange;
  EXPECT_EQ(text, FocusRangeResult(range).readableText());
  EXPECT_EQ(progress.texts(),
            (std::vector<std::string>{"Finding code around line 12..", "Looking at " + rangeText(range)}));
}

TEST_F(CollectorTest, TheOtherFunctionsEndWithAFullStop) {
  openFile("Sources/Counter.swift", kCounterSource, CFRange{inIncrement, 0});
  collector->collectContext({}, {"code"}, "q");
  call<ExpandFocusRangeFunction>("{}");
  const auto expanded = collector->activeDocumentContext()->focusedContext->codeRange;
  call<MoveToFocusedCodeFunction>("{}");
  const auto back = collector->activeDocumentContext()->focusedContext->codeRange;
  EXPECT_EQ(progress.texts(),
            (std::vector<std::string>{"Finding the focused code..", "Looking at " + rangeText(expanded) + ".",
                                      "Finding the focused code..", "Looking at " + rangeText(back) + "."}));

  // Before the arguments are known there is no line to name, so the text stops at "around..". A
  // recorder of its own keeps this apart from the four texts above.
  auto function = std::make_shared<MoveToCodeAroundLineFunction>(collector);
  ProgressRecorder preparing;
  function->setReportProgress(preparing.reporter());
  run(function->prepareToInvoke());
  EXPECT_EQ(preparing.texts(), std::vector<std::string>{"Finding code around.."});
}

// A line from a model outside the document, or arguments without an integral line, leave the
// stored context as it was.
TEST_F(CollectorTest, GetCodeAtLineAtTheBoundaries) {
  openFile("Sources/Counter.swift", kCounterSource, CFRange{inIncrement, 0});
  collector->collectContext({}, {"code"}, "q");
  const auto before = collector->activeDocumentContext();
  // Lines count from zero, so this number is the first one past the end and lineCount - 1 is the
  // last valid line.
  const auto lineCount = before->lines.size();
  struct Case {
    std::string arguments;
    std::string outcome;
  };
  // The first three arguments decode but point outside the document. The largest signed 64-bit
  // value is a boundary of its own, because adding to it before the range check would overflow.
  // The others fail earlier, in decoding: no line, a string, a fraction, an array, and text that
  // is not JSON.
  const std::vector<Case> cases = {
      {R"({"line": -1})", "error: Failed to move to focused code."},
      {"{\"line\": " + std::to_string(lineCount) + "}", "error: Failed to move to focused code."},
      {R"({"line": 9223372036854775807})", "error: Failed to move to focused code."},
      {R"({})", "decoding error"},
      {R"({"line": "3"})", "decoding error"},
      {R"({"line": 1.5})", "decoding error"},
      {R"([3])", "decoding error"},
      {"line 3", "decoding error"},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(call<MoveToCodeAroundLineFunction>(entry.arguments), entry.outcome) << entry.arguments;
    EXPECT_EQ(collector->activeDocumentContext()->focusedContext, before->focusedContext) << entry.arguments;
  }
  // Index 0 is the first case's opening report and index 1 its failure, so a failed move is
  // reported as progress as well as thrown.
  EXPECT_EQ(progress.texts()[1], "Failed to move to focused code.");
  EXPECT_NE(call<MoveToCodeAroundLineFunction>("{\"line\": " + std::to_string(lineCount - 1) + "}"), "error");
}

TEST_F(CollectorTest, FunctionsFailWithoutAStoredContextOrACollector) {
  EXPECT_EQ(call<ExpandFocusRangeFunction>("{}"), "error: Failed to expand focused code.");
  // Arguments are decoded before the absent context matters, and even a function without
  // parameters wants an object, so an array is a decoding error here.
  EXPECT_EQ(call<MoveToFocusedCodeFunction>("[]"), "decoding error");
  std::weak_ptr<ActiveDocumentChatContextCollector> gone = collector;
  // Drops the fixture's strong reference. The functions hold the collector weakly, so the one made
  // next finds it gone and has to fail instead of having kept it alive.
  collector.reset();
  auto function = std::make_shared<MoveToFocusedCodeFunction>(gone);
  function->setReportProgress(progress.reporter());
  EXPECT_THROW(run(function->invoke("{}")), FocusFunctionError);
  EXPECT_EQ(progress.texts().back(), "Failed to move to focused code.");
}

TEST(FocusFunctionTest, NamesDescriptionsAndSchemas) {
  const auto collector = ActiveDocumentChatContextCollector::make();
  const ExpandFocusRangeFunction expand(collector);
  const MoveToFocusedCodeFunction move(collector);
  const MoveToCodeAroundLineFunction line(collector);
  EXPECT_EQ(expand.name(), "expandFocusRange");
  EXPECT_EQ(move.name(), "moveToFocusedCode");
  EXPECT_EQ(line.name(), "getCodeAtLine");
  EXPECT_EQ(expand.description(),
            "Call when Editing Document Context provides too little context to answer a question.");
  EXPECT_EQ(move.description(), "Move editing document context to the selected or focused code");
  EXPECT_EQ(line.description(),
            "Get the code at the given line, so you can answer the question about the code at that line.");
  EXPECT_EQ(toJSONValue(expand.parametersSchema()), JSON::parse(R"({"type": "object", "properties": {}})"));
  // The schema says "number", yet decoding takes integral values only: the table of boundaries
  // above has 1.5 as a decoding error.
  EXPECT_EQ(toJSONValue(line.parametersSchema()), JSON::parse(R"({"type": "object", "required": ["line"],
                            "properties": {"line": {"type": "number", "description": "The line number in the file"}}})"));
}

}  // namespace
}  // namespace tarvix
