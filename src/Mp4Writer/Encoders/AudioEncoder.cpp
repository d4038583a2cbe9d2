/*
 * Feeds PCM sample buffers to an audio converter and passes the encoded packets, with timing and
 * format description, to the sample callback. The constructor checks the settings and
 * initEncoder() builds the converter, which is built again when the input format changes. For a
 * sample, handleAppend() works out how much silence must precede it, then runEncode() lets the
 * converter pull the data through inputProc() and the callback installed for that run.
 * sendEncodedPackets() stamps packets from a running output clock, and the counts of frames fed
 * and packets sent let a stop trim the tail.
 */
#include "Mp4Writer/Encoders/AudioEncoder.h"

#include <cmath>
#include <limits>
#include <utility>

#include "Utils/EngineError.h"
#include "Utils/Ext.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"

namespace brevant {

namespace {

constexpr int64_t kDefaultMaxPacketSize = 10240;
// Frames per packet assumed when sizing the encoded buffer.
constexpr int64_t kFramesPerPacketForSizing = 1024;

// An integer setting: a JSON integer that the type holds; a floating-point number counts as absent.
template <class I>
std::optional<I> integerSetting(const Value& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // For an unsigned type a negative number is turned away before asUInt32 is asked: 2 is accepted,
  // -1 counts as absent.
  if constexpr (std::is_unsigned_v<I>)
    return v.is_number_unsigned() || v.get<int64_t>() >= 0 ? asUInt32(v) : std::nullopt;
  else
    return asInt64(v);
}

// Formats outside this pair get no converter from initEncoder().
bool isEncodedFormat(uint32_t formatID) {
  return formatID == kAudioFormatMPEG4AAC || formatID == kAudioFormatMPEGLayer3;
}

std::string mediaTimeText(const MediaTime& t) {
  return "CMTime(value: " + std::to_string(t.value) + ", timescale: " + std::to_string(t.timescale) +
         ", flags: " + std::to_string(t.flags) + ", epoch: " + std::to_string(t.epoch) + ")";
}

}  // namespace

std::string audioStreamBasicDescriptionText(const AudioStreamBasicDescription& d) {
  return "AudioStreamBasicDescription(mSampleRate: " + secondsText(d.mSampleRate) +
         ", mFormatID: " + std::to_string(d.mFormatID) + ", mFormatFlags: " + std::to_string(d.mFormatFlags) +
         ", mBytesPerPacket: " + std::to_string(d.mBytesPerPacket) +
         ", mFramesPerPacket: " + std::to_string(d.mFramesPerPacket) +
         ", mBytesPerFrame: " + std::to_string(d.mBytesPerFrame) +
         ", mChannelsPerFrame: " + std::to_string(d.mChannelsPerFrame) +
         ", mBitsPerChannel: " + std::to_string(d.mBitsPerChannel) +
         ", mReserved: " + std::to_string(d.mReserved) + ")";
}

AudioEncoder::IoProc AudioEncoder::defaultIoProc() {
  // Gives no data, and its status ends runEncode() quietly instead of as an error.
  return [](uint32_t*, AudioBufferList*) { return kAudioConverterNoMoreInputNow; };
}

AudioEncoder::AudioEncoder(const std::string& name, const DictRefPtr& settings,
                           EncoderSampleCallback sampleCallback,
                           std::shared_ptr<AudioFormatServices> services)
    : Encoder(name + "_audio", std::move(sampleCallback)), _services(std::move(services)) {
  if (!_services) throw EngineError::unspecified("audio format services not given");
  // Null settings give no format ID and so end at the throw below, which is why the later reads
  // use settings without a check.
  const auto formatID = settings ? integerSetting<uint32_t>(settings->get(AVFormatIDKey)) : std::nullopt;
  if (!formatID) throw EngineError::unspecified("expected audio format");
  const auto channels = integerSetting<int64_t>(settings->get(AVNumberOfChannelsKey));
  if (!channels) throw EngineError::unspecified("number of audio channels not specified");
  const auto sampleRate = asDouble(settings->get(AVSampleRateKey));
  if (!sampleRate) throw EngineError::unspecified("sampleRate not specified");
  // The bit rate is optional, unlike the values around it. It must be stored before initEncoder(),
  // which reads the member.
  _encoderBitratePerChannel = integerSetting<int64_t>(settings->get(AVEncoderBitRatePerChannelKey));
  const auto captureFormat = settings->object<AudioCaptureFormat>(kAudioFormatSettingsKey);
  if (!captureFormat) throw EngineError::unspecified("capture audio format not specified");
  const AudioStreamBasicDescription* source =
      captureFormat->formatDescription ? captureFormat->formatDescription->audioStreamBasicDescription()
                                       : nullptr;
  if (!source) throw EngineError::unspecified("unable to retrieve audio basic description");
  initEncoder(*source, *formatID, *sampleRate, *channels);
}

std::shared_ptr<AudioEncoder> AudioEncoder::make(const std::string& name, const DictRefPtr& settings,
                                                 EncoderSampleCallback sampleCallback,
                                                 std::shared_ptr<AudioFormatServices> services) {
  return std::make_shared<AudioEncoder>(name, settings, std::move(sampleCallback), std::move(services));
}

// Works on local descriptions and stores them once the converter has accepted them. A throw after
// the old converter is released leaves none in place, and runEncode() refuses to run until a later
// call succeeds.
void AudioEncoder::initEncoder(const AudioStreamBasicDescription& source, uint32_t formatID,
                               double sampleRate, int64_t channelsPerFrame) {
  const AudioStreamBasicDescription src = source;
  AudioStreamBasicDescription dst;
  dst.mSampleRate = sampleRate;
  dst.mFormatID = formatID;
  dst.mFormatFlags = formatID == kAudioFormatMPEG4AAC ? kMPEG4Object_AAC_LC : 0;
  // No converter is made for other formats, and the members stay as they were.
  if (!isEncodedFormat(formatID)) return;
  // Bounds the arithmetic below relies on: whole positive rates, a channel count and a bit rate that
  // fit 32 bits.
  if (!std::isfinite(sampleRate) || sampleRate < 1 || sampleRate > std::numeric_limits<int32_t>::max())
    throw EngineError::unspecified("unsupported sample rate " + secondsText(sampleRate));
  // The 32-bit limit on both rates also keeps growEncoderBuffer() in range: the product of two
  // such rates stays below 2^62, inside int64_t.
  if (!std::isfinite(src.mSampleRate) || src.mSampleRate < 1 ||
      src.mSampleRate > std::numeric_limits<int32_t>::max())
    throw EngineError::unspecified("unsupported source sample rate " + secondsText(src.mSampleRate));
  if (channelsPerFrame < 1 || channelsPerFrame > std::numeric_limits<uint32_t>::max())
    throw EngineError::unspecified("unsupported number of audio channels " +
                                   std::to_string(channelsPerFrame));
  std::optional<uint32_t> bitRate;
  if (_encoderBitratePerChannel) {
    const int64_t perChannel = *_encoderBitratePerChannel;
    // Dividing the limit instead of multiplying the rate avoids overflow. With 2 channels the
    // highest rate per channel is 4294967295 / 2 = 2147483647; a rate of 64000 passes and gives a
    // total of 128000.
    if (perChannel < 0 || perChannel > int64_t(std::numeric_limits<uint32_t>::max()) / channelsPerFrame)
      throw EngineError::unspecified("unsupported bit rate per channel " + std::to_string(perChannel));
    bitRate = uint32_t(perChannel * channelsPerFrame);
  }
  dst.mChannelsPerFrame = uint32_t(channelsPerFrame);

  // The format service completes the description from the ID, rate and channel count set above.
  uint32_t size = sizeof(dst);
  OSStatus st = _services->getProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &dst);
  if (st != noErr)
    throw EngineError::osError("AudioFormatGetProperty couldn't fill out the destination data format", st);

