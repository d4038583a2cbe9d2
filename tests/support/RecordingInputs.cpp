/*
 * Builds sample buffers in memory and the settings dictionaries for recording them. Video frames
 * and PCM buffers are stamped with the presentation time the caller passes and carry no decode
 * time. One PCM description serves both the audio buffers and the audio settings, so the two agree
 * as long as a test passes the same rate and channel count to each.
 */
#include "support/RecordingInputs.h"

#include <cmath>
#include <vector>

#include "Mp4Writer/Encoders/AudioEncoder.h"
#include "Platform/Media/FourCC.h"

namespace brevant::testing {

SampleBufferPtr makeVideoFrame(int width, int height, uint8_t b, uint8_t g, uint8_t r, const MediaTime& pts,
                               const MediaTime& duration) {
  auto pixels = PixelBuffer::make(kCVPixelFormatType_32BGRA, width, height);
  for (int y = 0; y < height; ++y) {
    // Rows are found through the buffer's own stride, which may be larger than width * 4 because
    // of padding.
    uint8_t* row = pixels->baseAddress(0) + pixels->bytesPerRow(0) * size_t(y);
    for (int x = 0; x < width; ++x) {
      row[x * 4 + 0] = b;
      row[x * 4 + 1] = g;
      row[x * 4 + 2] = r;
      row[x * 4 + 3] = 0xff;
    }
  }
  auto format = FormatDescription::makeVideo(kCVPixelFormatType_32BGRA, width, height);
  return SampleBuffer::makeForImage(pixels, format, SampleTimingInfo{duration, pts, MediaTime::invalid()});
}

FormatDescriptionPtr pcmFormat(int sampleRate, int channels) {
  AudioStreamBasicDescription asbd;
  asbd.mSampleRate = sampleRate;
  asbd.mFormatID = kAudioFormatLinearPCM;
  asbd.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  // Packed 16-bit samples: stereo gives 2 * 2 = 4 bytes per frame, and in PCM a packet is one
  // frame.
  asbd.mBytesPerPacket = 2 * channels;
  asbd.mFramesPerPacket = 1;
  asbd.mBytesPerFrame = 2 * channels;
  asbd.mChannelsPerFrame = channels;
  asbd.mBitsPerChannel = 16;
  return FormatDescription::makeAudio(asbd);
}

SampleBufferPtr makePcmBuffer(int frames, int64_t startFrame, const MediaTime& pts, int sampleRate, int channels) {
  std::vector<uint8_t> bytes(size_t(frames) * channels * 2);
  auto* out = reinterpret_cast<int16_t*>(bytes.data());
  for (int i = 0; i < frames; ++i) {
    // The phase comes from the absolute frame number, not from the buffer's start, so buffers with
    // consecutive startFrame values join without a jump in the wave. At 48000 Hz a period is 48
    // frames; frame 12 is its peak, 0.25 * 32767 = 8191.75, stored as 8192.
    const double phase = 2 * M_PI * 1000.0 * double(startFrame + i) / sampleRate;
    const auto v = static_cast<int16_t>(std::lround(0.25 * 32767 * std::sin(phase)));
    for (int c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  // The single timing entry and single size entry stand for all the frames: each lasts 1 /
  // sampleRate seconds and takes channels * 2 bytes.
  return SampleBuffer::make(BlockBuffer::make(std::move(bytes)), pcmFormat(sampleRate, channels), size_t(frames),
                            {SampleTimingInfo{MediaTime(1, sampleRate), pts, MediaTime::invalid()}},
                            {size_t(channels) * 2});
}

DictRef videoSettings(int width, int height, double fps, int64_t bitRate) {
  return DictRef(Value{{"AVVideoCodecKey", "avc1"},
                       {"AVVideoWidthKey", width},
                       {"AVVideoHeightKey", height},
                       {"AVVideoCompressionPropertiesKey",
                        Value{{"AverageBitRate", bitRate}, {"ExpectedFrameRate", fps}, {"MaxKeyFrameInterval", 60}}}});
}

DictRef audioSettings(int sampleRate, int channels, int64_t bitRatePerChannel) {
  DictRef settings(Value{{AVFormatIDKey, kAudioFormatMPEG4AAC},
                         {AVNumberOfChannelsKey, channels},
                         {AVSampleRateKey, double(sampleRate)},
                         {AVEncoderBitRatePerChannelKey, bitRatePerChannel}});
  // The capture format travels as an attached object beside the plain values, describing the PCM
  // input while the other keys describe the AAC output.
  auto format = std::make_shared<AudioCaptureFormat>();
  format->formatDescription = pcmFormat(sampleRate, channels);
  settings.setObject(kAudioFormatSettingsKey, format);
  return settings;
}

}  // namespace brevant::testing
