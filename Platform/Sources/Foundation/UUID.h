// UUIDs (NSUUID): new random identifiers in Foundation's text form.
#pragma once

#include <string>

namespace tarvix {

/// A new random (version 4) UUID, upper-case with dashes: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUUIDString();

}  // namespace tarvix