  _encoder.reset();
  const AudioClassDescription classDescription =
      getAudioClassDescription(*_services, formatID, kAppleSoftwareAudioCodecManufacturer);
  AudioConverterRef converter;
  st = _services->newConverterSpecific(src, dst, 1, &classDescription, &converter);
  if (st != noErr) throw EngineError::osError("AudioConverterNew failed", st);
  if (!converter) throw EngineError::unspecified("nil");

  // The converter's own output description replaces the requested one, because packet durations,
  // channel count and the format description are later taken from it.
  size = sizeof(dst);
  st = converter->getProperty(kAudioConverterCurrentOutputStreamDescription, &size, &dst);
  if (st != noErr) throw EngineError::osError("kAudioConverterCurrentOutputStreamDescription failed", st);
  // Used only for the text of the bit rate error, yet a failure to read it still ends the
  // initialisation.
  AudioStreamBasicDescription currentInput;
  size = sizeof(currentInput);
  st = converter->getProperty(kAudioConverterCurrentInputStreamDescription, &size, &currentInput);
  if (st != noErr) throw EngineError::osError("kAudioConverterCurrentInputStreamDescription failed", st);
  // The value set is the total over the channels. It goes in before initOutputFormatDescriptor(),
  // which reads the rate back from the converter.
  if (bitRate) {
    st = converter->setProperty(kAudioConverterEncodeBitRate, sizeof(uint32_t), &*bitRate);
    if (st != noErr) {
      BLOG_WARN("AudioConverterSetProperty kAudioConverterEncodeBitRate error %d", st);
      throw EngineError::osError(
          "AudioConverterSetProperty(kAudioConverterEncodeBitRate)) failed for value " +
              std::to_string(*bitRate) + " and src format " + audioStreamBasicDescriptionText(currentInput),
          st);
    }
  }

