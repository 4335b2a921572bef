// Base64 (RFC 4648, standard alphabet, padded), the JSON form of raw data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

std::string base64Encode(const std::vector<std::uint8_t>& bytes);
/// None unless the text is padded Base64 with nothing else in it (no white space, no line breaks).
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace tarvix
