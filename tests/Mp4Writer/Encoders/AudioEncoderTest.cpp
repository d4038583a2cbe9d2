// The audio encoder: set-up from the settings, the converter rebuild on an input change, the gap
// accounting (silence fill, clock jump, smoothing), the output clock and the packets handed out, the
// converter's statuses, and real AAC / MP3 decoded by ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Mp4Writer/Encoders/AudioEncoder.h"
#include "Utils/EngineError.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"
#include "support/AudioCheck.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

AudioStreamBasicDescription pcm16(double rate = 48000, uint32_t channels = 2) {
  return audiocheck::pcmFormat(rate, channels);
}

// Builds a complete, valid set of encoder settings. Tests that need a bad one start from this and
// change a single key.
DictRefPtr settingsFor(const AudioStreamBasicDescription& source, uint32_t formatID = kAudioFormatMPEG4AAC,
                       double rate = 48000, int channels = 2, Value bitRatePerChannel = Value()) {
  auto s = std::make_shared<DictRef>();
  s->set(AVFormatIDKey, formatID);
  s->set(AVNumberOfChannelsKey, channels);
  s->set(AVSampleRateKey, rate);
  // A null value leaves the key out altogether, which is how a test asks for the converter's
  // default bit rate.
  if (!bitRatePerChannel.is_null()) s->set(AVEncoderBitRatePerChannelKey, bitRatePerChannel);
  s->setObject(kAudioFormatSettingsKey, std::make_shared<AudioCaptureFormat>(
                                            AudioCaptureFormat{FormatDescription::makeAudio(source)}));
  return s;
}

// Interleaved 16-bit PCM at `pts` (timescale = the rate), one timing entry of 1/rate per frame.
SampleBufferPtr pcmSample(const AudioStreamBasicDescription& a, int64_t ptsFrames,
                          const std::vector<int16_t>& data) {
  // Two bytes per value over the frame size: 960 values of 16-bit stereo are 1920 / 4 = 480
  // frames. This holds for interleaved formats only, since a planar frame size covers one channel.
  const size_t frames = data.size() * 2 / a.mBytesPerFrame;
  auto block = BlockBuffer::copy(data.data(), data.size() * 2);
  // The time stamp counts frames at the sample's own rate, so 441 at 44.1 kHz and 480 at 48 kHz
  // both mean 10 ms.
  const auto rate = int32_t(a.mSampleRate);
  return SampleBuffer::make(block, FormatDescription::makeAudio(a), frames,
                            {{MediaTime(1, rate), MediaTime(ptsFrames, rate), MediaTime::invalid()}});
}
SampleBufferPtr silentSample(const AudioStreamBasicDescription& a, int64_t ptsFrames, size_t frames) {
  return pcmSample(a, ptsFrames, std::vector<int16_t>(frames * a.mChannelsPerFrame, 0));
}

// Collects what the encoder hands out. The callback keeps a bare `this`, so an Output has to
// outlive the encoder it is given to; here it is a fixture member or is declared before the
// encoder. The lock covers the callback's pushes, while tests read the vectors without it and
// therefore wait for the worker queue first.
struct Output {
  std::mutex mutex;
  std::vector<SampleBufferPtr> samples;
  std::vector<Error> errors;
  EncoderSampleCallback callback() {
    return [this](std::optional<Error> e, SampleBufferPtr s) {
      std::lock_guard lock(mutex);
      // An error and a sample are looked at separately, so one call may carry either or both.
      if (e) errors.push_back(*e);
      if (s) samples.push_back(std::move(s));
    };
  }
  std::vector<std::vector<uint8_t>> packets() {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& s : samples) out.push_back(s->dataBuffer()->contiguousCopy());
    return out;
  }
};

// Writes AAC packets of 48 kHz stereo as an ADTS file and decodes it with ffmpeg.
std::optional<std::vector<float>> decodeAacPackets(const std::vector<std::vector<uint8_t>>& packets,
                                                   const std::string& file, std::string* errors) {
  // Raw AAC packets carry no framing, so each needs an ADTS header before a decoder can find it in
  // a file.
  const std::vector<uint8_t> bytes = audiocheck::adtsStream(packets, 48000, 2);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // ffmpeg opens the file.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return audiocheck::decodeWithFfmpeg(file, 48000, 2, errors);
}

// Appends are handled on the worker queue. An empty synchronous block has to wait its turn behind
// them, so when this returns their packets and errors are in the Output.
void drain(const EncoderPtr& e) {
  e->workerQueue()->sync([] {});
}

// Turns the exception from make into its text, so that tables can compare messages. Exceptions of
// types other than Error pass through and fail the test.
std::string createError(const DictRefPtr& settings,
                        std::shared_ptr<AudioFormatServices> services = AudioFormatServices::platform()) {
  try {
    AudioEncoder::make("talk.mp4", settings, nullptr, std::move(services));
  } catch (const Error& e) {
    return e.localizedDescription();
  }
  return "";
}

// The platform's services with single answers replaced, and converters whose fill results can be
// scripted.
struct ScriptedFill {
  // One entry per packet, in output order. A size of 0 still counts as a packet and gets its own
  // description.
  std::vector<uint32_t> packetSizes;
  // Returned after the packets have been written, so a single fill can deliver data and report a
  // failure at the same time.
  OSStatus status = noErr;
};

// Requests that are not scripted go on to the real platform services, so the encoder works with a
// genuine converter. The converters made here point back to this object without owning it, so a
// test keeps its services alive as long as the encoder.
class ScriptedServices : public AudioFormatServices {
 public:
  // Unset means the platform's own list. A set but empty vector is different: it reports that
  // there are no encoders at all.
  std::optional<std::vector<AudioClassDescription>> encoders;
  bool failMaxPacketSize = false;
  // Scripted packets are all stamped: no priming is held back.
  bool noPrimeInfo = false;
  // Used from the front, one per fill call; once it is empty the real converter takes over again.
  // Tests change it on the worker queue, where the fills happen.
  std::deque<ScriptedFill> fills;
  int convertersMade = 0;
  int resets = 0;
  // The class the encoder asked for, recorded before another one is put in its place.
  AudioClassDescription lastClass;