  // The order from here on matters: the descriptor needs the converter and _destFormat, and the
  // buffer can be sized only once both formats and the packet size are known.
  _encoder = std::move(converter);
  _sourceFormat = src;
  _destFormat = dst;
  initOutputFormatDescriptor();

  uint32_t maxPacket = uint32_t(kDefaultMaxPacketSize);
  size = sizeof(maxPacket);
  st = _encoder->getProperty(kAudioConverterPropertyMaximumOutputPacketSize, &size, &maxPacket);
  // A failed query is not fatal. The default is assigned again, so nothing the call may have
  // written to maxPacket is used.
  if (st != noErr) {
    BLOG_WARN("%s  AudioConverterGetProperty failed status:%d", _name.c_str(), st);
    maxPacket = uint32_t(kDefaultMaxPacketSize);
  } else if (maxPacket == 0) {
    // No packet count could be derived from a zero size.
    BLOG_WARN("%s  AudioConverterGetProperty failed status:%d", _name.c_str(),
              kAudioConverterErr_BadPropertySizeError);
    maxPacket = uint32_t(kDefaultMaxPacketSize);
  }
  _maxEncodedPacketSize = maxPacket;
  // One second of source audio sets the initial size; encodeSample() enlarges it for longer
  // samples.
  growEncoderBuffer(int64_t(_sourceFormat.mSampleRate));
  restartCounts();
}

// Must follow each new or reset converter, since it then primes afresh. Leading frames are split
// into whole packets to hold back and a remainder inside the first packet sent: 2112 frames at
// 1024 per packet give 2 packets and 64 frames.
void AudioEncoder::restartCounts() {
  _primingPacketsToSkip = 0;
  _residualPrimingFrames = 0;
  _framesFed = 0;
  _packetsOut = 0;
  if (!_encoder || _destFormat.mFramesPerPacket == 0) return;
  AudioConverterPrimeInfo info;
  uint32_t size = sizeof(info);
  // Without prime information the counts stay zero, so no packet is held back.
  if (_encoder->getProperty(kAudioConverterPrimeInfo, &size, &info) != noErr) return;
  _primingPacketsToSkip = int64_t(info.leadingFrames / _destFormat.mFramesPerPacket);
  _residualPrimingFrames = int64_t(info.leadingFrames % _destFormat.mFramesPerPacket);
}

// Asks for the byte size of the encoder list, reads the list, and returns the first entry of the
// wanted manufacturer. An empty list or one without a match ends in the throw.
AudioClassDescription AudioEncoder::getAudioClassDescription(AudioFormatServices& services, uint32_t type,
                                                             uint32_t manufacturer) {
  uint32_t size = 0;
  OSStatus st = services.getPropertyInfo(kAudioFormatProperty_Encoders, sizeof(type), &type, &size);
  if (st != noErr) {
    BLOG_WARN("error getting audio format propery info: %d", st);
    throw EngineError::osError("kAudioFormatProperty_Encoders", st);
  }
  std::vector<AudioClassDescription> list(size / sizeof(AudioClassDescription));
  size = uint32_t(list.size() * sizeof(AudioClassDescription));
  if (!list.empty()) {
    st = services.getProperty(kAudioFormatProperty_Encoders, sizeof(type), &type, &size, list.data());
    if (st != noErr) {
      BLOG_WARN("error getting audio format propery info: %d", st);
      throw EngineError::osError("kAudioFormatProperty_Encoders", st);
    }
    // The second call reports the bytes it really wrote; entries beyond that are still zeroed and
    // must not be compared.
    list.resize(std::min<size_t>(list.size(), size / sizeof(AudioClassDescription)));
  }
  for (const AudioClassDescription& d : list)
    if (d.mManufacturer == manufacturer) return d;
  throw EngineError::unspecified("not found");
}

