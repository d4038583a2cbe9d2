// The audio converter: installed encoders, format completion, the formats it takes, the pull model with
// its statuses (no input now, end of input, reset), its properties, and the packets decoded by ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Codec/AudioConverter.h"
#include "support/AudioCheck.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

// The flags alone decide sample kind and layout: leaving out the non-interleaved flag, as s16
// below does, means one buffer with the channels side by side.
AudioStreamBasicDescription pcm(double rate, uint32_t channels, uint32_t bits, uint32_t flags) {
  return audiocheck::pcmFormat(rate, channels, bits, flags);
}
AudioStreamBasicDescription s16(double rate = 48000, uint32_t channels = 2) {
  return pcm(rate, channels, 16, kAudioFormatFlagIsSignedInteger);
}

// Sets only rate, format, flags and channels, and lets the platform's FormatInfo property complete
// the rest in place, such as the frames per packet. A failed completion is recorded as a test
// failure, but the partly filled description is still returned.
AudioStreamBasicDescription encoded(uint32_t formatID, double rate = 48000, uint32_t channels = 2) {
  AudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = formatID;
  d.mFormatFlags = formatID == kAudioFormatMPEG4AAC ? kMPEG4Object_AAC_LC : 0;
  d.mChannelsPerFrame = channels;
  uint32_t size = sizeof(d);
  EXPECT_EQ(
      AudioFormatServices::platform()->getProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &d),
      noErr);
  return d;
}

// Asks for one specific encoder class, built from the destination's format ID, so the source plays
// no part in choosing the codec. A refused pair gives a null reference; pass status to learn why.
AudioConverterRef makeConverter(const AudioStreamBasicDescription& src,
                                const AudioStreamBasicDescription& dst, OSStatus* status = nullptr) {
  const AudioClassDescription cls{kAudioEncoderComponentType, dst.mFormatID,
                                  kAppleSoftwareAudioCodecManufacturer};
  AudioConverterRef c;
  const OSStatus st = AudioFormatServices::platform()->newConverterSpecific(src, dst, 1, &cls, &c);
  if (status) *status = st;
  return c;
}

// PCM handed out by an input procedure in pieces of at most `chunk` frames; then `endStatus` with no
// data (-12708: none for now; noErr: end of input).
struct Feeder {
  std::vector<std::vector<uint8_t>> buffers;  // one per buffer of the list
  // Bytes of one frame within a single buffer: for planar PCM that is one sample, for interleaved
  // PCM one sample of every channel.
  uint32_t bytesPerFrame = 0;
  // Next frame to hand out. It survives between drain calls, so a second drain continues where the
  // first stopped.
  size_t frame = 0;
  size_t frames = 0;
  uint32_t chunk = 4096;
  // Can be changed between drains: the same exhausted feeder then turns from a pause into the end
  // of the stream.
  OSStatus endStatus = kAudioConverterNoMoreInputNow;
  bool shortBuffers = false;  // claim more frames than the buffers hold
  int calls = 0;

  // On entry io holds the frames wanted, on return the frames given. The list gets pointers into
  // buffers, not copies, so the feeder must stay alive and its buffers unchanged while the
  // converter reads them.
  static OSStatus proc(AudioConverter*, uint32_t* io, AudioBufferList* list, AudioStreamPacketDescription**,
                       void* user) {
    auto* f = static_cast<Feeder*>(user);
    ++f->calls;
    // The smallest of what is asked, the chunk and what is left. With 4800 frames, a chunk of 4096
    // and a large request, the calls give 4096, then 704, then 0.
    const size_t n = std::min<size_t>({*io, f->chunk, f->frames - f->frame});
    *io = uint32_t(n);
    // The count is already 0 here, so noErr reads as the end of input and any other status as a
    // reason to stop for now.
    if (n == 0) return f->endStatus;
    // The converter sets the number of buffers; it must not exceed the feeder's own, which is one
    // per channel for planar input and one in total otherwise.
    for (uint32_t i = 0; i < list->mNumberBuffers; ++i) {
      list->buffer(i).mData = f->buffers[i].data() + f->frame * f->bytesPerFrame;
      // One byte less leaves the last frame incomplete: 4096 stereo 16-bit frames need 16384 bytes
      // and 16383 are announced.
      list->buffer(i).mDataByteSize = uint32_t(n * f->bytesPerFrame) - (f->shortBuffers ? 1 : 0);
    }
    f->frame += n;
    return noErr;
  }
};