  OSStatus getPropertyInfo(uint32_t id, uint32_t specSize, const void* spec, uint32_t* outSize) override {
    // Both the size query and the data query have to be replaced, so that the size the encoder
    // allocates matches the list it then receives.
    if (id == kAudioFormatProperty_Encoders && encoders) {
      *outSize = uint32_t(encoders->size() * sizeof(AudioClassDescription));
      return noErr;
    }
    return AudioFormatServices::getPropertyInfo(id, specSize, spec, outSize);
  }
  OSStatus getProperty(uint32_t id, uint32_t specSize, const void* spec, uint32_t* ioSize,
                       void* out) override {
    if (id == kAudioFormatProperty_Encoders && encoders) {
      std::memcpy(out, encoders->data(), encoders->size() * sizeof(AudioClassDescription));
      *ioSize = uint32_t(encoders->size() * sizeof(AudioClassDescription));
      return noErr;
    }
    return AudioFormatServices::getProperty(id, specSize, spec, ioSize, out);
  }
  OSStatus newConverterSpecific(const AudioStreamBasicDescription& src,
                                const AudioStreamBasicDescription& dst, uint32_t n,
                                const AudioClassDescription* classes, AudioConverterRef* out) override;
};

// Wraps a real converter, which it owns, and puts scripted answers in front of it. Properties and
// resets still reach the real one unless the script makes them fail.
class ScriptedConverter final : public AudioConverter {
 public:
  ScriptedConverter(AudioConverterRef real, ScriptedServices* script)
      : _real(std::move(real)), _script(script) {}
  OSStatus fillComplexBuffer(InputDataProc proc, void* user, uint32_t* ioCount, AudioBufferList* out,
                             AudioStreamPacketDescription* descs) override {
    // Only this path calls the input proc. A scripted fill never asks for input, so its packets do
    // not depend on the samples appended.
    if (_script->fills.empty()) return _real->fillComplexBuffer(proc, user, ioCount, out, descs);
    const ScriptedFill f = _script->fills.front();
    // Taken out at once, so each scripted result answers exactly one call.
    _script->fills.pop_front();
    uint32_t offset = 0;
    for (size_t i = 0; i < f.packetSizes.size(); ++i) {
      // Each packet is filled with its position plus one, so a test can tell which packet it got:
      // sizes {100, 0, 120} give bytes of 1 and of 3, and the value 2 belongs to the empty packet.
      std::memset(static_cast<uint8_t*>(out->mBuffers[0].mData) + offset, int(i + 1), f.packetSizes[i]);
      // Start offset, variable frame count and byte size. Sizes {100, 0, 120} give the offsets 0,
      // 100 and 100.
      descs[i] = {offset, 0, f.packetSizes[i]};
      offset += f.packetSizes[i];
    }
    *ioCount = uint32_t(f.packetSizes.size());
    // The buffer size becomes the bytes really written, 220 in the example above, in place of the
    // capacity it came in with.
    out->mBuffers[0].mDataByteSize = offset;
    return f.status;
  }
  OSStatus getProperty(uint32_t id, uint32_t* ioSize, void* out) override {
    if (id == kAudioConverterPropertyMaximumOutputPacketSize && _script->failMaxPacketSize)
      return kAudioConverterErr_PropertyNotSupported;
    if (id == kAudioConverterPrimeInfo && _script->noPrimeInfo)
      return kAudioConverterErr_PropertyNotSupported;
    return _real->getProperty(id, ioSize, out);
  }
  OSStatus setProperty(uint32_t id, uint32_t size, const void* data) override {
    return _real->setProperty(id, size, data);
  }
  OSStatus reset() override {
    // Counted before it is forwarded, so tests can see that a stop resets the converter and that a
    // later stop without a converter does not.
    ++_script->resets;
    return _real->reset();
  }

 private:
  AudioConverterRef _real;
  ScriptedServices* _script;
};

// Defined after ScriptedConverter because it creates one and needs the complete type.
OSStatus ScriptedServices::newConverterSpecific(const AudioStreamBasicDescription& src,
                                                const AudioStreamBasicDescription& dst, uint32_t n,
                                                const AudioClassDescription* classes,
                                                AudioConverterRef* out) {
  // Counts attempts, so a converter that could not be made is included.
  ++convertersMade;
  if (n > 0) lastClass = classes[0];
  // The real converter is always asked for with the system's software encoder for the destination
  // format, whatever class the encoder chose. That lets a scripted list hold entries no platform
  // encoder would match and still produce a working converter.
  const AudioClassDescription real{kAudioEncoderComponentType, dst.mFormatID,
                                   kAppleSoftwareAudioCodecManufacturer};
  AudioConverterRef converter;
  const OSStatus st = AudioFormatServices::newConverterSpecific(src, dst, 1, &real, &converter);
  // On failure `out` is left untouched and the platform's status goes back unchanged.
  if (st != noErr) return st;
  *out = std::make_unique<ScriptedConverter>(std::move(converter), this);
  return noErr;
}

class AudioEncoderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The settings are global to the process. Without this reset, a padding limit set by one test
    // would still apply in the tests after it.
    GlobalSettings::setInstance(Value::object());
    // Every line written before the test ends: the process may exit right after it.
    Log::flushForTesting();
  }
  Output output;
};

