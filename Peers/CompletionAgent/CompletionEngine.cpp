/*
 * Proposes a completion by looking for the line, in the edited source or another held document,
 * that best continues what is typed before the caret. The search takes two things from the caret's
 * line: the key, which is the typed text without its indentation, and the word that ends it. Every
 * other line is matched against both, and the best candidate wins by score, then same document,
 * then distance. Lines are views into the source and documents_, so these must stay unchanged
 * during a search, while each candidate owns a copy of its text.
 */
#include "CompletionEngine.h"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace tarvix::agent {
namespace {

// Gives at least one line, and a final newline gives an empty last one: "a\n" becomes "a" and "".
// A caret just after the last newline thus has a line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

std::string_view trimLeading(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::string_view trimTrailing(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The byte offset of the UTF-16 offset `units` in the UTF-8 `line` (its end when past it).
std::size_t byteOffset(std::string_view line, std::int64_t units) {
  std::size_t index = 0;
  while (index < line.size() && units > 0) {
    const auto lead = static_cast<unsigned char>(line[index]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A four-byte sequence is a surrogate pair in UTF-16 and counts as two units. With one such
    // character after "a", three units lead to byte 5.
    units -= length == 4 ? 2 : 1;
    index += length;
  }
  // A sequence cut off at the end of the line could push the index past it.
  return std::min(index, line.size());
}

// The dot belongs to a word, so "guest.gre" stays whole for the member match. Bytes from 0x80 up
// do too, which keeps multi-byte characters unsplit.
bool isWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string_view lastWord(std::string_view key) {
  std::size_t start = key.size();
  while (start > 0 && isWordCharacter(key[start - 1])) --start;
  return key.substr(start);
}

struct Candidate {
  int score = 0;
  bool sameDocument = false;
  std::int64_t distance = 0;
  std::string continuation;

  // Equal candidates aren't better, so the one found first stays.
  bool betterThan(const Candidate& other) const {
    if (score != other.score) return score > other.score;
    if (sameDocument != other.sameDocument) return sameDocument;
    return distance < other.distance;
  }
};

// The rest of `line` after `word` found in it, scored by the word's length.
std::optional<Candidate> continuationAfter(std::string_view word, std::string_view line) {
  if (word.size() < 2) return std::nullopt;
  const auto found = line.find(word);
  // A word that ends the line leaves nothing to propose.
  if (found == std::string_view::npos || found + word.size() >= line.size()) return std::nullopt;
  return Candidate{static_cast<int>(word.size()), false, 0, std::string(line.substr(found + word.size()))};
}

// How well `line` continues `key`: the whole key starting the line beats its last word inside it,
// which beats the member after the word's last dot ("guest.gre" continues as ".greeting()" does).
std::optional<Candidate> match(std::string_view key, std::string_view word, std::string_view line) {
  const auto trimmed = trimTrailing(trimLeading(line));
  if (trimmed.size() > key.size() && trimmed.substr(0, key.size()) == key) {
    // The 1000 lifts a whole-key match over word matches: "let gre" scores 1007, the word "gre" 3.
    return Candidate{1000 + static_cast<int>(key.size()), false, 0, std::string(trimmed.substr(key.size()))};
  }
  if (auto candidate = continuationAfter(word, trimmed)) return candidate;
  const auto dot = word.rfind('.');
  // The dot needs two characters after it: "guest.g" has one and gives nothing, while "guest.gre"
  // goes on with ".gre" and scores -996.
  if (dot == std::string_view::npos || dot == 0 || word.size() - dot < 3) return std::nullopt;
  auto member = continuationAfter(word.substr(dot), trimmed);
  if (member) member->score = -1000 + member->score;
  return member;
}

}  // namespace

std::optional<std::string> CompletionEngine::complete(const std::string& uri, const std::string& source,
                                                      std::int64_t line, std::int64_t character) const {
  const auto lines = splitLines(source);
  if (line < 0 || line >= static_cast<std::int64_t>(lines.size())) return std::nullopt;
  const auto current = lines[static_cast<std::size_t>(line)];
  const auto key = trimLeading(current.substr(0, byteOffset(current, character)));
  if (trimTrailing(key).empty()) return std::nullopt;
  const auto word = lastWord(key);

  std::optional<Candidate> best;
  auto consider = [&](const std::string& documentURI, std::string_view text) {
    const bool sameDocument = documentURI == uri;
    // The passed source is used for its own document, since the held text may differ from it.
    const auto documentLines = sameDocument ? lines : splitLines(text);
    for (std::size_t index = 0; index < documentLines.size(); ++index) {
      // The line being typed would otherwise match itself.
      if (sameDocument && static_cast<std::int64_t>(index) == line) continue;
      auto candidate = match(key, word, documentLines[index]);
      if (!candidate) continue;
      candidate->sameDocument = sameDocument;
      candidate->distance = std::llabs(static_cast<std::int64_t>(index) - line);
      if (!best || candidate->betterThan(*best)) best = std::move(candidate);
    }
  };
  consider(uri, source);
  for (const auto& [documentURI, text] : documents_) {
    if (documentURI != uri) consider(documentURI, text);
  }
  if (!best) return std::nullopt;
  return best->continuation;
}

}  // namespace tarvix::agent
