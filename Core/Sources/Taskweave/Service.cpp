// The conversation service: one conversation per question through analysis, search and the answer
// stream, its task steps, its updates to the delegate, and the cancellation of running ones.
#include "Taskweave/Service.h"

#include "Account/UserService.h"
#include "Foundation/RequiredOutput.h"
#include "Foundation/Text.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "Taskweave/ClientImpl.h"
#include "Taskweave/LiveWorkspace.h"
#include "Taskweave/ProjectFiles.h"
#include "Taskweave/TaskweaveActor.h"
#include "Taskweave/TaskweaveDependencies.h"

#include <algorithm>
#include <cassert>
#include <unordered_set>

namespace tarvix::Taskweave {
namespace fs = std::filesystem;

namespace {

// Compared in bytes against the summed size of the files a question names. needsCodeSearch asks
// for a search only above the limit, so a total of exactly 38000 still counts as small.
constexpr std::uintmax_t kLocalFilesLimit = 38000;
// Applied after overlapping chunks are merged, so it counts merged chunks. Whole files taken from
// readLocalFiles bypass it.
constexpr std::size_t kMaxChatChunks = 100;
constexpr std::size_t kTopChunks = 3;
// Counted in graphemes, not bytes: a keyword of four characters is short even when its UTF-8 text
// is longer than five bytes.
constexpr std::size_t kShortKeyword = 5;
constexpr const char* kInactive = "no activeSessionId is set yet";
constexpr const char* kAnswerFailed = "Taskweave 生成失败";

const Logger& log() {
  return Logger::taskweave();
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The project's items named by ids, sorted into folders and files; missing ones are dropped.
struct ClassifiedIds {
  std::vector<std::string> folders;
  std::vector<std::string> files;
};

// Each list keeps the order of the ids and holds them as given, not as resolved paths. An item
// whose directory check fails lands among the files, because is_directory returns false on an
// error. Without a project root both lists stay empty.
ClassifiedIds classify(const std::optional<fs::path>& root, const std::vector<std::string>& ids) {
  ClassifiedIds classified;
  if (!root) return classified;
  for (const auto& id : ids) {
    const auto resolved = resolvedProjectPath(*root, id);
    if (!resolved) continue;
    std::error_code error;
    (fs::is_directory(*resolved, error) ? classified.folders : classified.files).push_back(id);
  }
  return classified;
}

// Every regular file below a folder of the project, as a root-relative path beginning with "/".
std::vector<std::string> listFolder(const std::optional<fs::path>& root, const std::string& folder) {
  // The order of the result is whatever the directory iterator yields, so callers can't rely on
  // it. Links to directories are not followed, which is the iterator's default.
  std::vector<std::string> files;
  if (!root) return files;
  const auto resolved = resolvedProjectPath(*root, folder);
  std::error_code error;
  const auto base = fs::canonical(*root, error);
  if (!resolved || error) return files;
  fs::recursive_directory_iterator walk(*resolved, error);
  // An error while advancing ends the walk, but the files collected before it are still returned
  // and the error is only printed. A caller can therefore get a partial list.
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (walk->is_regular_file(error)) files.push_back(relativeToProjectRoot(walk->path(), base));
  }
  if (error)
    printRequiredLine("An error occurred while accessing " + resolved->string() + ": " + error.message());
  return files;
}

std::optional<std::uintmax_t> fileSize(const fs::path& root, const std::string& relative) {
  // The error starts out set so that a path that doesn't resolve takes the same logged exit as a
  // missing file. It is cleared just before the real size query, which sets it again on failure.
  std::error_code error = std::make_error_code(std::errc::no_such_file_or_directory);
  std::uintmax_t size = 0;
  if (const auto resolved = resolvedProjectPath(root, relative)) {
    error.clear();
    size = fs::file_size(*resolved, error);
  }
  if (error) {
    log().error("Error getting file size for " + relative + ": " + error.message());
    return std::nullopt;
  }
  return size;
}

CodeChunk wholeFileChunk(const fs::path& root, const std::string& relative, std::string text) {
  CodeChunk chunk;
  chunk.repo = root.string();
  chunk.path = relative;
  // Lines are counted from zero: a text that splits into 3 lines gets an end line of 2, while
  // contentStart keeps its default of 0. The count has to come before the text is moved into the
  // chunk.
  chunk.contentEnd = Position{static_cast<std::int64_t>(splitAtLineBreaks(text).size()) - 1, 0, 0};
  chunk.content = std::move(text);
  chunk.codeChunkValid = true;
  return chunk;
}

// The client comes by value because the task is spawned without being awaited: the coroutine frame
// then keeps the client alive until the cancel call has finished.
Task<void> closeSession(std::shared_ptr<Client> client, std::int64_t messageId) {
  try {
    auto cancel = client->cancelChatStream(messageId);
    co_await std::move(cancel);
  } catch (const std::exception&) {
    // Closing the finished session is a courtesy to the server.
  }
}

}  // namespace

// Chunks are appended, so anything already in top counts towards its limit of 3. The results come
// by value because they are sorted here. Chunks of short keywords go to rest even while top has
// room.
void splitKeywordResults(std::vector<KeywordSearchData> results, std::vector<CodeChunk>& top,
                         std::vector<CodeChunk>& rest) {
  sortByKeywordLength(results);
  for (auto& result : results) {
    auto& chunks = result.codeChunks;
    if (text::graphemeCount(result.keyword) < kShortKeyword || top.size() >= kTopChunks) {
      rest.insert(rest.end(), chunks.begin(), chunks.end());
      continue;
    }
    // The check above leaves top with fewer than 3 entries, so the subtraction can't wrap. With 2
    // chunks in top and 4 in this result, min(4, 1) takes one chunk for top and leaves three for
    // rest.
    const auto taken = std::min(chunks.size(), kTopChunks - top.size());
    top.insert(top.end(), chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(taken));
    rest.insert(rest.end(), chunks.begin() + static_cast<std::ptrdiff_t>(taken), chunks.end());
  }
}

// MARK: Conversation

std::vector<std::string> Conversation::fileAndFolderIds() const {
  // Callers also look in this list for the special ids "currentFile" and "repo" and for ids
  // beginning with "github". Those are noticed only when their context has the type file or
  // folder.
  std::vector<std::string> ids;
  for (const auto& context : contexts) {
    if (context.type == ContextType::file || context.type == ContextType::folder) ids.push_back(context.id);
  }
  return ids;
}

std::vector<KnowledgeList> Conversation::webContexts() const {
  std::vector<KnowledgeList> web;
  std::copy_if(contexts.begin(), contexts.end(), std::back_inserter(web),
               [](const auto& context) { return context.type == ContextType::web; });
  return web;
}

std::vector<KnowledgeList> Conversation::knowledgeContexts() const {
  std::vector<KnowledgeList> knowledge;
  std::copy_if(contexts.begin(), contexts.end(), std::back_inserter(knowledge), [](const auto& context) {
    return context.type != ContextType::file && context.type != ContextType::web;
  });
  return knowledge;
}

// Built afresh from the conversation's current state on every update, with the steps ahead of the
// references. Both sections count as done only when the status is "success", so a failed or
// cancelled answer never shows them as done.
std::vector<DynamicSection> Conversation::sections() const {
  std::vector<DynamicSection> sections;
  const bool done = status == "success";
  if (!tasks.empty()) {
    DynamicActionItems items;
    items.label = "思考过程";
    items.done = done;
    items.collapsible = true;
    items.type = "actionItems";
    items.tasks = tasks;
    sections.push_back(DynamicSection{std::move(items)});
  }
  // A list that is present but empty is enough to create the section. Once it exists, absent
  // knowledge and web lists become empty ones, while an absent code list stays absent.
  if (codeChunks || knowledgeChunks || webChunks) {
    DynamicCodeChunks found;
    found.label = "参考资料";
    found.done = done;
    found.collapsible = true;
    found.type = "codeChunks";
    if (codeChunks) {
      found.codeChunks.emplace();
      for (const auto& chunk : *codeChunks) {
        found.codeChunks->push_back({chunk.path, chunk.content.value_or(""), "swift", chunk.contentStart.line,
                                     chunk.contentEnd.line});
      }
    }
    found.knowledgeChunks = knowledgeChunks.value_or(std::vector<KnowledgeChunk>());
    found.webChunks = webChunks.value_or(std::vector<WebChunk>());
    sections.push_back(DynamicSection{std::move(found)});
  }
  return sections;
}

// MARK: Steps

struct Service::Steps {
  static void update(Service& service, const Conversation& conversation) {
    // The summary and the error are joined by a blank line, so "A" and "B" become "A\n\nB". A lone
    // error gets no leading separator, since one is added only when text is already there.
    std::string text;
    for (const auto* part : {&conversation.summary, &conversation.error}) {
      if (!*part) continue;
      if (!text.empty()) text += "\n\n";
      text += **part;
    }
    std::vector<JSON> sections;
    for (const auto& section : conversation.sections()) sections.push_back(section.toJSON());
    // The delegate is held weakly by the service. The shared pointer taken here keeps it alive for
    // the whole call, and without a delegate the update is dropped.
    auto delegate = service.delegate();
    if (!delegate) return;
    delegate->didUpdateConversation(conversation.messageId, conversation.status, text, sections,
                                    conversation.adoptUuid, service.shared_from_this());
  }

