// Byte-exact tests of the writer's buffers and boxes: the table lists, the sample description, the track
// boxes and the track timing, against numbers worked out by hand.
#include <gtest/gtest.h>

#include <functional>

#include "Mp4Writer/Mp4Boxes.h"
#include "Mp4Writer/Mp4Buffers.h"
#include "Mp4Writer/Mp4TrakWriter.h"
#include "Mp4WriterTestSupport.h"

namespace brevant {
namespace {

using mp4test::be32;
using mp4test::hexBytes;
using mp4test::LogCapture;
using mp4test::MemoryByteStream;
using mp4test::slice;

// Copies only the Size() bytes written so far, not the full capacity N, so a field that wrote too
// much or too little shows up as a length mismatch in the comparison.
template <size_t N>
std::vector<uint8_t> bytesOf(const CStaticBuffer<N>& b) {
  return std::vector<uint8_t>(b.Data(), b.Data() + b.Size());
}

// Serialises a box writer into memory. It checks with EXPECT because a function that returns a
// value cannot use ASSERT; after a failed write the caller gets whatever bytes had arrived, and
// its own comparisons then fail too.
template <class W>
std::vector<uint8_t> written(const W& writer) {
  CMemoryWriteStream s;
  EXPECT_EQ(writer.Write(&s), S_OK);
  return s.bytes();
}

// A complete H.264 record except for its user data. Without parameter sets a sample description
// built from it cannot be written, so tests that write video boxes fill m_userData first. The
// frame rate is a fraction, here fps / 1.
CMp4MediaType videoType(uint32_t width = 1280, uint32_t height = 720, uint32_t fps = 30) {
  CMp4MediaType t;
  t.m_dwMajorType = kMp4MediaTypeVideo;
  t.m_dwSubType = kMp4SubTypeH264;
  t.m_dwWidth = width;
  t.m_dwHeight = height;
  t.m_dwFrameRate = fps;
  t.m_dwFrameRateDen = 1;
  return t;
}

// An audio record without user data; tests that need the two-byte AAC configuration set m_userData
// themselves. The rate matters beyond the record, since a track made from it takes its timescale
// from there.
CMp4MediaType audioType(uint32_t rate = 44100, uint32_t avgBitRate = 128000,
                        uint32_t subType = kMp4SubTypeAac) {
  CMp4MediaType t;
  t.m_dwMajorType = kMp4MediaTypeAudio;
  t.m_dwSubType = subType;
  t.m_dwSampleRate = rate;
  t.m_dwAvgBitRate = avgBitRate;
  return t;
}

// SPS of 12 bytes (High profile, level 3.1) and PPS of 4 bytes, each behind a four-byte start code.
const std::vector<uint8_t> kSps = hexBytes("67 64 00 1F AC D9 40 50 05 BB 01 10");
// Both constants hold the bare NAL unit from its header byte on (67 is type 7, 68 is type 8); the
// start codes are added by annexB.
const std::vector<uint8_t> kPps = hexBytes("68 EE 3C 80");

// Joins NAL units into an Annex B stream. With four-byte codes, kSps and kPps give 4 + 12 + 4 + 4
// = 24 bytes; with three-byte codes, 22. Both forms are legal, so the parsers under test have to
// accept either.
std::vector<uint8_t> annexB(const std::vector<std::vector<uint8_t>>& nals, bool fourByte = true) {
  std::vector<uint8_t> out;
  for (const auto& n : nals) {
    if (fourByte) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// ---- buffers ------------------------------------------------------------------------------------------

TEST(Mp4Buffers, BufferListAppendsBigEndianAndRewritesTheLastRunCount) {
  CBufferList list;
  ASSERT_TRUE(list.AppendBE32(0x01020304));
  EXPECT_EQ(list.Size(), 4u);
  CMemoryWriteStream s1;
  ASSERT_EQ(list.WriteToStream(&s1), S_OK);
  EXPECT_EQ(s1.bytes(), hexBytes("01 02 03 04"));

  CBufferList runs;
  runs.AppendBE32(1);
  runs.AppendBE32(33);
  // The 8 counts back from the end of the list, not from its start: it reaches the first word of
  // the last (count, value) pair. The count 1 becomes 5 and the value 33 (0x21) stays. This is how
  // a run-length table can extend its last run in place.
  runs.UpdateBE32(8, 5);
  CMemoryWriteStream s2;
  runs.WriteToStream(&s2);
  EXPECT_EQ(s2.bytes(), hexBytes("00 00 00 05 00 00 00 21"));
}

TEST(Mp4Buffers, BufferListChainsPartsWithoutSplittingEntries) {
  // 8,190 entries of 8 bytes fill one part exactly; the next append chains a second part.
  CBufferList list;
  for (int i = 0; i < 16380; ++i) ASSERT_TRUE(list.AppendBE32(static_cast<uint32_t>(i)));
  ASSERT_TRUE(list.AppendBE32(0xABCDEF01));
  CMemoryWriteStream s;
  ASSERT_EQ(list.WriteToStream(&s), S_OK);
  // One write per part: 16,380 values of 4 bytes make the 65,520 bytes of the first part, and the
  // extra value is alone in the second.
  EXPECT_EQ(s.writeCalls(), 2u);
  EXPECT_EQ(s.bytes().size(), 65520u + 4u);
  EXPECT_EQ(be32(s.bytes(), 65520), 0xABCDEF01u);
  EXPECT_EQ(be32(s.bytes(), 4 * 16379), 16379u);

  // A 64-bit value with 4 bytes left goes to a new part; the 4 bytes are never written.
  CBufferList mixed;
  // 16,379 values take 65,516 bytes and leave 4 of the 65,520 unused, too few for the 64-bit value
  // that follows.
  for (int i = 0; i < 16379; ++i) mixed.AppendBE32(7);
  ASSERT_TRUE(mixed.AppendBE64(0x1122334455667788ull));
  CMemoryWriteStream s3;
  mixed.WriteToStream(&s3);
  EXPECT_EQ(s3.writeCalls(), 2u);
  // The size counts the bytes used in each part, not its capacity. Were the 4 spare bytes written
  // as well, the table would carry a gap and its entries after that would be misread.
  EXPECT_EQ(s3.bytes().size(), 65516u + 8u);
  EXPECT_EQ(slice(s3.bytes(), 65516, 8), hexBytes("11 22 33 44 55 66 77 88"));

  CBufferList empty;
  CMemoryWriteStream s4;
  EXPECT_EQ(empty.WriteToStream(&s4), S_OK);
  // An empty list succeeds without touching the stream, so a table with no entries needs no
  // special case before it is written.
  EXPECT_EQ(s4.writeCalls(), 0u);
}

TEST(Mp4Buffers, StaticBufferWritesEachFieldBigEndian) {
  struct Case {
    const char* name;
    std::function<void(CStaticBuffer<40>&)> write;
    const char* hex;
  };
  // WriteBE24 drops the top byte, so 0x12345678 leaves 34 56 78. In the matrix the first eight
  // entries are 16.16 fixed point, where 1 is 00 01 00 00 and -1 is FF FF 00 00; the last is 2.30,
  // where 1 is 40 00 00 00.
  const Case cases[] = {
      {"atom header", [](auto& b) { b.WriteAtomHeader("avcC", 20); }, "00 00 00 14 61 76 63 43"},
      {"24 bits", [](auto& b) { b.WriteBE24(0x12345678); }, "34 56 78"},
      {"16 and 64 bits",
       [](auto& b) {
         b.WriteBE16(0xBEEF);
         b.WriteBE64(0x0102030405060708ull);
       },
       "BE EF 01 02 03 04 05 06 07 08"},
      {"unity matrix", [](auto& b) { b.WriteMatrix(1, 0, 0, 1, 0, 0); },
       "00 01 00 00 00000000 00000000 00000000 00 01 00 00 00000000 00000000 00000000 40 00 00 00"},
      {"negative entries", [](auto& b) { b.WriteMatrix(-1, 0, 0, -1, 0, 0); },
       "FF FF 00 00 00000000 00000000 00000000 FF FF 00 00 00000000 00000000 00000000 40 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh buffer for each case, because writes append. Its 40 bytes are enough for the longest
    // case, the matrix of nine 32-bit entries (36 bytes).
    CStaticBuffer<40> b;
    c.write(b);
    EXPECT_EQ(bytesOf(b), hexBytes(c.hex));
  }
}

TEST(Mp4Buffers, ShortTransfersAreTheGeneralFailure) {
  LogCapture log;
  // The stream takes three of the four bytes. A partial write must come back as an error, since a
  // caller that saw success would go on with every later offset wrong by one.
  MemoryByteStream threeOfFour({}, 3);
  EXPECT_EQ(bytestreamWriteBE32(&threeOfFour, 0x01020304), E_FAIL);
  EXPECT_TRUE(log.contains("wrong number of bytes written"));

  // One byte short of the 60 asked for, which is also the length of the fixed part of a stored
  // media type record.
  MemoryByteStream fiftyNine(std::vector<uint8_t>(59, 0xAA));
  uint8_t buf[60];
  EXPECT_EQ(ReadFromStream(&fiftyNine, buf, sizeof(buf)), E_FAIL);
  EXPECT_TRUE(log.contains("wrong number of bytes read"));
}

// ---- media type record ----------------------------------------------------------------------------------

DictRef videoSettings(Value props) {
  // Builds 1280 x 720 H.264 writer settings around the given compression properties. A null value
  // leaves the key out altogether, which is not the same as an empty dictionary.
  Value v = Value::object();
  v[AVVideoCodecKey] = AVVideoCodecH264;
  v[AVVideoWidthKey] = 1280;
  v[AVVideoHeightKey] = 720;
  if (!props.is_null()) v[AVVideoCompressionPropertiesKey] = props;
  return DictRef(v);
}

TEST(Mp4MediaType, VideoSettingsGiveTheStoredBaseRecord) {
  CMp4MediaType t;
  DictRef settings = videoSettings(Value{{AVVideoExpectedSourceFrameRateKey, 30}});
  ASSERT_EQ(t.Initialize(nullptr, &settings), S_OK);
  // The stored record is little-endian, unlike the boxes. It starts with the major type 1 and the
  // subtype 1; bytes 8 to 39 stay zero for video (audio keeps its rate and bit rate at 8 and 12),
  // and the five video words from byte 40 on complete the 60 bytes.
  std::vector<uint8_t> expected = hexBytes("01000000 01000000");
  expected.resize(40, 0);
  for (uint32_t v : {1280u, 720u, 30u, 1u, 0u})
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(v >> (8 * i)));
  const auto base = t.Serialize();
  EXPECT_EQ(std::vector<uint8_t>(base.begin(), base.end()), expected);
  // Parameter sets come from a format description, and none was passed; the settings alone fill
  // only the base fields and the encoder properties.
  EXPECT_TRUE(t.m_userData.empty());
  Value props;
  ASSERT_EQ(t.GetEncoderProperties(&props), S_OK);
  EXPECT_EQ(props[AVVideoExpectedSourceFrameRateKey], 30);
}

TEST(Mp4MediaType, UnusableSettingsAreRefusedWithTheirReason) {
  // Most cases share the status E_FAIL, so the logged text is what proves that a record was
  // refused for the intended reason.
  struct Case {
    const char* name;
    Value settings;
    HRESULT status;
    const char* logged;
  };
  Value h264 = {{AVVideoCodecKey, AVVideoCodecH264}, {AVVideoWidthKey, 640}, {AVVideoHeightKey, 480}};
  Value noProps = h264;
  Value noFps = h264;
  // Compression properties are present here but lack the expected source frame rate, which ends in
  // the same refusal as having no properties: the rate has no default.
  noFps[AVVideoCompressionPropertiesKey] = Value{{"AverageBitRate", 1000000}};
  Value jpeg = h264;
  jpeg[AVVideoCodecKey] = "jpeg";
  Value noWidth = {{AVVideoCodecKey, AVVideoCodecH264}, {AVVideoHeightKey, 480}};
  Value audioNoBitRate = {
      {AVFormatIDKey, kAudioFormatMPEG4AAC}, {AVSampleRateKey, 48000.0}, {AVNumberOfChannelsKey, 2}};
  // The bit rate is filled in so that the check gets past it and reaches the channel count. A
  // count of 0 is then handled like a missing one, with E_POINTER.
  Value audioZeroChannels = audioNoBitRate;
  audioZeroChannels[AVEncoderBitRatePerChannelKey] = 64000;
  audioZeroChannels[AVNumberOfChannelsKey] = 0;
  const Case cases[] = {
      {"no compression properties", noProps, E_FAIL, "fps not specified"},
      {"properties without frame rate", noFps, E_FAIL, "fps not specified"},
      {"other codec", jpeg, E_FAIL, "unsupported video sub type"},
      {"no width", noWidth, E_FAIL, "width and/or height are not specified"},
      {"neither kind", Value{{"foo", 1}}, E_FAIL, "invalid major type"},
      {"audio without bit rate", audioNoBitRate, E_POINTER, "avgBitRateNum == NULL"},
      {"audio with zero channels", audioZeroChannels, E_POINTER, "channelsNumber == NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    CMp4MediaType t;
    DictRef d(c.settings);
    EXPECT_EQ(t.Initialize(nullptr, &d), c.status);
    EXPECT_TRUE(log.contains(c.logged));
  }
  CMp4MediaType t;
  EXPECT_EQ(t.Initialize(nullptr, nullptr), E_POINTER);
}

TEST(Mp4MediaType, VideoFormatGivesAnnexBParameterSetsAndProfileLevel) {
  const std::vector<uint8_t> sps10 = hexBytes("67 64 00 29 AC D9 40 50 05 BB");  // High, level 4.1
  const std::vector<uint8_t> pps4 = kPps;
  auto format = FormatDescription::makeH264({sps10, pps4}, 1280, 720, 4);
  CMp4MediaType t;
  DictRef settings = videoSettings(Value{{AVVideoExpectedSourceFrameRateKey, 30}});
  ASSERT_EQ(t.Initialize(format, &settings), S_OK);
  // 4 + 10 for the sequence parameter set and 4 + 4 for the picture parameter set: each gets a
  // four-byte start code, so the second code begins at byte 14.
  ASSERT_EQ(t.m_userData.size(), 22u);
  EXPECT_EQ(slice(t.m_userData, 0, 5), hexBytes("00 00 00 01 67"));
  EXPECT_EQ(slice(t.m_userData, 14, 5), hexBytes("00 00 00 01 68"));
  Value props;
  ASSERT_EQ(t.GetEncoderProperties(&props), S_OK);
  // The settings named no profile; it is read from the sequence parameter set, where 0x64 (100) is
  // High and 0x29 (41) is level 4.1.
  EXPECT_EQ(props[AVVideoProfileLevelKey], "H264_High_4_1");
}

TEST(Mp4MediaType, ProfileLevelFollowsTheSequenceParameterSet) {
  struct Case {
    std::vector<uint8_t> sps;
    const char* level;  // nullptr: properties unchanged
    const char* warning;
  };
  // The second byte selects the profile and the fourth the level. Each profile has its own list of
  // levels: 13 is known for Baseline but not for High. An unlisted level falls back to that
  // profile's AutoLevel with a warning, while an unknown profile, or fewer than four bytes, leaves
  // the properties as they were.
  const Case cases[] = {
      {{0x67, 100, 0, 41}, "H264_High_4_1", nullptr},
      {{0x67, 66, 0, 13}, "H264_Baseline_1_3", nullptr},
      {{0x67, 77, 0, 52}, "H264_Main_5_2", nullptr},
      {{0x67, 77, 0, 21}, "H264_Main_AutoLevel", "unknown main level value 21"},
      {{0x67, 66, 0, 11}, "H264_Baseline_AutoLevel", "unknown baseline profile value 11"},
      {{0x67, 100, 0, 13}, "H264_High_AutoLevel", "unknown high profile value 13"},
      {{0x67, 88, 0, 30}, nullptr, "unknown profile value 88"},
      {{0x67, 100, 0}, nullptr, nullptr},
  };
  const Value props = {{"AverageBitRate", 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "unchanged");
    LogCapture log;
    Value out = updateCompressionPropsFromSPS(props, c.sps.data(), c.sps.size());
    if (c.level) {
      EXPECT_EQ(out[AVVideoProfileLevelKey], c.level);
      // The profile level is merged in; a property that was already there must survive.
      EXPECT_EQ(out["AverageBitRate"], 1000);
    } else {
      EXPECT_EQ(out, props);
    }
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning));
    }
  }
}

TEST(Mp4MediaType, AacFormatGivesTheAudioSpecificConfig) {
  struct Case {
    double rate;
    uint32_t channels;
    uint32_t framesPerPacket;
    const char* config;
  };
  // The two bytes hold 5 bits of object type (2), 4 of rate index, 4 of channel configuration,
  // then a frame length flag and two zero bits. For 44,100 Hz stereo that is 00010 0100 0010 000,
  // or 12 10. At 960 frames per packet the flag is set, which gives 12 14.
  const Case cases[] = {
      {44100, 2, 1024, "12 10"}, {48000, 1, 1024, "11 88"}, {48000, 6, 1024, "11 B0"},
      {48000, 8, 1024, "11 B8"}, {48000, 7, 1024, "11 80"}, {32000, 2, 1024, "12 90"},
      {1000, 2, 1024, "10 10"},  {44100, 2, 960, "12 14"},  {48000, 20, 1024, "11 80"},
  };
  // Inputs outside the tables do not fail: 1,000 Hz is written with rate index 0, and 7 or 20
  // channels with configuration 0. Eight channels map to configuration 7, hence B8 and not C0.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.channels) + " ch");
    AudioStreamBasicDescription asbd;
    asbd.mSampleRate = c.rate;
    asbd.mFormatID = kAudioFormatMPEG4AAC;
    asbd.mFramesPerPacket = c.framesPerPacket;
    asbd.mChannelsPerFrame = c.channels;
    // The bit rate per channel travels in the format's extensions; the settings below carry only
    // the format ID. The record stores the total, so six channels give 6 * 64,000 = 384,000.
    auto format = FormatDescription::makeAudio(asbd, {}, Value{{AVEncoderBitRatePerChannelKey, 64000}});
    DictRef settings(Value{{AVFormatIDKey, kAudioFormatMPEG4AAC}});
    CMp4MediaType t;
    ASSERT_EQ(t.Initialize(format, &settings), S_OK);
    EXPECT_EQ(t.m_dwMajorType, kMp4MediaTypeAudio);
    EXPECT_EQ(t.m_dwSubType, kMp4SubTypeAac);
    EXPECT_EQ(t.m_dwSampleRate, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(t.m_dwAvgBitRate, c.channels * 64000);
    EXPECT_EQ(t.m_userData, hexBytes(c.config));
  }
}

TEST(Mp4MediaType, UnknownAudioFormatKeepsSubTypeZero) {
  LogCapture log;
  AudioStreamBasicDescription asbd;
  asbd.mSampleRate = 48000;
  asbd.mChannelsPerFrame = 2;
  asbd.mFramesPerPacket = 1024;
  // The bit rate is supplied so that the unknown format is the only thing out of the ordinary.
  auto format = FormatDescription::makeAudio(asbd, {}, Value{{AVEncoderBitRatePerChannelKey, 64000}});
  DictRef settings(Value{{AVFormatIDKey, kAudioFormatLinearPCM}});
  CMp4MediaType t;
  // An unrecognised audio format is only logged and initialization still succeeds, so a caller
  // that needs a known subtype has to look at m_dwSubType and cannot rely on the status.
  ASSERT_EQ(t.Initialize(format, &settings), S_OK);
  EXPECT_TRUE(log.contains("invalid audio sub type"));
  EXPECT_EQ(t.m_dwSubType, 0u);
  EXPECT_TRUE(t.m_userData.empty());

  // A format whose extensions lack the bit rate is refused.
  auto noRate = FormatDescription::makeAudio(asbd, {}, Value{{"Other", 1}});
  // A new record, so that nothing set by the successful call above can hide the refusal.
  CMp4MediaType u;
  EXPECT_EQ(u.Initialize(noRate, &settings), E_POINTER);
  EXPECT_TRUE(log.contains("avgBitRateNum == NULL"));
}

TEST(Mp4MediaType, RecordWritesAndReadsBackByteForByte) {
  CMp4MediaType t = audioType();
  t.m_userData = {0x12, 0x10};
  MemoryByteStream s;
  ASSERT_EQ(t.Write(&s), S_OK);
  // 60 bytes of base record, a 4-byte length and the 2 bytes of user data, then a 4-byte length of
  // 0 for the absent encoder properties. Both lengths are written even when the data they count is
  // empty.
  ASSERT_EQ(s.bytes().size(), 70u);
  EXPECT_EQ(slice(s.bytes(), 60, 4), hexBytes("02 00 00 00"));
  EXPECT_EQ(slice(s.bytes(), 66, 4), hexBytes("00 00 00 00"));
  EXPECT_EQ(slice(s.bytes(), 8, 8), hexBytes("44 AC 00 00 00 F4 01 00"));  // 44100, 128000

  MemoryByteStream in(s.bytes());
  CMp4MediaType back;
  ASSERT_EQ(back.Read(&in), S_OK);
  // Compare does not look at encoder properties and accepts one side without user data, so the
  // user data needs its own check on the next line.
  EXPECT_TRUE(back.Compare(t));
  EXPECT_EQ(back.m_userData, t.m_userData);

  // Encoder properties with texts, numbers, Booleans, dictionaries and arrays read back as written.
  CMp4MediaType v = videoType();
  // One value of each kind that has to survive the round trip, including a fraction, an array that
  // mixes an integer with a fraction, and a nested dictionary.
  const Value props = {
      {"ProfileLevel", "H264_Main_3_1"}, {"AverageBitRate", 2000000},     {"Quality", 0.75},
      {"AllowFrameReordering", false},   {"DataRateLimits", {1000, 2.5}}, {"Nested", {{"a", "b"}}}};
  ASSERT_EQ(v.SetEncoderProperties(&props), S_OK);
  MemoryByteStream s2;
  ASSERT_EQ(v.Write(&s2), S_OK);
  MemoryByteStream in2(s2.bytes());
  CMp4MediaType back2;
  ASSERT_EQ(back2.Read(&in2), S_OK);
  Value got;
  ASSERT_EQ(back2.GetEncoderProperties(&got), S_OK);
  EXPECT_EQ(got, props);

  CMp4MediaType none;
  // Starts as an array so that the check below shows the output being replaced: a record without
  // properties yields an empty object, not an error and not the caller's old value.
  Value empty = Value::array();
  ASSERT_EQ(none.GetEncoderProperties(&empty), S_OK);
  EXPECT_EQ(empty, Value::object());
  EXPECT_EQ(none.GetEncoderProperties(nullptr), E_POINTER);
  EXPECT_EQ(none.SetEncoderProperties(nullptr), E_POINTER);
}

TEST(Mp4MediaType, CompareLooksAtBaseBytesAndUserDataWhenBothHaveSome) {
  CMp4MediaType a = videoType();
  CMp4MediaType b = videoType();
  const Value p1 = {{"x", 1}};
  a.SetEncoderProperties(&p1);
  EXPECT_TRUE(a.Compare(b));  // encoder properties do not count
  a.m_userData = {1, 2, 3};
  EXPECT_TRUE(a.Compare(b));  // one side without user data
  // Same length as the other side and different only in the last byte, so a comparison of lengths
  // alone would not notice.
  b.m_userData = {1, 2, 4};
  EXPECT_FALSE(a.Compare(b));
  // The user data is made equal again, which leaves the width as the only difference for the last
  // check.
  b.m_userData = a.m_userData;
  b.m_dwWidth = 640;
  EXPECT_FALSE(a.Compare(b));
}

TEST(Mp4MediaType, DamagedStoredRecordsAreRefused) {
  // Takes the record by value and writes it as it is. Write accepts all the damaged records built
  // below, so it falls to Read to refuse them.
  auto record = [](CMp4MediaType t) {
    MemoryByteStream s;
    EXPECT_EQ(t.Write(&s), S_OK);
    return s.bytes();
  };
  CMp4MediaType badProps = videoType();
  badProps.m_encoderProperties = mp4test::textBytes("{not json");
  CMp4MediaType noDen = videoType();
  noDen.m_dwFrameRateDen = 0;
  CMp4MediaType badKind = videoType();
  badKind.m_dwMajorType = 7;
  CMp4MediaType longAudio = audioType();
  // The smallest length that is refused. The outer descriptor of the audio entry needs 23 bytes
  // besides the user data, and 23 + 105 = 128 no longer fits a one-byte descriptor length, whose
  // maximum is 127.
  longAudio.m_userData.assign(105, 0x11);
  std::vector<uint8_t> hugeLength = record(audioType());
  // The length field at bytes 60 to 63 is little-endian and was 0; setting its first and last byte
  // claims about 2 GB of user data that the stream does not hold.
  hugeLength[60] = 0xFF;
  hugeLength[63] = 0x7F;  // user data length 0x7F0000FF
  std::vector<uint8_t> cut = record(videoType());
  // Ends right before the video fields, inside the fixed 60 bytes.
  cut.resize(40);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"undecodable properties", record(badProps)},
      {"frame-rate denominator 0", record(noDen)},
      {"unknown kind", record(badKind)},
      {"audio user data too long", record(longAudio)},
      {"length past the end", hugeLength},
      {"cut short", cut},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryByteStream in(c.bytes);
    CMp4MediaType t;
    // Failing HRESULT values are negative. The exact code is left open, because the cases fail at
    // different stages of reading.
    EXPECT_LT(t.Read(&in), 0);
  }
}