// A 1 kHz sine of amplitude 0.5 in any of the PCM layouts the converter takes.
Feeder sineFeeder(const AudioStreamBasicDescription& a, size_t frames) {
  // Each frame's value is computed once and written to every channel, so all channels carry the
  // same tone. The sample sizes handled are 32 and 64 bits for float, and 8, 16 and 32 bits for
  // integers.
  Feeder f;
  const bool planar = a.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
  const uint32_t ch = a.mChannelsPerFrame;
  const uint32_t bytes = a.mBitsPerChannel / 8;
  f.bytesPerFrame = a.mBytesPerFrame;
  f.frames = frames;
  f.buffers.assign(planar ? ch : 1, std::vector<uint8_t>(frames * a.mBytesPerFrame));
  for (size_t i = 0; i < frames; ++i) {
    const double v = 0.5 * std::sin(2 * M_PI * 1000 * double(i) / a.mSampleRate);
    for (uint32_t c = 0; c < ch; ++c) {
      // Planar samples are indexed by frame inside their channel's buffer. Interleaved ones count
      // all channels: in 16-bit stereo, channel 1 of frame 3 starts at byte (3 * 2 + 1) * 2 = 14.
      uint8_t* p = planar ? f.buffers[c].data() + i * bytes : f.buffers[0].data() + (i * ch + c) * bytes;
      // Float has to be tested before the sizes, since 4 bytes may be either a float or a 32-bit
      // integer.
      if (a.mFormatFlags & kAudioFormatFlagIsFloat) {
        if (bytes == 4) {
          const float x = float(v);
          std::memcpy(p, &x, 4);
        } else {
          std::memcpy(p, &v, 8);
        }
      } else if (bytes == 2) {
        const auto x = int16_t(std::lround(v * 32767));
        std::memcpy(p, &x, 2);
      } else if (bytes == 4) {
        // Scaled as a double, which holds this factor exactly; at amplitude 0.5 the result stays
        // well inside the 32-bit range. The 8-bit branch below is unsigned around 128, so its
        // peaks are 192 and 65.
        const auto x = int32_t(std::lround(v * 2147483647.0));
        std::memcpy(p, &x, 4);
      } else {
        *p = uint8_t(std::lround(128 + v * 127));
      }
    }
  }
  return f;
}

// Runs fill until it returns a status other than noErr or no packets.
struct Drained {
  std::vector<std::vector<uint8_t>> packets;
  OSStatus lastStatus = noErr;
};
// Collects packets over as many calls as needed. It leaves the converter as it stands, so a test
// can go on feeding it, end it or reset it afterwards.
Drained drain(AudioConverter& c, Feeder& feeder, uint32_t packetsPerCall = 8) {
  Drained d;
  uint32_t maxPacket = 0, size = 4;
  EXPECT_EQ(c.getProperty(kAudioConverterPropertyMaximumOutputPacketSize, &size, &maxPacket), noErr);
  // Room for a full call of largest packets: 8 packets of at most 1536 bytes take 12288 bytes.
  std::vector<uint8_t> buffer(size_t(maxPacket) * packetsPerCall);
  std::vector<AudioStreamPacketDescription> descs(packetsPerCall);
  for (;;) {
    // The list and the packet count are both input and output, so they are set afresh for every
    // call.
    AudioBufferList out;
    out.mNumberBuffers = 1;
    out.mBuffers[0] = {2, uint32_t(buffer.size()), buffer.data()};
    uint32_t n = packetsPerCall;
    d.lastStatus = c.fillComplexBuffer(&Feeder::proc, &feeder, &n, &out, descs.data());
    // Packets are stored before the status is looked at, because a call can return a status and
    // still deliver what it made until then.
    for (uint32_t i = 0; i < n; ++i)
      d.packets.emplace_back(buffer.begin() + descs[i].mStartOffset,
                             buffer.begin() + descs[i].mStartOffset + descs[i].mDataByteSize);
    // Zero packets with noErr means the input has ended and the codec is empty. Without that check
    // the loop would never finish.
    if (d.lastStatus != noErr || n == 0) return d;
  }
}

