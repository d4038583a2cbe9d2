/*
 * Formats a rectangle as a bracketed list, position before size, with secondsText() writing the
 * numbers.
 */
#include "Platform/Display/Geometry.h"

#include "Platform/NumberText.h"

namespace brevant {

std::string Rect::text() const {
  return "(" + secondsText(x) + ", " + secondsText(y) + ", " + secondsText(width) + ", " +
         secondsText(height) + ")";
}

}  // namespace brevant