TEST_F(AudioEncoderTest, BadSettingsAreRefusedWithTheirMessage) {
  struct Case {
    const char* what;
    // Applied to a fresh, valid set of settings, so the message can come only from this one
    // change.
    std::function<void(DictRef&)> change;
    std::string message;  // a prefix of the error's description
  };
  const AudioStreamBasicDescription source = pcm16();
  // The bit rate is given per channel but passed to the converter as a total: 1000000 for each of
  // 2 channels is reported as 2000000. Values refused by the encoder's own checks are named as
  // they were given, such as -5.
  const Case cases[] = {
      {"no format", [](DictRef& s) { s.set(AVFormatIDKey, Value()); }, "expected audio format"},
      {"format as text", [](DictRef& s) { s.set(AVFormatIDKey, "aac "); }, "expected audio format"},
      {"negative format", [](DictRef& s) { s.set(AVFormatIDKey, -1); }, "expected audio format"},
      {"no channels", [](DictRef& s) { s.set(AVNumberOfChannelsKey, Value()); },
       "number of audio channels not specified"},
      {"channels as double", [](DictRef& s) { s.set(AVNumberOfChannelsKey, 2.0); },
       "number of audio channels not specified"},
      {"no rate", [](DictRef& s) { s.set(AVSampleRateKey, Value()); }, "sampleRate not specified"},
      {"rate as text", [](DictRef& s) { s.set(AVSampleRateKey, "48000"); }, "sampleRate not specified"},
      {"no capture format",
       [](DictRef& s) { s.setObject<AudioCaptureFormat>(kAudioFormatSettingsKey, nullptr); },
       "capture audio format not specified"},
      {"capture format of another kind",
       [](DictRef& s) {
         // The key is cleared first and then given an object of another type, so the lookup finds
         // something there that is not an AudioCaptureFormat.
         s.setObject<AudioCaptureFormat>(kAudioFormatSettingsKey, nullptr);
         s.setObject(kAudioFormatSettingsKey, std::make_shared<std::string>("mic"));
       },
       "capture audio format not specified"},
      {"capture format without description",
       [](DictRef& s) { s.setObject(kAudioFormatSettingsKey, std::make_shared<AudioCaptureFormat>()); },
       "unable to retrieve audio basic description"},
      {"capture format of video",
       [](DictRef& s) {
         // A valid format description, but one of video, so no audio description can be taken from
         // it.
         s.setObject(kAudioFormatSettingsKey,
                     std::make_shared<AudioCaptureFormat>(
                         AudioCaptureFormat{FormatDescription::makeVideo(kCMVideoCodecType_H264, 64, 64)}));
       },
       "unable to retrieve audio basic description"},
      {"unsupported output rate", [](DictRef& s) { s.set(AVSampleRateKey, 7000.0); },
       "AudioConverterNew failed"},
      {"output rate not a number", [](DictRef& s) { s.set(AVSampleRateKey, -1.0); },
       "unsupported sample rate"},
      {"no channels to encode", [](DictRef& s) { s.set(AVNumberOfChannelsKey, 0); },
       "unsupported number of audio channels 0"},
      {"nine channels", [](DictRef& s) { s.set(AVNumberOfChannelsKey, 9); }, "AudioConverterNew failed"},
      {"bit rate too high", [](DictRef& s) { s.set(AVEncoderBitRatePerChannelKey, 1000000); },
       "AudioConverterSetProperty(kAudioConverterEncodeBitRate)) failed for value 2000000 and src format "
       "AudioStreamBasicDescription(mSampleRate: 48000.0, mFormatID: 1819304813, mFormatFlags: 12, "
       "mBytesPerPacket: 4, mFramesPerPacket: 1, mBytesPerFrame: 4, mChannelsPerFrame: 2, mBitsPerChannel: "
       "16, "
       "mReserved: 0)"},
      {"negative bit rate", [](DictRef& s) { s.set(AVEncoderBitRatePerChannelKey, -5); },
       "unsupported bit rate per channel -5"},
  };
  for (const Case& c : cases) {
    auto settings = settingsFor(source);
    c.change(*settings);
    const std::string got = createError(settings);
    // Only the start is compared, because some messages go on with details. A message shorter than
    // expected is cut to its own length and simply differs.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.what << ": " << got;
  }
  // The platform's error status travels as the underlying error.
  auto settings = settingsFor(source);
  // The same unsupported rate as in the table, this time to look behind the message at the
  // platform's error.
  settings->set(AVSampleRateKey, 7000.0);
  try {
    AudioEncoder::make("talk.mp4", settings, nullptr);
    FAIL();
  } catch (const Error& e) {
    ASSERT_TRUE(e.underlying());
    EXPECT_EQ(e.underlying()->domain(), NSOSStatusErrorDomain);
    EXPECT_EQ(e.underlying()->code(), kAudioConverterErr_FormatNotSupported);
  }
}

TEST_F(AudioEncoderTest, SetUpGivesTheOutputFormatAndBitRate) {
  struct Case {
    const char* what;
    Value perChannel;
    int64_t expectedPerChannel;
  };
  // Only an integer bit rate is taken. 48000.0 is neither refused nor converted: the converter's
  // default of 64000 per channel applies, as if the key were absent.
  const Case cases[] = {
      {"converter default", Value(), 64000},
      {"asked per channel", Value(48000), 48000},
      {"floating point counts as absent", Value(48000.0), 64000},
  };
  for (const Case& c : cases) {
    // The encoder is ready after make alone. Everything checked below is available before any
    // start or append.
    auto encoder = AudioEncoder::make(
        "talk.mp4", settingsFor(pcm16(), kAudioFormatMPEG4AAC, 48000, 2, c.perChannel), nullptr);
    EXPECT_EQ(encoder->name(), "talk.mp4_audio");
    EXPECT_EQ(encoder->workerQueue()->label(), "com.tesmora.brevant.encoder.talk.mp4_audio");
    EXPECT_EQ(encoder->getDerivedType(), "audio");
    EXPECT_EQ(encoder->currentOutputBitratePerChannel(), c.expectedPerChannel) << c.what;
    const AudioStreamBasicDescription& d = encoder->destFormat();
    EXPECT_EQ(d.mFormatID, kAudioFormatMPEG4AAC);
    EXPECT_EQ(d.mFormatFlags, kMPEG4Object_AAC_LC);
    EXPECT_EQ(d.mSampleRate, 48000);
    EXPECT_EQ(d.mChannelsPerFrame, 2u);
    EXPECT_EQ(d.mFramesPerPacket, 1024u);
    // Asserted because the checks that follow reach through the pointer.
    ASSERT_TRUE(encoder->destFormatDescription());
    EXPECT_EQ(encoder->destFormatDescription()->extension(AVEncoderBitRatePerChannelKey),
              Value(c.expectedPerChannel))
        << c.what;
    EXPECT_TRUE(encoder->destFormatDescription()->magicCookie().empty());
    // One second of input: 46 packets of the largest size.
    EXPECT_EQ(encoder->maxEncodedPacketSize(), 1536);
    // 48000 / 1024 is 46.875, rounded down to 46.
    EXPECT_EQ(encoder->numOfOutputPackets(), 46);
  }
}

TEST_F(AudioEncoderTest, OtherFormatCodesGiveAnEncoderWithoutConverter) {
  // Linear PCM as an output format does not make the creation fail. The encoder exists without a
  // converter, and the trouble shows only when samples arrive.
  auto encoder =
      AudioEncoder::make("talk.mp4", settingsFor(pcm16(), kAudioFormatLinearPCM), output.callback());
  EXPECT_FALSE(encoder->hasConverter());
  EXPECT_EQ(encoder->currentOutputBitratePerChannel(), 0);
  encoder->start(MediaTime::zero(), MediaTime::zero(), MediaTime::zero()).wait();
  encoder->append(silentSample(pcm16(), 0, 480));
  encoder->append(silentSample(pcm16(), 480, 480));
  drain(encoder);
  // Each append reports its own error; the first does not silence the second.
  ASSERT_EQ(output.errors.size(), 2u);
  EXPECT_EQ(output.errors[0].localizedDescription(), "talk.mp4_audio  converter not set");
  EXPECT_TRUE(output.samples.empty());
}

