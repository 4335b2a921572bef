// The active-document collector: the refresh, the prompt text and the focus functions.
#include "ChatService/ActiveDocumentChatContextCollector.h"

#include "ChatService/GetEditorInformation.h"

namespace tarvix {
namespace {

constexpr const char* kHeader =
    "## File and Code Scope\n\nYou can use the following context to answer my questions about the editing "
    "document or code. The context shows only a part of the code in the editing document, and will change "
    "during the conversation, so it may not match our conversation.\n\n";
constexpr const char* kReferringToCode =
    "When you don't known what I am asking, I am probably referring to the code.";
constexpr const char* kQuotes = "\"\"\"";

// The context the first collection starts from.
ActiveDocumentContext blankContext() {
  ActiveDocumentContext context;
  context.documentURL = "/";
  context.language = CodeLanguage::builtIn(LanguageIdentifier::swift);
  context.selectionRange = CursorRange::outOfScope();
  return context;
}

std::string annotationLines(const std::vector<EditorInformation::LineAnnotation>& annotations) {
  std::string text;
  for (const auto& annotation : annotations) {
    if (!text.empty()) text += "\n";
    text += "- Line " + std::to_string(annotation.line) + ", " + annotation.type + ": " + annotation.message;
  }
  return text;
}

// An empty list gives an empty string rather than a title with empty quotes, so that
// joinedNonEmpty drops the whole section.
std::string quotedAnnotations(const std::string& title, const std::string& preface,
                              const std::vector<EditorInformation::LineAnnotation>& annotations) {
  if (annotations.empty()) return "";
  return title + kQuotes + "\n" + preface + annotationLines(annotations) + "\n" + kQuotes;
}

// Empty parts are skipped together with their separator: "a", "" and "b" joined by a blank line
// give one blank line between a and b, not two.
std::string joinedNonEmpty(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  bool first = true;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!first) text += separator;
    text += part;
    first = false;
  }
  return text;
}

bool hasScope(const std::set<std::string>& scopes, const char* name, const char* shortName) {
  return scopes.contains(name) || scopes.contains(shortName);
}

// The selection reaches outside the focused code.
bool selectionLeavesFocus(const ActiveDocumentContext& context) {
  // The caller must have checked that there is a focused context. Both comparisons are strict, so
  // a selection that exactly matches the focused range counts as inside it.
  const CursorRange& code = context.focusedContext->codeRange;
  return context.selectionRange.start < code.start || context.selectionRange.end > code.end;
}

}  // namespace

std::string rangeText(const CursorRange& range) {
  const auto position = [](const CursorPosition& p) {
    return "{" + std::to_string(p.line) + ", " + std::to_string(p.character) + "}";
  };
  return "CursorRange(start: " + position(range.start) + ", end: " + position(range.end) + ")";
}

const std::vector<std::shared_ptr<ChatContextCollector>>& sharedChatContextCollectors() {
  // Allocated once on the first call and never deleted, so the collectors stay usable while other
  // static objects are being destroyed at exit.
  static const auto* collectors =
      new std::vector<std::shared_ptr<ChatContextCollector>>{ActiveDocumentChatContextCollector::make()};
  return *collectors;
}

std::shared_ptr<ActiveDocumentChatContextCollector> ActiveDocumentChatContextCollector::make() {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required:
  // collectContext hands out weak_from_this(), which would be empty for an object no shared_ptr
  // owns.
  return std::shared_ptr<ActiveDocumentChatContextCollector>(new ActiveDocumentChatContextCollector());
}

std::optional<ActiveDocumentContext> ActiveDocumentChatContextCollector::activeDocumentContext() const {
  std::lock_guard lock(mutex_);
  return activeDocumentContext_;
}

