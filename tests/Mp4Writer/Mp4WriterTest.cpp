// The MP4 file writer: the data file's head, the sample path with its `.metadata` records, the "moov"
// box written at finalisation, and real H.264/AAC recordings checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "Mp4Writer/Mp4Boxes.h"
#include "Mp4Writer/Mp4Buffers.h"
#include "Mp4Writer/Mp4TrakWriter.h"
#include "Mp4Writer/Mp4Writer.h"
#include "Mp4WriterTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/SinkTestSamples.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

using mp4test::be32;
using mp4test::be64;
using mp4test::findBox;
using mp4test::hexBytes;
using mp4test::le32;
using mp4test::LogCapture;
using mp4test::slice;
using testing::makeAudioSettings;
using testing::makeVideoSettings;
using testing::syntheticAudioFormat;
using testing::syntheticVideoFormat;
using testing::taggedSample;
using testing::TempDir;

const std::vector<uint8_t> kHead = hexBytes(
    "00000020 66747970 69736F6D 00000200 69736F6D 69736F32 61766331 6D703431 00000001 6D646174 "
    "0000000000000000");

std::unique_ptr<IMp4FileWriter> create(const std::string& path, std::vector<DictRefPtr> settings,
                                       uint32_t saveIntervalMsec = 1000,
                                       MF_FILE_OPENMODE mode = MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW) {
  std::unique_ptr<IMp4FileWriter> w;
  EXPECT_EQ(
      Mp4FileWriterCreate(CMp4FileNames(path), mode, settings, saveIntervalMsec, filenameFromPath(path), w),
      S_OK);
  return w;
}

SampleBufferPtr sized(const FormatDescriptionPtr& format, size_t size, MediaTime pts, MediaTime duration,
                      bool key = true) {
  SampleTimingInfo timing{duration, pts, MediaTime::invalid()};
  auto s =
      SampleBuffer::make(BlockBuffer::make(std::vector<uint8_t>(size, 0x5A)), format, 1, {timing}, {size});
  if (!key) s->setNotSync(true);
  return s;
}

TEST(Mp4FileStream, ReadsWritesSeeksAndReportsMissingHandles) {
  TempDir dir;
  const std::string path = dir.file("stream.bin");
  std::shared_ptr<IByteStream> s;
  ASSERT_EQ(IByteStream::createNewStream(path, s), S_OK);
  uint32_t n = 0;
  ASSERT_EQ(s->Write(kHead.data(), 48, &n), S_OK);
  EXPECT_EQ(n, 48u);
  uint64_t length = 0, pos = 0;
  ASSERT_EQ(s->GetLength(&length), S_OK);
  EXPECT_EQ(length, 48u);
  ASSERT_EQ(s->Seek(msoCurrent, -8, 0, &pos), S_OK);
  EXPECT_EQ(pos, 40u);
  uint8_t buf[16];
  ASSERT_EQ(s->Read(buf, 16, &n), S_OK);
  EXPECT_EQ(n, 8u);  // a read across the end gives what was there
  ASSERT_EQ(s->Read(buf, 16, &n), S_OK);
  EXPECT_EQ(n, 0u);  // at the end: nothing, and no failure
  EXPECT_EQ(s->Close(), S_OK);
  EXPECT_EQ(s->Close(), E_UNEXPECTED);
  s.reset();  // the destructor of a closed stream does not fail

  // Opening an existing file keeps its bytes and starts at 0; creating one empties it.
  ASSERT_EQ(IByteStream::createExistingStream(path, s), S_OK);
  ASSERT_EQ(s->Read(buf, 4, &n), S_OK);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), hexBytes("00000020"));
  ASSERT_EQ(IByteStream::createNewStream(path, s), S_OK);
  ASSERT_EQ(s->GetLength(&length), S_OK);
  EXPECT_EQ(length, 0u);

  // A missing file opens without a handle; the first operation reports it.
  LogCapture log;
  ASSERT_EQ(IByteStream::createExistingStream(dir.file("missing"), s), S_OK);
  EXPECT_EQ(s->GetLength(&length), E_POINTER);
  EXPECT_TRUE(log.contains("m_fileHandle == NULL"));
  EXPECT_EQ(s->Write(buf, 1, &n), E_POINTER);
  EXPECT_EQ(s->Close(), E_UNEXPECTED);
  EXPECT_FALSE(testing::fileExists(dir.file("missing")));
  EXPECT_EQ(IByteStream::createNewStream(dir.file("no/such/folder"), s), HRESULT_FROM_ERRNO(ENOENT));
  EXPECT_TRUE(log.contains("s->Open(atPath,bCreateNew) failed fffffffe"));
}