  // Each task type has at most one entry per conversation: the first call for a type appends it,
  // with ids counting from 1, and later calls change only its status. Every accepted change is
  // sent to the delegate at once. On an inactive conversation nothing changes and nothing is sent.
  static void markTask(Service& service, Conversation& conversation, TaskType type, TaskStatus status) {
    if (!conversation.active) {
      log().error(kInactive);
      return;
    }
    auto task = std::find_if(conversation.tasks.begin(), conversation.tasks.end(),
                             [type](const auto& candidate) { return candidate.taskType == type; });
    if (task != conversation.tasks.end()) {
      task->status = status;
    } else {
      conversation.tasks.push_back({static_cast<std::int64_t>(conversation.tasks.size()) + 1,
                                    conversation.messageId, type, taskDescription(type, conversation.query),
                                    status, std::nullopt});
    }
    // One failed step fails the whole conversation. Marking a step as succeeded doesn't undo this;
    // the status has to be set separately, as applyEvent does at the end of a stream.
    if (status == TaskStatus::fail) conversation.status = "failed";
    update(service, conversation);
  }

  /// A conversation cancelled while it waited goes no further.
  static void ensureActive(const Conversation& conversation) {
    // cancelConversations may clear the flag while a step is suspended, so steps check it after
    // waiting and before touching the conversation again. The exception unwinds startConversation,
    // and the next step never starts.
    if (!conversation.active) throw CancellationError();
  }

