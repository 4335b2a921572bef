// Taskweave's endpoints of the maker's service, played on a `Server`, doing the work for real on a
// small scale:
//   - analyse numbers conversations and messages (rising ids) and proposes as `codeSearchQueries` the
//     identifier-like words of the question;
//   - search returns the lines of the files under a folder it is given that hold those words, as
//     code chunks with root-relative paths and zero-based lines;
//   - the chat stream answers with events whose summary grows, word by word, from the question and the
//     chunks it was sent, the last with end true, and then stays open until the message is cancelled
//     (or the server stops); a test may script a stream instead: pieces, then open, closed or cut;
//   - the lookups answer from records a test gives (access, link recognition, knowledge by link,
//     knowledge sets); "/pages/{name}" is an HTML page titled by its name.
#pragma once

#include "MakerServiceCore/Server.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::maker {

namespace taskweavePaths {
inline constexpr std::string_view analyze = "/api/valdops/autotarvix/rest/taskweave/v1/analyze";
inline constexpr std::string_view search = "/api/valdops/autotarvix/rest/taskweave/v1/search";
inline constexpr std::string_view chatStream = "/api/valdops/autotarvix/rest/taskweave/v1/chat/stream";
inline constexpr std::string_view cancel = "/api/valdops/autotarvix/rest/taskweave/v1/chat/stream/cancel";
/// The access query under the public configuration base and under the internal code-search base.
inline constexpr std::string_view publicAccess = "/api/taskweave/retrieval/hasAccess";
inline constexpr std::string_view internalAccess = "/nlcodesearch/hasAccess";
inline constexpr std::string_view recognize = "/api/v2/api/valdops/knowledge/rest/v1/url/recognize";
inline constexpr std::string_view byLink = "/api/v2/api/valdops/knowledge/rest/v1/workspace/knowledge/byLink";
inline constexpr std::string_view workspaces = "/api/v2/api/valdops/knowledge/rest/v1/workspaces";
}  // namespace taskweavePaths

/// One server-sent event's text: "id: <id>\n" when given, the data's lines, a blank line.
std::string eventStreamText(const std::string& data, const std::string& id = {});

/// A stream answer a test writes itself.
struct StreamScript {
  enum class End { stayOpen, close, cut };
  std::vector<std::string> pieces;
  End end = End::stayOpen;
};

class TaskweaveService {
 public:
  /// Adds the routes to `server` (which must outlive this object's use).
  explicit TaskweaveService(Server& server);

  /// The folder whose files the search looks through; none: no chunks.
  void setSearchFolder(std::filesystem::path folder);
  /// The next stream requests answer with these scripts, one each, in order; then the real answer.
  void scriptStream(StreamScript script);
  /// The streams answered so far (scripted or not), to send more into.
  std::shared_ptr<ReplyStream> stream(std::size_t index) const;
  std::size_t streamCount() const;

  void setAccess(const std::string& user, const std::string& type, bool status);
  /// The "data" object answered for this link; other links get {"data": {}}.
  void setLinkRecognition(const std::string& url, nlohmann::json data);
  /// The knowledge uuid behind this link; other links get {"data": {"knowledge": null}}.
  void setKnowledgeByLink(const std::string& link, const std::string& uuid);
  /// The knowledge sets; a query lists those whose name holds it.
  void setKnowledgeSets(std::vector<nlohmann::json> items);

  /// The identifier-like words of a text (a letter or "_", then letters, digits or "_"; three or more
  /// characters), each once, in order.
  static std::vector<std::string> identifierWords(std::string_view text);

 private:
  Reply analyze(const Request& request);
  Reply search(const Request& request) const;
  Reply chatStream(const Request& request);
  Reply cancel(const Request& request);

  mutable std::mutex mutex_;
  std::int64_t nextConversationId_ = 100;
  std::int64_t nextMessageId_ = 1000;
  std::optional<std::filesystem::path> searchFolder_;
  std::deque<StreamScript> scripts_;
  std::vector<std::shared_ptr<ReplyStream>> streams_;
  std::map<std::int64_t, std::vector<std::shared_ptr<ReplyStream>>> openByMessage_;
  std::map<std::pair<std::string, std::string>, bool> access_;
  std::map<std::string, nlohmann::json> recognitions_;
  std::map<std::string, std::string> knowledgeByLink_;
  std::vector<nlohmann::json> knowledgeSets_;
};

}  // namespace tarvix::maker