// Background pushes of a file that cannot be pushed (a pipe): the failure comes back once, from the
// wait or from the next Flush, and early write-back is simply not done.
TEST(Mp4FileStream, AFailedBackgroundPushComesBackOnce) {
  TempDir dir;
  const std::string path = dir.file("pipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::shared_ptr<IByteStream> s;
  ASSERT_EQ(IByteStream::createNewStream(path, s), S_OK);  // read and write: no reader needed
  LogCapture log;
  EXPECT_EQ(s->TakeBackgroundError(), S_OK);
  s->FlushInBackground();
  EXPECT_EQ(s->WaitForBackground(), HRESULT_FROM_ERRNO(EINVAL));
  EXPECT_TRUE(log.contains("fsync failed error 22"));
  EXPECT_EQ(s->TakeBackgroundError(), S_OK);
  s->FlushInBackground();
  EXPECT_EQ(s->Flush(), HRESULT_FROM_ERRNO(EINVAL));
  EXPECT_EQ(s->TakeBackgroundError(), S_OK);
  s->WriteBackInBackground(3 * IByteStream::kWriteBackWindow);
  EXPECT_EQ(s->WaitForBackground(), S_OK);
  EXPECT_EQ(s->Close(), S_OK);
}

// Early write-back over several windows keeps every byte and the file's length, and the blocks
// reserved ahead of the data are given back when the stream closes.
TEST(Mp4FileStream, EarlyWriteBackKeepsTheBytesAndLeavesNoReservedBlocks) {
  TempDir dir;
  const std::string path = dir.file("data.bin");
  std::shared_ptr<IByteStream> s;
  ASSERT_EQ(IByteStream::createNewStream(path, s), S_OK);
  std::vector<uint8_t> chunk(100003);
  uint64_t end = 0;
  for (int i = 0; end < 3 * IByteStream::kWriteBackWindow; ++i) {
    std::fill(chunk.begin(), chunk.end(), static_cast<uint8_t>(i));
    ASSERT_EQ(WriteToStream(s.get(), chunk.data(), static_cast<uint32_t>(chunk.size())), S_OK);
    end += chunk.size();
    s->WriteBackInBackground(end);
  }
  ASSERT_EQ(s->WaitForBackground(), S_OK);
  uint64_t length = 0;
  ASSERT_EQ(s->GetLength(&length), S_OK);
  EXPECT_EQ(length, end);
  ASSERT_EQ(s->Flush(), S_OK);
  ASSERT_EQ(s->Close(), S_OK);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), end);
  EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, end + (1u << 20));
  const auto bytes = fixtures::readFileBytes(path);
  ASSERT_EQ(bytes.size(), end);
  for (size_t at = 0; at < bytes.size(); at += 4096)
    ASSERT_EQ(bytes[at], static_cast<uint8_t>(at / chunk.size())) << at;
}

TEST(Mp4FileWriter, NewFileHasTheHeadAndBothSideFiles) {
  TempDir dir;
  const std::string path = dir.file("rec.mp4");
  auto w = create(path, {makeVideoSettings(), makeAudioSettings()});
  ASSERT_TRUE(w);
  EXPECT_EQ(fixtures::readFileBytes(path), kHead);
  EXPECT_EQ(testing::fileSize(path + ".metadata"), 0);
  EXPECT_FALSE(testing::fileExists(path + ".mediatypes.temp"));
  const auto mt = fixtures::readFileBytes(path + ".mediatypes");
  ASSERT_GE(mt.size(), 4u + 68u + 68u);
  EXPECT_EQ(le32(mt, 0), 2u);
  EXPECT_EQ(le32(mt, 4), kMp4MediaTypeVideo);
  const size_t videoProps = le32(mt, 4 + 64);  // no user data yet, then the properties' length
  EXPECT_GT(videoProps, 0u);
  const size_t audio = 4 + 68 + videoProps;
  EXPECT_EQ(le32(mt, audio), kMp4MediaTypeAudio);
  EXPECT_EQ(le32(mt, audio + 8), 48000u);
  EXPECT_EQ(le32(mt, audio + 12), 128000u);
  EXPECT_EQ(mt.size(), audio + 68);
}

