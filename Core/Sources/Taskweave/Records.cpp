// JSON coding of the request and result records.
#include "Taskweave/Records.h"

#include <cmath>

namespace tarvix::Taskweave {
namespace {

// Turns a DecodingError for one field into "no value", so that field cannot fail the record around
// it. Other exceptions still pass through.
template <class T>
std::optional<T> decodeTolerantly(const JSONDecoder& decoder, std::string_view key) {
  try {
    return decoder.decode<T>(key);
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

// "<null>" is the service's way of writing "no value" inside a text.
std::optional<std::string> tolerantText(const JSONDecoder& decoder, std::string_view key) {
  auto text = decodeTolerantly<std::string>(decoder, key);
  // An optional without a value compares unequal to the literal, so a field that could not be read
  // falls through and is returned as none.
  if (text == "<null>") return std::nullopt;
  return text;
}

// The field is tried as text first, only to recognise the "<null>" marker; when it does not read
// as text, the comparison is false and the boolean read decides.
std::optional<bool> tolerantBoolean(const JSONDecoder& decoder, std::string_view key) {
  if (decodeTolerantly<std::string>(decoder, key) == "<null>") return std::nullopt;
  return decodeTolerantly<bool>(decoder, key);
}

// Reads the raw JSON and is all or nothing: {"a": "1", "b": 2} gives none, not a map holding only
// "a". An empty object also counts as none.
std::optional<std::map<std::string, std::string>> tolerantMap(const JSONDecoder& decoder,
                                                              std::string_view key) {
  const auto found = decoder.json().find(key);
  if (found == decoder.json().end() || !found->is_object() || found->empty()) return std::nullopt;
  std::map<std::string, std::string> map;
  for (const auto& [name, value] : found->items()) {
    if (!value.is_string()) return std::nullopt;
    map.emplace(name, value.get<std::string>());
  }
  return map;
}

std::string stringOrEmpty(const std::optional<std::string>& text) {
  return text.value_or("");
}

// The chat page's form of a user has all three keys, with "" for an absent value, unlike
// `User::toJSON`, which starts from an empty object and passes each field to `encodeIfPresent`.
JSON pageUser(const User& user) {
  return {{"name", stringOrEmpty(user.name)},
          {"chineseName", stringOrEmpty(user.chineseName)},
          {"email", stringOrEmpty(user.email)}};
}

}  // namespace

// MARK: Contexts

JSON Context::toJSON() const {
  JSON object = {{"id", id}, {"name", name}, {"type", toJSONValue(type)}};
  encodeIfPresent(object, "retrievalType", retrievalType);
  return object;
}

Context Context::fromJSON(const JSONDecoder& decoder) {
  // The values fill the members by position, here and in the other brace-returning decoders below.
  // `id` and `name` are both text, so swapping them would still compile and silently exchange the
  // two.
  return {decoder.decode<std::string>("id"), decoder.decode<std::string>("name"),
          decoder.decode<ContextType>("type"), decoder.decodeIfPresent<std::string>("retrievalType")};
}

JSON WebContext::toJSON() const {
  // All three fields are written unconditionally, and `fromJSON` requires the same three.
  return {{"name", name}, {"type", toJSONValue(type)}, {"contextQuery", contextQuery}};
}

WebContext WebContext::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("name"), decoder.decode<ContextType>("type"),
          decoder.decode<std::string>("contextQuery")};
}

// Writes the payload's own object bare, without the case key and the "_0" level that `fromJSON`
// reads. The two directions therefore use different shapes, and a context written here is not in
// the form read below.
JSON AutoTarvixContext::toJSON() const {
  return std::visit([](const auto& payload) { return payload.toJSON(); }, value);
}

// Expects the shape that Swift's synthesized coding gives an enum case with one unnamed value:
// {"webContext": {"_0": {...}}}. The key chooses the payload type.
AutoTarvixContext AutoTarvixContext::fromJSON(const JSONDecoder& decoder) {
  const std::string_view key =
      decoder.singleCaseKey({"context", "webContext", "currentFileContext", "fileContext"});
  const JSONDecoder payload = decoder[key]["_0"];
  if (key == "context") return {payload.decode<Context>()};
  if (key == "webContext") return {payload.decode<WebContext>()};
  if (key == "currentFileContext") return {payload.decode<CurrentFileContext>()};
  // Reached only for "fileContext", the one listed key without a test above. A key added to the
  // list needs its own branch before this line, or it would be decoded as a `FileContext`.
  return {payload.decode<FileContext>()};
}

// MARK: Chunks

JSON Position::toJSON() const {
  return {{"line", line}, {"column", column}, {"index", index}};
}

Position Position::fromJSON(const JSONDecoder& decoder) {
  // All three members are integers, so only their order here tells line, column and index apart.
  return {decoder.decode<std::int64_t>("line"), decoder.decode<std::int64_t>("column"),
          decoder.decode<std::int64_t>("index")};
}

std::string CodeChunk::identityKey() const {
  std::string_view trimmed = path;
  if (trimmed.starts_with("./")) {
    trimmed.remove_prefix(2);
  } else if (trimmed.starts_with("/")) {
    trimmed.remove_prefix(1);
  }
  return std::string(trimmed) + "-" + std::to_string(contentStart.line) + "-" +
         std::to_string(contentEnd.line);
}

JSON CodeChunk::toJSON() const {
  // JSON has no form for NaN or infinity, and the JSON library would write null in their place
  // without complaint. The check comes before anything is built, so such a chunk fails as a whole,
  // with its path in the message.
  if (distance && !std::isfinite(*distance)) {
    throw EncodingError("The distance " + std::to_string(*distance) + " of the code chunk " + path +
                        " is not a finite number and cannot be written as JSON.");
  }
  JSON object = {{"repo", repo},
                 {"path", path},
                 {"contentStart", contentStart.toJSON()},
                 {"contentEnd", contentEnd.toJSON()},
                 {"codeChunkValid", codeChunkValid}};
  // The optional fields are added after the object exists, because the initializer list above
  // would write its keys unconditionally.
  encodeIfPresent(object, "content", content);
  encodeIfPresent(object, "commentContent", commentContent);
  encodeIfPresent(object, "distance", distance);
  encodeIfPresent(object, "symbolName", symbolName);
  encodeIfPresent(object, "symbolType", symbolType);
  return object;
}

CodeChunk CodeChunk::fromJSON(const JSONDecoder& decoder) {
  // `repo` and `path` are neighbouring texts, as are the optional `content` and `commentContent`;
  // a reordering within either pair compiles and mixes them up.
  return {decoder.decode<std::string>("repo"),
          decoder.decode<std::string>("path"),
          decoder.decodeIfPresent<std::string>("content"),
          decoder.decodeIfPresent<std::string>("commentContent"),
          decoder.decode<Position>("contentStart"),
          decoder.decode<Position>("contentEnd"),
          decoder.decodeIfPresent<double>("distance"),
          decoder.decode<bool>("codeChunkValid"),
          decoder.decodeIfPresent<std::string>("symbolName"),
          decoder.decodeIfPresent<std::string>("symbolType")};
}

JSON KnowledgeChunk::toJSON() const {
  JSON object = {{"id", id}, {"content", content}, {"title", title}};
  encodeIfPresent(object, "url", url);
  return object;
}

KnowledgeChunk KnowledgeChunk::fromJSON(const JSONDecoder& decoder) {
  // The order follows the members, with `url` before `title`, and not the order in which `toJSON`
  // writes the keys.
  return {decoder.decode<std::string>("id"), decoder.decode<std::string>("content"),
          decoder.decodeIfPresent<std::string>("url"), decoder.decode<std::string>("title")};
}

JSON WebChunk::toJSON() const {
  return {{"id", id}, {"title", title}, {"url", url}};
}

WebChunk WebChunk::fromJSON(const JSONDecoder& decoder) {
  // The id is an integer here, whereas a `KnowledgeChunk` has a text id, so the two kinds of chunk
  // cannot share a decoder.
  return {decoder.decode<std::int64_t>("id"), decoder.decode<std::string>("title"),
          decoder.decode<std::string>("url")};
}

// MARK: Analysis

JSON SearchStrategy::toJSON() const {
  // The context is a plain `Context` object, not the keyed form that `AutoTarvixContext` reads, so
  // both directions use the same shape here.
  JSON object = {{"rule", rule}, {"context", context.toJSON()}, {"query", query}};
  encodeIfPresent(object, "keys", keys);
  return object;
}

SearchStrategy SearchStrategy::fromJSON(const JSONDecoder& decoder) {
  // `rule`, `context` and `query` are required. This decoder is strict itself; leniency towards a
  // malformed strategy comes from `AnalyzeData::fromJSON`, which reads the lists tolerantly.
  return {decoder.decode<std::string>("rule"), decoder.decode<Context>("context"),
          decoder.decode<std::string>("query"), decoder.decodeIfPresent<std::vector<std::string>>("keys")};
}

JSON AnalyzeParams::toJSON() const {
  JSON object = {{"slash", slash},
                 {"query", query},
                 {"needQueryRewrite", needQueryRewrite},
                 {"ide", ide},
                 {"device", device}};
  // These five fields may be absent, as `fromJSON` accepts; the five in the list above are
  // required there.
  encodeIfPresent(object, "contexts", contexts);
  encodeIfPresent(object, "conversationId", conversationId);
  encodeIfPresent(object, "selection", selection);
  encodeIfPresent(object, "intent", intent);
  encodeIfPresent(object, "repoId", repoId);
  return object;
}

AnalyzeParams AnalyzeParams::fromJSON(const JSONDecoder& decoder) {
  // `ide`, `intent`, `repoId` and `device` come last and in member order, which differs from the
  // order of the keys in `toJSON`.
  return {decoder.decode<std::string>("slash"),
          decoder.decode<std::string>("query"),
          decoder.decode<bool>("needQueryRewrite"),
          decoder.decodeIfPresent<std::vector<AutoTarvixContext>>("contexts"),
          decoder.decodeIfPresent<std::int64_t>("conversationId"),
          decoder.decodeIfPresent<std::string>("selection"),
          decoder.decode<std::string>("ide"),
          decoder.decodeIfPresent<bool>("intent"),
          decoder.decodeIfPresent<std::string>("repoId"),
          decoder.decode<std::string>("device")};
}

JSON AnalyzeData::toJSON() const {
  JSON object = {{"conversationId", conversationId}, {"messageId", messageId}};
  encodeIfPresent(object, "isTech", isTech);
  encodeIfPresent(object, "queryType", queryType);
  encodeIfPresent(object, "codeSearchQueries", codeSearchQueries);
  encodeIfPresent(object, "searchStrategies", searchStrategies);
  encodeIfPresent(object, "intentStrategies", intentStrategies);
  // An empty map is left out like an absent one. `tolerantMap` reads both as none, so the two
  // cases are the same after a round trip.
  if (extend && !extend->empty()) object["extend"] = *extend;
  return object;
}

// Only the two ids are required: without them the analysis cannot be tied to its conversation and
// message, and the error reaches the caller. The other fields are read tolerantly, so one of
// unexpected type is dropped and the rest of the answer is kept.
AnalyzeData AnalyzeData::fromJSON(const JSONDecoder& decoder) {
  AnalyzeData data(decoder.decode<std::int64_t>("conversationId"), decoder.decode<std::int64_t>("messageId"));
  data.isTech = tolerantBoolean(decoder, "isTech");
  data.queryType = tolerantText(decoder, "queryType");
  data.codeSearchQueries = decodeTolerantly<std::vector<std::string>>(decoder, "codeSearchQueries");
  // The list is read in one tolerant call, so a DecodingError that one strategy raises out of it
  // gives up the whole list, not just that entry. `intentStrategies` is a separate call and is
  // unaffected.
  data.searchStrategies = decodeTolerantly<std::vector<SearchStrategy>>(decoder, "searchStrategies");
  data.intentStrategies = decodeTolerantly<std::vector<SearchStrategy>>(decoder, "intentStrategies");
  data.extend = tolerantMap(decoder, "extend");
  return data;
}

// Composes the description once from whatever is present. Code 5 with message "busy" gives "The
// analysis failed with code 5: busy", the message alone gives "The analysis failed: busy", and
// neither gives "The analysis failed." The full stop is added only when there is no message.
AnalyzeError::AnalyzeError(std::optional<std::int64_t> code, std::optional<std::string> message)
    : code_(code), message_(std::move(message)) {
  description_ = "The analysis failed";
  if (code_) description_ += " with code " + std::to_string(*code_);
  // Reads the member `message_`, because the parameter `message` has already been moved from.
  description_ += message_ ? ": " + *message_ : ".";
}

JSON AnalyzeError::toJSON() const {
  // Starts as an explicit object: a default JSON value is null, so an error with neither field
  // would otherwise be written as null instead of {}.
  JSON object = JSON::object();
  encodeIfPresent(object, "code", code_);
  encodeIfPresent(object, "message", message_);
  return object;
}

AnalyzeError AnalyzeError::fromJSON(const JSONDecoder& decoder) {
  // Goes through the constructor, so the description is composed anew; it is not part of the JSON.
  return AnalyzeError(decoder.decodeIfPresent<std::int64_t>("code"),
                      decoder.decodeIfPresent<std::string>("message"));
}

// MARK: Search

JSON SearchParams::toJSON() const {
  JSON object = {{"messageId", messageId},
                 {"slash", slash},
                 {"query", query},
                 {"contexts", toJSONValue(contexts)},
                 {"device", device}};
  // `conversationId` is optional in a search, while `messageId` is required; the chat parameters
  // below require both.
  encodeIfPresent(object, "conversationId", conversationId);
  encodeIfPresent(object, "needCodeSearch", needCodeSearch);
  encodeIfPresent(object, "repoId", repoId);
  encodeIfPresent(object, "knowledge", knowledge);
  encodeIfPresent(object, "analyze", analyze);
  return object;
}

SearchParams SearchParams::fromJSON(const JSONDecoder& decoder) {
  // The first two members are both integers, one optional and one not. Swapped, they would still
  // compile, and a missing `conversationId` would no longer be told from a missing `messageId`.
  return {decoder.decodeIfPresent<std::int64_t>("conversationId"),
          decoder.decode<std::int64_t>("messageId"),
          decoder.decode<std::string>("slash"),
          decoder.decode<std::string>("query"),
          decoder.decodeIfPresent<bool>("needCodeSearch"),
          decoder.decodeIfPresent<std::string>("repoId"),
          decoder.decodeIfPresent<std::vector<KnowledgeList>>("knowledge"),
          decoder.decode<std::vector<AutoTarvixContext>>("contexts"),
          decoder.decodeIfPresent<AnalyzeData>("analyze"),
          decoder.decode<std::string>("device")};
}

JSON SearchData::toJSON() const {
  // `codeChunks` is written even when it is empty, because `fromJSON` requires the key; only
  // `queryType` may be missing.
  JSON object = {
      {"conversationId", conversationId}, {"messageId", messageId}, {"codeChunks", toJSONValue(codeChunks)}};
  encodeIfPresent(object, "queryType", queryType);
  return object;
}

SearchData SearchData::fromJSON(const JSONDecoder& decoder) {
  // Both ids are plain integers, so their order is the only thing that keeps conversation and
  // message apart.
  return {decoder.decode<std::int64_t>("conversationId"), decoder.decode<std::int64_t>("messageId"),
          decoder.decode<std::vector<CodeChunk>>("codeChunks"),
          decoder.decodeIfPresent<std::string>("queryType")};
}

JSON KeywordSearchData::toJSON() const {
  // A keyword that found nothing keeps its entry with an empty list, so the results still show
  // that it was searched.
  return {{"keyword", keyword}, {"codeChunks", toJSONValue(codeChunks)}};
}

KeywordSearchData KeywordSearchData::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("keyword"), decoder.decode<std::vector<CodeChunk>>("codeChunks")};
}

