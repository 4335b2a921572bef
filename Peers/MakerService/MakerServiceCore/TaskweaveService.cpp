/*
 * Answers code questions over HTTP routes registered on a Server, using real files from one folder
 * and lookup tables filled in by setters. The flow runs from analysis, which hands out ids and
 * search words, to search, which turns words into chunks of source lines, to a chat stream that
 * cites the chunks it is given. Each step reads its input from the request body, not from what an
 * earlier step left behind; only a chat stream is remembered, so that a later cancel can end it.
 * Handlers run on the server's thread while setters may be called from another, so mutex_ guards
 * the shared members, and it is released before files are read or stream pieces are sent.
 */
#include "MakerServiceCore/TaskweaveService.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

namespace tarvix::maker {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Caps a whole search, not each file.
constexpr std::size_t kMaxChunks = 20;
// Inclusive: a file of exactly this size is still searched.
constexpr std::uintmax_t kMaxSearchedFileSize = 1024 * 1024;
// Applies on both sides of a hit, so a chunk has at most five lines. Signed, because codeChunk
// subtracts it from the hit and may go below zero before clamping.
constexpr std::int64_t kContextLines = 2;

// The counter is static, so trace ids keep rising across all service objects in the process;
// atomic, because nothing here requires a caller to hold a lock.
json envelope(json data) {
  static std::atomic<int> trace{0};
  return {{"code", 0},
          {"message", "success"},
          {"data", std::move(data)},
          {"traceId", "trace-" + std::to_string(++trace)}};
}

// An unreadable file gives no lines, just as an empty one does, so the search passes over it
// without an error.
std::vector<std::string> readLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream file(path, std::ios::binary);
  for (std::string line; std::getline(file, line);) {
    // One NUL byte discards the whole file, including the lines already read.
    if (line.find('\0') != std::string::npos) return {};  // not a text file
    // Binary mode leaves the "\r" of a CRLF ending in place; dropping it keeps it out of chunk
    // contents and end columns.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

json codeChunk(const fs::path& root, const fs::path& file, const std::vector<std::string>& lines,
               std::int64_t hit) {
  const std::int64_t start = std::max<std::int64_t>(0, hit - kContextLines);
  const std::int64_t end =
      std::min<std::int64_t>(static_cast<std::int64_t>(lines.size()) - 1, hit + kContextLines);
  std::string content;
  for (std::int64_t line = start; line <= end; ++line)
    content += lines[static_cast<std::size_t>(line)] + "\n";
  return {
      {"repo", root.filename().string()},
      {"path", fs::relative(file, root).generic_string()},
      {"content", content},
      {"contentStart", {{"line", start}, {"column", 0}, {"index", 0}}},
      {"contentEnd", {{"line", end}, {"column", lines[static_cast<std::size_t>(end)].size()}, {"index", 0}}},
      {"codeChunkValid", true}};
}

// Collects the paths first, then scans them in sorted order. A line is a hit when it contains one
// of the words as a case-sensitive substring, so "Gate" also finds "holdGate".
std::vector<json> searchFolder(const fs::path& root, const std::vector<std::string>& words) {
  std::vector<json> chunks;
  if (words.empty()) return chunks;
  std::vector<fs::path> files;
  std::error_code error;
  // The error_code overloads keep the walk from throwing. When the walk cannot go on, the loop
  // ends and the files found so far are still searched.
  for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end;
       entry.increment(error)) {
    // When file_size fails it returns the largest uintmax_t, so the size test also drops files
    // whose size cannot be read.
    if (entry->is_regular_file(error) && entry->file_size(error) <= kMaxSearchedFileSize)
      files.push_back(entry->path());
  }
  // Directory order is unspecified; sorting makes the same folder and words give the same chunks,
  // also when the cap cuts the list short.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const auto lines = readLines(file);
    for (std::size_t index = 0; index < lines.size(); ++index) {
      const bool hit = std::any_of(words.begin(), words.end(), [&](const std::string& word) {
        return lines[index].find(word) != std::string::npos;
      });
      if (!hit) continue;
      chunks.push_back(codeChunk(root, file, lines, static_cast<std::int64_t>(index)));
      if (chunks.size() >= kMaxChunks) return chunks;
      // Together with the loop's own increment this skips the lines already shown below the hit:
      // after a hit at 10, scanning resumes at 13.
      index += kContextLines;  // the next chunk starts after this one's context
    }
  }
  return chunks;
}