TEST(Mp4FileWriter, SamplesGoToTheDataFileAndThePreviousSampleToMetadata) {
  TempDir dir;
  const std::string path = dir.file("rec.mp4");
  auto w = create(path, {makeVideoSettings(640, 480, 30), makeAudioSettings()});
  auto* writer = dynamic_cast<CMp4FileWriter*>(w.get());
  const auto vf = syntheticVideoFormat();
  ASSERT_EQ(w->SetMediaType(0, vf), S_OK);
  ASSERT_EQ(w->WriteSample(0, sized(vf, 1000, MediaTime(0, 30), MediaTime(1, 30))), S_OK);
  EXPECT_EQ(testing::fileSize(path + ".metadata"), 0);  // a track's first sample yields no record
  ASSERT_EQ(w->WriteSample(0, sized(vf, 500, MediaTime(1, 30), MediaTime(1, 30), false)), S_OK);
  EXPECT_EQ(writer->GetDataSize(), 1548u);
  EXPECT_EQ(testing::fileSize(path), 1548);
  // Offset 48, 1000 bytes, 999 units (0 to 333,000 x 100 ns at 30,000/s), sync, track 1.
  EXPECT_EQ(fixtures::readFileBytes(path + ".metadata"),
            hexBytes("30000000 00000000 E8030000 E7030000 0000000000000000 0100 0100 00000000"));

  uint32_t major = 0;
  uint64_t ms = 0;
  ASSERT_EQ(w->GetTrakInfo(0, major, ms), S_OK);
  EXPECT_EQ(major, kMp4MajorTypeVideo);
  EXPECT_EQ(ms, 33u);
  ASSERT_EQ(w->GetTrakInfo(1, major, ms), S_OK);
  EXPECT_EQ(major, kMp4MajorTypeAudio);
  Value props;
  ASSERT_EQ(w->GetTrakProperties(0, &props), S_OK);
  EXPECT_EQ(props[AVVideoExpectedSourceFrameRateKey], 30);
  EXPECT_EQ(props[AVVideoProfileLevelKey], "H264_Baseline_3_0");

  // Out-of-range ids change nothing.
  EXPECT_EQ(w->GetTrakInfo(2, major, ms), E_BOUNDS);
  EXPECT_EQ(w->GetTrakProperties(2, &props), E_BOUNDS);
  EXPECT_EQ(w->SetMediaType(2, vf), E_BOUNDS);
  EXPECT_EQ(w->WriteSample(2, sized(vf, 10, MediaTime(2, 30), MediaTime(1, 30))), E_BOUNDS);
  EXPECT_EQ(testing::fileSize(path), 1548);

  // A sample without a valid time is refused before any byte is written.
  SampleTimingInfo bad{MediaTime(1, 30), MediaTime::invalid(), MediaTime::invalid()};
  auto untimed = SampleBuffer::make(BlockBuffer::make(std::vector<uint8_t>(10, 1)), vf, 1, {bad}, {10});
  EXPECT_EQ(w->WriteSample(0, untimed), E_INVALIDARG);
  EXPECT_EQ(testing::fileSize(path), 1548);

  // The producer text of 10 bytes: "udta" of 26 bytes with one 18-byte entry.
  ASSERT_EQ(w->Finalize("0123456789"), S_OK);
  w.reset();
  const auto f = fixtures::readFileBytes(path);
  EXPECT_EQ(be64(f, 40), 1516u);
  const auto moov = mp4test::boxesIn(f, 1548, f.size());
  ASSERT_EQ(moov.size(), 1u);
  EXPECT_EQ(moov[0].type, "moov");
  EXPECT_EQ(moov[0].offset + moov[0].size, f.size());  // nothing follows the "moov" box
  EXPECT_EQ(mp4test::childTypes(f, moov[0]), (std::vector<std::string>{"udta", "mvhd", "trak"}));
  const std::vector<uint8_t> moovBytes(f.begin() + 1548, f.end());
  const auto u = *findBox(moovBytes, "moov/udta");
  EXPECT_EQ(u.size, 26u);
  EXPECT_EQ(slice(moovBytes, u.offset + 8, 18), hexBytes("00000012 A9707264 30313233343536373839"));
  const auto mvhd = *mp4test::findBox(moovBytes, "moov/mvhd");
  EXPECT_EQ(mvhd.size, 120u);
  EXPECT_EQ(slice(moovBytes, mvhd.offset + 8, 4), hexBytes("01000000"));
  EXPECT_EQ(be32(moovBytes, mvhd.offset + 28), 1000u);
  EXPECT_EQ(be64(moovBytes, mvhd.offset + 32), 67u);  // 999 + 999 units at 30,000/s
  EXPECT_EQ(be32(moovBytes, mvhd.offset + 116), 2u);  // only the video track was written
  EXPECT_FALSE(testing::fileExists(path + ".metadata"));
  EXPECT_FALSE(testing::fileExists(path + ".mediatypes"));
}

