// Numbers as the engine writes them in texts. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Media/MediaTime.h"

namespace brevant {

// Seconds as the engine writes them in log texts: the shortest decimal that reads back as the same
// double, whole numbers with ".0" (2.0, 48000.0); "nan" for NaN and an invalid time, "inf"/"-inf".
std::string secondsText(double seconds);
std::string secondsText(const MediaTime& time);

// The integer at the start of a text, as the platform's text values read it: blanks skipped, an optional
// sign, the digits up to the first other character; 0 when there are none; a value beyond 64 bits is
// held at the nearest limit.
int64_t integerValueOfText(std::string_view text);
// The decimal number at the start of a text (blanks, sign, digits, a fraction, an exponent), read up to
// the first character that does not belong to it; 0 when there is none; too large a magnitude gives
// infinity.
double doubleValueOfText(std::string_view text);

}  // namespace brevant