// MARK: Chat stream

JSON ChatParams::toJSON() const {
  // The chunks are encoded here, and an EncodingError that `CodeChunk::toJSON` throws for a
  // distance that is not finite is not caught, so no partial request is returned.
  JSON object = {{"conversationId", conversationId},
                 {"messageId", messageId},
                 {"slash", slash},
                 {"query", query},
                 {"contexts", toJSONValue(contexts)},
                 {"codeChunks", toJSONValue(codeChunks)},
                 {"ide", ide}};
  // Fields from here on are optional in `fromJSON` too, so a request without them can still be
  // read back.
  encodeIfPresent(object, "analyze", analyze);
  encodeIfPresent(object, "repoId", repoId);
  encodeIfPresent(object, "knowledgeChunks", knowledgeChunks);
  encodeIfPresent(object, "selection", selection);
  encodeIfPresent(object, "device", device);
  encodeIfPresent(object, "ideVersion", ideVersion);
  encodeIfPresent(object, "pluginVersion", pluginVersion);
  encodeIfPresent(object, "modelKey", modelKey);
  return object;
}

ChatParams ChatParams::fromJSON(const JSONDecoder& decoder) {
  // Fifteen values in member order, with runs of like types: the two ids, `slash` and `query`, and
  // the four optional texts at the end. A new member has to be inserted at the same place here as
  // in its declaration.
  return {decoder.decode<std::int64_t>("conversationId"),
          decoder.decode<std::int64_t>("messageId"),
          decoder.decode<std::string>("slash"),
          decoder.decode<std::string>("query"),
          decoder.decodeIfPresent<AnalyzeData>("analyze"),
          decoder.decodeIfPresent<std::string>("repoId"),
          decoder.decode<std::vector<AutoTarvixContext>>("contexts"),
          decoder.decode<std::vector<CodeChunk>>("codeChunks"),
          decoder.decodeIfPresent<std::vector<KnowledgeChunk>>("knowledgeChunks"),
          decoder.decodeIfPresent<std::string>("selection"),
          decoder.decode<std::string>("ide"),
          decoder.decodeIfPresent<std::string>("device"),
          decoder.decodeIfPresent<std::string>("ideVersion"),
          decoder.decodeIfPresent<std::string>("pluginVersion"),
          decoder.decodeIfPresent<std::string>("modelKey")};
}

