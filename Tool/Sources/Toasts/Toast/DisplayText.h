// `DisplayText`: what a toast shows. Either plain text, shown verbatim, or rich text rendered from
// Markdown (CommonMark, through cmark) as HTML that a rich-text view draws.
#pragma once

#include <string>

namespace tarvix {

class DisplayText {
 public:
  enum class Format { plain, rich };

  DisplayText() = default;
  /// The text as it is: never read as Markdown.
  static DisplayText verbatim(std::string text);
  /// The text read as Markdown. Text the parser rejects (ill-formed UTF-8) stays plain text.
  static DisplayText markdown(std::string source);

  Format format() const { return format_; }
  /// The text given, before any rendering.
  const std::string& text() const { return text_; }
  /// The rendered HTML of rich text (raw HTML in the source is left out); empty for plain text.
  const std::string& html() const { return html_; }

  bool operator==(const DisplayText&) const = default;

 private:
  Format format_ = Format::plain;
  std::string text_;
  std::string html_;
};

}  // namespace tarvix