TEST_F(AudioEncoderTest, InputFormatChangeRebuildsTheConverter) {
  auto services = std::make_shared<ScriptedServices>();
  auto encoder =
      AudioEncoder::make("talk.mp4", settingsFor(pcm16(), kAudioFormatMPEG4AAC, 48000, 2, Value(48000)),
                         output.callback(), services);
  ASSERT_EQ(services->convertersMade, 1);
  // Room for 46 packets of 1536 bytes, 70656 in all, to compare with after the rebuild.
  const size_t bufferAt48k = encoder->encodedBufferSize();
  encoder->start(MediaTime::zero(), MediaTime::zero(), MediaTime::zero()).wait();

  // Only the bytes per frame differ: no rebuild.
  AudioStreamBasicDescription odd = pcm16();
  // The reserved field is changed as well. Neither field may count as a new input format, or the
  // converter would be rebuilt and lose the audio it holds.
  odd.mBytesPerFrame = odd.mBytesPerPacket = 8;
  odd.mReserved = 1;
  // The helper divides by the changed frame size, so the same 1920 bytes are described as 240
  // frames of 8 bytes.
  encoder->append(silentSample(odd, 0, 480));
  drain(encoder);
  EXPECT_EQ(services->convertersMade, 1);

  // Mono at 44.1 kHz: the output follows the input; the per-channel bit rate is applied once.
  const AudioStreamBasicDescription mono = pcm16(44100, 1);
  encoder->append(silentSample(mono, 441, 441));
  drain(encoder);
  EXPECT_EQ(services->convertersMade, 2);
  // Read on the worker queue, because the rebuild changed these fields there.
  encoder->workerQueue()->sync([&] {
    EXPECT_EQ(encoder->destFormat().mSampleRate, 44100);
    EXPECT_EQ(encoder->destFormat().mChannelsPerFrame, 1u);
    EXPECT_EQ(encoder->destFormat().mFormatID, kAudioFormatMPEG4AAC);
    // The rate per channel stays at 48000 when the channels go from two to one. Only the total
    // changes, from 96000 to 48000.
    EXPECT_EQ(encoder->currentOutputBitratePerChannel(), 48000);
    // The new input format is remembered, so that the next sample is compared with mono and not
    // with the format from the settings.
    EXPECT_EQ(encoder->sourceFormat(), mono);
    // 43 packets of 768 bytes need less room than the buffer has: it stays.
    EXPECT_EQ(encoder->encodedBufferSize(), bufferAt48k);
  });
  EXPECT_TRUE(output.errors.empty());
}

TEST_F(AudioEncoderTest, EncoderListChoosesTheFirstFromTheManufacturer) {
  // A manufacturer the encoder is not looking for.
  const uint32_t other = fourCC("xmpl");
  auto services = std::make_shared<ScriptedServices>();
  services->encoders = std::vector<AudioClassDescription>{
      {kAudioEncoderComponentType, kAudioFormatMPEG4AAC, other},
      {kAudioEncoderComponentType, fourCC("aach"), kAppleSoftwareAudioCodecManufacturer},
      {kAudioEncoderComponentType, kAudioFormatMPEG4AAC, kAppleSoftwareAudioCodecManufacturer},
  };
  AudioEncoder::make("talk.mp4", settingsFor(pcm16()), nullptr, services);
  // The choice goes by manufacturer alone. Entry 0 has the wanted format but another manufacturer
  // and is passed over; entry 1 wins although its format is not the one asked for, and entry 2,
  // which matches in both, comes too late.
  EXPECT_EQ(services->lastClass, (*services->encoders)[1]);

  // The right format from another manufacturer is not enough, and neither is an empty list: both
  // stop the creation.
  services->encoders =
      std::vector<AudioClassDescription>{{kAudioEncoderComponentType, kAudioFormatMPEG4AAC, other}};
  EXPECT_EQ(createError(settingsFor(pcm16()), services), "not found");
  services->encoders = std::vector<AudioClassDescription>{};
  EXPECT_EQ(createError(settingsFor(pcm16()), services), "not found");
}

TEST_F(AudioEncoderTest, UnreadableMaximumPacketSizeFallsBackTo10240) {
  auto services = std::make_shared<ScriptedServices>();
  // Makes the wrapped converter refuse the query for its largest packet, while everything else
  // still works.
  services->failMaxPacketSize = true;
  auto encoder = AudioEncoder::make("talk.mp4", settingsFor(pcm16()), nullptr, services);
  EXPECT_EQ(encoder->maxEncodedPacketSize(), 10240);
  // The fallback size goes into the buffer as well: 46 * 10240 is 471040 bytes, so a full second
  // of packets still fits.
  EXPECT_EQ(encoder->encodedBufferSize(), 46u * 10240u);
}

