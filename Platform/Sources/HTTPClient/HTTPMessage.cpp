#include "HTTPClient/HTTPMessage.h"

#include <algorithm>

namespace tarvix {

bool sameHeaderName(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

void HTTPHeaders::set(std::string name, std::string value) {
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