  static std::optional<fs::path> projectRoot(const Service& service) {
    return service.localSearch_.projectRoot();
  }

  // The order of the result is fixed: GitHub repositories, folders, files, web, knowledge, the
  // open file, then the current repository. The repository comes last because its rule depends on
  // whether anything was added before it.
  static std::vector<AutoTarvixContext> requestContexts(const Service& service,
                                                        const Conversation& conversation) {
    const auto ids = conversation.fileAndFolderIds();
    std::vector<AutoTarvixContext> contexts;
    for (const auto& id : ids) {
      if (id.starts_with("github")) contexts.push_back({Context{id, id, ContextType::repo, std::nullopt}});
    }
    const auto classified = classify(projectRoot(service), ids);
    for (const auto& folder : classified.folders) {
      contexts.push_back({Context{folder, folder, ContextType::folder, std::nullopt}});
    }
    for (const auto& file : classified.files)
      contexts.push_back({Context{file, file, ContextType::file, std::nullopt}});
    for (const auto& web : conversation.webContexts()) {
      contexts.push_back({WebContext{web.name, web.type, webSearchQuery(conversation.query)}});
    }
    for (const auto& knowledge : conversation.knowledgeContexts()) {
      contexts.push_back({Context{knowledge.id, knowledge.name, knowledge.type, knowledge.retrievalType}});
    }
    if (contains(ids, "currentFile")) {
      if (auto current = currentFile()) {
        contexts.push_back({CurrentFileContext{current->relativePath, "当前文件", ContextType::currentFile,
                                               current->lines, 0, current->relativePath}});
      }
    }
    if (conversation.repoId) {
      // Naming "repo" adds the repository every time. Otherwise it is only the fallback for a
      // first question without other contexts; a follow-up that already has a conversationId
      // doesn't get it. Either way a repoId is required.
      const bool always = contains(ids, "repo");
      if (always || (!conversation.conversationId && contexts.empty())) {
        contexts.push_back({Context{*conversation.repoId, "当前代码库", ContextType::repo, std::nullopt}});
      }
    }
    return contexts;
  }