// The gap accounting on its own: each step feeds one sample at a gap (in frames at 48 kHz) after the
// end of the previous one and expects its silence bytes, the smoothed error and the clock movement.
TEST_F(AudioEncoderTest, GapAccountingTable) {
  struct Step {
    // Negative when the sample starts before the previous one has ended.
    int64_t gapFrames;
    int64_t pad;          // silence bytes (16-bit stereo: 4 per frame)
    double accumSeconds;  // _accumError afterwards
    // How far the output clock moves during the step. It stays at 0 when silence is inserted,
    // since the gap is then covered by encoded audio.
    double clockJumpSeconds;
  };
  struct Case {
    const char* what;
    // Without a value the settings object stays empty and the encoder's default limit applies.
    std::optional<double> maxPadded;
    std::vector<Step> steps;
  };
  // The numbers fit this rule: a gap is taken whole while the error is 0, otherwise the new error
  // is 0.25 * old + 0.625 * gap. In the smoothed case 0.008 and a gap of 0.012 give 0.0095, then a
  // gap of 0.02 gives 0.014875. That is above 0.01 s, so it is filled: 0.014875 * 48000 is 714
  // frames, or 2856 bytes, and the error returns to 0.
  const Case cases[] = {
      {"contiguous input", std::nullopt, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
      {"first sample 0.5 s after the track's end", std::nullopt, {{24000, 96000, 0, 0}}},
      {"smoothed to 0.014875 s, then one fill",
       std::nullopt,
       {{384, 0, 0.008, 0}, {576, 0, 0.0095, 0}, {960, 2856, 0, 0}}},
      {"exactly 0.01 s is kept", std::nullopt, {{480, 0, 0.01, 0}}},
      {"gap over the maximum jumps the clock", 5.0, {{6 * 48000, 0, 0, 6.0}}},
      {"gap equal to the maximum jumps too", 5.0, {{5 * 48000, 0, 0, 5.0}}},
      {"a lower maximum", 0.25, {{24000, 0, 0, 0.5}}},
      {"overlap decays without correction", std::nullopt, {{-960, 0, -0.02, 0}, {0, 0, -0.005, 0}}},
  };
  for (const Case& c : cases) {
    Value g = Value::object();
    if (c.maxPadded) g["maxPaddedDurationSec"] = *c.maxPadded;
    // In place before the encoder is made. Each case sets its own object, so no limit carries over
    // from the case before.
    GlobalSettings::setInstance(g);
    auto encoder = AudioEncoder::make("talk.mp4", settingsFor(pcm16()), nullptr);
    const MediaTime trackEnd(3, 1);
    encoder->start(MediaTime::zero(), MediaTime::zero(), trackEnd).wait();
    // The accounting is called directly here, so it has to run on the queue that owns its state.
    encoder->workerQueue()->sync([&] {
      EXPECT_EQ(encoder->lastEncodedSampleTimeWithDuration(), trackEnd);
      MediaTime lastEnd = trackEnd;
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        // Read before updateAccumError, which returns the silence and may also move the clock.
        const MediaTime clockBefore = encoder->lastEncodedSampleTimeWithDuration();
        const MediaTime t = lastEnd + MediaTime(s.gapFrames, 48000);
        EXPECT_EQ(encoder->updateAccumError(t), s.pad) << c.what << " step " << i;
        EXPECT_NEAR(encoder->accumError().seconds(), s.accumSeconds, 1e-12) << c.what << " step " << i;
        EXPECT_NEAR((encoder->lastEncodedSampleTimeWithDuration() - clockBefore).seconds(),
                    s.clockJumpSeconds, 1e-12)
            << c.what << " step " << i;
        // The next gap is measured from the end of this 480-frame sample. Inserted silence is not
        // part of it, because it lies before the sample.
        lastEnd = t + MediaTime(480, 48000);
        // Done by hand, since updateAccumError is called alone here and needs the previous end for
        // its next step.
        encoder->setLastInputSampleTime(lastEnd);
      }
    });
  }
}

// Packets are stamped by the output clock, which starts at the end of the audio already in the file.
TEST_F(AudioEncoderTest, OutputClockStartsAtTheTrackEndAndAdvancesOnePacketAtATime) {
  auto encoder = AudioEncoder::make("talk.mp4", settingsFor(pcm16()), output.callback());
  const MediaTime start(100, 1);
  // The arguments are the capture time at which the segment begins, the time it maps to in the
  // output, and the end of the audio already written. Input at capture time t lands at t - 100 + 2
  // seconds.
  encoder->start(start, MediaTime(2, 1), MediaTime(2500, 1000)).wait();
  // 0.5 s of contiguous input whose translated time starts at 2.5 s: no gap.
  for (int i = 0; i < 50; ++i) encoder->append(silentSample(pcm16(), 100 * 48000 + 24000 + i * 480, 480));
  drain(encoder);
  // 24000 frames are 23.4 packets. The lower bound of 20 leaves room for what the converter still
  // holds.
  ASSERT_GE(output.samples.size(), 20u);
  EXPECT_TRUE(output.errors.empty());
  const MediaTime d(1024, 48000);
  for (size_t i = 0; i < output.samples.size(); ++i) {
    const SampleBufferPtr& s = output.samples[i];
    // Each time is worked out from the start as 2.5 s plus i packets, so an error in one step
    // could not hide in the next.
    EXPECT_EQ(s->presentationTimeStamp(), MediaTime(2500, 1000) + d.multiply(int32_t(i))) << i;
    EXPECT_EQ(s->decodeTimeStamp(), s->presentationTimeStamp());
    EXPECT_EQ(s->numSamples(), 0u);
    ASSERT_EQ(s->timingInfo().size(), 1u);
    // Value and timescale are checked separately: the duration has to be 1024/48000 as written,
    // not merely an equal fraction.
    EXPECT_EQ(s->timingInfo()[0].duration.value, 1024);
    EXPECT_EQ(s->timingInfo()[0].duration.timescale, 48000);
    EXPECT_EQ(s->formatDescription(), encoder->destFormatDescription());
    EXPECT_GT(s->dataBuffer()->dataLength(), 0u);
  }
  // A new segment starts the clock at the new stream duration, not at the old clock.
  encoder->stop().wait();
  // Cleared only after the stop has been waited for, because the stop still hands out the last
  // packets of the first segment.
  output.samples.clear();
  encoder->start(MediaTime(200, 1), MediaTime(10, 1), MediaTime(10, 1)).wait();
  // 4800 frames, enough for four whole packets, so the new segment shows its first time stamp
  // without a stop.
  for (int i = 0; i < 10; ++i) encoder->append(silentSample(pcm16(), 200 * 48000 + i * 480, 480));
  drain(encoder);
  ASSERT_FALSE(output.samples.empty());
  EXPECT_EQ(output.samples[0]->presentationTimeStamp(), MediaTime(10, 1));
  EXPECT_TRUE(output.errors.empty());
}

TEST_F(AudioEncoderTest, ClockJumpsOverAGapTooLongToPad) {
  auto encoder = AudioEncoder::make("talk.mp4", settingsFor(pcm16()), output.callback());
  encoder->start(MediaTime::zero(), MediaTime::zero(), MediaTime::zero()).wait();
  // The input ends at 2 s and goes on at 8 s, a gap of 6 s that is over the default limit.
  for (int i = 0; i < 20; ++i) encoder->append(silentSample(pcm16(), i * 4800, 4800));  // 2 s
  for (int i = 0; i < 20; ++i)
    encoder->append(silentSample(pcm16(), 8 * 48000 + i * 4800, 4800));  // after 6 s
  drain(encoder);
  EXPECT_TRUE(output.errors.empty());
  const MediaTime d(1024, 48000);
  int jumps = 0;
  for (size_t i = 1; i < output.samples.size(); ++i) {
    const MediaTime step =
        output.samples[i]->presentationTimeStamp() - output.samples[i - 1]->presentationTimeStamp();
    // Across the jump the distance is one packet plus the whole gap. Everywhere else it must be
    // exactly one packet, so no silence was encoded and no time was lost.
    if (step == d + MediaTime(6000, 1000))
      ++jumps;
    else
      EXPECT_EQ(step, d) << i;
  }
  EXPECT_EQ(jumps, 1);
}