// `summary` is the whole answer so far, not just the new part, which is why "append" is false. The
// ids and chunks are echoed from the request, and `step` is added to a fixed base so that
// timestamps rise by one per event and do not depend on the clock.
json streamEvent(const json& request, const std::string& summary, bool end, std::int64_t step) {
  const json messageId = request.value("messageId", json(0));
  return {{"messageId", messageId},
          {"conversationId", request.value("conversationId", json(0))},
          {"tasks", json::array({{{"id", 1},
                                  {"messageId", messageId},
                                  {"taskType", "ANSWER"},
                                  {"desc", "Answering"},
                                  {"status", end ? "SUCCEED" : "PROCESSING"}}})},
          {"content",
           {{"messageId", messageId},
            {"type", "markdown"},
            {"detail",
             {{"summary", summary},
              {"end", end},
              {"data", request.value("codeChunks", json::array())},
              {"knowledge", request.value("knowledgeChunks", json::array())},
              {"web", json::array()},
              {"adoptionUuid", "adoption-" + messageId.dump()}}},
            {"append", false},
            {"end", end},
            {"mode", "agent"},
            {"interactionMode", "chat"}}},
          {"timestamp", 1767225600 + step},
          {"cancelled", false},
          {"mode", "agent"}};
}

// The answer: the question, then where each chunk it was given lies.
std::vector<std::string> answerWords(const json& request) {
  std::vector<std::string> words{"About"};
  std::istringstream question(request.value("query", std::string()));
  for (std::string word; question >> word;) words.push_back(word);
  const json chunks = request.value("codeChunks", json::array());
  words.push_back(chunks.empty() ? "(no code found)." : "see");
  for (const auto& chunk : chunks) {
    const auto line = [&](const char* key) { return chunk.value(key, json::object()).value("line", 0); };
    words.push_back(chunk.value("path", std::string("?")) + ":" + std::to_string(line("contentStart")) + "-" +
                    std::to_string(line("contentEnd")));
  }
  return words;
}

// Always returns an object, because json's value() throws on other types. Parsing is told not to
// throw; a malformed body, or valid JSON such as an array, becomes {} and the callers' defaults
// apply.
json parsedBody(const Request& request) {
  json body = json::parse(request.body, nullptr, false);
  return body.is_object() ? body : json::object();
}

}  // namespace

// Formats one server-sent event. Each line of the data needs its own "data: " prefix, and the
// closing blank line is what makes a client dispatch the event: "a" and "b" on two lines with id 1
// become "id: 1", "data: a", "data: b" and a blank line.
std::string eventStreamText(const std::string& data, const std::string& id) {
  std::string text;
  if (!id.empty()) text += "id: " + id + "\n";
  std::istringstream lines(data);
  for (std::string line; std::getline(lines, line);) text += "data: " + line + "\n";
  // getline yields nothing for empty data, and a client does not dispatch an event that has no
  // data line.
  if (data.empty()) text += "data: \n";
  return text + "\n";
}

