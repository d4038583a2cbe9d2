// Sample specs of the sound server as the linear PCM stream descriptions of capture formats. Any thread.
#pragma once

#include <pulse/sample.h>

#include <optional>
#include <vector>

#include "Platform/Media/FormatDescription.h"

namespace brevant {

// The description a source at `spec` is recorded with: interleaved, packed, little-endian; 16-bit
// integers, 32-bit integers or 32-bit floats as the source has them, 16-bit integers for every other
// sample format (the server converts).
AudioStreamBasicDescription pulseStreamDescription(const pa_sample_spec& spec);
// The formats a source at `spec` offers: its own description when the engine records at its rate
// (48000, 44100 or 16000 Hz) and channel count (1 to 8), then each of those rates it does not yet
// offer, at 16 bits and its own channel count, which the server's resampler delivers. None for a
// source of more than 8 channels.
std::vector<AudioStreamBasicDescription> pulseSourceFormats(const pa_sample_spec& spec);
// The sample spec that records a description; nullopt for one the server cannot deliver.
std::optional<pa_sample_spec> pulseSampleSpec(const AudioStreamBasicDescription& asbd);

}  // namespace brevant