TEST_F(AudioEncoderTest, ConverterStatusesAndEmptyPackets) {
  auto services = std::make_shared<ScriptedServices>();
  services->noPrimeInfo = true;
  auto encoder = AudioEncoder::make("talk.mp4", settingsFor(pcm16()), output.callback(), services);
  encoder->start(MediaTime::zero(), MediaTime::zero(), MediaTime::zero()).wait();
  const MediaTime d(1024, 48000);

  // 'insz' after packets: the packets go out, an empty packet is skipped, no error.
  encoder->workerQueue()->sync([&] {
    // Set on the worker queue, so the script is never changed while a fill is reading it.
    services->fills = {{{100, 0, 120}, kAudioConverterErr_InvalidInputSize}};
  });
  encoder->append(silentSample(pcm16(), 0, 480));
  drain(encoder);
  ASSERT_EQ(output.samples.size(), 2u);
  EXPECT_TRUE(output.errors.empty());
  EXPECT_EQ(output.samples[0]->dataBuffer()->contiguousCopy(), std::vector<uint8_t>(100, 1));
  // The bytes are 3, so this is the third scripted packet and not the empty second one.
  EXPECT_EQ(output.samples[1]->dataBuffer()->contiguousCopy(), std::vector<uint8_t>(120, 3));
  // The skipped packet takes no time: the next one is stamped one packet after the first, not two.
  EXPECT_EQ(output.samples[1]->presentationTimeStamp(), d);

  // Another status after a packet: the packet first, then the error.
  const OSStatus bad = OSStatus(fourCC("bad!"));
  // Two fills are scripted, but this append uses only the first. The one with the error stays in
  // the queue for the append after it.
  encoder->workerQueue()->sync([&] { services->fills = {{{}, noErr}, {{50}, bad}}; });
  encoder->append(silentSample(pcm16(), 480, 480));
  drain(encoder);
  // The first fill gave nothing with noErr: the loop ended there, normally.
  EXPECT_EQ(output.samples.size(), 2u);
  EXPECT_TRUE(output.errors.empty());
  encoder->append(silentSample(pcm16(), 960, 480));
  drain(encoder);
  ASSERT_EQ(output.samples.size(), 3u);
  // The clock stands at two packets, so the fill that gave nothing did not move it either.
  EXPECT_EQ(output.samples[2]->presentationTimeStamp(), d.multiply(2));
  // The packet delivered with the failing status is kept, and the failure is reported once beside
  // it.
  ASSERT_EQ(output.errors.size(), 1u);
  EXPECT_EQ(output.errors[0].localizedDescription(), "talk.mp4_audio AudioConverterFillComplexBuffer");
  ASSERT_TRUE(output.errors[0].underlying());
  EXPECT_EQ(output.errors[0].underlying()->code(), bad);
}

TEST_F(AudioEncoderTest, StopFlushesWhatTheConverterHoldsThenResetsAndShutdownReleasesIt) {
  auto services = std::make_shared<ScriptedServices>();
  auto encoder = AudioEncoder::make("talk.mp4", settingsFor(pcm16()), output.callback(), services);
  encoder->start(MediaTime::zero(), MediaTime::zero(), MediaTime(3, 1)).wait();
  // 1000 frames: less than a packet, held inside the converter until the stop lets it out, stamped at
  // the track's end and lasting the 1000 frames it holds (the rest of the packet is silence).
  encoder->append(silentSample(pcm16(), 0, 1000));
  // The input is 24 frames short of a packet, so only the flush in stop can bring it out.
  encoder->stop().wait();
  drain(encoder);
  EXPECT_EQ(services->resets, 1);
  EXPECT_TRUE(output.errors.empty());
  ASSERT_EQ(output.samples.size(), 1u);
  EXPECT_EQ(output.samples[0]->presentationTimeStamp(), MediaTime(3, 1));
  // The packet decodes to 1024 frames but is declared as 1000, so the next segment can begin where
  // the input really ended.
  EXPECT_EQ(output.samples[0]->duration(), MediaTime(1000, 48000));
  // The clock follows the shortened duration as well; adding a full packet would leave it 24
  // frames too far.
  encoder->workerQueue()->sync([&] {
    EXPECT_EQ(encoder->lastEncodedSampleTimeWithDuration(), MediaTime(3, 1) + MediaTime(1000, 48000));
  });
  output.samples.clear();
  encoder->start(MediaTime::zero(), MediaTime::zero(), MediaTime::zero()).wait();
  // Unlike stop, which keeps the converter for another start, shutdown gives up both the converter
  // and the callback.
  encoder->shutdown().wait();
  encoder->workerQueue()->sync([&] { EXPECT_FALSE(encoder->hasConverter()); });
  encoder->append(silentSample(pcm16(), 0, 480));
  drain(encoder);
  EXPECT_TRUE(output.errors.empty());  // the callback is gone
  EXPECT_TRUE(output.samples.empty());
  encoder->stop().wait();  // no converter left to reset
  // Still the single reset from the first stop: neither the second start nor the shutdown added
  // one.
  EXPECT_EQ(services->resets, 1);
}

