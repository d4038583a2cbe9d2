/*
 * Turns a 32-bit code back into its four characters, highest byte first.
 */
#include "Platform/Media/FourCC.h"

namespace brevant {

std::string fourCCString(uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = char((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

}  // namespace brevant