// Enlarges the output buffer to suit a number of source frames and never shrinks it. Growing wipes
// the contents, so it is called before an encode run starts, not during one.
void AudioEncoder::growEncoderBuffer(int64_t frames) {
  const auto destRate = int64_t(_destFormat.mSampleRate);
  const auto sourceRate = int64_t(_sourceFormat.mSampleRate);
  if (sourceRate <= 0 || frames <= 0) return;
  // Each division truncates. 48000 frames at equal rates give 48000 / 1024 = 46 packets, while 480
  // frames give 0 and no growth; runEncode() still makes room for one packet.
  const int64_t packets = frames * destRate / sourceRate / kFramesPerPacketForSizing;
  const int64_t size = packets * _maxEncodedPacketSize;
  if (int64_t(_encodedBuffer.size()) < size) _encodedBuffer.assign(size_t(size), 0);
}

int64_t AudioEncoder::currentOutputBitratePerChannel() {
  if (!_encoder || _destFormat.mChannelsPerFrame == 0) return 0;
  uint32_t bitRate = 0;
  uint32_t size = sizeof(bitRate);
  const OSStatus st = _encoder->getProperty(kAudioConverterEncodeBitRate, &size, &bitRate);
  if (st == noErr) {
    BLOG_INFO("%s  AAC Encode Bitrate: %u", _name.c_str(), bitRate);
  } else {
    BLOG_WARN("%s  AudioConverterGetProperty(kAudioConverterEncodeBitRate) failed error %d", _name.c_str(),
              st);
    bitRate = 0;
  }
  // The converter reports the total, so 128000 over 2 channels returns 64000. A failed query
  // returns 0 instead of throwing.
  return int64_t(bitRate) / int64_t(_destFormat.mChannelsPerFrame);
}

void AudioEncoder::initOutputFormatDescriptor() {
  if (!_encoder) throw EngineError::unspecified("converter not initialized");
  // Cleared first, so that a failure below leaves no description of an earlier format for
  // runEncode() to attach to new packets.
  _destFormatDescription = nullptr;
  Value extensions = Value::object();
  extensions[AVEncoderBitRatePerChannelKey] = currentOutputBitratePerChannel();
  _destFormatDescription = FormatDescription::makeAudio(_destFormat, {}, std::move(extensions));
  if (!_destFormatDescription)
    throw EngineError::osError(_name + " CMAudioFormatDescriptionCreate kAudioConverterEncodeBitRate failed",
                               kCMFormatDescriptionError_InvalidParameter);
}

// Compares the input with the format the converter was built for and rebuilds it on a difference.
// The output keeps its format ID but takes the rate and channel count of the new input, so these
// may depart from the settings given at construction; the bit rate per channel is applied to the
// new count.
void AudioEncoder::checkInputTypeHasChanged(const FormatDescriptionPtr& format) {
  const AudioStreamBasicDescription* in = format ? format->audioStreamBasicDescription() : nullptr;
  if (!in) throw EngineError::unspecified("CMAudioFormatDescriptionGetStreamBasicDescription failed");
  const AudioStreamBasicDescription& s = _sourceFormat;
  const bool changed = in->mBitsPerChannel != s.mBitsPerChannel || in->mFormatID != s.mFormatID ||
                       in->mFormatFlags != s.mFormatFlags || in->mSampleRate != s.mSampleRate ||
                       in->mChannelsPerFrame != s.mChannelsPerFrame;
  if (changed) initEncoder(*in, _destFormat.mFormatID, in->mSampleRate, int64_t(in->mChannelsPerFrame));
}

// The output clock starts at _lastInputSampleTime, so that must already hold the segment's start.
// A zero accumulator makes the next difference count in full.
void AudioEncoder::handleStart() {
  _accumError = MediaTime::zero();
  _lastEncodedSampleTimeWithDuration = _lastInputSampleTime;
}