// Segments of a recording, each ended by a stop: every input frame is in the packets, the packets of a
// segment lie back to back from its start and it ends where its input ends, and the decoded stream
// holds each segment's tone at its own time (no codec delay in front of it).
TEST_F(AudioEncoderTest, EachSegmentEndsWhereItsInputEndsAndDecodesInPlace) {
  struct Segment {
    int64_t frames;
    double hz;
  };
  // Whole packets, a partial one, and one shorter than a packet.
  const Segment segments[] = {{48000, 1000}, {30000, 2000}, {700, 3000}, {20480, 1500}};
  const AudioStreamBasicDescription src = pcm16();
  auto encoder = AudioEncoder::make("talk.mp4", settingsFor(src), output.callback());
  // Where the audio written so far ends. It is passed to the next start and moves on by the exact
  // input length, not by whole packets.
  MediaTime end = MediaTime::zero();
  std::vector<std::pair<int64_t, int64_t>> placed;  // first and last frame of each segment's tone
  for (const Segment& seg : segments) {
    const size_t before = output.samples.size();
    // Capture times start at 1000 s and lie 100 s apart, unrelated to the output position, so a
    // correct time stamp can come only from the mapping given to start.
    const MediaTime capture(1000 + int64_t(placed.size()) * 100, 1);
    encoder->start(capture, end, end).wait();
    for (int64_t f = 0; f < seg.frames; f += 480) {
      // The last sample may be short: 30000 frames end with one of 240, and 700 frames are 480 and
      // 220.
      const auto n = std::min<int64_t>(480, seg.frames - f);
      // The sine is given its frame offset, so the tone runs on without a break from one sample to
      // the next.
      encoder->append(pcmSample(src, capture.value * 48000 + f,
                                audiocheck::sineS16(size_t(n), 2, 48000, seg.hz, 0.5, f)));
    }
    encoder->stop().wait();
    drain(encoder);
    ASSERT_TRUE(output.errors.empty()) << output.errors[0].localizedDescription();
    ASSERT_GT(output.samples.size(), before);
    // Adds up the durations from the segment's start. Each packet has to begin where the one
    // before it ended, which rules out both holes and overlaps.
    MediaTime t = end;
    for (size_t i = before; i < output.samples.size(); ++i) {
      EXPECT_EQ(output.samples[i]->presentationTimeStamp(), t) << "packet " << i;
      t = t + output.samples[i]->duration();
    }
    // Holds only if the last packet is cut to the frames it contains: 30000 frames need 30
    // packets, and the last lasts 304 frames instead of 1024.
    EXPECT_EQ(t, end + MediaTime(seg.frames, 48000)) << "segment of " << seg.frames;
    const int64_t first = end.convertScale(48000).value;
    placed.push_back({first, first + seg.frames});
    end = t;
  }
  testing::TempDir dir;
  std::string errors;
  auto pcm = decodeAacPackets(output.packets(), dir.file("segments.aac"), &errors);
  ASSERT_TRUE(pcm) << errors;
  // A decoder plays every packet whole: the silence that fills a segment's last packet comes before
  // the next segment.
  int64_t decodedAt = 0;
  for (size_t k = 0; k < placed.size(); ++k) {
    const int64_t frames = placed[k].second - placed[k].first;
    // The 700-frame segment is too short for a tone measurement, but it still moves the position
    // of those after it.
    if (frames >= 4800) {
      // 1200 frames are left out at each end, where the codec smears the change between tone and
      // silence.
      EXPECT_NEAR(audiocheck::toneAmplitude(*pcm, 2, 0, 48000, segments[k].hz, size_t(decodedAt + 1200),
                                            size_t(frames - 2400)),
                  0.5, 0.03)
          << "segment " << k;
    }
    // Rounds up to whole packets, since the decoder knows nothing of the shortened durations:
    // 48000 frames take up 48128, 30000 take up 30720, 700 take up 1024, and 20480 fit exactly.
    decodedAt += (frames + 1023) / 1024 * 1024;
  }
  // 100352 frames in all. The exact match also shows that no priming packet was left at the front.
  EXPECT_EQ(pcm->size() / 2, size_t(decodedAt));
}

// Non-interleaved float, as some microphones deliver it: two buffers fed side by side, with a gap
// filled in both.
TEST_F(AudioEncoderTest, PlanarFloatInputWithAGap) {
  const AudioStreamBasicDescription planar =
      audiocheck::pcmFormat(48000, 2, 32, kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved);
  auto encoder = AudioEncoder::make("talk.mp4", settingsFor(planar), output.callback());
  encoder->start(MediaTime::zero(), MediaTime::zero(), MediaTime::zero()).wait();
  const size_t frames = 480;
  // `at` is the time stamp and `toneFrame` the position in the sine. They part after the gap,
  // where the time moves on by 12000 frames and the tone continues as if nothing had happened.
  auto append = [&](int64_t at, int64_t toneFrame) {
    std::vector<float> data(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
      const double v = 0.5 * std::sin(2 * M_PI * 1000 * double(toneFrame + int64_t(i)) / 48000);
      // Planar layout: the first 480 values are the left channel and the next 480 the right.
      data[i] = float(v);            // left
      data[frames + i] = float(-v);  // right, inverted
    }
    auto block = BlockBuffer::copy(data.data(), data.size() * sizeof(float));
    encoder->append(SampleBuffer::make(block, FormatDescription::makeAudio(planar), frames,
                                       {{MediaTime(1, 48000), MediaTime(at, 48000), MediaTime::invalid()}}));
  };
  for (int64_t f = 0; f < 24000; f += 480) append(f, f);
  // 0.25 s later: filled with silence.
  for (int64_t f = 24000; f < 72000; f += 480) append(f + 12000, f);
  drain(encoder);
  EXPECT_TRUE(output.errors.empty());
  testing::TempDir dir;
  std::string errors;
  auto pcm = decodeAacPackets(output.packets(), dir.file("planar.aac"), &errors);
  ASSERT_TRUE(pcm) << errors;
  // Shifts the windows below by one packet. They keep enough margin to fit either way: the silence
  // is measured from 26224 to 35824, inside the gap from 24000 to 36000.
  const size_t delay = 1024;
  for (int ch = 0; ch < 2; ++ch) {
    EXPECT_NEAR(audiocheck::toneAmplitude(*pcm, 2, ch, 48000, 1000, delay + 4800, 14400), 0.5, 0.02) << ch;
    EXPECT_LT(audiocheck::rms(*pcm, 2, ch, delay + 24000 + 1200, 9600), 0.005) << ch;  // the gap
    EXPECT_NEAR(audiocheck::toneAmplitude(*pcm, 2, ch, 48000, 1000, delay + 36000 + 2400, 24000), 0.5, 0.02)
        << ch;
  }
  // The channels stay apart: left + right cancel.
  double sum = 0;
  // The right channel is the left one inverted, so the sum is close to zero. Had both been fed
  // from the same buffer, it would be a sine of amplitude 1 with a mean size of about 0.64.
  for (size_t i = delay + 4800; i < delay + 19200; ++i) sum += std::abs((*pcm)[2 * i] + (*pcm)[2 * i + 1]);
  EXPECT_LT(sum / 14400, 0.02);
}

// ---- real media, decoded by ffmpeg -------------------------------------------------------------------

struct ToneRun {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<float> decoded;
};

