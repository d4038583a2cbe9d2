// The audio encoder's speed: 48 kHz stereo PCM through the AAC encoder, as a multiple of real time.
#pragma once

namespace brevant {

// Prints the result; returns 0 when the encoder runs at least 50 times faster than real time.
int runAudioEncodeBench();

}  // namespace brevant
