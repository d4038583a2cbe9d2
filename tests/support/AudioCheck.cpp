/*
 * Builds test audio and measures what comes back from an encoder or a sound server. Encoded
 * packets are framed by adtsStream, decoded to interleaved floats by decodeWithFfmpeg, and then
 * measured by level or frequency; sineS16 makes the input with a known tone. The measuring
 * functions are pure and address a sample as frame * channels + channel. The two classes at the
 * end hold outside resources, a loaded sound server module and a lock between processes, for as
 * long as the object lives.
 */
#include "support/AudioCheck.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/TestFiles.h"

namespace brevant::audiocheck {

namespace {
// The position in this table is the number the ADTS header carries, so the order must not change:
// 48000 gives 3 and 44100 gives 4. A rate that is not listed gives 15, which is no position in the
// table.
int sampleRateIndex(int rate) {
  static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
  for (int i = 0; i < 13; ++i)
    if (rates[i] == rate) return i;
  return 15;
}
}  // namespace

AudioStreamBasicDescription pcmFormat(double rate, uint32_t channels, uint32_t bits, uint32_t flags) {
  AudioStreamBasicDescription a;
  a.mSampleRate = rate;
  a.mFormatID = kAudioFormatLinearPCM;
  a.mFormatFlags = flags | kAudioFormatFlagIsPacked;
  const bool planar = flags & kAudioFormatFlagIsNonInterleaved;
  // In a planar layout each channel has its own buffer, so a frame there counts one channel:
  // 16-bit stereo takes 4 bytes interleaved and 2 planar.
  a.mBytesPerPacket = a.mBytesPerFrame = bits / 8 * (planar ? 1 : channels);
  a.mFramesPerPacket = 1;
  a.mChannelsPerFrame = channels;
  a.mBitsPerChannel = bits;
  return a;
}

std::vector<uint8_t> adtsStream(const std::vector<std::vector<uint8_t>>& packets, int sampleRate,
                                int channels) {
  std::vector<uint8_t> out;
  const int sfi = sampleRateIndex(sampleRate);
  for (const auto& p : packets) {
    // The length field counts the 7 header bytes too and has 13 bits, so a packet may have at most
    // 8184 bytes. A packet of 300 bytes gives 307, split below into 0, 38 and 3 (2, 8 and 3 bits).
    const size_t len = p.size() + 7;
    const uint8_t header[7] = {
        0xFF,
        0xF1,                                                          // sync, MPEG-4, layer 0, no CRC
        uint8_t(((2 - 1) << 6) | (sfi << 2) | ((channels >> 2) & 1)),  // AAC LC
        uint8_t(((channels & 3) << 6) | ((len >> 11) & 3)),
        uint8_t((len >> 3) & 0xFF),
        uint8_t(((len & 7) << 5) | 0x1F),
        0xFC,  // buffer fullness 0x7FF, one raw data block
    };
    out.insert(out.end(), header, header + 7);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::optional<std::vector<float>> decodeWithFfmpeg(const std::string& path, int sampleRate, int channels,
                                                   std::string* errors) {
  // The decoded samples go to a file beside the input, which stays there; -y lets a repeated run
  // overwrite it.
  const std::string raw = path + ".f32";
  std::string output;
  const int rc = testing::runCommand("ffmpeg -nostdin -v error -y -i " + testing::shellQuote(path) +
                                         " -f f32le -ac " + std::to_string(channels) + " -ar " +
                                         std::to_string(sampleRate) + " " + testing::shellQuote(raw),
                                     &output);
  if (errors) *errors = output;
  // With "-v error" ffmpeg prints nothing but errors, so any captured output counts as a failure
  // even when the exit code is 0.
  if (rc != 0 || !output.empty()) return std::nullopt;
  std::ifstream in(raw, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division drops a trailing piece shorter than one float, and the copy takes whole samples
  // only.
  std::vector<float> pcm(bytes.size() / sizeof(float));
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * sizeof(float));
  return pcm;
}

double toneAmplitude(const std::vector<float>& pcm, int channels, int channel, int sampleRate,
                     double frequency, size_t fromFrame, size_t frames) {
  const double w = 2 * M_PI * frequency / sampleRate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  size_t n = 0;
  // The range may reach past the end of the samples; n counts the frames really read, and the
  // result is scaled by it.
  for (size_t i = fromFrame; i < fromFrame + frames && (i * channels + channel) < pcm.size(); ++i, ++n) {
    const double s0 = pcm[i * channels + channel] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  if (n == 0) return 0;
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // Over whole periods the root of the power is amplitude * n / 2. A tone of 0.5 over 480 frames
  // gives 120, and 2 * 120 / 480 is 0.5 again. Rounding can push a power near zero below it, hence
  // the max.
  return 2 * std::sqrt(std::max(power, 0.0)) / double(n);
}

double rms(const std::vector<float>& pcm, int channels, int channel, size_t fromFrame, size_t frames) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = fromFrame; i < fromFrame + frames && (i * channels + channel) < pcm.size(); ++i, ++n)
    sum += double(pcm[i * channels + channel]) * pcm[i * channels + channel];
  return n ? std::sqrt(sum / double(n)) : 0;
}

std::vector<int16_t> sineS16(size_t frames, int channels, int sampleRate, double frequency, double amplitude,
                             int64_t startFrame, double noise) {
  std::vector<int16_t> out(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    // The phase follows from the absolute frame number, so pieces made one after another join
    // without a jump.
    const int64_t frame = startFrame + int64_t(i);
    const double v = amplitude * std::sin(2 * M_PI * frequency * double(frame) / sampleRate);
    for (int c = 0; c < channels; ++c) {
      // A hash of (frame, channel) as uniform noise in [-noise, noise].
      uint64_t h = uint64_t(frame) * 2 + uint64_t(c) + 0x9E3779B97F4A7C15ull;
      h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
      h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
      h ^= h >> 31;
      // The top 53 bits of the hash fit a double exactly and give a value in [0, 1), which is then
      // stretched to [-1, 1) and scaled.
      const double n = noise * (double(h >> 11) / double(1ull << 53) * 2 - 1);
      out[i * channels + c] = int16_t(std::lround(std::clamp(v + n, -1.0, 1.0) * 32767));
    }
  }
  return out;
}

double zeroCrossingFrequency(const std::vector<float>& pcm, int channels, int channel, int sampleRate,
                             size_t fromFrame, size_t frames) {
  const size_t end = std::min(pcm.size() / size_t(channels), fromFrame + frames);
  double first = -1, last = -1;
  size_t crossings = 0;
  for (size_t f = fromFrame + 1; f < end; ++f) {
    const float a = pcm[(f - 1) * size_t(channels) + size_t(channel)];
    const float b = pcm[f * size_t(channels) + size_t(channel)];
    // With a strictly below zero, a - b is never zero, and a sample of exactly 0 counts for one
    // crossing only.
    if (a < 0 && b >= 0) {
      // For a = -0.25 at frame 10 and b = 0.75 at frame 11, the crossing is at 10.25.
      const double at = double(f - 1) + double(a / (a - b));  // where the line between them crosses
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  // Crossings at 10, 58 and 106 span two periods in 96 frames: at 48000 Hz that is 1000 Hz.
  return double(crossings - 1) * sampleRate / (last - first);
}

// On success pactl prints the index of the new module, which unload() needs. On failure the index
// stays 0 and the output holds the error text.
PulseModule::PulseModule(const std::string& args) {
  if (testing::runCommand("pactl load-module " + args + " 2>&1", &_output) == 0)
    _index = std::atoi(_output.c_str());
}

void PulseModule::unload() {
  if (_index > 0) testing::runCommand("pactl unload-module " + std::to_string(_index));
  // Makes a second call do nothing, such as the destructor's after an explicit unload().
  _index = 0;
}

DesktopSinkLock::DesktopSinkLock() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string path = std::string(runtime && *runtime ? runtime : "/tmp") + "/brevant_sink.lock";
  // The lock belongs to the open file, which child processes inherit; close-on-exec keeps a
  // started program from holding it after this object is gone.
  _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (_fd < 0) return;  // no lock to be had: the test runs unguarded
  // A signal can interrupt the wait, so the call is repeated then.
  while (::flock(_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

DesktopSinkLock::~DesktopSinkLock() {
  if (_fd >= 0) ::close(_fd);  // releases the lock
}

}  // namespace brevant::audiocheck
