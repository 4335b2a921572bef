// The chat's snapshot of Xcode's focused editor, taken from what the Xcode model has published.
#pragma once

#include <optional>

#include "EditorModel/EditorInformation.h"

namespace tarvix {

/// None while no Xcode runs. Otherwise the focused editor's latest content (none without a focused
/// source editor), the active document, workspace and project root as file URLs (each unknown one
/// as the file URL of "/"), the document's language by its extension, its path relative to the
/// project root, and the code and lines of the first selection, columns kept ("" and none without a
/// selection). Synchronous, any thread; reads `XcodeInspector::shared()` without waiting on its actor.
std::optional<EditorInformation> getEditorInformation();

}  // namespace tarvix
