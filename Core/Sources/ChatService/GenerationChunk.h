// Reading the data of one "GenerateStream" notification of the completion agent: one or more lines,
// each carrying after its last "data:" the JSON of a generation item (a line without "data:" is
// taken whole). When a line is no item, the whole data is read as the agent's error item instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarvix {

/// The items' contents joined, with the last item's uuid and conversation id.
struct GenerationChunkText {
  std::string text;
  std::string uuid;
  std::optional<std::int64_t> conversationId;
};

/// The agent's error item in place of the answer.
struct GenerationChunkError {
  std::optional<std::string> status;
  std::optional<std::string> message;
};

/// Neither items nor an error item; `description` says why (empty when there was no "data:").
struct GenerationChunkUndecodable {
  std::string description;
};

using GenerationChunk = std::variant<GenerationChunkText, GenerationChunkError, GenerationChunkUndecodable>;

GenerationChunk decodeGenerationData(std::string_view data);

}  // namespace tarvix
