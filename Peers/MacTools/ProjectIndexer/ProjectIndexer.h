// The indexer the xcodebuild stand-in runs: it reads a project's Swift, Objective-C and C sources
// (and those of SDK folders, marked as system) and writes one index record per file into a store,
// with the declarations and definitions of their types: Swift structs, classes, enums, actors and
// protocols; Objective-C interfaces (declarations), implementations (definitions) and protocols.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "IndexStore/IndexStore.h"

namespace tarvix {

/// The record of one source file; the file's text is given.
IndexRecord indexSourceFile(const std::filesystem::path& path, std::string_view text,
                            const std::string& moduleName, bool isSystem);

struct IndexingSummary {
  std::size_t files = 0;
  /// Files that could not be read, with the reason.
  std::vector<std::string> failures;
};

/// Indexes every source file below `folder` (hidden folders and bundles such as .xcodeproj skipped)
/// into the store. Throws IndexStoreError when a record cannot be written.
IndexingSummary indexFolder(const std::filesystem::path& folder, const std::filesystem::path& storePath,
                            const std::string& moduleName, bool isSystem);

}  // namespace tarvix
