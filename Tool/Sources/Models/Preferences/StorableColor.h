// A colour setting's value: four components from 0 to 1, stored as a JSON object.
#pragma once

#include "JSONCoding/JSONCoding.h"

namespace tarvix {

struct StorableColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 0;

  friend bool operator==(const StorableColor&, const StorableColor&) = default;

  /// {"red":…,"green":…,"blue":…,"alpha":…}; all four are required.
  JSON toJSON() const;
  static StorableColor fromJSON(const JSONDecoder& decoder);
};

}  // namespace tarvix