// ---- sample tables --------------------------------------------------------------------------------------

TEST(Mp4Tables, RunLengthSyncAndChunkTables) {
  CSttsWriter stts;
  // Equal durations in a row share one entry: three of 3,000 (0xBB8) and one of 1,500 (0x5DC) make
  // two entries and 16 + 2 * 8 = 32 bytes.
  for (uint32_t d : {3000u, 3000u, 3000u, 1500u}) ASSERT_TRUE(stts.AddSample(d));
  EXPECT_EQ(stts.GetSize(), 32u);
  EXPECT_EQ(written(stts),
            hexBytes("00000020 73747473 00000000 00000002 00000003 00000BB8 00000001 000005DC"));

  CSttsWriter big;
  // The largest 32-bit duration is an ordinary value and must open a run of its own, even as the
  // very first sample.
  big.AddSample(0xFFFFFFFF);
  EXPECT_EQ(slice(written(big), 12, 12), hexBytes("00000001 00000001 FFFFFFFF"));

  CStssWriter stss;
  // The table lists the numbers of the sync samples, counted from 1, so the first and fourth
  // samples give 1 and 4. The others still have to be passed in, since they advance the count.
  for (bool sync : {true, false, false, true, false}) ASSERT_TRUE(stss.AddSample(sync));
  EXPECT_EQ(written(stss), hexBytes("00000018 73747373 00000000 00000002 00000001 00000004"));

  CStcoWriter co64;
  CStscWriter stsc;
  // A sample that starts where the previous one ended stays in its chunk: 48 + 100 = 148 continues
  // the first, but 148 + 50 = 198 is not 300, so a second chunk begins. Both writers must see the
  // same samples, or the chunk offsets and the samples per chunk would disagree.
  for (auto [offset, size] : {std::pair<uint64_t, uint32_t>{48, 100}, {148, 50}, {300, 10}}) {
    co64.AddSample(offset, size);
    stsc.AddSample(offset, size);
  }
  // The count of the last chunk is known only when no more samples follow, so Finalize has to come
  // before the size is read or the box is written.
  ASSERT_EQ(stsc.Finalize(), S_OK);
  EXPECT_EQ(written(co64), hexBytes("00000020 636F3634 00000000 00000002 0000000000000030 000000000000012C"));
  EXPECT_EQ(written(stsc), hexBytes("00000028 73747363 00000000 00000002 00000001 00000002 00000001 "
                                    "00000002 00000001 00000001"));
  ASSERT_EQ(stsc.Finalize(), S_OK);  // again: the same entries
  EXPECT_EQ(stsc.GetSize(), 40u);
}