void AudioEncoder::handleStop() {
  if (!_encoder) return;
  // What the converter still holds is the end of this segment: it goes out before the reset, so a
  // pause loses no audio and the segment ends where its input ended.
  try {
    flush();
  } catch (const Error& error) {
    BLOG_WARN("%s flush at stop failed: %s", _name.c_str(), error.localizedDescription().c_str());
    // The failure is reported but not thrown on, so the converter is still reset below.
    if (_sampleCallback) _sampleCallback(error, nullptr);
  }
  // After the end of input has been signalled the converter needs a reset before it takes data
  // again. The reset brings priming back, hence the fresh counts.
  _encoder->reset();
  restartCounts();
}

void AudioEncoder::flush() {
  // Clears the flag on a throw as well; left set, it would make sendEncodedPackets() trim packets
  // from the middle of a later segment.
  struct Flushing {
    bool& flag;
    ~Flushing() { flag = false; }
  } flushing{_flushing};
  _flushing = true;
  // No packets with noErr: the end of the input stream.
  runEncodeWith([](uint32_t* ioPackets, AudioBufferList*) {
    *ioPackets = 0;
    return noErr;
  });
}

// Installs the input callback for one run and puts the previous one back even when the run throws.
// The callback from encodeSample() holds a list pointer that is valid only during that run, so it
// must not stay installed.
void AudioEncoder::runEncodeWith(IoProc proc) {
  IoProc previous = std::exchange(_ioProcCallback, std::move(proc));
  struct Restore {
    IoProc& slot;
    IoProc& previous;
    ~Restore() { slot = std::move(previous); }
  } restore{_ioProcCallback, previous};
  runEncode();
}

void AudioEncoder::handleShutdown() {
  _encoder.reset();
}

void AudioEncoder::handleAppend(const SampleBufferPtr& sample, const MediaTime& time) {
  BLOG_DEBUG("audio_handleAppend ts = %s", mediaTimeText(time).c_str());
  const FormatDescriptionPtr format = sample ? sample->formatDescription() : nullptr;
  if (!format) throw EngineError::unspecified(_name + " CMSampleBufferGetFormatDescription");
  // Comes before the gap is measured, because the padding size and feed() both depend on
  // _sourceFormat describing this sample.
  checkInputTypeHasChanged(format);
  const int64_t pad = updateAccumError(time);
  encodeSample(sample, pad);
}

// Smooths the difference between the expected and actual input time and returns the bytes of
// silence to insert, or 0. After 4 ms accumulated, a difference of 8 ms gives 4 * 4/16 + 8 * 10/16
// = 6 ms, which is below the 10 ms threshold and is carried on to the next sample.
int64_t AudioEncoder::updateAccumError(const MediaTime& t) {
  const MediaTime diff = t - _lastInputSampleTime;
  if (_accumError == MediaTime::zero())
    _accumError = diff;
  else
    _accumError = _accumError.multiplyByRatio(4, 16) + diff.multiplyByRatio(10, 16);
  const double s = _accumError.seconds();
  // Written as a negation so that NaN also returns 0. Negative drift, from input that comes early,
  // leaves here too and stays in the accumulator.
  if (!(s > 0.01)) return 0;
  // The gap is dealt with below, by silence or by a clock step, so it must not count again for the
  // next sample.
  _accumError = MediaTime::zero();
  const MediaTime max = maxAllowedPadding();
  BLOG_INFO("%s padding %s seconds gap - maxAllowed %s", _name.c_str(), secondsText(s).c_str(),
            secondsText(max).c_str());
  const MediaTime gap = MediaTime::makeWithSeconds(s, 1000);
  // With 4 bytes per frame at 48000 Hz, a gap of 0.02 s becomes 4 * 48000 * 0.02 = 3840 bytes for
  // each buffer of the list.
  if (gap < max) return int64_t(double(_sourceFormat.mBytesPerFrame) * _sourceFormat.mSampleRate * s);
  BLOG_WARN("%s padding %s  vs maxAllowed %s padding size is too big", _name.c_str(), secondsText(s).c_str(),
            secondsText(max).c_str());
  // A gap at or over the limit is not filled. The output clock jumps ahead by it instead, so later
  // packets keep their place in time.
  _lastEncodedSampleTimeWithDuration = _lastEncodedSampleTimeWithDuration + gap;
  return 0;
}