  // The answer steers the whole search step: true also runs the local keyword search, while false
  // lets small named files be sent whole. The cheap tests on ids come first, and files are
  // measured only when those don't decide.
  static bool needsCodeSearch(const Service& service, const Conversation& conversation) {
    const auto ids = conversation.fileAndFolderIds();
    if (contains(ids, "repo")) return true;
    // With no files, folders or knowledge named, the code is searched unless the question names
    // web contexts, which then serve as its only source.
    if (ids.empty() && conversation.knowledgeContexts().empty()) return conversation.webContexts().empty();
    const auto document = service.options_.documentURL();
    const auto root = projectRoot(service);
    if (!document || !root) return false;
    auto classified = classify(root, ids);
    if (contains(ids, "currentFile")) classified.files.push_back(relativeToProjectRoot(*document, *root));
    std::uintmax_t total = 0;
    for (const auto& file : classified.files) {
      // A file whose size can't be read counts as 0 bytes. Files of 20000 and 18000 bytes add up
      // to 38000 and need no search; one more byte does. Returning as soon as the limit is passed
      // spares the walk through the remaining folders.
      total += fileSize(*root, file).value_or(0);
      if (total > kLocalFilesLimit) return true;
    }
    for (const auto& folder : classified.folders) {
      for (const auto& file : listFolder(root, folder)) {
        total += fileSize(*root, file).value_or(0);
        if (total > kLocalFilesLimit) return true;
      }
    }
    return false;
  }

  static Task<AnalyzeData> analyze(std::shared_ptr<Service> service,
                                   std::shared_ptr<Conversation> conversation,
                                   std::vector<AutoTarvixContext> contexts) {
    markTask(*service, *conversation, TaskType::thought, TaskStatus::processing);
    AnalyzeParams params;
    params.slash = std::string(rawValue(conversation->slash));
    params.query = conversation->query;
    params.needQueryRewrite = true;
    params.contexts = std::move(contexts);
    params.conversationId = conversation->conversationId;
    params.selection = conversation->selectedCode;
    params.ide = "xcode";
    params.intent = conversation->chatIntentRecognition;
    params.device = service->account_.getMACUDID();
    AnalyzeData analysis;
    std::exception_ptr failure;
    // The exception is kept rather than handled at once, so that the check for cancellation comes
    // first. A conversation cancelled during the request ends with CancellationError whether the
    // request succeeded or failed.
    try {
      auto call = service->client()->analyze(std::move(params));
      analysis = co_await std::move(call);
    } catch (...) {
      failure = std::current_exception();
    }
    ensureActive(*conversation);
    if (!failure) {
      // markTask calls out to the delegate, so an exception from it is treated like a failed
      // request and leaves the step marked as failed.
      try {
        markTask(*service, *conversation, TaskType::thought, TaskStatus::succeed);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const AnalyzeError& error) {
        // Only a non-empty message from AnalyzeError reaches the user. It must be stored before
        // markTask below, whose update carries it in the text. After any other exception the step
        // shows as failed without an explanation.
        if (error.message() && !error.message()->empty()) conversation->error = error.message();
      } catch (...) {
      }
      markTask(*service, *conversation, TaskType::thought, TaskStatus::fail);
      std::rethrow_exception(failure);
    }
    // These ids come from the server and are separate from messageId, which the caller supplied
    // and the delegate receives. Search and answer send them back, and cancellation uses
    // sessionMessageId to stop the stream, so before this point there is nothing to cancel on the
    // server.
    conversation->conversationId = analysis.conversationId;
    conversation->sessionMessageId = analysis.messageId;
    co_return analysis;
  }

