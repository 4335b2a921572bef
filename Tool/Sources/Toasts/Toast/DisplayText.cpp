// Plain and Markdown-rendered display text (CommonMark through cmark).
#include "Toast/DisplayText.h"

#include "Foundation/Text.h"

#include <cmark.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace tarvix {
namespace {

// CMARK_OPT_DEFAULT leaves raw HTML and dangerous links out of the output.
std::optional<std::string> renderMarkdown(const std::string& source) {
  if (!text::isValidUTF8(source)) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> html(
      cmark_markdown_to_html(source.data(), source.size(), CMARK_OPT_DEFAULT), &std::free);
  if (!html) return std::nullopt;
  return std::string(html.get());
}

}  // namespace

DisplayText DisplayText::verbatim(std::string text) {
  DisplayText display;
  display.text_ = std::move(text);
  return display;
}

DisplayText DisplayText::markdown(std::string source) {
  auto html = renderMarkdown(source);
  if (!html) return verbatim(std::move(source));
  DisplayText display;
  display.format_ = Format::rich;
  display.text_ = std::move(source);
  display.html_ = std::move(*html);
  return display;
}

}  // namespace tarvix