void AudioEncoder::encodeSample(const SampleBufferPtr& sample, int64_t pad) {
  const size_t sampleBytes = sample->dataBuffer() ? sample->dataBuffer()->dataLength() : 0;
  // With a pad this body runs twice, first on the silence and then on the sample, so the converter
  // receives them in playing order.
  _inputBuffer.withUnsafeABL(sample, pad, [&](AudioBufferList* list) {
    if (_sourceFormat.mBytesPerFrame != 0)
      growEncoderBuffer(int64_t(sampleBytes / _sourceFormat.mBytesPerFrame));
    runEncodeWith([this, list](uint32_t* ioPackets, AudioBufferList* to) { return feed(list, ioPackets, to); });
  });
}

// Answers one pull by pointing the converter at the lent memory, without a copy, and moves the
// source list past what was given. If 1920 bytes of 4-byte packets are left and 1024 packets are
// asked for, it gives 480; the next pull finds nothing.
OSStatus AudioEncoder::feed(AudioBufferList* from, uint32_t* ioPackets, AudioBufferList* to) {
  const uint32_t bytesPerPacket = _sourceFormat.mBytesPerPacket;
  // Guards the division below and the indexing of the source by the destination's buffer count.
  if (bytesPerPacket == 0 || from->mNumberBuffers == 0 || to->mNumberBuffers > from->mNumberBuffers) {
    *ioPackets = 0;
    return kAudioConverterNoMoreInputNow;
  }
  const uint32_t available = from->buffer(0).mDataByteSize / bytesPerPacket;
  const uint32_t n = std::min(available, *ioPackets);
  *ioPackets = n;
  // Zero packets with noErr would mean the end of the stream, as in flush(). This status says only
  // that input has run out for now, so the converter keeps a partial packet for the next sample.
  if (n == 0) return kAudioConverterNoMoreInputNow;
  // Cannot overflow, since n is at most the first buffer's byte size divided by bytesPerPacket.
  const uint32_t bytes = n * bytesPerPacket;
  for (uint32_t i = 0; i < to->mNumberBuffers; ++i) {
    AudioBuffer& src = from->buffer(i);
    AudioBuffer& dst = to->buffer(i);
    // Every buffer of a list holds the same number of frames; a shorter one gives what it has.
    const uint32_t give = std::min(bytes, src.mDataByteSize);
    dst.mData = src.mData;
    dst.mDataByteSize = give;
    src.mData = static_cast<uint8_t*>(src.mData) + give;
    src.mDataByteSize -= give;
  }
  // Inserted silence is counted as well, because it takes up output time; flush relies on this
  // total. A packet size of 0 frames counts as 1.
  _framesFed += int64_t(n) * std::max<uint32_t>(_sourceFormat.mFramesPerPacket, 1);
  return noErr;
}

OSStatus AudioEncoder::inputProc(AudioConverter*, uint32_t* ioNumberDataPackets, AudioBufferList* ioData,
                                 AudioStreamPacketDescription**, void* inUserData) {
  // The user data is the encoder that runEncode() passed as this.
  return static_cast<AudioEncoder*>(inUserData)->_ioProcCallback(ioNumberDataPackets, ioData);
}

// Calls the converter until its input runs out, the stream ends or an error occurs, sending on the
// packets of each turn before the buffer is used again.
void AudioEncoder::runEncode() {
  if (!_encoder) throw EngineError::unspecified(_name + "  converter not set");
  // Packets never leave without the format description they belong to.
  if (!_destFormatDescription) throw EngineError::unspecified(_name + "  output format description not set");
  // growEncoderBuffer() may have asked for no room at all, so at least one packet of the largest
  // size is ensured here.
  if (int64_t(_encodedBuffer.size()) < _maxEncodedPacketSize)
    _encodedBuffer.assign(size_t(_maxEncodedPacketSize), 0);
  const auto numPackets = uint32_t(numOfOutputPackets());
  std::vector<AudioStreamPacketDescription> descriptions(numPackets);
  AudioBufferList output;
  output.mNumberBuffers = 1;
  OSStatus status = noErr;
  for (;;) {
    // Set anew on each turn, because the converter overwrites the byte size with the amount it
    // produced.
    output.mBuffers[0].mNumberChannels = _destFormat.mChannelsPerFrame;
    output.mBuffers[0].mDataByteSize = uint32_t(_encodedBuffer.size());
    output.mBuffers[0].mData = _encodedBuffer.data();
    uint32_t count = numPackets;
    status =
        _encoder->fillComplexBuffer(&AudioEncoder::inputProc, this, &count, &output, descriptions.data());
    count = std::min(count, numPackets);
    // Sent before the status is examined: a call that runs out of input can still deliver finished
    // packets.
    if (count > 0) sendEncodedPackets(descriptions.data(), count, _encodedBuffer.data());
    if (status != noErr) break;
    // Success without packets is how a flush ends, when the converter holds nothing more.
    if (count == 0) return;
  }
  if (status == kAudioConverterNoMoreInputNow) return;
  if (status == kAudioConverterErr_InvalidInputSize) {
    BLOG_INFO("kAudioConverterErr_InvalidInputSize %d", status);
    return;
  }
  BLOG_INFO("%s error %d", _name.c_str(), status);
  throw EngineError::osError(_name + " AudioConverterFillComplexBuffer", status);
}