std::optional<ChatContext> ActiveDocumentChatContextCollector::collectContext(
    const std::vector<ChatMessage>&, const std::set<std::string>& scopes, const std::string&) {
  // Without a focused source editor (no Xcode, or focus elsewhere) the stored context stays as it is.
  const auto information = getEditorInformation();
  if (!information || !information->editorContent) return std::nullopt;

  // The focused code is found outside the lock; the refreshed copy then replaces the stored one.
  ActiveDocumentContext context = activeDocumentContext().value_or(blankContext());
  context.update(*information);
  {
    // Only the assignment is locked. The rest of this method reads the local copy, so the prompt
    // and the choice of functions describe the same state even if a function call moves the stored
    // focus meanwhile.
    std::lock_guard lock(mutex_);
    activeDocumentContext_ = context;
  }

  // Tested before the file scope, so a request carrying both scopes gets the fuller answer with
  // functions.
  if (hasScope(scopes, "code", "c")) {
    // The functions hold the collector weakly: keeping one does not keep the collector alive, and
    // a call made after it is gone ends in the failure path of run.
    const auto weak = weak_from_this();
    ChatContext chatContext{contextPrompt(context), {}};
    const bool focused = context.focusedContext.has_value();
    // Expanding needs an existing focus to start from. Moving to the selection is offered when
    // there is no focus, or when the selection reaches beyond it; the order of that test matters,
    // because selectionLeavesFocus dereferences the focused context.
    if (focused) chatContext.functions.push_back(std::make_shared<ExpandFocusRangeFunction>(weak));
    if (!focused || selectionLeavesFocus(context))
      chatContext.functions.push_back(std::make_shared<MoveToFocusedCodeFunction>(weak));
    // With a focus, only annotations outside it are a reason to fetch another line, since those
    // inside come with their code. Without one, any annotation is.
    if (focused ? !context.focusedContext->otherLineAnnotations.empty() : !context.lineAnnotations.empty())
      chatContext.functions.push_back(std::make_shared<MoveToCodeAroundLineFunction>(weak));
    return chatContext;
  }
  if (hasScope(scopes, "file", "f")) {
    // Dropping the focus from a second copy makes contextPrompt take its short form, while the
    // stored context keeps its focus for later collections.
    ActiveDocumentContext fileOnly = context;
    fileOnly.focusedContext.reset();
    return ChatContext{contextPrompt(fileOnly), {}};
  }
  // No scope matched, so nothing goes to the chat, but the stored context has been refreshed all
  // the same.
  return std::nullopt;
}

// The callback runs while the mutex is held, so it must decide from its argument alone; calling
// back into this collector would lock the same non-recursive mutex twice.
std::optional<CursorRange> ActiveDocumentChatContextCollector::moveFocus(
    const std::function<FocusMove(const ActiveDocumentContext&)>& target) {
  std::lock_guard lock(mutex_);
  if (!activeDocumentContext_) return std::nullopt;
  const FocusMove move = target(*activeDocumentContext_);
  if (move.refused) return std::nullopt;
  if (move.range) activeDocumentContext_->moveToCodeContainingRange(*move.range);
  // Reached after a move and also after a "stay" answer, so a stay with no focus, or a move that
  // leaves none, is reported to the caller as a failure.
  if (!activeDocumentContext_->focusedContext) return std::nullopt;
  return activeDocumentContext_->focusedContext->codeRange;
}

// Builds the prompt as a list of sections and joins the non-empty ones. The "###" that ends the
// first section opens the context block and the last section closes it. Without a focus the
// sections are single lines with the selection range and all annotations; with one they are
// separated by blank lines and carry the code.
std::string ActiveDocumentChatContextCollector::contextPrompt(const ActiveDocumentContext& context) {
  const std::string language = context.language.rawValue();
  const auto& focused = context.focusedContext;
  std::vector<std::string> parts = {
      std::string(kHeader) + (focused ? kReferringToCode : "") + "\n\nEditing Document Context: ###",
      "Document Relative Path: " + context.relativePath,
      "Language: " + language,
  };
  if (!focused) {
    parts.push_back(quotedAnnotations("Line Annotations:", "", context.lineAnnotations));
    parts.push_back("Selection Range [line, character]: " + rangeText(context.selectionRange));
    parts.push_back("###");
    return joinedNonEmpty(parts, "\n");
  }
  std::string signatures;
  for (const auto& scope : focused->context) signatures += (signatures.empty() ? "" : "\n") + scope.signature;
  // A focus with no enclosing scopes yields an empty part, which the join leaves out instead of
  // printing an empty code fence.
  parts.push_back(focused->context.empty() ? "" : "Focused Context:\n```\n" + signatures + "\n```");
  parts.push_back("Focused Range [line, character]: " + rangeText(focused->codeRange));
  parts.push_back("Focused Code (start from line " + std::to_string(focused->codeRange.start.line + 1) +
                  "):\n```" + language + "\n" + focused->code + "\n```");
  parts.push_back(quotedAnnotations("Annotations Inside Focused Range:", "", focused->lineAnnotations));
  parts.push_back(
      quotedAnnotations("Other Annotations:",
                        "(They are not inside the focused code. You don't known how to handle them "
                        "until you get the code at the line)\n",
                        focused->otherLineAnnotations));
  parts.push_back("###");
  return joinedNonEmpty(parts, "\n\n");
}

std::string FocusRangeResult::readableText() const {
  return "Editing Document Context is updated to display code at " + rangeText(range) + ".";
}

// Members of the object are ignored; a JSON array, string or number is reported as a type
// mismatch.
NoFunctionArguments NoFunctionArguments::fromJSON(const JSONDecoder& decoder) {
  if (!decoder.json().is_object()) decoder.fail(DecodingError::Kind::typeMismatch, "Expected an object.");
  return {};
}

MoveToCodeAroundLineArguments MoveToCodeAroundLineArguments::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::int64_t>("line")};
}

// MARK: The focus functions

namespace {

constexpr const char* kFindingFocusedCode = "Finding the focused code..";

}  // namespace

