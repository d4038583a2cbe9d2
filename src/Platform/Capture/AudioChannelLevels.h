// The loudness of each channel of a PCM buffer, as an audio capture channel reports it: the average power
// in decibels relative to full scale (10 log10 of the mean square of the samples in -1..1), 0 dB at full
// scale, minus infinity for silence. Stateless; any thread.
#pragma once

#include <vector>

#include "Platform/Media/SampleBuffer.h"

namespace brevant {

// One value per channel, in channel order. Linear PCM of 16 or 32-bit signed integers or 32-bit floats,
// interleaved or not, little-endian; any other buffer gives an empty list.
std::vector<float> averagePowerLevels(const SampleBuffer& pcm);

}  // namespace brevant