TEST(AudioConverter, InstalledEncodersAndFormatCompletion) {
  auto services = AudioFormatServices::platform();
  for (uint32_t code : {kAudioFormatMPEG4AAC, kAudioFormatMPEGLayer3}) {
    uint32_t size = 0;
    ASSERT_EQ(services->getPropertyInfo(kAudioFormatProperty_Encoders, 4, &code, &size), noErr);
    // A size of exactly one description means one installed encoder per format, which also makes
    // the single d below large enough.
    ASSERT_EQ(size, sizeof(AudioClassDescription));
    AudioClassDescription d;
    ASSERT_EQ(services->getProperty(kAudioFormatProperty_Encoders, 4, &code, &size, &d), noErr);
    EXPECT_EQ(
        d, (AudioClassDescription{kAudioEncoderComponentType, code, kAppleSoftwareAudioCodecManufacturer}));
  }
  uint32_t size = 0;
  const uint32_t lpcm = kAudioFormatLinearPCM;
  EXPECT_EQ(services->getPropertyInfo(kAudioFormatProperty_Encoders, 4, &lpcm, &size),
            kAudioFormatUnsupportedDataFormatError);
  // Linear PCM is unsupported as well, so this expects the specifier's size to be checked before
  // its value.
  EXPECT_EQ(services->getPropertyInfo(kAudioFormatProperty_Encoders, 2, &lpcm, &size),
            kAudioFormatBadSpecifierSizeError);

  struct Case {
    uint32_t formatID;
    double rate;
    uint32_t framesPerPacket;
  };
  // The AAC packet length does not depend on the rate, while MP3 halves its 1152 frames to 576 at
  // the lower sampling rates.
  for (const Case& c :
       {Case{kAudioFormatMPEG4AAC, 48000, 1024}, Case{kAudioFormatMPEG4AAC, 8000, 1024},
        Case{kAudioFormatMPEGLayer3, 44100, 1152}, Case{kAudioFormatMPEGLayer3, 24000, 576}}) {
    const AudioStreamBasicDescription d = encoded(c.formatID, c.rate);
    EXPECT_EQ(d.mFramesPerPacket, c.framesPerPacket) << c.rate;
    EXPECT_EQ(d.mChannelsPerFrame, 2u);
    // Zero marks packets of varying size, which is why drain needs packet descriptions to cut them
    // apart.
    EXPECT_EQ(d.mBytesPerPacket, 0u);
  }
  AudioStreamBasicDescription alac;
  alac.mFormatID = fourCC("alac");
  alac.mSampleRate = 48000;
  alac.mChannelsPerFrame = 2;
  size = sizeof(alac);
  EXPECT_EQ(services->getProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &alac),
            kAudioFormatUnsupportedDataFormatError);
}

TEST(AudioConverter, RefusesFormatsItCannotConvert) {
  struct Case {
    const char* what;
    AudioStreamBasicDescription src;
    AudioStreamBasicDescription dst;
  };
  AudioStreamBasicDescription bigEndian = s16();
  bigEndian.mFormatFlags |= kAudioFormatFlagIsBigEndian;
  AudioStreamBasicDescription padded24 = pcm(48000, 2, 24, kAudioFormatFlagIsSignedInteger);
  AudioStreamBasicDescription wrongFrame = s16();
  // Two 16-bit channels take 4 bytes, so 6 contradicts the other fields.
  wrongFrame.mBytesPerFrame = 6;
  AudioStreamBasicDescription fractionalRate = s16(44100.5);
  AudioStreamBasicDescription aac7000 = encoded(kAudioFormatMPEG4AAC, 48000);
  // The rate is changed after the description was completed at 48 kHz, so the refusal tested is
  // the converter's own and not that of the format completion.
  aac7000.mSampleRate = 7000;
  // The destinations built by encoded must complete without error, even MP3 with three channels;
  // only creating the converter may fail.
  const Case cases[] = {
      {"big endian", bigEndian, encoded(kAudioFormatMPEG4AAC)},
      {"24-bit", padded24, encoded(kAudioFormatMPEG4AAC)},
      {"frame size not packed", wrongFrame, encoded(kAudioFormatMPEG4AAC)},
      {"no channels", s16(48000, 0), encoded(kAudioFormatMPEG4AAC)},
      {"nine channels", s16(48000, 9), encoded(kAudioFormatMPEG4AAC)},
      {"fractional rate", fractionalRate, encoded(kAudioFormatMPEG4AAC)},
      {"AAC at 7 kHz", s16(), aac7000},
      {"MP3 with three channels", s16(), encoded(kAudioFormatMPEGLayer3, 48000, 3)},
      {"PCM to PCM", s16(), s16()},
  };
  for (const Case& c : cases) {
    OSStatus st = noErr;
    EXPECT_EQ(makeConverter(c.src, c.dst, &st), nullptr) << c.what;
    EXPECT_EQ(st, kAudioConverterErr_FormatNotSupported) << c.what;
  }
}

