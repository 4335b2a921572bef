// Documents made from text, a thread with a small stack for input that must not recurse, and the
// printers through which test failures show ranges and scopes.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "FocusedCodeFinder/FocusedCodeFinder.h"

namespace tarvix {

/// "(line, character)-(line, character)".
void PrintTo(const CursorRange& range, std::ostream* out);
/// {"signature", "name"}.
void PrintTo(const FocusedScope& scope, std::ostream* out);

}  // namespace tarvix

namespace tarvix::testing {

/// The text with its lines as the editor gives them: each keeps its ending, and a text that ends with
/// a line break has a final empty line.
FocusedCodeFinder::Document makeDocument(std::string_view text, std::string path = "/project/Sources/File.m");

/// `lines` lines, line i being `line(i)` followed by "\n".
std::string numberedLines(std::size_t lines, const std::function<std::string(std::size_t)>& line);

/// Runs `body` on a new thread whose stack holds `stackBytes` and waits for it. Work that recursed
/// once per level of a deep tree would overflow it.
void runWithSmallStack(const std::function<void()>& body, std::size_t stackBytes = 512 * 1024);

}  // namespace tarvix::testing
