// The recording's AAC (or MP3) encoder: microphone PCM in, one sample buffer per encoded packet out,
// stamped by a continuous output clock; gaps in the input are filled with silence or jumped over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Mp4Writer/Encoders/AudioBufferListHelper.h"
#include "Mp4Writer/Encoders/EncoderCommon.h"
#include "Platform/Codec/AudioConverter.h"
#include "Platform/Media/FormatDescription.h"
#include "Platform/Media/MediaSettingsKeys.h"
#include "Utils/DictRef.h"

namespace brevant {

// The capture device's format, an AudioCaptureFormat kept in the dictionary's object slot.
inline constexpr const char* kAudioFormatSettingsKey = "audioFormat";

// The format of a microphone as its capture device reports it: its PCM stream description.
struct AudioCaptureFormat {
  FormatDescriptionPtr formatDescription;
};

// Created on the recording writer's queue, otherwise living on its worker queue (every hook, the
// conversion and the sample callback run there). Accessors below: worker queue only.
class AudioEncoder final : public Encoder {
 public:
  // Names the encoder name + "_audio" and builds the converter from the settings; throws an engine
  // error when a setting is missing or the converter cannot be made. Own it by a shared_ptr (make()).
  AudioEncoder(const std::string& name, const DictRefPtr& settings, EncoderSampleCallback sampleCallback,
               std::shared_ptr<AudioFormatServices> services = AudioFormatServices::platform());
  static std::shared_ptr<AudioEncoder> make(
      const std::string& name, const DictRefPtr& settings, EncoderSampleCallback sampleCallback,
      std::shared_ptr<AudioFormatServices> services = AudioFormatServices::platform());
  ~AudioEncoder() override = default;

  std::string getDerivedType() const override { return "audio"; }
  void handleStart() override;
  void handleStop() override;
  void handleAppend(const SampleBufferPtr& sample, const MediaTime& time) override;
  void handleShutdown() override;

  // Makes or replaces the converter and everything derived from it (formats, output format
  // description, maximum packet size, encoded buffer).
  void initEncoder(const AudioStreamBasicDescription& source, uint32_t formatID, double sampleRate,
                   int64_t channelsPerFrame);
  // The first installed encoder of the format code from the manufacturer.
  static AudioClassDescription getAudioClassDescription(AudioFormatServices& services, uint32_t type,
                                                        uint32_t manufacturer);
  // Room in the encoded buffer for the packets of `frames` source frames; never shrinks.
  void growEncoderBuffer(int64_t frames);
  // The converter's bit rate divided by the output channel count; 0 without converter.
  int64_t currentOutputBitratePerChannel();
  void initOutputFormatDescriptor();
  // Rebuilds the converter when the input format differs in bits, format, flags, rate or channels.
  void checkInputTypeHasChanged(const FormatDescriptionPtr& format);
  // Gap accounting for a sample at file time t: the silence bytes to put before it (0 for none).
  int64_t updateAccumError(const MediaTime& t);

  // State.
  bool hasConverter() const { return _encoder != nullptr; }
  const AudioStreamBasicDescription& sourceFormat() const { return _sourceFormat; }
  const AudioStreamBasicDescription& destFormat() const { return _destFormat; }
  const FormatDescriptionPtr& destFormatDescription() const { return _destFormatDescription; }
  std::optional<int64_t> encoderBitratePerChannel() const { return _encoderBitratePerChannel; }
  // The output clock: presentation time of the next packet.
  const MediaTime& lastEncodedSampleTimeWithDuration() const { return _lastEncodedSampleTimeWithDuration; }
  const MediaTime& accumError() const { return _accumError; }
  int64_t maxEncodedPacketSize() const { return _maxEncodedPacketSize; }
  size_t encodedBufferSize() const { return _encodedBuffer.size(); }
  // Packets still to be held back as the codec's priming (its delay) before the first one stamped.
  int64_t primingPacketsToSkip() const { return _primingPacketsToSkip; }
  int64_t numOfOutputPackets() const {
    return _maxEncodedPacketSize > 0 ? int64_t(_encodedBuffer.size()) / _maxEncodedPacketSize : 0;
  }

 private:
  // The feeding procedure: (in/out packet count, list to fill) -> status.
  using IoProc = std::function<OSStatus(uint32_t*, AudioBufferList*)>;

  void encodeSample(const SampleBufferPtr& sample, int64_t pad);
  // Ends the converter's input stream and hands out every packet it still holds, the last partial
  // one filled with silence.
  void flush();
  // After the converter is made or reset: the priming packets to hold back (whole packets of the
  // leading frames it reports) and the counts of the new stream.
  void restartCounts();
  void runEncode();
  // Runs the converter with `proc` as its input callback, then puts the previous callback back.
  void runEncodeWith(IoProc proc);
  void sendEncodedPackets(const AudioStreamPacketDescription* packets, size_t count, const uint8_t* base);
  OSStatus feed(AudioBufferList* from, uint32_t* ioPackets, AudioBufferList* to);
  static OSStatus inputProc(AudioConverter* converter, uint32_t* ioNumberDataPackets, AudioBufferList* ioData,
                            AudioStreamPacketDescription** outDataPacketDescription, void* inUserData);
  static IoProc defaultIoProc();

  const std::shared_ptr<AudioFormatServices> _services;
  AudioConverterRef _encoder;
  AudioStreamBasicDescription _sourceFormat;
  AudioStreamBasicDescription _destFormat;
  FormatDescriptionPtr _destFormatDescription;
  std::optional<int64_t> _encoderBitratePerChannel;
  MediaTime _lastEncodedSampleTimeWithDuration = MediaTime::zero();
  AudioBufferListHelper _inputBuffer;
  MediaTime _accumError = MediaTime::zero();
  IoProc _ioProcCallback = defaultIoProc();
  std::vector<uint8_t> _encodedBuffer;
  int64_t _maxEncodedPacketSize = 0;
  // The codec's first packets after a (re)start carry its priming, not input: they are not handed out,
  // so that every packet's time is the time of the input it holds.
  int64_t _primingPacketsToSkip = 0;
  // Since the converter's last (re)start: its leading frames left over after the skipped packets,
  // the source frames fed to it and the packets handed out. A flush stamps its last packet with the
  // frames of input it still holds, not with the silence that fills it.
  int64_t _residualPrimingFrames = 0;
  int64_t _framesFed = 0;
  int64_t _packetsOut = 0;
  bool _flushing = false;
};

using AudioEncoderPtr = std::shared_ptr<AudioEncoder>;

// "AudioStreamBasicDescription(mSampleRate: 48000.0, mFormatID: ..., ..., mReserved: 0)".
std::string audioStreamBasicDescriptionText(const AudioStreamBasicDescription& d);

}  // namespace brevant
