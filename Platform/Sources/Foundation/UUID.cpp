// Random UUIDs from the system's random device, one draw at a time.
#include "Foundation/UUID.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <random>

namespace tarvix {

// Draws sixteen bytes under a lock, then formats its own copy outside it.
std::string makeUUIDString() {
  static std::mutex mutex;
  static std::random_device device;
  std::array<unsigned char, 16> bytes;
  {
    // Callers on different threads share one `device`, whose calls the standard library does not
    // promise to synchronize.
    std::lock_guard lock(mutex);
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  // The high nibble becomes the version, 4: 0xA7 turns into 0x47.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  // The top two bits become 10, the variant: 0xF3 turns into 0xB3.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    text += hex;
  }
  return text;
}

}  // namespace tarvix