TEST(AudioConverter, Properties) {
  auto c = makeConverter(s16(), encoded(kAudioFormatMPEG4AAC));
  ASSERT_TRUE(c);
  uint32_t v = 0, size = 4;
  ASSERT_EQ(c->getProperty(kAudioConverterEncodeBitRate, &size, &v), noErr);
  EXPECT_EQ(v, 128000u);
  const uint32_t asked = 96000;
  EXPECT_EQ(c->setProperty(kAudioConverterEncodeBitRate, 4, &asked), noErr);
  ASSERT_EQ(c->getProperty(kAudioConverterEncodeBitRate, &size, &v), noErr);
  EXPECT_EQ(v, 96000u);
  // Rates that are zero, too low or too high are refused rather than clamped to the nearest usable
  // one.
  for (uint32_t bad : {0u, 1000u, 2000000u})
    EXPECT_EQ(c->setProperty(kAudioConverterEncodeBitRate, 4, &bad), kAudio_ParamError);
  EXPECT_EQ(c->setProperty(kAudioConverterEncodeBitRate, 2, &asked), kAudioConverterErr_BadPropertySizeError);
  // Reading the rate again shows that the refused calls left the earlier 96000 in place.
  ASSERT_EQ(c->getProperty(kAudioConverterEncodeBitRate, &size, &v), noErr);
  EXPECT_EQ(v, 96000u);

  ASSERT_EQ(c->getProperty(kAudioConverterPropertyMaximumOutputPacketSize, &size, &v), noErr);
  EXPECT_EQ(v, 1536u);
  AudioStreamBasicDescription d;
  // The size must match the property read next: the whole structure for the two descriptions, then
  // 4 bytes again.
  size = sizeof(d);
  ASSERT_EQ(c->getProperty(kAudioConverterCurrentOutputStreamDescription, &size, &d), noErr);
  EXPECT_EQ(d, encoded(kAudioFormatMPEG4AAC));
  ASSERT_EQ(c->getProperty(kAudioConverterCurrentInputStreamDescription, &size, &d), noErr);
  EXPECT_EQ(d, s16());
  size = 4;
  EXPECT_EQ(c->getProperty(fourCC("nope"), &size, &v), kAudioConverterErr_PropertyNotSupported);
}

// The pull model: packets come as the input allows, a status of the input procedure ends the call with
// what was made, the end of input drains the codec, and reset drops what the converter holds.
TEST(AudioConverter, PullModelStatuses) {
  auto c = makeConverter(s16(), encoded(kAudioFormatMPEG4AAC));
  ASSERT_TRUE(c);
  Feeder f = sineFeeder(s16(), 48000);
  // 480 does not divide 1024, so the converter has to gather a packet's input over several calls:
  // two full chunks and 64 frames of a third.
  f.chunk = 480;
  Drained d = drain(*c, f);
  EXPECT_EQ(d.lastStatus, kAudioConverterNoMoreInputNow);
  // 46 whole frames went in; the codec holds back its look-ahead.
  EXPECT_GE(d.packets.size(), 43u);
  EXPECT_LE(d.packets.size(), 46u);
  const size_t beforeEnd = d.packets.size();
  // All 48000 frames are consumed by now. 46 packets' worth is 47104, so 896 frames are still
  // waiting, and the end of input must bring them out.
  f.endStatus = noErr;
  d = drain(*c, f);
  EXPECT_EQ(d.lastStatus, noErr);
  EXPECT_GE(beforeEnd + d.packets.size(), 48u);  // 47 frames of input (last one short) plus the delay
  const int callsAfterEnd = f.calls;
  d = drain(*c, f);
  EXPECT_TRUE(d.packets.empty());
  EXPECT_EQ(f.calls, callsAfterEnd);  // ended: the input is not asked again

  // Reset after the end: a new stream. Reset with held input: it is dropped.
  ASSERT_EQ(c->reset(), noErr);
  // 1000 frames are fewer than the 1024 of one packet, so they stay held inside the converter.
  Feeder small = sineFeeder(s16(), 1000);
  d = drain(*c, small);
  EXPECT_TRUE(d.packets.empty());
  ASSERT_EQ(c->reset(), noErr);
  // Ends the stream at once without data. Had the reset kept the 1000 frames, this drain would
  // flush them out as packets.
  Feeder empty = sineFeeder(s16(), 0);
  empty.endStatus = noErr;
  d = drain(*c, empty);
  EXPECT_TRUE(d.packets.empty());
  EXPECT_EQ(d.lastStatus, noErr);

  // Buffers shorter than the count claimed.
  ASSERT_EQ(c->reset(), noErr);
  Feeder liar = sineFeeder(s16(), 4800);
  liar.shortBuffers = true;
  d = drain(*c, liar);
  EXPECT_EQ(d.lastStatus, kAudioConverterErr_InvalidInputSize);
}

