// Numbers as the engine writes them in texts. Stateless; any thread.
#pragma once

#include <string>

#include "Platform/Media/MediaTime.h"

namespace brevant {

// Seconds as the engine writes them in log texts: the shortest decimal that reads back as the same
// double, whole numbers with ".0" (2.0, 48000.0); "nan" for NaN and an invalid time, "inf"/"-inf".
std::string secondsText(double seconds);
std::string secondsText(const MediaTime& time);

}  // namespace brevant