  // All or nothing: one file that can't be resolved or read fails the search step and throws,
  // unlike filledServerChunks, which skips such entries. Files named directly come before those
  // found in folders.
  static std::vector<CodeChunk> readLocalFiles(Service& service, Conversation& conversation) {
    std::vector<CodeChunk> chunks;
    const auto root = projectRoot(service);
    if (!root) return chunks;
    const auto classified = classify(root, conversation.fileAndFolderIds());
    auto files = classified.files;
    for (const auto& folder : classified.folders) {
      for (auto& file : listFolder(root, folder)) files.push_back(std::move(file));
    }
    for (const auto& file : files) {
      // This text is for a path that doesn't resolve, where no read is attempted. For the others,
      // readUTF8File is handed the same string for its own error.
      std::string error = "The file \"" + file + "\" couldn't be opened because there is no such file.";
      const auto resolved = resolvedProjectPath(*root, file);
      auto text = resolved ? readUTF8File(*resolved, &error) : std::nullopt;
      if (!text) {
        markTask(service, conversation, TaskType::search, TaskStatus::fail);
        throw std::runtime_error(error);
      }
      chunks.push_back(wholeFileChunk(*root, file, std::move(*text)));
    }
    return chunks;
  }

  // The server's chunks with their text read from the project; those outside it or unreadable dropped.
  static std::vector<CodeChunk> filledServerChunks(const std::optional<fs::path>& root,
                                                   std::vector<CodeChunk> found) {
    std::vector<CodeChunk> chunks;
    if (!root) return chunks;
    for (auto& chunk : found) {
      const auto resolved = resolvedProjectPath(*root, chunk.path);
      if (!resolved || !fs::is_regular_file(*resolved)) {
        log().error("code chunk url not exists");
        continue;
      }
      std::string error;
      const auto text = readUTF8File(*resolved, &error);
      if (!text) {
        log().error("code chunk read error : " + error);
        continue;
      }
      // Text sent by the server is replaced with the local text of the same range. The path and
      // positions stay as they were, so the chunk keeps its place in the later steps that rely on
      // them.
      chunk.content = rangeText(*text, chunk.contentStart.line, chunk.contentStart.column,
                                chunk.contentEnd.line, chunk.contentEnd.column);
      chunks.push_back(std::move(chunk));
    }
    return chunks;
  }