TEST(Mp4FileWriter, TimeConversionAndKeyFrames) {
  struct Case {
    MediaTime t;
    int64_t units;
  };
  for (const Case& c :
       {Case{MediaTime(1001, 30000), 333000}, Case{MediaTime(1, 1), 10000000},
        Case{MediaTime(-1, 2), -5000000}, Case{MediaTime(), std::numeric_limits<int64_t>::min()},
        Case{MediaTime(1000000000000000, 1000000000), 10000000000000},  // 11.6 days of a nanosecond clock
        Case{MediaTime(INT64_MAX, 1), std::numeric_limits<int64_t>::min()},
        Case{MediaTime::positiveInfinity(), std::numeric_limits<int64_t>::min()}})
    EXPECT_EQ(CMTimeTo100NsUnits(c.t), c.units);

  const auto vf = syntheticVideoFormat();
  auto s = sized(vf, 4, MediaTime(0, 1), MediaTime(1, 30));
  EXPECT_TRUE(isKeyFrame(*s));
  s->attachments()[kCMSampleAttachmentKey_NotSync] = false;  // present with any value: not a key frame
  EXPECT_FALSE(isKeyFrame(*s));
  s->attachments() = Value::array({Value::object()});
  EXPECT_TRUE(isKeyFrame(*s));
  s->attachments() = Value::array({Value{{kCMSampleAttachmentKey_NotSync, true}}});
  EXPECT_FALSE(isKeyFrame(*s));
  s->attachments() = Value::array();
  EXPECT_TRUE(isKeyFrame(*s));
}

