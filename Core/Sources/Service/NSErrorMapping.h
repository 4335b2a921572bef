// How any failure becomes the NSError of an XPC reply: domain "com.orvan.tarvix", the text under
// NSLocalizedDescriptionKey; code -100 for a cancellation (its own text), -1 for everything else, with
// a Chinese-prefixed text for each kind of failure of the agent's JSON-RPC link. The command handler
// logs failures with it too.
#pragma once

#include "XPC/NSError.h"

#include <exception>

namespace tarvix {

NSError nsErrorFrom(const std::exception_ptr& error);

}  // namespace tarvix