// An object with no properties describes a function without arguments. A function that takes some
// has to override this along with its argument type.
template <class Arguments>
JSONSchemaValue FocusFunction<Arguments>::parametersSchema() const {
  return {{JSONSchemaKey::type, "object"}, {JSONSchemaKey::properties, JSONSchemaValue::Hash{}}};
}

template <class Arguments>
Task<void> FocusFunction<Arguments>::prepareToInvoke() {
  return report(kFindingFocusedCode);
}

template <class Arguments>
std::string FocusFunction<Arguments>::startText(const Arguments&) const {
  return kFindingFocusedCode;
}

template <class Arguments>
std::string FocusFunction<Arguments>::successText(const CursorRange& range) const {
  return "Looking at " + rangeText(range) + ".";
}

// The callback starts as noProgress, so reporting works even if setReportProgress was never
// called.
template <class Arguments>
Task<void> FocusFunction<Arguments>::report(std::string text) const {
  return reportProgress_(std::move(text));
}

template <class Arguments>
Task<FocusRangeResult> FocusFunction<Arguments>::call(Arguments arguments) {
  return run(this, std::move(arguments));
}

// A static coroutine holding a plain pointer, so the function object must outlive the returned
// task. The arguments are passed by value and live in the coroutine frame, which is why the lambda
// below may capture them by reference.
template <class Arguments>
Task<FocusRangeResult> FocusFunction<Arguments>::run(const FocusFunction* self, Arguments arguments) {
  auto starting = self->report(self->startText(arguments));
  co_await std::move(starting);
  std::optional<CursorRange> range;
  // The strong reference lasts only for this block and is released before the next await. If the
  // collector is gone, range stays empty.
  if (const auto collector = self->contextCollector_.lock()) {
    range = collector->moveFocus([self, &arguments](const ActiveDocumentContext& context) {
      return self->target(arguments, context);
    });
  }
  // Four cases end here alike: no collector, no stored context, a refused move, or no focused code
  // afterwards.
  if (!range) {
    const std::string failure = self->failureText();
    auto failing = self->report(failure);
    co_await std::move(failing);
    throw FocusFunctionError(failure);
  }
  auto succeeding = self->report(self->successText(*range));
  co_await std::move(succeeding);
  co_return FocusRangeResult(*range);
}

// The member templates are defined in this source file, so they are instantiated here for the
// argument types in use. A focus function with a new argument type needs its own line.
template class FocusFunction<NoFunctionArguments>;
template class FocusFunction<MoveToCodeAroundLineArguments>;

std::string ExpandFocusRangeFunction::description() const {
  return "Call when Editing Document Context provides too little context to answer a question.";
}
ActiveDocumentChatContextCollector::FocusMove ExpandFocusRangeFunction::target(
    const Arguments&, const ActiveDocumentContext& context) const {
  // An empty move means "stay", and since there is no focus to report, moveFocus then returns
  // nothing and the call fails.
  if (!context.focusedContext) return {};
  return {.range = context.focusedContext->contextRange};
}

std::string MoveToFocusedCodeFunction::description() const {
  return "Move editing document context to the selected or focused code";
}
ActiveDocumentChatContextCollector::FocusMove MoveToFocusedCodeFunction::target(
    const Arguments&, const ActiveDocumentContext& context) const {
  // This is the selection stored by the last collection; the editor is not asked again.
  return {.range = context.selectionRange};
}

std::string MoveToCodeAroundLineFunction::description() const {
  return "Get the code at the given line, so you can answer the question about the code at that line.";
}
JSONSchemaValue MoveToCodeAroundLineFunction::parametersSchema() const {
  return {{JSONSchemaKey::type, "object"},
          {JSONSchemaKey::properties,
           JSONSchemaValue{{"line",
                            {{JSONSchemaKey::type, "number"},
                             {JSONSchemaKey::description, "The line number in the file"}}}}},
          {JSONSchemaKey::required, JSONSchemaValue::array({"line"})}};
}
Task<void> MoveToCodeAroundLineFunction::prepareToInvoke() {
  // The arguments are not available at this stage, so the text cannot name the line yet; startText
  // does so once the call begins.
  return report("Finding code around..");
}
std::string MoveToCodeAroundLineFunction::startText(const Arguments& arguments) const {
  return "Finding code around line " + std::to_string(arguments.line) + "..";
}
// The line comes from a model: one outside the document never reaches the finder.
ActiveDocumentChatContextCollector::FocusMove MoveToCodeAroundLineFunction::target(
    const Arguments& arguments, const ActiveDocumentContext& context) const {
  // For a document of 100 lines, 0 to 99 pass while -1 and 100 are refused; an empty document
  // refuses every line. The size is cast to a signed type so that both comparisons are signed.
  if (arguments.line < 0 || arguments.line >= static_cast<std::int64_t>(context.lines.size()))
    return {.refused = true};
  return {.range = CursorRange({arguments.line, 0}, {arguments.line, 0})};
}
std::string MoveToCodeAroundLineFunction::successText(const CursorRange& range) const {
  return "Looking at " + rangeText(range);
}

}  // namespace tarvix