TEST(Mp4FileWriter, MetadataIsPushedToStorageOncePerSaveInterval) {
  struct Case {
    uint32_t interval;
    std::vector<double> times;  // seconds
    size_t flushes;
  };
  const Case cases[] = {
      {5000, {0, 1, 2, 4.9, 5.0, 5.1, 6, 9, 10.2, 10.3}, 2},
      {0, {0, 1, 2, 3}, 3},  // every sample after the first
      // The largest interval whose 100 ns count fits 32 bits: 429.496 s.
      {std::numeric_limits<uint32_t>::max(), {0, 100, 200, 300, 400, 429.4}, 0},
      {std::numeric_limits<uint32_t>::max(), {0, 100, 430}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    TempDir dir;
    auto w = create(dir.file("r.mp4"), {makeAudioSettings()}, c.interval);
    const auto af = syntheticAudioFormat();
    ASSERT_EQ(w->SetMediaType(0, af), S_OK);
    LogCapture log;
    for (double t : c.times)
      ASSERT_EQ(w->WriteSample(0, sized(af, 8, MediaTime::makeWithSeconds(t, 48000), MediaTime(1024, 48000))),
                S_OK);
    EXPECT_EQ(log.count("IByteStream::Flush"), c.flushes);
  }
}

TEST(Mp4FileWriter, CreationFailuresLeaveNoFilesBehind) {
  TempDir dir;
  const std::string path = dir.file("rec.mp4");
  std::unique_ptr<IMp4FileWriter> w;
  // Settings that describe no track: nothing is created.
  auto bad = std::make_shared<DictRef>(Value{{"foo", 1}});
  EXPECT_EQ(Mp4FileWriterCreate(CMp4FileNames(path), MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW,
                                {makeVideoSettings(), bad}, 1000, "rec.mp4", w),
            E_FAIL);
  EXPECT_FALSE(testing::fileExists(path));
  // The side file cannot be created: the data file made before it is removed again.
  CMp4FileNames names(path);
  names.m_strMetadataFilename = dir.file("missing/rec.mp4.metadata");
  LogCapture log;
  EXPECT_EQ(Mp4FileWriterCreate(names, MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, {makeVideoSettings()}, 1000,
                                "rec.mp4", w),
            HRESULT_FROM_ERRNO(ENOENT));
  EXPECT_TRUE(log.contains("create new file"));
  EXPECT_TRUE(log.contains("CreateNew error fffffffe"));
  EXPECT_FALSE(testing::fileExists(path));
  EXPECT_FALSE(testing::fileExists(path + ".mediatypes"));
  EXPECT_FALSE(w);
  // The data file cannot be created: an earlier recording's side files at that path stay.
  const std::string locked = dir.file("locked.mp4");
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);  // a folder where the data file should go
  fixtures::writeFileBytes(locked + ".metadata", {1, 2, 3});
  fixtures::writeFileBytes(locked + ".mediatypes", {4, 5, 6});
  EXPECT_EQ(Mp4FileWriterCreate(CMp4FileNames(locked), MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW,
                                {makeVideoSettings()}, 1000, "locked.mp4", w),
            HRESULT_FROM_ERRNO(EISDIR));
  EXPECT_EQ(fixtures::readFileBytes(locked + ".metadata"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(fixtures::readFileBytes(locked + ".mediatypes"), (std::vector<uint8_t>{4, 5, 6}));
  // Unknown open mode, missing names.
  EXPECT_EQ(Mp4FileWriterCreate(CMp4FileNames(path), static_cast<MF_FILE_OPENMODE>(3), {makeVideoSettings()},
                                1000, "rec.mp4", w),
            E_INVALIDARG);
  EXPECT_STREQ(toString(static_cast<MF_FILE_OPENMODE>(3)), "Undefined");
  EXPECT_EQ(Mp4FileWriterCreate(CMp4FileNames(), MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW,
                                {makeVideoSettings()}, 1000, "x", w),
            E_INVALIDARG);
}

// The system takes a name up to its first NUL byte. A name that holds one is refused at every entry,
// in every mode, and the file of the cut name is neither opened, emptied nor removed.
TEST(Mp4FileWriter, NamesWithANulByteAreRefusedAndTheFileOfTheCutNameStays) {
  TempDir dir;
  const std::string cut = dir.file("take");
  for (const char* ext : {"", ".metadata", ".mediatypes"}) fixtures::writeFileBytes(cut + ext, {1, 2, 3});
  const std::string name = cut + std::string("\0one.mp4", 8);
  std::unique_ptr<IMp4FileWriter> w;
  for (auto mode : {MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST,
                    MF_FILE_OPENMODE::MF_OPENMODE_FAIL_IF_NOT_EXIST}) {
    SCOPED_TRACE(toString(mode));
    EXPECT_EQ(Mp4FileWriterCreate(CMp4FileNames(name), mode, {makeVideoSettings()}, 1000, "take", w),
              E_INVALIDARG);
    EXPECT_FALSE(w);
  }
  EXPECT_EQ(Mp4FileWriterRecover(CMp4FileNames(name)), E_INVALIDARG);
  std::shared_ptr<IByteStream> stream;
  EXPECT_EQ(IByteStream::createNewStream(name, stream), E_INVALIDARG);
  for (const char* ext : {"", ".metadata", ".mediatypes"})
    EXPECT_EQ(fixtures::readFileBytes(cut + ext), (std::vector<uint8_t>{1, 2, 3})) << ext;
}

TEST(Mp4FileWriter, TrackWithoutSamplesOrConfigurationIsLeftOut) {
  const auto af = syntheticAudioFormat();
  // The camera never delivered: the file keeps its audio track alone.
  {
    TempDir dir;
    const std::string path = dir.file("audio-only.mp4");
    auto w = create(path, {makeVideoSettings(), makeAudioSettings()});
    ASSERT_EQ(w->SetMediaType(1, af), S_OK);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(w->WriteSample(1, sized(af, 20, MediaTime(1024 * i, 48000), MediaTime(1024, 48000))), S_OK);
    LogCapture log;
    ASSERT_EQ(w->Finalize("{}"), S_OK);
    EXPECT_TRUE(log.contains("No samples were written, trackId=1"));
    const auto f = fixtures::readFileBytes(path);
    const std::vector<uint8_t> moov(f.begin() + 48 + 60, f.end());
    const auto mvhd = *findBox(moov, "moov/mvhd");
    EXPECT_EQ(be32(moov, mvhd.offset + 116), 2u);
    ASSERT_FALSE(findBox(moov, "moov/trak", 1));
    const auto tkhd = *findBox(moov, "moov/trak/tkhd");
    EXPECT_EQ(be32(moov, tkhd.offset + 28), 1u);  // numbered among the tracks written
    EXPECT_TRUE(findBox(moov, "moov/trak/mdia/minf/smhd"));
  }
  // No track can be written: finalisation fails and the files stay as they were.
  {
    TempDir dir;
    const std::string path = dir.file("nothing.mp4");
    auto w = create(path, {makeVideoSettings(), makeAudioSettings()});
    ASSERT_EQ(w->WriteSample(0, sized(syntheticVideoFormat(), 20, MediaTime(0, 30), MediaTime(1, 30))), S_OK);
    const auto before = fixtures::readFileBytes(path);
    EXPECT_EQ(w->Finalize("{}"), E_FAIL);
    EXPECT_EQ(fixtures::readFileBytes(path), before);
    EXPECT_TRUE(testing::fileExists(path + ".metadata"));
    EXPECT_TRUE(testing::fileExists(path + ".mediatypes"));
  }
}

TEST(Mp4FileWriter, SampleInSeveralPiecesIsWrittenWhole) {
  TempDir dir;
  const std::string path = dir.file("pieces.mp4");
  auto w = create(path, {makeAudioSettings()});
  const auto af = syntheticAudioFormat();
  ASSERT_EQ(w->SetMediaType(0, af), S_OK);
  auto block = BlockBuffer::makeEmpty();
  block->appendPiece({1, 2, 3});
  block->appendPiece({4, 5});
  SampleTimingInfo timing{MediaTime(1024, 48000), MediaTime(0, 48000), MediaTime::invalid()};
  ASSERT_EQ(w->WriteSample(0, SampleBuffer::make(block, af, 1, {timing}, {5})), S_OK);
  EXPECT_EQ(slice(fixtures::readFileBytes(path), 48, 5), hexBytes("01 02 03 04 05"));
  EXPECT_EQ(dynamic_cast<CMp4FileWriter*>(w.get())->GetDataSize(), 53u);
}

// Real media: H.264 from libx264 and AAC from ffmpeg's encoder, interleaved by time as the sink does.
void writeInterleaved(IMp4FileWriter& w, const std::vector<SampleBufferPtr>& video,
                      const std::vector<SampleBufferPtr>& audio) {
  size_t vi = 0, ai = 0;
  bool videoTypeSet = false, audioTypeSet = false;
  while (vi < video.size() || ai < audio.size()) {
    const bool takeVideo = ai >= audio.size() || (vi < video.size() && video[vi]->decodeTimeStamp() <=
                                                                           audio[ai]->decodeTimeStamp());
    const auto& s = takeVideo ? video[vi++] : audio[ai++];
    bool& typeSet = takeVideo ? videoTypeSet : audioTypeSet;
    if (!typeSet) {
      ASSERT_EQ(w.SetMediaType(takeVideo ? 0 : 1, s->formatDescription()), S_OK);
      typeSet = true;
    }
    ASSERT_EQ(w.WriteSample(takeVideo ? 0 : 1, s), S_OK);
  }
}

TEST(Mp4FileWriter, RealRecordingPlaysInFfmpeg) {
  if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  auto h264 = fixtures::makeH264(320, 240, 30, 2.0, 30);
  auto aac = fixtures::makeAac(48000, 2, 2.0);
  ASSERT_TRUE(h264 && aac);
  const auto video = fixtures::makeVideoSamples(*h264);
  const auto audio = fixtures::makeAudioSamples(*aac, 64000);
  TempDir dir;
  const std::string path = dir.file("real.mp4");
  auto w = create(path, {makeVideoSettings(320, 240, 30), makeAudioSettings(48000, 2, 64000)});
  writeInterleaved(*w, video, audio);
  ASSERT_EQ(w->Finalize(R"({"stopReason":"user"})"), S_OK);
  w.reset();

  const auto p = fixtures::probe(path);
  ASSERT_TRUE(p.ok) << p.raw;
  ASSERT_EQ(p.streams.size(), 2u) << p.raw;
  EXPECT_EQ(p.streams[0].codecName, "h264");
  EXPECT_EQ(p.streams[0].frames, static_cast<int64_t>(video.size()));
  EXPECT_EQ(p.streams[0].width, 320);
  EXPECT_NEAR(p.streams[0].duration, 2.0, 0.01);
  EXPECT_EQ(p.streams[1].codecName, "aac");
  EXPECT_EQ(p.streams[1].frames, static_cast<int64_t>(audio.size()));
  EXPECT_EQ(p.streams[1].sampleRate, 48000);
  EXPECT_EQ(p.streams[1].channels, 2);
  EXPECT_NEAR(p.streams[1].duration, audio.size() * 1024 / 48000.0, 0.01);
  const auto keys = fixtures::probeVideoKeyFlags(path);
  ASSERT_EQ(keys.size(), video.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], i % 30 == 0) << "frame " << i;
  EXPECT_EQ(fixtures::decodeErrors(path), std::vector<std::string>{});
}

}  // namespace
}  // namespace brevant