// Every PCM layout, rate and channel change that the microphone may bring, decoded by ffmpeg.
TEST(AudioConverter, EveryInputLayoutEncodesTheTone) {
  struct Case {
    const char* what;
    AudioStreamBasicDescription src;
    AudioStreamBasicDescription dst;
  };
  const uint32_t planar = kAudioFormatFlagIsNonInterleaved;
  const Case cases[] = {
      {"s16 interleaved", s16(), encoded(kAudioFormatMPEG4AAC)},
      {"f32 planar", pcm(48000, 2, 32, kAudioFormatFlagIsFloat | planar), encoded(kAudioFormatMPEG4AAC)},
      {"f64 interleaved", pcm(48000, 2, 64, kAudioFormatFlagIsFloat), encoded(kAudioFormatMPEG4AAC)},
      {"s32 planar", pcm(48000, 2, 32, kAudioFormatFlagIsSignedInteger | planar),
       encoded(kAudioFormatMPEG4AAC)},
      {"u8 interleaved", pcm(48000, 2, 8, 0), encoded(kAudioFormatMPEG4AAC)},
      {"mono to stereo", s16(48000, 1), encoded(kAudioFormatMPEG4AAC)},
      {"44.1 kHz to 48 kHz", s16(44100), encoded(kAudioFormatMPEG4AAC)},
      {"mono AAC at 44.1 kHz", s16(44100, 1), encoded(kAudioFormatMPEG4AAC, 44100, 1)},
      {"MP3", s16(), encoded(kAudioFormatMPEGLayer3)},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    auto conv = makeConverter(c.src, c.dst);
    ASSERT_TRUE(conv) << c.what;
    // One second of sound at the source's own rate, so the encoded length is the same for every
    // case.
    Feeder f = sineFeeder(c.src, size_t(c.src.mSampleRate));
    // Ending with noErr lets a single drain also collect what the codec holds back.
    f.endStatus = noErr;
    Drained d = drain(*conv, f);
    ASSERT_EQ(d.lastStatus, noErr) << c.what;
    const int rate = int(c.dst.mSampleRate);
    const int ch = int(c.dst.mChannelsPerFrame);
    std::vector<uint8_t> bytes;
    // c refers to an element of cases, so the difference is its index and each case gets its own
    // file name, t0 to t8.
    std::string file = dir.file(std::string("t") + std::to_string(&c - cases));
    if (c.dst.mFormatID == kAudioFormatMPEG4AAC) {
      // Raw AAC packets do not state their rate or channels, so they need ADTS headers to be
      // playable. MP3 frames carry their own headers and can simply be joined.
      bytes = audiocheck::adtsStream(d.packets, rate, ch);
      file += ".aac";
    } else {
      for (const auto& p : d.packets) bytes.insert(bytes.end(), p.begin(), p.end());
      file += ".mp3";
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffmpeg opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::string errors;
    auto pcmOut = audiocheck::decodeWithFfmpeg(file, rate, ch, &errors);
    ASSERT_TRUE(pcmOut) << c.what << ": " << errors;
    // Mono reaches both channels at its own level.
    const double expected = 0.5;
    for (int k = 0; k < ch; ++k) {
      // Measured at the output rate: 44.1 kHz samples merely relabelled as 48 kHz would put the
      // tone near 1088 Hz and miss 1000. The window stays clear of both ends of the second, and
      // levels from 0.47 to 0.53 pass, so mono halved across two channels would fail.
      EXPECT_NEAR(audiocheck::toneAmplitude(*pcmOut, ch, k, rate, 1000, size_t(rate) / 4, size_t(rate) / 2),
                  expected, 0.03)
          << c.what << " channel " << k;
    }
  }
}

}  // namespace
}  // namespace brevant
