// Runs on the calling thread (the encoder's own work on its worker queue, waited for).
#include "AudioBench.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "Mp4Writer/Encoders/AudioEncoder.h"
#include "Utils/Log.h"

namespace brevant {

namespace {

// The signal is 48000 * 20 = 960000 frames, which divides into exactly 2000 pieces of 480 frames.
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kSeconds = 20;
constexpr int kFramesPerSample = 480;  // 10 ms, as a microphone delivers
constexpr double kGoal = 50;

// Interleaved 16-bit stereo: a frame is 2 * 2 = 4 bytes. PCM has one frame per packet, so the
// packet and frame sizes must agree. Both sides of the comparison take their input in this format.
AudioStreamBasicDescription pcmFormat() {
  AudioStreamBasicDescription a;
  a.mSampleRate = kRate;
  a.mFormatID = kAudioFormatLinearPCM;
  a.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  a.mBytesPerPacket = a.mBytesPerFrame = 2 * kChannels;
  a.mFramesPerPacket = 1;
  a.mChannelsPerFrame = kChannels;
  a.mBitsPerChannel = 16;
  return a;
}

// Speech-like material: two tones and noise, so that the codec has real work.
std::vector<int16_t> makePcm() {
  // Interleaved values, 48000 * 20 * 2 = 1920000 of them.
  std::vector<int16_t> pcm(size_t(kRate) * kSeconds * kChannels);
  // A fixed seed repeats the same noise in each run, so timings of one build compare like with
  // like.
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 0.05);
  for (size_t i = 0; i < pcm.size() / kChannels; ++i) {
    const double t = double(i) / kRate;
    for (int c = 0; c < kChannels; ++c) {
      // The left channel gets 220 Hz and the right 330 Hz, and the noise is drawn separately for
      // each, so the two channels differ.
      const double v =
          0.3 * std::sin(2 * M_PI * (220 + 110 * c) * t) + 0.2 * std::sin(2 * M_PI * 1760 * t) + noise(rng);
      // The tones reach at most 0.5, but the noise has no bound. Without the clamp a rare large
      // draw could leave the int16_t range.
      pcm[i * kChannels + c] = int16_t(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    }
  }
  return pcm;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The whole engine path: samples appended to the encoder, packets out through its callback.
double encoderSeconds(const std::vector<int16_t>& pcm, size_t* packets) {
  // Only appending and the wait for the worker queue are timed; starting, building the samples and
  // shutting down stay outside the clock.
  const AudioStreamBasicDescription format = pcmFormat();
  const FormatDescriptionPtr fd = FormatDescription::makeAudio(format);
  auto settings = std::make_shared<DictRef>();
  settings->set(AVFormatIDKey, kAudioFormatMPEG4AAC);
  settings->set(AVNumberOfChannelsKey, kChannels);
  settings->set(AVSampleRateKey, double(kRate));
  // Per channel: 2 * 64000 matches the 128000 bit/s that converterSeconds sets for the whole
  // stream.
  settings->set(AVEncoderBitRatePerChannelKey, 64000);
  settings->setObject(kAudioFormatSettingsKey, std::make_shared<AudioCaptureFormat>(AudioCaptureFormat{fd}));
  size_t count = 0;  // written on the worker queue, read after the final sync
  auto encoder = AudioEncoder::make("bench.mp4", settings, [&count](std::optional<Error>, SampleBufferPtr s) {
    if (s) ++count;
  });
  // Waiting here keeps the start out of the measured time.
  encoder->start(MediaTime::zero(), MediaTime::zero(), MediaTime::zero()).wait();
  std::vector<SampleBufferPtr> samples;
  const size_t step = size_t(kFramesPerSample) * kChannels;
  // Only whole pieces are sent; a shorter tail would be dropped. For i = 960 the time stamp is
  // frame 480, or 0.01 s.
  for (size_t i = 0; i + step <= pcm.size(); i += step) {
    samples.push_back(SampleBuffer::make(
        BlockBuffer::copy(pcm.data() + i, step * sizeof(int16_t)), fd, kFramesPerSample,
        {{MediaTime(1, kRate), MediaTime(int64_t(i / kChannels), kRate), MediaTime::invalid()}}));
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& s : samples) encoder->append(s);
  // The empty block gets its turn after the work already queued, so the clock stops when the
  // encoding is done, not when the last append returns.
  encoder->workerQueue()->sync([] {});
  const auto t1 = std::chrono::steady_clock::now();
  encoder->shutdown().wait();
  *packets = count;
  return seconds(t1 - t0);
}

// The reference in the same run: the bare converter pulling the same PCM in the same 10 ms pieces.
double converterSeconds(const std::vector<int16_t>& pcm) {
  // Returns -1 when no converter can be made. As in encoderSeconds, the setup is not timed.
  AudioStreamBasicDescription dst;
  dst.mSampleRate = kRate;
  dst.mFormatID = kAudioFormatMPEG4AAC;
  dst.mFormatFlags = kMPEG4Object_AAC_LC;
  dst.mChannelsPerFrame = kChannels;
  uint32_t size = sizeof(dst);
  auto services = AudioFormatServices::platform();
  // The fields set above identify the format; this call fills in the rest of dst.
  services->getProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &dst);
  const AudioClassDescription cls{kAudioEncoderComponentType, dst.mFormatID,
                                  kAppleSoftwareAudioCodecManufacturer};
  AudioConverterRef converter;
  if (services->newConverterSpecific(pcmFormat(), dst, 1, &cls, &converter) != noErr) return -1;
  const uint32_t bitRate = 128000;
  converter->setProperty(kAudioConverterEncodeBitRate, 4, &bitRate);
  // Positions count frames, not int16_t values. The callback hands out data from `at` up to
  // `limit`, and the loop below moves `limit` on one piece at a time.
  struct Source {
    const int16_t* data;
    size_t frames;
    size_t at = 0;
    size_t limit = 0;  // end of the current 10 ms piece
  } src{pcm.data(), pcm.size() / kChannels};
  // On entry *io is the number of packets wanted, on return the number supplied. For this PCM a
  // packet is one frame, so it compares directly with the frames left in the piece.
  auto proc = [](AudioConverter*, uint32_t* io, AudioBufferList* list, AudioStreamPacketDescription**,
                 void* user) {
    auto* s = static_cast<Source*>(user);
    const size_t n = std::min<size_t>(*io, s->limit - s->at);
    *io = uint32_t(n);
    if (n == 0) return kAudioConverterNoMoreInputNow;
    // The converter reads straight from pcm, without a copy. A full piece is 480 * 2 * 2 = 1920
    // bytes.
    list->buffer(0).mData = const_cast<int16_t*>(s->data + s->at * kChannels);
    list->buffer(0).mDataByteSize = uint32_t(n * kChannels * sizeof(int16_t));
    s->at += n;
    return noErr;
  };
  // Room for 46 packets of 1536 bytes. The packet count n and the descriptor array below use the
  // same 46 and must change together with it.
  std::vector<uint8_t> out(46 * 1536);
  std::vector<AudioStreamPacketDescription> descs(46);
  const auto t0 = std::chrono::steady_clock::now();
  while (src.at < src.frames) {
    src.limit = std::min(src.frames, src.at + kFramesPerSample);
    for (;;) {
      // The list and n are both input and output of the call, so they are set up afresh for each
      // one.
      AudioBufferList list;
      list.mNumberBuffers = 1;
      list.mBuffers[0] = {kChannels, uint32_t(out.size()), out.data()};
      uint32_t n = 46;
      const OSStatus st = converter->fillComplexBuffer(proc, &src, &n, &list, descs.data());
      // An AAC packet covers 1024 frames and a piece only 480, so a piece often ends without a
      // packet. That is normal and just leads to the next piece.
      if (st != noErr || n == 0) break;
    }
  }
  return seconds(std::chrono::steady_clock::now() - t0);
}

}  // namespace

int runAudioEncodeBench() {
  // Kept so that the caller's log level can be put back after the runs.
  const int level = Log::level();
  // The encoder's per-packet info lines would measure the logger, not the encoder.
  Log::setLevel(2);
  const std::vector<int16_t> pcm = makePcm();
  // Best of three, alternating, so that a busy moment of the machine hits neither side alone.
  double reference = 1e9, engine = 1e9;
  size_t packets = 0;
  for (int run = 0; run < 3; ++run) {
    // A result of -1 survives the later minimums and is caught by the check after the loop.
    reference = std::min(reference, converterSeconds(pcm));
    engine = std::min(engine, encoderSeconds(pcm, &packets));
  }
  Log::setLevel(level);
  if (reference <= 0 || engine <= 0) {
    std::printf("audio encode: could not run\n");
    return 1;
  }
  // For example, 20 s of audio encoded in 0.25 s is 80 times real time.
  const double realTime = kSeconds / engine;
  std::printf(
      "audio encode, AAC 48 kHz stereo 128 kbit/s, %d s in 10 ms samples: %.1fx real time (goal >= %.0fx), "
      "%zu packets; bare converter %.1fx real time; encoder cost / converter cost = %.2f\n",
      kSeconds, realTime, kGoal, packets, kSeconds / reference, engine / reference);
  // The goal of 50 means at most 0.4 s for the 20 s. The ratio to the bare converter is printed
  // but does not affect the result.
  return realTime >= kGoal ? 0 : 1;
}

}  // namespace brevant
