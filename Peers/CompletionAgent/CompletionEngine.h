// What the stand-in agent knows of the editor's documents and how it proposes a completion from them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tarvix::agent {

class CompletionEngine {
 public:
  void setDocument(const std::string& uri, std::string text) { documents_[uri] = std::move(text); }
  void removeDocument(const std::string& uri) { documents_.erase(uri); }

  /// The continuation for the caret at (line, character) of `source`, the document at `uri`; the
  /// character counts UTF-16 code units. None when no line of any known document fits.
  std::optional<std::string> complete(const std::string& uri, const std::string& source, std::int64_t line,
                                      std::int64_t character) const;

 private:
  std::map<std::string, std::string> documents_;
};

}  // namespace tarvix::agent
