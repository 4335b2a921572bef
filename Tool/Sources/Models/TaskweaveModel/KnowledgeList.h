// A knowledge source that a chat question refers to (a file, a folder, the repository, a web
// address...) and the kind of such a source. The chat page sends them as dictionaries; chat
// messages and engine queries carry them as JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "JSONCoding/JSONCoding.h"

namespace tarvix {

enum class ContextType {
  currentFile,
  file,
  folder,
  repo,
  system,
  normal,
  url,
  web,
  api,
  apiProject,
  code,
  department
};

template <>
struct RawValueCases<ContextType> {
  using C = ContextType;
  static constexpr std::string_view typeName = "ContextType";
  static constexpr auto cases = std::to_array<std::pair<C, std::string_view>>({
      {C::currentFile, "CURRENT_FILE"},
      {C::file, "FILE"},
      {C::folder, "FOLDER"},
      {C::repo, "REPO"},
      {C::system, "SYSTEM"},
      {C::normal, "NORMAL"},
      {C::url, "URL"},
      {C::web, "WEB"},
      {C::api, "API"},
      {C::apiProject, "API_PROJECT"},
      {C::code, "CODE"},
      {C::department, "DEPARTMENT"},
  });
};

struct KnowledgeList {
  std::string id;
  std::string name;
  /// The source's text, when carried inline.
  std::optional<std::string> content;
  /// How the source is retrieved.
  std::optional<std::string> retrievalType;
  std::optional<std::string> path;
  ContextType type = ContextType::file;

  /// From a dictionary the chat page sent: none unless its "type" is a `ContextType` raw value.
  /// Missing or non-text "id" and "name" read as empty, "retrievalType" as "TEXT"; "content" and
  /// "path" are not read.
  static std::optional<KnowledgeList> fromDictionary(const JSON& dictionary);

  JSON toJSON() const;
  static KnowledgeList fromJSON(const JSONDecoder& decoder);
};

}  // namespace tarvix