TEST(Mp4Tables, SamplesPerChunkStartsARunWhereTheCountChanges) {
  struct Case {
    std::vector<uint32_t> chunks;
    std::vector<std::array<uint32_t, 3>> entries;
  };
  // Each entry is first chunk, samples per chunk and description index. In {1, 2, 2, 1} chunk 3
  // repeats the count of chunk 2 and adds nothing, so the runs start at chunks 1, 2 and 4.
  const Case cases[] = {
      {{2, 2, 2}, {{1, 2, 1}}},
      {{1, 2, 2, 1}, {{1, 1, 1}, {2, 2, 1}, {4, 1, 1}}},
      {{3}, {{1, 3, 1}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    CStscWriter stsc;
    uint64_t offset = 48;
    for (uint32_t n : c.chunks) {
      for (uint32_t i = 0; i < n; ++i) {
        stsc.AddSample(offset, 10);
        offset += 10;
      }
      offset += 5;  // another track's sample lies between chunks
    }
    ASSERT_EQ(stsc.Finalize(), S_OK);
    // One byte is enough for the size and the count here: the longest case has three entries, 16 +
    // 12 * 3 = 52 bytes. Without chunks only the 16-byte header is left.
    std::vector<uint8_t> expected = {0,   0,   0,   static_cast<uint8_t>(16 + 12 * c.entries.size()),
                                     's', 't', 's', 'c',
                                     0,   0,   0,   0,
                                     0,   0,   0,   static_cast<uint8_t>(c.entries.size())};
    for (const auto& e : c.entries)
      for (uint32_t v : e) expected.insert(expected.end(), {0, 0, 0, static_cast<uint8_t>(v)});
    EXPECT_EQ(written(stsc), expected);
  }
}

TEST(Mp4Tables, SampleTableHoldsItsChildrenInOrder) {
  CMp4MediaType audio = audioType();
  audio.m_userData = {0x12, 0x10};
  CStblWriter audioStbl(audio, 2);
  ASSERT_EQ(audioStbl.UpdateMediaType(), S_OK);
  ASSERT_EQ(audioStbl.Finalize(), S_OK);
  const auto a = written(audioStbl);
  // The announced size must match the bytes written; a difference would make a reader look for the
  // boxes that follow in the wrong place.
  ASSERT_EQ(a.size(), audioStbl.GetSize());
  auto stbl = mp4test::findBox(a, "stbl");
  ASSERT_TRUE(stbl);
  // Audio gets neither "stss" nor "ctts". The video table below has both, even though all its
  // samples are sync samples and none has a composition offset.
  EXPECT_EQ(mp4test::childTypes(a, *stbl),
            (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "co64"}));
  // An empty track: entry count 0 everywhere, "stsc" 16 bytes, "stsz" 20.
  EXPECT_EQ(mp4test::findBox(a, "stbl/stsc")->size, 16u);
  EXPECT_EQ(mp4test::findBox(a, "stbl/stsz")->size, 20u);

  CMp4MediaType video = videoType();
  video.m_userData = annexB({kSps, kPps});
  CStblWriter videoStbl(video, 1);
  ASSERT_EQ(videoStbl.UpdateMediaType(), S_OK);
  for (uint32_t i = 0; i < 10; ++i) {
    CMp4Sample s;
    // Each sample starts where the previous one ends, so the ten of them form a single chunk.
    s.ullOffset = 48 + 100 * i;
    s.dwSize = 100;
    s.dwDuration = 1000;
    s.wSyncPoint = 1;
    ASSERT_TRUE(videoStbl.AddSample(s));
  }
  ASSERT_EQ(videoStbl.Finalize(), S_OK);
  const auto v = written(videoStbl);
  ASSERT_EQ(v.size(), videoStbl.GetSize());
  stbl = mp4test::findBox(v, "stbl");
  EXPECT_EQ(mp4test::childTypes(v, *stbl),
            (std::vector<std::string>{"stsd", "stts", "stss", "ctts", "stsc", "stsz", "co64"}));
  const auto stss = *mp4test::findBox(v, "stbl/stss");
  EXPECT_EQ(be32(v, stss.offset + 12), 10u);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(be32(v, stss.offset + 16 + 4 * i), i + 1);
  const auto ctts = *mp4test::findBox(v, "stbl/ctts");
  // The composition offsets are run-length coded like the durations: one run of 10 (0x0A) samples
  // with offset 0.
  EXPECT_EQ(slice(v, ctts.offset + 12, 12), hexBytes("00000001 0000000A 00000000"));
}

// ---- sample description ----------------------------------------------------------------------------------

TEST(Mp4SampleDescription, DecoderConfigurationFromAnnexBParameterSets) {
  // Version 1, then profile, compatibility and level copied from bytes 1 to 3 of the parameter
  // set. FF says that sample lengths take four bytes, E1 that one sequence parameter set follows,
  // and 000C is its length of 12. The tail holds one picture parameter set of 4 bytes. With the
  // 8-byte box header, 8 + 12 + 7 bytes of record make the 35 checked below.
  const std::vector<uint8_t> expected = [] {
    std::vector<uint8_t> e = hexBytes("01 64 00 1F FF E1 00 0C");
    e.insert(e.end(), kSps.begin(), kSps.end());
    auto tail = hexBytes("01 00 04 68 EE 3C 80");
    e.insert(e.end(), tail.begin(), tail.end());
    return e;
  }();
  // A NAL unit of type 6 between the parameter sets, which must be skipped and must not end up in
  // either of them.
  const std::vector<uint8_t> sei = hexBytes("06 05 01 AA 80");
  struct Case {
    const char* name;
    std::vector<uint8_t> userData;
  };
  const Case cases[] = {
      {"four-byte start codes", annexB({kSps, kPps})},
      {"three-byte start codes", annexB({kSps, kPps}, false)},
      {"SEI between", annexB({kSps, sei, kPps})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAvcCWriter avcC;
    ASSERT_EQ(avcC.SetSequenceHeader(c.userData.data(), static_cast<uint32_t>(c.userData.size())), S_OK);
    EXPECT_EQ(avcC.Data(), expected);
    EXPECT_EQ(avcC.GetSize(), 35u);
    const auto box = written(avcC);
    EXPECT_EQ(slice(box, 0, 8), hexBytes("00 00 00 23 61 76 63 43"));
  }

  LogCapture log;
  CAvcCWriter avcC;
  const auto good = annexB({kSps, kPps});
  ASSERT_EQ(avcC.SetSequenceHeader(good.data(), static_cast<uint32_t>(good.size())), S_OK);
  EXPECT_EQ(avcC.SetSequenceHeader(good.data(), 0), S_OK);  // length 0 keeps the record
  EXPECT_EQ(avcC.Data(), expected);
  const auto noPps = annexB({kSps});
  // Failing to find both parameter sets leaves the earlier record in place, as the check two lines
  // below shows.
  EXPECT_EQ(avcC.SetSequenceHeader(noPps.data(), static_cast<uint32_t>(noPps.size())), E_FAIL);
  EXPECT_TRUE(log.contains("did not find sps/pps"));
  EXPECT_EQ(avcC.Data(), expected);
  // Three bytes end before the level, so no record can be formed. This failure also drops the
  // earlier record, unlike the missing picture parameter set above.
  const auto shortSps = annexB({{0x67, 0x64, 0x00}, kPps});
  EXPECT_EQ(avcC.SetSequenceHeader(shortSps.data(), static_cast<uint32_t>(shortSps.size())), E_FAIL);
  EXPECT_TRUE(log.contains("sps size too small"));
  EXPECT_FALSE(avcC.HasConfig());
  CMemoryWriteStream s;
  EXPECT_EQ(avcC.Write(&s), E_FAIL);
  EXPECT_TRUE(log.contains("codec config was not set"));
  // The check comes before the first write: a refused box leaves no half-written header in the
  // stream.
  EXPECT_TRUE(s.bytes().empty());
}

TEST(Mp4SampleDescription, VideoEntryBytes) {
  CMp4MediaType video = videoType(1280, 720);
  video.m_userData = annexB({kSps, kPps});
  CStsdWriter stsd(video, 1);
  ASSERT_EQ(stsd.UpdateMediaType(), S_OK);
  // The description header, the fixed part of the video entry and the decoder configuration, 137
  // (0x89) bytes in all. The entry itself counts the last two, 86 + 35 = 121 (0x79).
  EXPECT_EQ(stsd.GetSize(), 16u + 86u + 35u);
  const auto b = written(stsd);
  ASSERT_EQ(b.size(), stsd.GetSize());
  EXPECT_EQ(slice(b, 0, 16), hexBytes("00000089 73747364 00000000 00000001"));
  std::vector<uint8_t> avc1 = hexBytes("00 00 00 79 61 76 63 31 000000000000 0001");
  avc1.resize(avc1.size() + 16, 0);
  // Width 1280 (0500) and height 720 (02D0), 72 dpi both ways as 16.16, four reserved bytes and a
  // frame count of 1. The last zero is the length of the compressor name, whose other 31 bytes are
  // padded next; after those come the depth 24 (0x18) and the fixed FF FF.
  for (auto x : hexBytes("05 00 02 D0 00 48 00 00 00 48 00 00 00 00 00 00 00 01 00")) avc1.push_back(x);
  avc1.resize(avc1.size() + 31, 0);
  for (auto x : hexBytes("00 18 FF FF")) avc1.push_back(x);
  EXPECT_EQ(slice(b, 16, 86), avc1);

  // No decoder configuration: the description cannot be written.
  LogCapture log;
  CMp4MediaType bare = videoType();
  CStsdWriter none(bare, 1);
  // A record without parameter sets is accepted at this point, so the track can be set up before
  // they are known; CanWrite tells whether they have arrived.
  ASSERT_EQ(none.UpdateMediaType(), S_OK);
  EXPECT_FALSE(none.CanWrite());
  CMemoryWriteStream s;
  EXPECT_EQ(none.Write(&s), E_FAIL);
  EXPECT_TRUE(log.contains("codec config was not set"));
}

TEST(Mp4SampleDescription, AudioEntryAndDescriptorBytes) {
  CMp4MediaType aac = audioType(44100, 128000);
  aac.m_userData = {0x12, 0x10};
  CEsdsWriter esds(aac, 2);
  // 12 bytes of box header and 27 of descriptors. The lengths nest: 0x11 = 13 + 2 + 2 covers the
  // decoder fields and the configuration, and 0x19 = 3 + 2 + 17 + 3 adds the track ID with its
  // flags, the inner header and the closing descriptor. The bit rate 128,000 (0x1F400) fills both
  // the maximum and the average.
  EXPECT_EQ(esds.GetSize(), 39u);
  EXPECT_EQ(written(esds),
            hexBytes("00000027 65736473 00000000 03 19 0002 00 04 11 40 15 000000 0001F400 0001F400 "
                     "05 02 12 10 06 01 02"));

  struct Case {
    uint32_t rate;
    uint8_t objectType;
  };
  // MP3 has two object types: the lower rates 22,050 and 24,000 give 0x69, while 44,100 gives
  // 0x6B.
  for (const Case& c : {Case{22050, 0x69}, Case{24000, 0x69}, Case{44100, 0x6B}}) {
    CMp4MediaType mp3 = audioType(c.rate, 128000, kMp4SubTypeMp3);
    CEsdsWriter w(mp3, 1);
    const auto b = written(w);
    // Without user data the whole configuration descriptor is left out, not written empty. That
    // saves 4 bytes at each level: 39 becomes 35, the outer length 25 becomes 21 and the inner one
    // 17 becomes 13.
    ASSERT_EQ(b.size(), 35u);
    EXPECT_EQ(b[12], 3);
    EXPECT_EQ(b[13], 21);
    EXPECT_EQ(b[17], 4);
    EXPECT_EQ(b[18], 13);
    EXPECT_EQ(b[19], c.objectType);
  }
  CMp4MediaType pcm = audioType(48000, 128000, 0);
  EXPECT_EQ(CEsdsWriter(pcm, 1).GetObjectTypeId(), 0xE6);

  CMp4MediaType mono = audioType(48000, 64000);
  mono.m_userData = {0x11, 0x88};
  CStsdWriter stsd(mono, 2);
  // The entry's own size is 36 + 39 = 75 (0x4B). The rate in it is 16.16 fixed point, so 48,000
  // appears as BB80 0000.
  EXPECT_EQ(stsd.GetSize(), 16u + 36u + 39u);
  const auto b = written(stsd);
  EXPECT_EQ(slice(b, 16, 36),
            hexBytes("0000004B 6D703461 000000000000 0001 0000000000000000 0002 0010 0000 0000 "
                     "BB800000"));

  // User data that one-byte descriptor lengths cannot describe is refused before anything is written.
  CMp4MediaType longer = audioType();
  longer.m_userData.assign(105, 0);
  CStsdWriter refused(longer, 2);
  EXPECT_EQ(refused.UpdateMediaType(), E_FAIL);
  EXPECT_FALSE(refused.CanWrite());
}

// ---- track writer -------------------------------------------------------------------------------------

std::unique_ptr<CTrakWriter> makeTrack(const CMp4MediaType& t, uint32_t id = 1) {
  // The track comes back through the pointer argument. If creation fails, the EXPECT records it
  // and the caller receives null.
  std::unique_ptr<CTrakWriter> p;
  EXPECT_EQ(CTrakWriter::CreateInstance(t, id, &p), S_OK);
  return p;
}

// Times are in units of 100 ns. A negative pts stands for "same as dts", which means no
// composition offset; a test that wants one passes a pts of its own.
CMp4FullSample fullSample(uint64_t offset, int64_t dts, int64_t pts = -1, int64_t duration = 0,
                          uint32_t size = 100, bool sync = true) {
  return CMp4FullSample{offset, size, dts, pts < 0 ? dts : pts, duration, sync};
}

TEST(Mp4TrackWriter, DurationsComeFromTheNextDecodingTime) {
  struct Case {
    const char* name;
    CMp4MediaType type;
    std::vector<int64_t> dts;  // 100 ns
    int64_t lastDuration;
    std::vector<uint32_t> durations;
    uint64_t ms;
  };
  // At 30 fps the timescale is 30,000: a step of 333,000 becomes 999 units and one of 334,000
  // becomes 1,002, while the last sample has no successor and uses its own 333,000. The sum of
  // 3,000 units is 100 ms. For AAC, 3 * 1,023 = 3,069 units at 44,100 Hz are 69.6 ms, rounded to
  // 70.
  const Case cases[] = {
      {"25 fps", videoType(640, 480, 25), {0, 400000, 800000}, 400000, {1000, 1000, 1000}, 120},
      {"30 fps at 0.1 ms", videoType(640, 480, 30), {0, 333000, 667000}, 333000, {999, 1002, 999}, 100},
      {"AAC 44.1 kHz", audioType(44100), {0, 232000, 464000}, 232000, {1023, 1023, 1023}, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto track = makeTrack(c.type);
    std::vector<uint32_t> got;
    for (size_t i = 0; i < c.dts.size(); ++i) {
      CMp4FullSample s = fullSample(48 + 100 * i, c.dts[i], -1, c.lastDuration);
      CMp4Sample out;
      // A marker value, to prove that the first call leaves the output alone.
      out.dwDuration = 0xDEAD;
      const HRESULT hr = track->AddSample(&s, &out);
      if (i == 0) {
        EXPECT_EQ(hr, S_FALSE);
        EXPECT_EQ(out.dwDuration, 0xDEADu);  // untouched
      } else {
        EXPECT_EQ(hr, S_OK);
        // The sample handed back is the previous one: each is held until the next decoding time
        // gives its duration, so output runs one sample behind input.
        EXPECT_EQ(out.ullOffset, 48 + 100 * (i - 1));
        got.push_back(out.dwDuration);
      }
    }
    // Gives the held sample its own duration and enters it into the tables; before this call the
    // track duration would lack the last sample.
    ASSERT_EQ(track->Finalize(), S_OK);
    uint64_t sum = 0;
    for (auto d : c.durations) sum += d;
    EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()),
              std::vector<uint32_t>(c.durations.begin(), c.durations.end() - 1));
    EXPECT_EQ(track->GetTrackDuration(), sum);
    EXPECT_EQ(track->GetDuration(), c.ms);
  }
}

TEST(Mp4TrackWriter, NonIncreasingTimesMoveForwardAndCompositionOffsetIsKept) {
  LogCapture log;
  auto track = makeTrack(videoType(640, 480, 30));
  CMp4Sample out;
  // Presented 0.1 s after it is decoded. The offset must still be there when this sample comes out
  // on the next call.
  CMp4FullSample first = fullSample(48, 0, 1000000);
  ASSERT_EQ(track->AddSample(&first, &out), S_FALSE);
  CMp4FullSample same = fullSample(148, 0);
  ASSERT_EQ(track->AddSample(&same, &out), S_OK);
  // The repeated time 0 is moved to 333 (33.3 microseconds), which is one unit at a timescale of
  // 30,000. The duration is therefore 1 and not 0, and decoding times keep increasing.
  EXPECT_EQ(out.dwDuration, 1u);
  EXPECT_EQ(out.llCompositionOffset, 3000);  // 0.1 s at 30,000 units
  EXPECT_TRUE(log.contains("sample timestamp non monotonical increase 0 <= 0  updating to 333"));
  // The moved time is what the track keeps, so the next sample is measured from 333 and not from
  // the 0 that was passed in.
  EXPECT_EQ(track->GetPendingSample().llDts, 333);
}

TEST(Mp4TrackWriter, ZeroByteSampleCountsAsNone) {
  auto track = makeTrack(audioType(48000));
  CMp4Sample out;
  CMp4FullSample empty = fullSample(48, 0, -1, 0, 0);
  EXPECT_EQ(track->AddSample(&empty, &out), S_FALSE);
  // At the same offset, because the empty sample took no bytes in the file.
  CMp4FullSample next = fullSample(48, 213333);
  EXPECT_EQ(track->AddSample(&next, &out), S_FALSE);  // the empty sample never enters the tables
  EXPECT_EQ(track->GetTrackDuration(), 0u);
}

TEST(Mp4TrackWriter, MediaTypeChangesOnlyBeforeTheTablesHoldSamples) {
  LogCapture log;
  CMp4MediaType withSets = videoType(640, 480, 30);
  withSets.m_userData = annexB({kSps, kPps});
  auto track = makeTrack(withSets);
  CMp4Sample out;
  CMp4FullSample s0 = fullSample(48, 0);
  track->AddSample(&s0, &out);
  CMp4MediaType bigger = withSets;
  bigger.m_dwWidth = 1280;
  EXPECT_EQ(track->SetMediaType(bigger), S_OK);  // only a pending sample so far
  EXPECT_TRUE(log.contains("media type has changed"));
  CMp4FullSample s1 = fullSample(148, 333000);
  track->AddSample(&s1, &out);
  // The first sample has left the pending place for the tables, so the type is now fixed. The
  // refused call changes nothing: the width stays 1280.
  EXPECT_EQ(track->SetMediaType(withSets), E_FAIL);
  EXPECT_TRUE(log.contains("changing the media type is not allowed"));
  EXPECT_EQ(track->GetMediaType().m_dwWidth, 1280u);

  // Same base bytes without user data: the current user data and timescale stay.
  CMp4MediaType bare = bigger;
  bare.m_userData.clear();
  // Allowed although the tables hold samples, because a type without user data compares equal to
  // the current one. The stored parameter sets must not be emptied by it, or the video entry could
  // no longer be written.
  EXPECT_EQ(track->SetMediaType(bare), S_OK);
  EXPECT_EQ(track->GetMediaType().m_userData, withSets.m_userData);

  struct Case {
    CMp4MediaType type;
    uint32_t timescale;
  };
  // Video takes 1,000 units per frame, so 8 fps gives 8,000. Audio takes its sample rate, so one
  // unit is one sample, but the low rate of 800 is raised to 1,000.
  for (const Case& c : {Case{videoType(640, 480, 8), 8000}, Case{audioType(800), 1000},
                        Case{audioType(44100), 44100}, Case{videoType(640, 480, 30), 30000}})
    EXPECT_EQ(makeTrack(c.type)->GetTimescale(), c.timescale);
  CMp4MediaType noDen = videoType();
  // A zero denominator leaves no usable frame rate to derive a timescale from, so creation fails
  // and the pointer stays null.
  noDen.m_dwFrameRateDen = 0;
  std::unique_ptr<CTrakWriter> p;
  EXPECT_EQ(CTrakWriter::CreateInstance(noDen, 1, &p), E_FAIL);
  EXPECT_FALSE(p);
}

TEST(Mp4TrackWriter, TrackBoxBytes) {
  CMp4MediaType video = videoType(1280, 720, 30);
  video.m_userData = annexB({kSps, kPps});
  auto v = makeTrack(video, 1);
  CMp4Sample out;
  // The only sample, so its duration can come from nowhere but this argument: 333,000 becomes 999
  // units, and 999 / 30,000 s rounds to the 33 ms (0x21) in the track header.
  CMp4FullSample s = fullSample(48, 0, -1, 333000);
  v->AddSample(&s, &out);
  ASSERT_EQ(v->Finalize(), S_OK);
  const auto vb = written(*v);
  ASSERT_EQ(vb.size(), v->GetSize());
  const auto tkhd = *mp4test::findBox(vb, "trak/tkhd");
  EXPECT_EQ(tkhd.size, 104u);
  // Version 1, the form with 64-bit times, which makes the box 104 bytes long; the flags 3 mark
  // the track as enabled and used in the movie. The width and height at its end are 16.16 fixed
  // point.
  EXPECT_EQ(slice(vb, tkhd.offset + 8, 4), hexBytes("01 00 00 03"));
  EXPECT_EQ(slice(vb, tkhd.offset + 96, 8), hexBytes("05 00 00 00 02 D0 00 00"));
  EXPECT_EQ(slice(vb, tkhd.offset + 36, 8), hexBytes("00 00 00 00 00 00 00 21"));  // 33 ms
  const auto hdlr = *mp4test::findBox(vb, "trak/mdia/hdlr");
  std::vector<uint8_t> hdlrBytes =
      hexBytes("00 00 00 2D 68 64 6C 72 00000000 00000000 76 69 64 65 74 65 73 6D");
  // Twelve reserved bytes follow the handler type, of which the line above holds the first four.
  // With the 12 letters of the name and its closing zero the box is 45 (0x2D) bytes long.
  hdlrBytes.resize(hdlrBytes.size() + 8, 0);
  for (char ch : std::string("VideoHandler")) hdlrBytes.push_back(static_cast<uint8_t>(ch));
  hdlrBytes.push_back(0);
  EXPECT_EQ(slice(vb, hdlr.offset, 45), hdlrBytes);
  const auto minf = *mp4test::findBox(vb, "trak/mdia/minf");
  const auto stbl = *mp4test::findBox(vb, "trak/mdia/minf/stbl");
  // Box header, "vmhd", "dinf" and the sample table. The sizes are added up by hand so that a
  // parent that miscounts a child is noticed; for audio the 20 bytes become the 16 of "smhd".
  EXPECT_EQ(minf.size, 8u + 20u + 36u + stbl.size);
  EXPECT_EQ(mp4test::findBox(vb, "trak/mdia")->size, 8u + 44u + 45u + minf.size);
  const auto mdhd = *mp4test::findBox(vb, "trak/mdia/mdhd");
  EXPECT_EQ(be32(vb, mdhd.offset + 28), 30000u);  // timescale
  EXPECT_EQ(mp4test::childTypes(vb, minf), (std::vector<std::string>{"vmhd", "dinf", "stbl"}));

  // No user data either: an AAC track can be written without it, while a video track needs its
  // parameter sets.
  auto a = makeTrack(audioType(48000), 2);
  ASSERT_EQ(a->Finalize(), S_OK);  // no samples: still written, with empty tables
  const auto ab = written(*a);
  const auto atkhd = *mp4test::findBox(ab, "trak/tkhd");
  // The volume, 8.8 fixed point, is 1.0 for audio, and the width and height are zero.
  EXPECT_EQ(slice(ab, atkhd.offset + 56, 2), hexBytes("01 00"));
  EXPECT_EQ(slice(ab, atkhd.offset + 96, 8), hexBytes("00 00 00 00 00 00 00 00"));
  const auto aminf = *mp4test::findBox(ab, "trak/mdia/minf");
  EXPECT_EQ(aminf.size, 8u + 16u + 36u + mp4test::findBox(ab, "trak/mdia/minf/stbl")->size);
  EXPECT_EQ(mp4test::findBox(ab, "trak/mdia/minf/dinf")->size, 36u);
  EXPECT_TRUE(mp4test::findBox(ab, "trak/mdia/minf/dinf/dref"));
}

TEST(Mp4TrackWriter, AnnexBSamplesAreWrittenLengthPrefixed) {
  const auto bytes = annexB({hexBytes("65 88 84 10"), hexBytes("41 9A 02")}, false);
  MemoryByteStream s;
  uint32_t written = 0;
  ASSERT_EQ(CTrakWriter::WriteAnnexbToMp4(&s, bytes.data(), static_cast<uint32_t>(bytes.size()), &written),
            S_OK);
  EXPECT_EQ(s.bytes(), hexBytes("00000004 65888410 00000003 419A02"));
  // Counts the bytes written, not those read: the 13 bytes of input grow to 15, as each three-byte
  // start code is replaced by a four-byte length.
  EXPECT_EQ(written, 15u);
  // Into memory, for a gathered write: the same bytes, for either start-code length and for none.
  for (const bool fourByte : {false, true}) {
    const auto in = annexB({hexBytes("65 88 84 10"), hexBytes("41 9A 02")}, fourByte);
    // Already holds a byte, to show that the output is replaced and not appended to.
    std::vector<uint8_t> out = {0xEE};
    ASSERT_EQ(CTrakWriter::AnnexbToMp4(in.data(), static_cast<uint32_t>(in.size()), out), S_OK);
    EXPECT_EQ(out, hexBytes("00000004 65888410 00000003 419A02"));
  }
  std::vector<uint8_t> none = {0xEE};
  const auto plain = hexBytes("65 88 84 10");
  ASSERT_EQ(CTrakWriter::AnnexbToMp4(plain.data(), static_cast<uint32_t>(plain.size()), none), S_OK);
  MemoryByteStream plainOut;
  ASSERT_EQ(CTrakWriter::WriteAnnexbToMp4(&plainOut, plain.data(), static_cast<uint32_t>(plain.size()), &written),
            S_OK);
  // Input without a start code is checked by comparing the two routes with each other, so that the
  // memory and stream versions cannot drift apart.
  EXPECT_EQ(none, plainOut.bytes());
  // When the first time is smaller than the second, the third argument is returned in place of a
  // difference that would wrap round to a huge unsigned number; otherwise it is the plain
  // difference, 9 - 5 = 4.
  EXPECT_EQ(CTrakWriter::TimestampDiffCheckOverflow(5, 9, 1), 1u);
  EXPECT_EQ(CTrakWriter::TimestampDiffCheckOverflow(9, 5, 1), 4u);
}

}  // namespace
}  // namespace brevant