  static Task<std::vector<CodeChunk>> search(std::shared_ptr<Service> service,
                                             std::shared_ptr<Conversation> conversation, AnalyzeData analysis,
                                             std::vector<AutoTarvixContext> contexts) {
    const auto ids = conversation->fileAndFolderIds();
    const auto web = conversation->webContexts();
    const auto knowledge = conversation->knowledgeContexts();
    const bool need = needsCodeSearch(*service, *conversation);
    SearchParams params;
    params.conversationId = conversation->conversationId;
    params.messageId = conversation->sessionMessageId.value_or(0);
    params.slash = std::string(rawValue(conversation->slash));
    params.query = conversation->query;
    params.needCodeSearch = need;
    params.repoId = conversation->repoId;
    params.knowledge = knowledge;
    params.contexts = std::move(contexts);
    params.device = service->account_.getMACUDID();
    // The queries are copied out here because the analysis is moved into the request two lines
    // further on. The user's own question is added last, so the local search has at least one
    // keyword even when the analysis gave none.
    std::vector<std::string> keywordTexts = analysis.codeSearchQueries.value_or(std::vector<std::string>());
    keywordTexts.push_back(conversation->query);
    params.analyze = std::move(analysis);
    markTask(*service, *conversation, TaskType::search, TaskStatus::processing);

    // When the named files are small and there is no web or knowledge context, neither the server
    // nor the local search is asked: whole files become the chunks, without filtering, merging or
    // the limit of 100.
    if (!need && web.empty() && knowledge.empty()) {
      auto chunks = readLocalFiles(*service, *conversation);
      markTask(*service, *conversation, TaskType::search, TaskStatus::succeed);
      co_return chunks;
    }

    std::vector<std::string> pathFilter;
    // The special ids stand for something other than a path and would match no chunk. If they are
    // all the question names, the filter stays empty and every chunk passes.
    std::copy_if(ids.begin(), ids.end(), std::back_inserter(pathFilter), [](const std::string& id) {
      return id != "currentFile" && id != "repo" && !id.starts_with("github");
    });
    SearchData found;
    std::exception_ptr failure;
    try {
      auto call = service->client()->search(std::move(params));
      found = co_await std::move(call);
    } catch (...) {
      failure = std::current_exception();
    }
    ensureActive(*conversation);
    if (failure) {
      markTask(*service, *conversation, TaskType::search, TaskStatus::fail);
      std::rethrow_exception(failure);
    }

    const auto root = projectRoot(*service);
    auto combined = filledServerChunks(root, std::move(found.codeChunks));
    std::vector<KeywordSearchData> keywordResults;
    // Local search runs only after the server has answered, and only when code search is needed.
    // It suspends again, which is why the conversation is checked a second time.
    if (need) {
      auto localSearch = service->localSearch_.searchLocalCode(std::move(keywordTexts));
      keywordResults = co_await std::move(localSearch);
      ensureActive(*conversation);
    }
    std::vector<CodeChunk> top;
    std::vector<CodeChunk> rest;
    splitKeywordResults(std::move(keywordResults), top, rest);
    // Server chunks go first, then the best local ones, then the remainder. The order matters
    // below: of chunks with the same identity key only the first is kept, so the server's wins
    // over a local one.
    combined.insert(combined.end(), top.begin(), top.end());
    combined.insert(combined.end(), rest.begin(), rest.end());
    if (!pathFilter.empty()) {
      // A chunk stays if its path contains at least one of the named entries, so the folder
      // "/Sources/App" keeps "/Sources/App/Main.swift". This applies to server and local chunks
      // alike.
      std::erase_if(combined, [&](const CodeChunk& chunk) {
        return std::none_of(pathFilter.begin(), pathFilter.end(), [&](const std::string& entry) {
          return chunk.path.find(entry) != std::string::npos;
        });
      });
    }
    std::unordered_set<std::string> seen;
    // insert reports false in second for a key already seen, which removes the repeat. Exact
    // repeats go here; chunks that merely overlap are left to the merge that follows.
    std::erase_if(combined, [&](const CodeChunk& chunk) { return !seen.insert(chunk.identityKey()).second; });
    auto merged = mergeOverlappingCodeChunks(combined, root.value_or(fs::path()));
    try {
      markTask(*service, *conversation, TaskType::search, TaskStatus::succeed);
    } catch (...) {
      markTask(*service, *conversation, TaskType::search, TaskStatus::fail);
      throw;
    }
    if (merged.size() > kMaxChatChunks) merged.resize(kMaxChatChunks);
    co_return merged;
  }

  // Sends two updates: markTask first publishes the failed step and status, then the fixed failure
  // text replaces any partial summary. After a cancellation neither happens, so the stopped reply
  // stays as it was.
  static void answerFailed(Service& service, Conversation& conversation) {
    markTask(service, conversation, TaskType::answer, TaskStatus::fail);
    if (!conversation.active) {
      log().error(kInactive);
      return;
    }
    conversation.summary = kAnswerFailed;
    update(service, conversation);
  }

