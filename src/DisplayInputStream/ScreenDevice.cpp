/*
 * Makes a screen's device id from its display UUID, so that "ab-1" gives "screen-AB-1".
 */
#include "DisplayInputStream/ScreenDevice.h"

#include <cctype>

namespace brevant {

std::string screenDeviceId(const std::string& displayUUID) {
  std::string canonical = displayUUID;
  for (char& c : canonical) c = char(std::toupper(static_cast<unsigned char>(c)));
  return "screen-" + canonical;
}

}  // namespace brevant
