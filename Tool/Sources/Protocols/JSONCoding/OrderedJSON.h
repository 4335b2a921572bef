// JSON values whose object keys keep the order they were set in, for the few bodies whose peer reads
// the keys in the order they were written (every other record uses `JSON`, whose keys are sorted).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tarvix {

using OrderedJSON = nlohmann::ordered_json;

/// Compact JSON text (indented when `indent` >= 0), keys in their order. Never throws: ill-formed
/// UTF-8 in strings is written as U+FFFD.
std::string dumpJSON(const OrderedJSON& value, int indent = -1);

}  // namespace tarvix
