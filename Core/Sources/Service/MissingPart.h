// What a program does when one of its parts was never installed: a slip in its composition root
// (main.cpp). It stops at once and names the part, rather than running on with a part that answers
// nothing.
#pragma once

#include <string_view>

namespace tarvix {

/// Writes "<program>: <part> was not installed." to standard error and the service log, then ends
/// the process with status 1.
[[noreturn]] void exitForMissingPart(std::string_view part);

}  // namespace tarvix
