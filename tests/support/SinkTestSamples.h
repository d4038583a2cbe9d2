// Recording settings and small synthetic samples for sink tests. A synthetic sample carries 8 bytes:
// "SMP" + stream letter + a 32-bit tag, so the order of samples in a data file can be read back.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Mp4Writer/Mp4Defs.h"
#include "Platform/Media/FormatDescription.h"
#include "Platform/Media/SampleBuffer.h"
#include "Utils/DictRef.h"

namespace brevant::testing {

inline DictRefPtr makeVideoSettings(int width = 640, int height = 480, int fps = 30) {
  Value v = Value::object();
  v[AVVideoCodecKey] = AVVideoCodecH264;
  v[AVVideoWidthKey] = width;
  v[AVVideoHeightKey] = height;
  v[AVVideoCompressionPropertiesKey] = Value{{AVVideoExpectedSourceFrameRateKey, fps}};
  return std::make_shared<DictRef>(std::move(v));
}

inline DictRefPtr makeAudioSettings(int sampleRate = 48000, int channels = 2, int bitRatePerChannel = 64000) {
  Value v = Value::object();
  v[AVFormatIDKey] = kAudioFormatMPEG4AAC;
  v[AVSampleRateKey] = static_cast<double>(sampleRate);
  v[AVNumberOfChannelsKey] = channels;
  v[AVEncoderBitRatePerChannelKey] = bitRatePerChannel;
  return std::make_shared<DictRef>(std::move(v));
}

// An H.264 description with a baseline 3.0 parameter set pair (enough for the index; not decodable).
inline FormatDescriptionPtr syntheticVideoFormat(int width = 640, int height = 480) {
  std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x3D, 0xA1, 0x00, 0x00};
  std::vector<uint8_t> pps = {0x68, 0xCE, 0x3C, 0x80};
  return FormatDescription::makeH264({sps, pps}, width, height);
}

inline FormatDescriptionPtr syntheticAudioFormat(int sampleRate = 48000, int channels = 2,
                                                 int bitRatePerChannel = 64000) {
  AudioStreamBasicDescription asbd;
  asbd.mSampleRate = sampleRate;
  asbd.mFormatID = kAudioFormatMPEG4AAC;
  asbd.mFramesPerPacket = 1024;
  asbd.mChannelsPerFrame = static_cast<uint32_t>(channels);
  return FormatDescription::makeAudio(asbd, {}, Value{{AVEncoderBitRatePerChannelKey, bitRatePerChannel}});
}

// A sample at `pts` (decode time the same) lasting `duration`, carrying "SMP<letter>" + tag.
inline SampleBufferPtr taggedSample(const FormatDescriptionPtr& format, MediaTime pts, MediaTime duration,
                                    char letter, uint32_t tag, bool key = true) {
  std::vector<uint8_t> bytes = {'S', 'M', 'P', static_cast<uint8_t>(letter)};
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(tag >> (8 * i)));
  SampleTimingInfo timing{duration, pts, MediaTime::invalid()};
  auto s = SampleBuffer::make(BlockBuffer::make(std::move(bytes)), format, 1, {timing}, {8});
  if (!key) s->setNotSync(true);
  return s;
}

// The tagged samples in a data file, in file order, as "<letter><tag>" texts ("v0", "a3").
inline std::vector<std::string> dataFileOrder(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> order;
  for (size_t at = 48; at + 8 <= bytes.size(); at += 8) {
    if (std::memcmp(&bytes[at], "SMP", 3) != 0) break;
    uint32_t tag = 0;
    for (int i = 0; i < 4; ++i) tag |= uint32_t(bytes[at + 4 + i]) << (8 * i);
    order.push_back(std::string(1, static_cast<char>(bytes[at + 3] | 0x20)) + std::to_string(tag));
  }
  return order;
}

}  // namespace brevant::testing