  static Task<void> answer(std::shared_ptr<Service> service, std::shared_ptr<Conversation> conversation,
                           AnalyzeData analysis, std::vector<CodeChunk> chunks,
                           std::vector<AutoTarvixContext> contexts) {
    // Failures in this step end in answerFailed instead of an exception. startConversation
    // therefore still returns the conversation, whereas a failed analysis or search throws to its
    // caller.
    bool failed = false;
    try {
      markTask(*service, *conversation, TaskType::answer, TaskStatus::processing);
    } catch (...) {
      failed = true;
    }
    if (failed) {
      answerFailed(*service, *conversation);
      co_return;
    }
    ChatParams params;
    params.conversationId = conversation->conversationId.value_or(0);
    params.messageId = conversation->sessionMessageId.value_or(0);
    params.slash = std::string(rawValue(conversation->slash));
    params.query = conversation->query;
    params.analyze = std::move(analysis);
    params.repoId = conversation->repoId;
    params.contexts = std::move(contexts);
    params.codeChunks = std::move(chunks);
    params.ide = "xcode";
    params.pluginVersion = value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::currentVersion);
    params.modelKey = value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::chatModelIdKey);
    try {
      params.device = service->account_.getMACUDID();
      params.ideVersion = service->account_.getXcodeVersion();
      // The stream's callback holds the service weakly, so a running stream doesn't keep it alive.
      // The conversation is held strongly, and applyEvent gives up when the service is gone.
      std::weak_ptr<Service> weak = service;
      auto start = service->client()->chatStream(
          std::move(params),
          [weak, conversation](std::optional<AutoTarvixResponse> event, std::exception_ptr) {
            // Events come on the stream's strand; the conversation is only touched on the actor.
            spawn(TaskweaveActor::executor(), applyEvent(weak, conversation, std::move(event)));
          });
      co_await std::move(start);
    } catch (...) {
      failed = true;
    }
    if (failed) answerFailed(*service, *conversation);
  }

  static Task<void> applyEvent(std::weak_ptr<Service> weak, std::shared_ptr<Conversation> conversation,
                               std::optional<AutoTarvixResponse> event) {
    auto service = weak.lock();
    if (!service) co_return;
    try {
      // A missing event means the stream failed: the answer step and the conversation are marked
      // as failed, and the summary received so far is kept.
      if (!event) {
        markTask(*service, *conversation, TaskType::answer, TaskStatus::fail);
        co_return;
      }
      auto& detail = event->content.detail;
      // Events already on their way when the conversation was cancelled arrive here afterwards.
      // Dropping them keeps the "canceled" status and the text from being overwritten.
      if (!conversation->active) {
        log().error(kInactive);
        co_return;
      }
      if (detail.end) {
        if (conversation->sessionMessageId) {
          // Spawned rather than awaited, so the final update doesn't wait for the server to close
          // the session.
          spawn(TaskweaveActor::executor(), closeSession(service->client(), *conversation->sessionMessageId));
        }
        if (!conversation->tasks.empty())
          markTask(*service, *conversation, TaskType::answer, TaskStatus::succeed);
        conversation->status = "success";
      } else {
        // Each event before the end replaces the three lists whole, and a list missing from it is
        // cleared. The end event leaves them alone, so the references of the last event remain on
        // show.
        conversation->codeChunks = std::move(detail.data);
        conversation->knowledgeChunks = std::move(detail.knowledge);
        conversation->webChunks = std::move(detail.web);
      }
      conversation->adoptUuid = detail.adoptionUuid;
      // The summary is replaced, not appended to, so each event has to carry the full text so far.
      conversation->summary = detail.summary;
      update(*service, *conversation);
    } catch (const std::exception& error) {
      log().error(std::string("update message error : ") + error.what());
    }
  }
};

// MARK: Service

std::shared_ptr<Service> Service::make() {
  return make(Options{});
}

// The service must be owned by a shared_ptr, because updates and both conversation methods call
// shared_from_this, which throws without such an owner.
std::shared_ptr<Service> Service::make(Options options) {
  return std::shared_ptr<Service>(new Service(std::move(options)));
}

// The account and the local search are built from options_, so options_ must be declared before
// them in the class: members are initialised in declaration order, whatever the order written
// here.
Service::Service(Options options)
    : options_(std::move(options)),
      account_(options_.account ? *options_.account : UserService::shared()),
      localSearch_({.projectRoot = options_.projectRoot, .clock = options_.clock}) {
  if (!options_.documentURL) {
    options_.documentURL = liveDocumentPath;
  }
}

Service::~Service() {
  printRequiredLine("Service deinit");
}