// MARK: Knowledge sets

JSON User::toJSON() const {
  // As with `AnalyzeError`, the explicit object makes a user without any field {} and not null.
  JSON object = JSON::object();
  encodeIfPresent(object, "name", name);
  encodeIfPresent(object, "chineseName", chineseName);
  encodeIfPresent(object, "email", email);
  return object;
}

User User::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decodeIfPresent<std::string>("name"), decoder.decodeIfPresent<std::string>("chineseName"),
          decoder.decodeIfPresent<std::string>("email")};
}

JSON KnowledgeSetItem::toJSON() const {
  // `creator` and `updater` are nested objects, and the two times are carried as text, unparsed.
  JSON object = {{"name", name},
                 {"type", type},
                 {"uuid", uuid},
                 {"origin", origin},
                 {"description", description},
                 {"status", status},
                 {"permission", permission},
                 {"vrabCount", vrabCount},
                 {"localCount", localCount},
                 {"zelkCount", zelkCount},
                 {"creator", creator.toJSON()},
                 {"createAt", createAt},
                 {"updater", updater.toJSON()},
                 {"updateAt", updateAt}};
  // `fileContentType` is the item's only optional field; `pageDictionaries` writes it as ""
  // instead when it is absent.
  encodeIfPresent(object, "fileContentType", fileContentType);
  return object;
}

