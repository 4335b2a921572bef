// JSON form of a colour setting.
#include "Preferences/StorableColor.h"

namespace tarvix {

JSON StorableColor::toJSON() const {
  return {{"red", red}, {"green", green}, {"blue", blue}, {"alpha", alpha}};
}

StorableColor StorableColor::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<double>("red"), decoder.decode<double>("green"), decoder.decode<double>("blue"),
          decoder.decode<double>("alpha")};
}

}  // namespace tarvix
