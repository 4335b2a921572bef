// The language of a document, found from its file name's extension through a fixed table of the
// Language Server Protocol's language identifiers and their file extensions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "JSONCoding/JSONCoding.h"

namespace tarvix {

enum class LanguageIdentifier {
  abap,
  bat,
  bibtex,
  clojure,
  coffeescript,
  c,
  cpp,
  csharp,
  css,
  diff,
  dart,
  dockerfile,
  elixir,
  erlang,
  fsharp,
  gitcommit,
  gitrebase,
  go,
  groovy,
  handlebars,
  html,
  ini,
  java,
  javascript,
  javascriptreact,
  json,
  latex,
  less,
  lua,
  makefile,
  markdown,
  objectiveC,
  objectiveCpp,
  perl,
  perl6,
  php,
  powershell,
  jade,
  python,
  r,
  razor,
  ruby,
  rust,
  scss,
  sass,
  scala,
  shaderlab,
  shellscript,
  sql,
  swift,
  typescript,
  typescriptreact,
  tex,
  vb,
  xml,
  xsl,
  yaml,
};

template <>
struct RawValueCases<LanguageIdentifier> {
  using L = LanguageIdentifier;
  static constexpr std::string_view typeName = "LanguageIdentifier";
  static constexpr auto cases = std::to_array<std::pair<L, std::string_view>>({
      {L::abap, "abap"},
      {L::bat, "bat"},
      {L::bibtex, "bibtex"},
      {L::clojure, "clojure"},
      {L::coffeescript, "coffeescript"},
      {L::c, "c"},
      {L::cpp, "cpp"},
      {L::csharp, "csharp"},
      {L::css, "css"},
      {L::diff, "diff"},
      {L::dart, "dart"},
      {L::dockerfile, "dockerfile"},
      {L::elixir, "elixir"},
      {L::erlang, "erlang"},
      {L::fsharp, "fsharp"},
      {L::gitcommit, "gitcommit"},
      {L::gitrebase, "gitrebase"},
      {L::go, "go"},
      {L::groovy, "groovy"},
      {L::handlebars, "handlebars"},
      {L::html, "html"},
      {L::ini, "ini"},
      {L::java, "java"},
      {L::javascript, "javascript"},
      {L::javascriptreact, "javascriptreact"},
      {L::json, "json"},
      {L::latex, "latex"},
      {L::less, "less"},
      {L::lua, "lua"},
      {L::makefile, "makefile"},
      {L::markdown, "markdown"},
      {L::objectiveC, "objective-c"},
      {L::objectiveCpp, "objective-cpp"},
      {L::perl, "perl"},
      {L::perl6, "perl6"},
      {L::php, "php"},
      {L::powershell, "powershell"},
      {L::jade, "jade"},
      {L::python, "python"},
      {L::r, "r"},
      {L::razor, "razor"},
      {L::ruby, "ruby"},
      {L::rust, "rust"},
      {L::scss, "scss"},
      {L::sass, "sass"},
      {L::scala, "scala"},
      {L::shaderlab, "shaderlab"},
      {L::shellscript, "shellscript"},
      {L::sql, "sql"},
      {L::swift, "swift"},
      {L::typescript, "typescript"},
      {L::typescriptreact, "typescriptreact"},
      {L::tex, "tex"},
      {L::vb, "vb"},
      {L::xml, "xml"},
      {L::xsl, "xsl"},
      {L::yaml, "yaml"},
  });
};

/// The identifier's file extensions in table order; empty for gitcommit and gitrebase.
std::span<const std::string_view> fileExtensions(LanguageIdentifier identifier);

class CodeLanguage {
 public:
  enum class Kind { builtIn, other, plaintext };

  static CodeLanguage builtIn(LanguageIdentifier identifier) { return CodeLanguage(identifier); }
  /// A language named by a text outside the table.
  static CodeLanguage other(std::string name) { return CodeLanguage(std::move(name)); }
  static CodeLanguage plaintext() { return CodeLanguage(Plaintext{}); }
  /// Never fails: an identifier's raw value gives it, "txt" and "" give plaintext, anything else
  /// gives `other`.
  static CodeLanguage fromRawValue(std::string_view rawValue);
  /// Every identifier in table order, then plaintext.
  static const std::vector<CodeLanguage>& allCases();

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  /// The identifier of a built-in language.
  std::optional<LanguageIdentifier> identifier() const;
  std::string rawValue() const;

  /// By raw value: builtIn(swift) equals other("swift"), other("plaintext") equals plaintext().
  friend bool operator==(const CodeLanguage& lhs, const CodeLanguage& rhs) {
    return lhs.rawValue() == rhs.rawValue();
  }

  JSON toJSON() const { return rawValue(); }
  static CodeLanguage fromJSON(const JSONDecoder& decoder) { return fromRawValue(decoder.string()); }

 private:
  struct Plaintext {};
  explicit CodeLanguage(std::variant<LanguageIdentifier, std::string, Plaintext> value)
      : value_(std::move(value)) {}

  std::variant<LanguageIdentifier, std::string, Plaintext> value_;
};

/// The language of a file URL (or path) by its path extension, compared case-sensitively.
CodeLanguage languageIdentifierFromFileURL(std::string_view fileURL);

}  // namespace tarvix

template <>
struct std::hash<tarvix::CodeLanguage> {
  std::size_t operator()(const tarvix::CodeLanguage& language) const noexcept {
    return std::hash<std::string>{}(language.rawValue());
  }
};
