/*
 * Splits the data at newlines, decodes each non-empty line as an item and joins the contents into
 * one text chunk. The first line that fails discards what was gathered and sends the whole data
 * through the error-item reading. If that fails too, the result is an undecodable chunk, so a
 * decoding failure reaches the caller as a variant case and not as an exception.
 */
#include "ChatService/GenerationChunk.h"

#include "JSONCoding/JSONCoding.h"
#include "TarvixLSPService/AgentRecords.h"

namespace tarvix {

namespace {

constexpr std::string_view kDataField = "data:";

std::string_view afterLastDataField(std::string_view line) {
  const auto at = line.rfind(kDataField);
  return at == std::string_view::npos ? line : line.substr(at + kDataField.size());
}

std::string_view trimmedOfLineBreaks(std::string_view text) {
  const auto first = text.find_first_not_of("\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of("\r\n") - first + 1);
}

GenerationChunk decodeErrorItem(std::string_view data) {
  const auto trimmed = trimmedOfLineBreaks(data);
  // With several lines only the text after the last "data:" is tried as the error item.
  const auto at = trimmed.rfind(kDataField);
  if (at == std::string_view::npos) return GenerationChunkUndecodable{};
  try {
    auto item = decodeJSON<GenerationErrorItem>(trimmed.substr(at + kDataField.size()));
    return GenerationChunkError{std::move(item.status), std::move(item.message)};
  } catch (const std::exception& error) {
    return GenerationChunkUndecodable{error.what()};
  }
}

}  // namespace

GenerationChunk decodeGenerationData(std::string_view data) {
  GenerationChunkText chunk;
  std::size_t start = 0;
  // For "a\nb" the starts are 0 and 2, then 4 ends the loop. Empty data passes once as an empty
  // line and gives a chunk with empty text.
  while (start <= data.size()) {
    auto end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    const auto line = data.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    try {
      auto item = decodeJSON<GenerationItem>(afterLastDataField(line));
      chunk.text += item.content;
      chunk.uuid = std::move(item.uuid);
      chunk.conversationId = item.conversationId;
    } catch (const std::exception&) {
      return decodeErrorItem(data);
    }
  }
  return chunk;
}

}  // namespace tarvix