// Encodes `seconds` of a 1 kHz sine (amplitude 0.5, 48 kHz stereo, 10 ms samples, optional noise)
// starting `gapSeconds` after the track's start, writes the packets and decodes the file.
std::optional<ToneRun> encodeTone(uint32_t formatID, double seconds, double gapSeconds, Value perChannel,
                                  const std::string& file, std::string* errors, double noise = 0) {
  // Declared before the encoder so that it is destroyed after it; the callback points into it.
  Output out;
  const AudioStreamBasicDescription src = pcm16();
  auto encoder =
      AudioEncoder::make("tone.mp4", settingsFor(src, formatID, 48000, 2, perChannel), out.callback());
  encoder->start(MediaTime::zero(), MediaTime::zero(), MediaTime::zero()).wait();
  const auto gap = int64_t(gapSeconds * 48000);
  // Full samples of 480 frames are always sent, so the length should be a multiple of 10 ms. The
  // tone starts at phase 0 whatever the gap, because only the time stamp includes it.
  for (int64_t f = 0; f < int64_t(seconds * 48000); f += 480)
    encoder->append(pcmSample(src, gap + f, audiocheck::sineS16(480, 2, 48000, 1000, 0.5, f, noise)));
  // There is no stop here, so the end of the input stays in the converter. Callers therefore ask
  // for somewhat less than the full length.
  drain(encoder);
  // Waited for so that the callback is released before the results are read without the lock.
  encoder->shutdown().wait();
  if (!out.errors.empty()) {
    *errors = out.errors[0].localizedDescription();
    return std::nullopt;
  }
  ToneRun run;
  run.packets = out.packets();
  std::vector<uint8_t> bytes;
  // AAC needs headers added, while MP3 frames carry their own and can simply be joined.
  if (formatID == kAudioFormatMPEG4AAC)
    bytes = audiocheck::adtsStream(run.packets, 48000, 2);
  else
    for (const auto& p : run.packets) bytes.insert(bytes.end(), p.begin(), p.end());
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  auto decoded = audiocheck::decodeWithFfmpeg(file, 48000, 2, errors);
  if (!decoded) return std::nullopt;
  run.decoded = std::move(*decoded);
  return run;
}

TEST_F(AudioEncoderTest, AacOfASineDecodesToTheSineAtTheAskedBitRate) {
  testing::TempDir dir;
  std::string errors;
  // Some noise gives the codec something to spend its bits on: a bare sine needs far fewer.
  auto run = encodeTone(kAudioFormatMPEG4AAC, 3.0, 0, Value(64000), dir.file("tone.aac"), &errors, 0.05);
  ASSERT_TRUE(run) << errors;
  // 3 s went in, but only 2.5 s are required, since the end was never flushed. The factor 2 counts
  // both channels.
  ASSERT_GE(run->decoded.size(), size_t(2 * 48000 * 2.5));
  for (int ch = 0; ch < 2; ++ch) {
    // Whole periods (48 frames) in the middle of the tone.
    EXPECT_NEAR(audiocheck::toneAmplitude(run->decoded, 2, ch, 48000, 1000, 48000, 48000), 0.5, 0.02) << ch;
    // Almost nothing may show up at 1500 Hz, a frequency that was not put in. The 48000 frames
    // hold whole periods of both tones, so the 1 kHz sine does not leak into this measurement.
    EXPECT_LT(audiocheck::toneAmplitude(run->decoded, 2, ch, 48000, 1500, 48000, 48000), 0.005) << ch;
    // A sine of amplitude 0.5 has an effective value of about 0.354. The tolerance takes in the
    // small amount of added noise.
    EXPECT_NEAR(audiocheck::rms(run->decoded, 2, ch, 48000, 48000), 0.5 / std::sqrt(2.0), 0.02) << ch;
  }
  // Every packet is 1024 frames; the stream's rate is the one asked for, within the encoder's slack.
  size_t bytes = 0;
  for (const auto& p : run->packets) bytes += p.size();
  // Time is counted from the packets that came out, not from the 3 s of input, so audio still in
  // the converter does not lower the rate.
  const double seconds = double(run->packets.size()) * 1024 / 48000;
  const double bitRate = double(bytes) * 8 / seconds;
  // 64000 for each of two channels is 128000, so 115200 to 140800 passes. The packets are counted
  // as encoded, without the ADTS headers in the file.
  EXPECT_GT(bitRate, 128000 * 0.9);
  EXPECT_LT(bitRate, 128000 * 1.1);
}

TEST_F(AudioEncoderTest, SilenceFillsTheGapBeforeTheFirstSample) {
  testing::TempDir dir;
  std::string errors;
  // No bit rate is given, so this runs at the converter's default. 0.5 s of gap and 1 s of tone
  // make 72000 frames, or 70 whole packets, of which the last check allows two to be missing.
  auto run = encodeTone(kAudioFormatMPEG4AAC, 1.0, 0.5, Value(), dir.file("gap.aac"), &errors);
  ASSERT_TRUE(run) << errors;
  // 0.5 s of silence, then the tone (the codec's delay of one packet shifts both).
  EXPECT_LT(audiocheck::rms(run->decoded, 2, 0, 0, 20000), 0.001);
  // The window begins at 28800, which is 4800 frames after the gap ends at 24000, so it stays
  // clear of the tone's onset even with a packet of shift.
  EXPECT_NEAR(audiocheck::toneAmplitude(run->decoded, 2, 0, 48000, 1000, 28800, 24000), 0.5, 0.02);
  // 1.5 s of input: all but what the converter still holds went out.
  EXPECT_GE(run->packets.size(), size_t(1.5 * 48000 / 1024) - 2);
}

TEST_F(AudioEncoderTest, Mp3OfASineDecodesToTheSine) {
  testing::TempDir dir;
  std::string errors;
  // The second format with a real converter. It goes through the same append and output path as
  // AAC, with only the format code and the file's framing changed.
  auto run = encodeTone(kAudioFormatMPEGLayer3, 1.5, 0, Value(64000), dir.file("tone.mp3"), &errors);
  ASSERT_TRUE(run) << errors;
  ASSERT_GE(run->decoded.size(), size_t(2 * 48000));
  // Measured from 0.5 s to 1 s, away from the start and from the unflushed end.
  EXPECT_NEAR(audiocheck::toneAmplitude(run->decoded, 2, 0, 48000, 1000, 24000, 24000), 0.5, 0.03);
}

}  // namespace
}  // namespace brevant