// The handlers capture `this`, so the service must stay alive and in place for as long as the
// server can still call them.
TaskweaveService::TaskweaveService(Server& server) {
  namespace paths = taskweavePaths;
  server.route("POST", std::string(paths::analyze),
               [this](const Request& request) { return this->analyze(request); });
  server.route("POST", std::string(paths::search),
               [this](const Request& request) { return this->search(request); });
  server.route("POST", std::string(paths::chatStream),
               [this](const Request& request) { return this->chatStream(request); });
  server.route("POST", std::string(paths::cancel),
               [this](const Request& request) { return this->cancel(request); });
  for (const auto path : {paths::publicAccess, paths::internalAccess}) {
    server.route("GET", std::string(path), [this](const Request& request) {
      std::lock_guard lock(mutex_);
      const auto found =
          access_.find({request.queryItem("user").value_or(""), request.queryItem("type").value_or("")});
      // A pair that was never set counts as no access.
      return Reply::json({{"status", found != access_.end() && found->second}});
    });
  }
  server.route("POST", std::string(paths::recognize), [this](const Request& request) {
    std::lock_guard lock(mutex_);
    const auto found = recognitions_.find(parsedBody(request).value("url", std::string()));
    return Reply::json({{"data", found == recognitions_.end() ? json::object() : found->second}});
  });
  server.route("POST", std::string(paths::byLink), [this](const Request& request) {
    std::lock_guard lock(mutex_);
    const auto found = knowledgeByLink_.find(parsedBody(request).value("link", std::string()));
    // An unknown link still answers with code 0; the client tells it apart by the null
    // "knowledge".
    const json knowledge = found == knowledgeByLink_.end() ? json(nullptr) : json{{"uuid", found->second}};
    return Reply::json({{"code", 0}, {"data", {{"knowledge", knowledge}}}});
  });
  server.route("GET", std::string(paths::workspaces), [this](const Request& request) {
    const std::string query = request.queryItem("query").value_or("");
    std::lock_guard lock(mutex_);
    json list = json::array();
    for (const auto& item : knowledgeSets_) {
      // A case-sensitive substring match on the name: "doc" keeps "my docs" but not "Docs".
      if (item.value("name", std::string()).find(query) != std::string::npos) list.push_back(item);
    }
    return Reply::json({{"code", 0}, {"message", "success"}, {"data", {{"list", list}}}});
  });
  server.route("GET", "/pages/{name}", [](const Request& request) {
    const std::string name = request.parameter("name");
    return Reply::text(
        "<!DOCTYPE html>\n<html><head><title>" + name + "</title></head><body>" + name + "</body></html>\n",
        200, "text/html; charset=utf-8");
  });
}