std::shared_ptr<TaskweaveServiceDelegate> Service::delegate() const {
  // The lock covers only access to the weak pointer. Callers get a shared pointer and use the
  // delegate after the lock is released, so a delegate may call setDelegate without a deadlock.
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void Service::setDelegate(std::weak_ptr<TaskweaveServiceDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<Client> Service::client() {
  // Created on first use and then kept, so a cancel call goes to the same client that started the
  // stream. A dependency replaced after that has no effect on this service.
  if (!client_) client_ = DependencyValues::current().get<TaskweaveClientDependencyKey>()();
  return client_;
}

std::string Service::loginName() {
  return ClientImpl::loginName();
}

Task<std::shared_ptr<Conversation>> Service::startConversation(
    std::string query, std::string, std::string agent, std::optional<std::string> selectedCode,
    std::optional<std::string> repoId, std::int64_t messageId, std::optional<std::int64_t> previousMessageId,
    std::optional<std::int64_t> conversationId, std::vector<KnowledgeList> contexts,
    bool chatIntentRecognition) {
  assert(TaskweaveActor::isIsolated());
  // Keeps the service alive across the suspensions below, even if the caller lets go of it in the
  // meantime.
  auto self = shared_from_this();
  auto conversation = std::make_shared<Conversation>();
  conversation->loginName = loginName();
  conversation->repoId = std::move(repoId);
  conversation->agent = std::move(agent);
  conversation->query = std::move(query);
  conversation->slash = SlashType::askV2;
  conversation->selectedCode = std::move(selectedCode);
  conversation->contexts = std::move(contexts);
  conversation->chatIntentRecognition = chatIntentRecognition;
  conversation->messageId = messageId;
  conversation->conversationId = conversationId;
  if (previousMessageId) {
    // Searching from the back finds the newest conversation with that message id. Its
    // conversationId replaces the one passed in, which stays in use when no match is found.
    auto earlier = std::find_if(conversations_.rbegin(), conversations_.rend(), [&](const auto& candidate) {
      return candidate->messageId == *previousMessageId;
    });
    if (earlier != conversations_.rend() && (*earlier)->slash == SlashType::askV2) {
      conversation->conversationId = (*earlier)->conversationId;
    }
  }
  // Registered before the first suspension, so that cancelConversations can reach it while
  // analysis is still running.
  conversations_.push_back(conversation);

  // Built once and copied into all three requests, so they agree even if the open file or the
  // project changes between the steps.
  auto requestContexts = Steps::requestContexts(*self, *conversation);
  auto analysisStep = Steps::analyze(self, conversation, requestContexts);
  auto analysis = co_await std::move(analysisStep);
  auto searchStep = Steps::search(self, conversation, analysis, requestContexts);
  auto chunks = co_await std::move(searchStep);
  Steps::ensureActive(*conversation);
  auto answerStep =
      Steps::answer(self, conversation, std::move(analysis), std::move(chunks), requestContexts);
  co_await std::move(answerStep);
  co_return conversation;
}

Task<void> Service::cancelConversations() {
  assert(TaskweaveActor::isIsolated());
  auto self = shared_from_this();
  // Every active conversation stops, also one still in analysis or search: it would otherwise run on
  // and its updates revive the stopped reply. Only one with a server session has a stream to cancel.
  auto conversations = conversations_;
  // The loop runs over a copy because it suspends on each cancel call, and a new question could
  // meanwhile grow conversations_ and invalidate its iterators.
  for (const auto& conversation : conversations) {
    if (!conversation->active) continue;
    // Cleared before the cancel call suspends, so that events and steps resumed during that wait
    // already see the conversation as stopped.
    conversation->active = false;
    // A conversation that has already succeeded or failed keeps its status. In a running one,
    // steps still in progress go back to init, so none is left showing as busy.
    if (conversation->status == "inProgress") {
      conversation->status = "canceled";
      for (auto& task : conversation->tasks) {
        if (task.status == TaskStatus::processing) task.status = TaskStatus::init;
      }
    }
    if (conversation->sessionMessageId) {
      auto cancel = self->client()->cancelChatStream(*conversation->sessionMessageId);
      co_await std::move(cancel);
    }
    Steps::update(*self, *conversation);
  }
  // Later questions can no longer find these conversations through previousMessageId and continue
  // with the conversationId they are given.
  self->conversations_.clear();
}

}  // namespace tarvix::Taskweave
