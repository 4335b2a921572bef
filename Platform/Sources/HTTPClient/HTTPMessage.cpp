/*
 * Scans the header list linearly to replace or find fields, matching names without regard to ASCII
 * case.
 */
#include "HTTPClient/HTTPMessage.h"

#include "Foundation/Text.h"

#include <algorithm>

namespace tarvix {

bool sameHeaderName(std::string_view a, std::string_view b) {
  return text::equalsIgnoringASCIICase(a, b);
}

void HTTPHeaders::set(std::string name, std::string value) {
  // The new field goes to the end of the list, not into the place of the one it replaces.
  std::erase_if(fields_, [&](const Field& field) { return sameHeaderName(field.first, name); });
  add(std::move(name), std::move(value));
}

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
  for (const auto& [fieldName, fieldValue] : fields_) {
    if (sameHeaderName(fieldName, name)) return fieldValue;
  }
  return std::nullopt;
}

}  // namespace tarvix