// Returns the distinct ASCII identifiers of three or more characters, in order of first
// appearance. "fix Foo_1 in 3abc, Foo_1" gives "fix" and "Foo_1": "in" is too short and the repeat
// is dropped.
std::vector<std::string> TaskweaveService::identifierWords(std::string_view text) {
  std::vector<std::string> words;
  std::set<std::string> seen;
  const auto isStart = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  const auto isPart = [&](char c) { return isStart(c) || (c >= '0' && c <= '9'); };
  for (std::size_t i = 0; i < text.size();) {
    // A letter directly after a digit does not start a word, so "3abc" is skipped whole instead of
    // yielding "abc".
    if (!isStart(text[i]) || (i > 0 && isPart(text[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && isPart(text[end])) ++end;
    std::string word(text.substr(i, end - i));
    if (word.size() >= 3 && seen.insert(word).second) words.push_back(std::move(word));
    i = end;
  }
  return words;
}

// Takes effect with the next search; one already running keeps the folder it copied.
void TaskweaveService::setSearchFolder(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  searchFolder_ = std::move(folder);
}

// Scripts form a queue: each chat request uses up one, oldest first, and the generated answer
// returns once the queue is empty.
void TaskweaveService::scriptStream(StreamScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

// Streams are numbered from 0 in the order their chat requests were handled, scripted or not. An
// index not reached yet gives null.
std::shared_ptr<ReplyStream> TaskweaveService::stream(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return index < streams_.size() ? streams_[index] : nullptr;
}

std::size_t TaskweaveService::streamCount() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

void TaskweaveService::setAccess(const std::string& user, const std::string& type, bool status) {
  std::lock_guard lock(mutex_);
  access_[{user, type}] = status;
}

void TaskweaveService::setLinkRecognition(const std::string& url, nlohmann::json data) {
  std::lock_guard lock(mutex_);
  recognitions_[url] = std::move(data);
}

void TaskweaveService::setKnowledgeByLink(const std::string& link, const std::string& uuid) {
  std::lock_guard lock(mutex_);
  knowledgeByLink_[link] = uuid;
}

// Replaces the whole list, unlike the setters above, which change one entry.
void TaskweaveService::setKnowledgeSets(std::vector<nlohmann::json> items) {
  std::lock_guard lock(mutex_);
  knowledgeSets_ = std::move(items);
}

Reply TaskweaveService::analyze(const Request& request) {
  const json body = parsedBody(request);
  std::lock_guard lock(mutex_);
  // An integer id continues that conversation and leaves the counter alone; a missing id or one of
  // another type starts a new conversation. The message id is new on every call.
  const auto given = body.find("conversationId");
  const std::int64_t conversationId =
      given != body.end() && given->is_number_integer() ? given->get<std::int64_t>() : nextConversationId_++;
  return Reply::json(envelope({{"conversationId", conversationId},
                               {"messageId", nextMessageId_++},
                               {"isTech", true},
                               {"queryType", "code"},
                               {"codeSearchQueries", identifierWords(body.value("query", std::string()))}}));
}

Reply TaskweaveService::search(const Request& request) const {
  const json body = parsedBody(request);
  std::optional<fs::path> folder;
  {
    // Copies the folder so that the lock is not held while files are read, which would block the
    // setters and the stream accessors.
    std::lock_guard lock(mutex_);
    folder = searchFolder_;
  }
  // Merges the words of the query with the search words the client passes on from its analysis.
  // The latter are used as they come, without the three-character minimum, and duplicates are
  // dropped.
  auto words = identifierWords(body.value("query", std::string()));
  const json analysis = body.value("analyze", json::object());
  for (const auto& query : analysis.value("codeSearchQueries", json::array())) {
    if (query.is_string() && std::find(words.begin(), words.end(), query.get<std::string>()) == words.end()) {
      words.push_back(query.get<std::string>());
    }
  }
  // Without a folder the search still succeeds, with an empty chunk list.
  const std::vector<json> chunks = folder ? searchFolder(*folder, words) : std::vector<json>{};
  return Reply::json(envelope({{"conversationId", body.value("conversationId", json(0))},
                               {"messageId", body.value("messageId", json(0))},
                               {"codeChunks", chunks},
                               {"queryType", "code"}}));
}

// Pieces can be sent before the reply is returned because ReplyStream keeps them until the server
// attaches its writer.
Reply TaskweaveService::chatStream(const Request& request) {
  const json body = parsedBody(request);
  auto stream = std::make_shared<ReplyStream>();
  std::optional<StreamScript> script;
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    } else {
      // Only unscripted streams are registered for cancel; a scripted one ends as its script says.
      // The value is a list because several requests may carry the same message id, and those
      // without one share the entry 0.
      openByMessage_[body.value("messageId", std::int64_t(0))].push_back(stream);
    }
  }
  if (script) {
    for (auto& piece : script->pieces) stream->send(std::move(piece));
    // With any other end the stream stays open, and a test can go on driving it through stream().
    if (script->end == StreamScript::End::close) stream->finish();
    if (script->end == StreamScript::End::cut) stream->abort();
    return Reply::streamed(stream);
  }
  const auto words = answerWords(body);
  std::string summary;
  for (std::size_t index = 0; index < words.size(); ++index) {
    // Each event repeats the text before it: the words "About", "Gate", "see" give "About", then
    // "About Gate", then "About Gate see", with ids 1 to 3 and "end" set on the last one only.
    summary += (index ? " " : "") + words[index];
    const bool end = index + 1 == words.size();
    stream->send(eventStreamText(streamEvent(body, summary, end, static_cast<std::int64_t>(index)).dump(),
                                 std::to_string(index + 1)));
  }
  return Reply::streamed(stream);  // open until the message is cancelled
}

Reply TaskweaveService::cancel(const Request& request) {
  const json body = parsedBody(request);
  std::vector<std::shared_ptr<ReplyStream>> open;
  {
    std::lock_guard lock(mutex_);
    auto found = openByMessage_.find(body.value("messageId", std::int64_t(0)));
    if (found != openByMessage_.end()) {
      // Taking the list out and erasing the entry means a second cancel finds nothing to finish,
      // yet still answers success.
      open = std::move(found->second);
      openByMessage_.erase(found);
    }
  }
  // Runs after mutex_ is released, since finish() can call into the server's writer, which should
  // not happen under this lock.
  for (const auto& stream : open) stream->finish();
  return Reply::json({{"code", 0}, {"message", "success"}});
}

}  // namespace tarvix::maker
