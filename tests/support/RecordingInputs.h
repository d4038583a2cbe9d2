// Synthetic captured media for recording tests: BGRA video frames of a solid colour and interleaved
// 16-bit PCM sine buffers, stamped on a clock the test chooses, plus the settings dictionaries of a
// recording. Test thread only.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Media/SampleBuffer.h"
#include "Utils/DictRef.h"

namespace brevant::testing {

// A BGRA frame of one colour; `duration` may be invalid (captured frames often carry none).
SampleBufferPtr makeVideoFrame(int width, int height, uint8_t b, uint8_t g, uint8_t r, const MediaTime& pts,
                               const MediaTime& duration = MediaTime::invalid());
// `frames` frames of a 1 kHz sine (stereo, 48 kHz, s16 interleaved), starting at frame `startFrame` of
// the tone, with presentation time `pts`.
SampleBufferPtr makePcmBuffer(int frames, int64_t startFrame, const MediaTime& pts, int sampleRate = 48000,
                              int channels = 2);
// The capture format of that PCM.
FormatDescriptionPtr pcmFormat(int sampleRate = 48000, int channels = 2);

// Recording settings: H.264 of the given size, frame rate and bit rate; AAC 48 kHz stereo.
DictRef videoSettings(int width, int height, double fps = 30, int64_t bitRate = 2000000);
DictRef audioSettings(int sampleRate = 48000, int channels = 2, int64_t bitRatePerChannel = 64000);

}  // namespace brevant::testing
