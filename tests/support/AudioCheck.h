// Checks of encoded audio with tools we did not write: packets written as an ADTS (or raw MP3) file and
// decoded by the ffmpeg command-line tool; a Goertzel filter measures the level of a tone in the result.
// Test thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Media/FormatDescription.h"
#include "Platform/Media/FourCC.h"

namespace brevant::audiocheck {

// A packed linear PCM description (`flags` plus packed; non-interleaved when the flags say so).
AudioStreamBasicDescription pcmFormat(double rate, uint32_t channels, uint32_t bits = 16,
                                      uint32_t flags = kAudioFormatFlagIsSignedInteger);

// An ADTS stream (AAC-LC, no CRC) of raw AAC packets.
std::vector<uint8_t> adtsStream(const std::vector<std::vector<uint8_t>>& packets, int sampleRate,
                                int channels);

// Decodes a media file with ffmpeg into interleaved 32-bit float PCM at the given rate and channel
// count; nullopt when ffmpeg fails or reports an error (its messages go to *errors).
std::optional<std::vector<float>> decodeWithFfmpeg(const std::string& path, int sampleRate, int channels,
                                                   std::string* errors = nullptr);

// Amplitude (peak, full scale 1.0) of `frequency` in one channel of interleaved PCM, over `frames`
// frames from `fromFrame` (Goertzel; exact for a whole number of periods).
double toneAmplitude(const std::vector<float>& pcm, int channels, int channel, int sampleRate,
                     double frequency, size_t fromFrame, size_t frames);
// The frequency of a tone in one channel, from its rising zero crossings over a range of frames (the
// span from the first to the last one over the whole periods between them).
double zeroCrossingFrequency(const std::vector<float>& pcm, int channels, int channel, int sampleRate,
                             size_t fromFrame, size_t frames);
// Root mean square of one channel over a range of frames.
double rms(const std::vector<float>& pcm, int channels, int channel, size_t fromFrame, size_t frames);

// An interleaved 16-bit sine of `frames` frames starting at frame `startFrame` of the tone, with white
// noise of peak `noise` added (the same noise for the same frame, whatever the pieces).
std::vector<int16_t> sineS16(size_t frames, int channels, int sampleRate, double frequency, double amplitude,
                             int64_t startFrame = 0, double noise = 0);

// Held by a test while it plays into the test desktop's sink "brevant_sink" and measures what its
// microphone hears: tests run in parallel on one desktop, and two tones played at once mix. A lock
// file in the desktop's XDG_RUNTIME_DIR (the temporary folder without one); blocks until it is free.
class DesktopSinkLock {
 public:
  DesktopSinkLock();
  ~DesktopSinkLock();
  DesktopSinkLock(const DesktopSinkLock&) = delete;
  DesktopSinkLock& operator=(const DesktopSinkLock&) = delete;

 private:
  int _fd = -1;
};

// A module of the test desktop's sound server (`pactl load-module ARGS`), unloaded with the object.
class PulseModule {
 public:
  explicit PulseModule(const std::string& args);
  ~PulseModule() { unload(); }
  PulseModule(const PulseModule&) = delete;
  PulseModule& operator=(const PulseModule&) = delete;
  bool loaded() const { return _index > 0; }
  // What pactl said.
  const std::string& output() const { return _output; }
  void unload();

 private:
  int _index = 0;
  std::string _output;
};

}  // namespace brevant::audiocheck
