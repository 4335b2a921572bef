// The neighbour sources of the active document: symbols of other files that the code around the
// caret uses, found in Xcode's build index. A suggestion request sends one snippet per such file.
//
// `ActiveDocumentNeighborSourceContext::shared()` keeps the context computed for the place the editor
// was last at. By default it asks the code-context finder's neighbour source context of the process
// (which looks the symbols up through the project index analyzer) and keeps each entry's name, the
// path of its occurrence and its signature; tests put a context of their own in its place.
//
// Threading: used on ServiceActor only.
#pragma once

#include "EditorModel/CursorPosition.h"
#include "EditorModel/EditorInformation.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::service {

struct NeighborSourceContext {
  struct Entry {
    std::string name;
    /// The file in which the symbol occurs (the path of the occurrence's location).
    std::string occurrenceFilePath;
    std::string signature;
  };
  std::string document;
  std::vector<Entry> context;
};

class ActiveDocumentNeighborSourceContext {
 public:
  virtual ~ActiveDocumentNeighborSourceContext() = default;

  /// The process's context, made on first use; `setShared` puts another in its place (null restores a
  /// fresh one of this class).
  static std::shared_ptr<ActiveDocumentNeighborSourceContext> shared();
  static void setShared(std::shared_ptr<ActiveDocumentNeighborSourceContext> context);

  const std::string& relativePath() const { return relativePath_; }
  /// Spelled as the finder's record spells it.
  const CursorPosition& curserPosition() const { return curserPosition_; }
  const std::optional<NeighborSourceContext>& neighborSourceContext() const { return neighborSourceContext_; }

  /// Takes the editor's place; recomputes the neighbours when the file or the caret's line changed.
  void update(const EditorInformation& information);

 protected:
  /// The neighbours of the code around the caret, from the code-context finder's shared context.
  virtual std::optional<NeighborSourceContext> computeNeighborSourceContext(
      const EditorInformation& information);

 private:
  std::string relativePath_;
  CursorPosition curserPosition_;
  std::optional<NeighborSourceContext> neighborSourceContext_;
};

}  // namespace tarvix::service
