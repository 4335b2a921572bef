// The two property-list formats behind PropertyList::parse and serialize. Private to the Foundation
// module: other modules go through PropertyList.
#pragma once

#include <string>
#include <string_view>

#include "Foundation/PropertyList.h"

namespace tarvix::property_list_formats {

/// Nesting deeper than this is refused when reading and writing, so that no reader, writer or
/// destructor recurses without bound on hostile input.
inline constexpr int kMaxDepth = 512;

/// Writers assume a tree that passed this: strings and keys are UTF-8 without NUL, nesting is bounded.
void checkWritable(const PropertyList& value);

PropertyList readXML(std::string_view text);
std::string writeXML(const PropertyList& value);

inline constexpr std::string_view kBinaryMagic = "bplist00";
PropertyList readBinary(std::string_view bytes);
std::string writeBinary(const PropertyList& value);

}  // namespace tarvix::property_list_formats