KnowledgeSetItem KnowledgeSetItem::fromJSON(const JSONDecoder& decoder) {
  // `fileContentType` sits third, between `type` and `uuid`, although `toJSON` adds it last. The
  // three counts are all integers and rely on their order alone.
  return {decoder.decode<std::string>("name"),
          decoder.decode<std::string>("type"),
          decoder.decodeIfPresent<std::string>("fileContentType"),
          decoder.decode<std::string>("uuid"),
          decoder.decode<std::string>("origin"),
          decoder.decode<std::string>("description"),
          decoder.decode<std::string>("status"),
          decoder.decode<std::string>("permission"),
          decoder.decode<std::int64_t>("vrabCount"),
          decoder.decode<std::int64_t>("localCount"),
          decoder.decode<std::int64_t>("zelkCount"),
          decoder.decode<User>("creator"),
          decoder.decode<std::string>("createAt"),
          decoder.decode<User>("updater"),
          decoder.decode<std::string>("updateAt")};
}

// Gives one object per item, in the same order, with the same fifteen keys whether or not a value
// is present, so the page need not test for missing ones. A field added to the item must be added
// here as well as in `toJSON`, since neither uses the other.
std::vector<JSON> KnowledgeSetItem::pageDictionaries(const std::vector<KnowledgeSetItem>& items) {
  std::vector<JSON> pages;
  pages.reserve(items.size());
  for (const KnowledgeSetItem& item : items) {
    pages.push_back({{"name", item.name},
                     {"type", item.type},
                     {"fileContentType", stringOrEmpty(item.fileContentType)},
                     {"uuid", item.uuid},
                     {"origin", item.origin},
                     {"description", item.description},
                     {"status", item.status},
                     {"permission", item.permission},
                     {"vrabCount", item.vrabCount},
                     {"localCount", item.localCount},
                     {"zelkCount", item.zelkCount},
                     {"creator", pageUser(item.creator)},
                     {"createAt", item.createAt},
                     {"updater", pageUser(item.updater)},
                     {"updateAt", item.updateAt}});
  }
  return pages;
}

JSON KnowledgeSetData::toJSON() const {
  // The list is wrapped under "list" even when it is empty, and `fromJSON` fails without that key.
  return {{"list", toJSONValue(list)}};
}

KnowledgeSetData KnowledgeSetData::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::vector<KnowledgeSetItem>>("list")};
}

JSON KnowledgeSetDataResponse::toJSON() const {
  JSON object = {{"code", code}};
  encodeIfPresent(object, "message", message);
  encodeIfPresent(object, "data", data);
  return object;
}

KnowledgeSetDataResponse KnowledgeSetDataResponse::fromJSON(const JSONDecoder& decoder) {
  // Only `code` is required, so an answer that carries a code and no data still decodes; the
  // caller must check `data` before using it.
  return {decoder.decode<std::int64_t>("code"), decoder.decodeIfPresent<std::string>("message"),
          decoder.decodeIfPresent<KnowledgeSetData>("data")};
}

}  // namespace tarvix::Taskweave
