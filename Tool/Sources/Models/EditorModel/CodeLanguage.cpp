// The language table and the lookup of a file's language by its extension.
#include "EditorModel/CodeLanguage.h"

#include "Foundation/FileURL.h"

#include <array>
#include <unordered_map>

namespace tarvix {
namespace {

/// Each identifier's extensions, space-separated, in the order of `LanguageIdentifier`.
constexpr std::array<std::string_view, RawValueCases<LanguageIdentifier>::cases.size()> kExtensionLists = {
    "abap",                                                                          // abap
    "bat cmd",                                                                       // bat
    "bib bibtex",                                                                    // bibtex
    "clj boot cl2 cljc cljs cljs.hl cljscm cljx hic",                                // clojure
    "coffee _coffee cjsx cson iced",                                                 // coffeescript
    "c cats idc",                                                                    // c
    "cpp c++ cc cp cxx h++ hh hpp hxx inl ino ipp ixx re tcc tpp",                   // cpp
    "cs cake csx linq",                                                              // csharp
    "css",                                                                           // css
    "diff patch",                                                                    // diff
    "dart",                                                                          // dart
    "dockerfile",                                                                    // dockerfile
    "ex exs",                                                                        // elixir
    "erl es escript hrl",                                                            // erlang
    "fs fsi fsx",                                                                    // fsharp
    "",                                                                              // gitcommit
    "",                                                                              // gitrebase
    "go",                                                                            // go
    "groovy grt gtpl gvy",                                                           // groovy
    "handlebars hbs",                                                                // handlebars
    "html hta htm inc xht xhtml",                                                    // html
    "ini cfg dof lektorproject prefs pro properties url",                            // ini
    "java",                                                                          // java
    "js _js bones es6 frag gs jake jsb jsfl jsm jss njs pac sjs ssjs xsjs xsjslib",  // javascript
    "jsx",                                                                           // javascriptreact
    "json",                                                                          // json
    "tex",                                                                           // latex
    "less",                                                                          // less
    "lua",                                                                           // lua
    "mak d mk",                                                                      // makefile
    "md livemd markdown mkd mkdn mkdown ronn scd workbook",                          // markdown
    "m h",                                                                           // objective-c
    "mm",                                                                            // objective-cpp
    "pl perl ph plx pod psgi",                                                       // perl
    "6pl 6pm nqp p6 p6l p6m pl6 pm pm6 t",                                           // perl6
    "php aw ctp php3 php4 php5 phpt",                                                // php
    "ps1 psd1 psm1",                                                                 // powershell
    "jade pug",                                                                      // jade
    "py cgi gyp lmi pyde pyp pyt pyw tac wsgi xpy",                                  // python
    "r rd rsx",                                                                      // r
    "cshtml razor",                                                                  // razor
    "rb builder gemspec god irbrc jbuilder mspec pluginspec podspec rabl rake rbuild rbw rbx ru ruby thor "
    "watchr",                                                  // ruby
    "rs",                                                      // rust
    "scss",                                                    // scss
    "sass",                                                    // sass
    "scala sbt sc",                                            // scala
    "shader",                                                  // shaderlab
    "sh",                                                      // shellscript
    "sql cql ddl prc tab udf viw",                             // sql
    "swift xcplayground xcplaygroundpage playground",          // swift
    "ts",                                                      // typescript
    "tsx",                                                     // typescriptreact
    "aux bbx cbx cls dtx ins lbx ltx mkii mkiv mkvi sty toc",  // tex
    "vb bas frm frx vba vbhtml vbs",                           // vb
    "xml ant axml ccxml clixml cproject csproj ct dita ditamap ditaval dll.config filters fsproj fxml glade "
    "grxml ivy jelly kml launch mxml nproj nuspec odd osm plist ps1xml psc1 pt rdf rss scxml srdf storyboard "
    "stTheme sublime-snippet targets tmCommand tml tmLanguage tmPreferences tmSnippet tmTheme ui urdf vbproj "
    "vcxproj vxml wsdl wsf wxi wxl wxs x3d xacro xaml xib xlf xliff xmi xml.dist xsd xul zcml",  // xml
    "xsl",                                                                                       // xsl
    "yml reek rviz yaml",                                                                        // yaml
};

// Cuts a list into views of the original text without copying, so the list must outlive the
// result; the table's string literals do. Words must be parted by exactly one space, since two in
// a row would yield an empty word, which extensionMap would then match to files without an
// extension. An empty list gives no words.
std::vector<std::string_view> splitAtSpaces(std::string_view list) {
  std::vector<std::string_view> words;
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    // For "bat cmd" the space is at 3: "bat" is taken, four characters are dropped, and "cmd"
    // remains. The next search finds no space, and substr with npos takes the whole rest.
    words.push_back(list.substr(0, space));
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return words;
}

// Splits the lists once, on first use; initialization of a function's static is thread-safe. The
// table is not changed afterwards, so the spans that fileExtensions hands out stay valid while the
// program runs.
const std::vector<std::vector<std::string_view>>& extensionTable() {
  static const auto table = [] {
    std::vector<std::vector<std::string_view>> lists;
    // Row n belongs to the identifier with value n, so a new language goes in the same place in
    // the enum, its raw values and kExtensionLists. A missing row still compiles: the rows after
    // the gap shift to the wrong language and the last one gets an empty list.
    for (const std::string_view list : kExtensionLists) lists.push_back(splitAtSpaces(list));
    return lists;
  }();
  return table;
}

/// Built once, on first use; the first identifier in table order wins (the table has no
/// duplicate extension, which a test keeps true).
const std::unordered_map<std::string_view, LanguageIdentifier>& extensionMap() {
  // The keys are views of string literals, so the map holds no copies of the extensions.
  static const auto map = [] {
    std::unordered_map<std::string_view, LanguageIdentifier> extensions;
    for (const LanguageIdentifier identifier : allCases<LanguageIdentifier>()) {
      // Identifiers with an empty list add nothing here, so no map entry leads to gitcommit or
      // gitrebase. The list an extension stands in decides its language: "h" is listed with "m"
      // and gives Objective-C, while "hpp" gives C++.
      for (const std::string_view extension : fileExtensions(identifier))
        extensions.emplace(extension, identifier);
    }
    return extensions;
  }();
  return map;
}

/// The text after the last "." of the last path component of a file URL or a path; empty when there
/// is none, and for a name that only starts with a dot, as with ".gitignore".
std::string pathExtension(std::string_view fileURLOrPath) {
  std::string path(fileURLOrPath);
  if (path.starts_with("file:")) {
    const auto local = localPathOfFileURL(path);
    // A file URL that yields no local path becomes an empty path, which has no extension and so
    // ends as plaintext.
    path = local ? local->string() : std::string();
  }
  // Folders can carry an extension too: "Demo.playground/" must lose its slash first, or the last
  // component would be empty and the extension lost.
  path = pathWithoutTrailingSlashes(path);
  // Without a slash rfind returns npos, and adding 1 wraps to 0, so the whole text is the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  // Only the part after the last dot counts: "notes.tar.gz" gives "gz". A name that ends in a dot
  // gives an empty extension.
  return name.substr(dot + 1);
}

}  // namespace

std::span<const std::string_view> fileExtensions(LanguageIdentifier identifier) {
  // Relies on the enum's values running from 0 without gaps, in table order. A value cast from
  // outside the enum makes at() throw std::out_of_range.
  return extensionTable().at(static_cast<std::size_t>(identifier));
}

CodeLanguage CodeLanguage::fromRawValue(std::string_view rawValue) {
  // The namespace must be spelled out, because inside the class the plain name finds this member
  // function instead of the template.
  if (const auto identifier = tarvix::fromRawValue<LanguageIdentifier>(rawValue)) return builtIn(*identifier);
  if (rawValue == "txt" || rawValue.empty()) return plaintext();
  // The text "plaintext" also ends here, as it is no table identifier. The result equals
  // plaintext() because equality goes by raw value, but its kind() is `other`, so compare with ==
  // rather than by kind.
  return other(std::string(rawValue));
}

// Languages made with `other` are open-ended and do not appear in this list.
const std::vector<CodeLanguage>& CodeLanguage::allCases() {
  static const auto languages = [] {
    std::vector<CodeLanguage> all;
    for (const LanguageIdentifier identifier : tarvix::allCases<LanguageIdentifier>())
      all.push_back(builtIn(identifier));
    all.push_back(plaintext());
    return all;
  }();
  return languages;
}

// Goes by what is stored, not by the name: other("swift") equals builtIn(swift), yet gives nullopt
// here.
std::optional<LanguageIdentifier> CodeLanguage::identifier() const {
  if (const auto* identifier = std::get_if<LanguageIdentifier>(&value_)) return *identifier;
  return std::nullopt;
}

// Equality, hashing and the JSON form all go through this text, so values that compare equal also
// hash alike, and a changed raw value changes what is written as JSON.
std::string CodeLanguage::rawValue() const {
  if (const auto* identifier = std::get_if<LanguageIdentifier>(&value_))
    return std::string(tarvix::rawValue(*identifier));
  if (const auto* name = std::get_if<std::string>(&value_)) return *name;
  return "plaintext";
}

CodeLanguage languageIdentifierFromFileURL(std::string_view fileURL) {
  const std::string extension = pathExtension(fileURL);
  const auto& map = extensionMap();
  // The map must be asked before the raw values. For "paper.tex" it gives latex, which lists "tex"
  // as its extension, whereas fromRawValue would take "tex" as the identifier of that name.
  if (const auto found = map.find(extension); found != map.end()) return CodeLanguage::builtIn(found->second);
  // An extension missing from the map can still name a language: "x.python" gives python.
  // Otherwise "txt" or no extension, as in "README", gives plaintext, and an unknown one such as
  // "xyz" is kept as other("xyz").
  return CodeLanguage::fromRawValue(extension);
}

}  // namespace tarvix