// Wraps each packet in a sample buffer of its own. Packets that are empty, held back for priming
// or past the end of the input neither advance the output clock nor count in _packetsOut.
void AudioEncoder::sendEncodedPackets(const AudioStreamPacketDescription* packets, size_t count,
                                      const uint8_t* base) {
  BLOG_DEBUG("%s packets %zu", _name.c_str(), count);
  const int64_t framesPerPacket = _destFormat.mFramesPerPacket;
  const auto destRate = int32_t(_destFormat.mSampleRate);
  const MediaTime d = MediaTime::make(framesPerPacket, destRate);
  for (size_t i = 0; i < count; ++i) {
    const AudioStreamPacketDescription& p = packets[i];
    if (p.mDataByteSize == 0) continue;
    if (_primingPacketsToSkip > 0) {
      --_primingPacketsToSkip;
      BLOG_DEBUG("%s priming packet held back", _name.c_str());
      continue;
    }
    // The sign is tested first, so the cast to unsigned cannot turn a negative offset into a large
    // one.
    if (p.mStartOffset < 0 || uint64_t(p.mStartOffset) + p.mDataByteSize > _encodedBuffer.size())
      throw EngineError::osError(_name + " CMBlockBufferCreateWithMemoryBlock failed", kAudio_ParamError);
    MediaTime duration = d;
    // The frames still owed are the input converted to the output rate, plus the priming
    // remainder, less what has been sent. With 2400 frames fed at equal rates, a remainder of 64
    // and 2 packets of 1024 sent, 2400 + 64 - 2048 = 416 are left, and the packet lasts 416 frames
    // instead of 1024.
    if (_flushing && _sourceFormat.mSampleRate > 0) {
      // The end of the stream: the last packet holds the rest of the input and silence after it.
      const auto held =
          int64_t(std::llround(double(_framesFed) * _destFormat.mSampleRate / _sourceFormat.mSampleRate)) +
          _residualPrimingFrames - _packetsOut * framesPerPacket;
      // In the same example a further packet would leave 416 - 416 or less, as _packetsOut counts
      // whole packets: 2464 - 3072 = -608, so it is dropped.
      if (held <= 0) {
        BLOG_DEBUG("%s packet of silence after the input dropped", _name.c_str());
        continue;
      }
      if (held < framesPerPacket) duration = MediaTime::make(held, destRate);
    }
    // Copied because the next turn of runEncode() writes over the buffer, while the callback's
    // receiver may keep the sample.
    BlockBufferPtr block = BlockBuffer::copy(base + p.mStartOffset, p.mDataByteSize);
    SampleTimingInfo timing{duration, _lastEncodedSampleTimeWithDuration, _lastEncodedSampleTimeWithDuration};
    SampleBufferPtr buffer = SampleBuffer::make(std::move(block), _destFormatDescription, 0, {timing});
    if (!buffer) throw EngineError::osError("CMSampleBufferCreate", kAudio_ParamError);
    // Advanced by the trimmed duration and before the callback, so the clock is already right if
    // the callback throws.
    _lastEncodedSampleTimeWithDuration = _lastEncodedSampleTimeWithDuration + duration;
    ++_packetsOut;
    BLOG_INFO("%s output ts %s dur %s", _name.c_str(), secondsText(buffer->presentationTimeStamp()).c_str(),
              secondsText(buffer->duration()).c_str());
    if (_sampleCallback) _sampleCallback(std::nullopt, buffer);
  }
}

}  // namespace brevant