namespace brevant {
namespace {

TEST(Mp4FileWriter, CallsItCannotHonourAreRefusedWithAStatus) {
  TempDir dir;
  const std::string path = dir.file("rec.mp4");
  const auto vf = syntheticVideoFormat();
  std::unique_ptr<IMp4FileWriter> w = create(path, {makeVideoSettings()});
  EXPECT_EQ(w->SetMediaType(0, nullptr), E_POINTER);
  ASSERT_EQ(w->SetMediaType(0, vf), S_OK);
  ASSERT_EQ(w->WriteSample(0, sized(vf, 100, MediaTime(0, 30), MediaTime(1, 30))), S_OK);
  ASSERT_EQ(w->Finalize("{}"), S_OK);
  const auto finalised = fixtures::readFileBytes(path);
  // After finalisation nothing may change the file: no bytes after "moov", no second index.
  EXPECT_EQ(w->WriteSample(0, sized(vf, 100, MediaTime(1, 30), MediaTime(1, 30))), E_INVALID_STATE);
  EXPECT_EQ(w->SetMediaType(0, vf), E_INVALID_STATE);
  EXPECT_EQ(w->Finalize("{}"), E_INVALID_STATE);
  w.reset();
  EXPECT_EQ(fixtures::readFileBytes(path), finalised);
  EXPECT_FALSE(testing::fileExists(path + ".metadata"));

  // Values the stored fields cannot hold: 16-bit track ids, 16-bit sample-entry sizes.
  struct Case {
    const char* name;
    std::vector<DictRefPtr> settings;
  } cases[] = {
      {"70,000 tracks", std::vector<DictRefPtr>(70000, makeAudioSettings())},
      {"width 1e9", {makeVideoSettings(1000000000, 480)}},
      {"height 70000", {makeVideoSettings(640, 70000)}},
      {"width 0", {makeVideoSettings(0, 480)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.file("bad.mp4");
    std::unique_ptr<IMp4FileWriter> bad;
    EXPECT_EQ(Mp4FileWriterCreate(CMp4FileNames(p), MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, c.settings, 1000,
                                  "bad.mp4", bad),
              E_INVALIDARG);
    EXPECT_FALSE(bad);
    EXPECT_FALSE(testing::fileExists(p));
    EXPECT_FALSE(testing::fileExists(p + ".metadata"));
    EXPECT_FALSE(testing::fileExists(p + ".mediatypes"));
  }
}

// The video track's decoding times and durations as ffprobe reads them from the file.
struct ProbedPackets {
  std::vector<double> dts;
  std::string raw;
};
ProbedPackets probeVideoPackets(const std::string& path) {
  ProbedPackets out;
  testing::runCommand("ffprobe -v error -select_streams v:0 -show_entries packet=dts_time -of csv=p=0 " +
                          testing::shellQuote(path) + " 2>/dev/null",
                      &out.raw);
  std::istringstream in(out.raw);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find_first_not_of("0123456789.-") == std::string::npos)
      out.dts.push_back(std::stod(line));
  return out;
}

TEST(Mp4FileWriter, FrameTimesThatDoNotRiseAreDroppedAndAnOutlierDoesNotStretchTheTrack) {
  if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "no ffprobe";
  const auto vf = syntheticVideoFormat(320, 240);
  auto frame = [&](double seconds) {
    return sized(vf, 100, MediaTime(std::llround(seconds * 30000), 30000), MediaTime(1000, 30000));
  };
  struct Case {
    const char* name;
    std::vector<double> times;      // seconds, in the order written
    std::vector<bool> accepted;     // WriteSample's verdict per frame
    std::vector<double> wantDts;    // what the file holds
  } cases[] = {
      {"a frame earlier than the one before", {0, 1 / 30., 2 / 30., 1 / 60., 3 / 30.},
       {true, true, true, false, true}, {0, 1 / 30., 2 / 30., 3 / 30.}},
      {"a repeated time", {0, 1 / 30., 1 / 30., 2 / 30.}, {true, true, false, true}, {0, 1 / 30., 2 / 30.}},
      {"a negative time after zero", {0, -1, 1 / 30.}, {true, false, true}, {0, 1 / 30.}},
      // One frame an hour ahead, the next ones back on time: the stray frame is left out of the index.
      {"a frame an hour ahead", {0, 1 / 30., 3600, 2 / 30., 3 / 30.}, {true, true, true, true, true},
       {0, 1 / 30., 2 / 30., 3 / 30.}},
      // A real jump (the frames go on from there) keeps the track's length: the frame after the jump
      // follows the one before at once and is shown until its successor.
      {"a real jump of a minute", {0, 1 / 30., 60, 60 + 1 / 30.}, {true, true, true, true},
       {0, 1 / 30., 2 / 30., 60 + 1 / 30.}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("times.mp4");
    auto w = create(path, {makeVideoSettings(320, 240, 30)});
    ASSERT_EQ(w->SetMediaType(0, vf), S_OK);
    for (size_t i = 0; i < c.times.size(); ++i) {
      const long long before = testing::fileSize(path);
      const HRESULT hr = w->WriteSample(0, frame(c.times[i]));
      EXPECT_EQ(hr == S_OK, c.accepted[i]) << "frame " << i << " status " << hr;
      if (!c.accepted[i]) {
        EXPECT_EQ(hr, E_INVALIDARG);
        EXPECT_EQ(testing::fileSize(path), before) << "a refused frame writes nothing";
      }
    }
    ASSERT_EQ(w->Finalize("{}"), S_OK);
    w.reset();
    const auto p = probeVideoPackets(path);
    ASSERT_EQ(p.dts.size(), c.wantDts.size()) << p.raw;
    for (size_t i = 0; i < p.dts.size(); ++i) EXPECT_NEAR(p.dts[i], c.wantDts[i], 0.002) << p.raw;
    // The samples are not real H.264: the packets are copied, not decoded.
    std::string remux;
    testing::runCommand("ffmpeg -hide_banner -nostdin -v warning -i " + testing::shellQuote(path) +
                            " -c copy -f null - 2>&1",
                        &remux);
    EXPECT_EQ(remux.find("onotonic"), std::string::npos) << remux;
  }
}

// A time off the track's time line (before its start, or a clock value of 2^63 ns taken for a time) is
// refused with a status and writes nothing; the good frames around it make a file that decodes.
TEST(Mp4FileWriter, TimesOffTheTimeLineAreRefusedAndTheFileStaysGood) {
  if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  auto h264 = fixtures::makeH264(160, 120, 30, 1.0, 30);
  ASSERT_TRUE(h264);
  const auto video = fixtures::makeVideoSamples(*h264);
  ASSERT_EQ(video.size(), 30u);
  // The bytes of a good frame at a time of its own.
  auto at = [&](const MediaTime& pts) {
    const auto& good = video[0];
    return SampleBuffer::make(good->dataBuffer(), good->formatDescription(), 1,
                              {SampleTimingInfo{MediaTime(1, 30), pts, MediaTime::invalid()}},
                              {good->dataBuffer()->dataLength()});
  };
  const MediaTime kMaxNs(std::numeric_limits<int64_t>::max(), 1000000000);
  struct Case {
    const char* name;
    size_t before;  // the refused sample comes before this good frame
    MediaTime time;
  } cases[] = {
      {"a negative time first", 0, MediaTime(-1, 1)},
      {"a negative time inside", 10, MediaTime(-1, 2)},
      {"2^63 ns first", 0, kMaxNs},
      {"2^63 ns inside", 10, kMaxNs},
      {"2^63 ns last", 30, kMaxNs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("times.mp4");
    LogCapture log;
    auto w = create(path, {makeVideoSettings(160, 120, 30)});
    ASSERT_EQ(w->SetMediaType(0, video[0]->formatDescription()), S_OK);
    for (size_t i = 0; i <= video.size(); ++i) {
      if (i == c.before) {
        const long long data = testing::fileSize(path), records = testing::fileSize(path + ".metadata");
        EXPECT_EQ(w->WriteSample(0, at(c.time)), E_INVALIDARG);
        EXPECT_EQ(testing::fileSize(path), data) << "a refused sample writes nothing";
        EXPECT_EQ(testing::fileSize(path + ".metadata"), records);
      }
      if (i < video.size()) ASSERT_EQ(w->WriteSample(0, video[i]), S_OK) << "frame " << i;
    }
    EXPECT_TRUE(log.contains("lies off the track's time line"));
    ASSERT_EQ(w->Finalize("{}"), S_OK);
    w.reset();
    const auto p = fixtures::probe(path);
    ASSERT_TRUE(p.ok) << p.raw;
    ASSERT_EQ(p.streams.size(), 1u) << p.raw;
    EXPECT_EQ(p.streams[0].frames, 30);
    EXPECT_NEAR(p.streams[0].duration, 1.0, 0.01);
    EXPECT_EQ(fixtures::decodeErrors(path), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace brevant
