// The side files: `.metadata` records as written and as read back when a file is reopened, and the
// `.mediatypes` file with its temporary twin.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Mp4Writer/Mp4Boxes.h"
#include "Mp4Writer/Mp4TrakWriter.h"
#include "Mp4Writer/Mp4Writer.h"
#include "Mp4WriterTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/SinkTestSamples.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

using mp4test::hexBytes;
using mp4test::LogCapture;
using testing::fileExists;
using testing::fileSize;
using testing::makeAudioSettings;
using testing::makeVideoSettings;
using testing::syntheticAudioFormat;
using testing::syntheticVideoFormat;
using testing::taggedSample;
using testing::TempDir;

// Builds the two-track writer that most tests start from: stream 0 is 640x480 video at 30 frames
// per second, stream 1 is audio. Both media types are set, so the file is ready for samples. The
// checks use EXPECT because gtest's ASSERT macros return without a value and can't be used in a
// function that returns one.
std::unique_ptr<IMp4FileWriter> createAv(const std::string& path) {
  std::unique_ptr<IMp4FileWriter> w;
  EXPECT_EQ(Mp4FileWriterCreate(CMp4FileNames(path), MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW,
                                {makeVideoSettings(640, 480, 30), makeAudioSettings()}, 1000, "rec.mp4", w),
            S_OK);
  EXPECT_EQ(w->SetMediaType(0, syntheticVideoFormat()), S_OK);
  EXPECT_EQ(w->SetMediaType(1, syntheticAudioFormat()), S_OK);
  return w;
}

// Makes a buffer holding a single sample of `size` filler bytes, so a test can predict file
// offsets from sizes alone. The timing entry takes the duration before the presentation time, the
// reverse of this helper's parameter order.
SampleBufferPtr sample(const FormatDescriptionPtr& f, size_t size, MediaTime pts, MediaTime duration) {
  SampleTimingInfo timing{duration, pts, MediaTime::invalid()};
  return SampleBuffer::make(BlockBuffer::make(std::vector<uint8_t>(size, 0x33)), f, 1, {timing}, {size});
}

// Serialises one `.metadata` record by hand, which lets a test plant offsets and track ids that
// the writer would not produce itself. Track ids count from 1 here: id 1 is read back as
// `GetTrack(0)` and id 2 as `GetTrack(1)`.
std::vector<uint8_t> record(uint64_t offset, uint32_t size, uint16_t track, uint32_t duration = 1000,
                            bool sync = true) {
  CMp4Sample s;
  s.ullOffset = offset;
  s.dwSize = size;
  s.dwDuration = duration;
  s.wSyncPoint = sync ? 1 : 0;
  s.wTrackId = track;
  const auto b = s.Serialize();
  return std::vector<uint8_t>(b.begin(), b.end());
}

// Reopens through the concrete class so that tests can reach `GetDataSize` and `GetTrack`. With
// the default empty settings the tracks come from the stored files: a two-track file reopens
// without a track count mismatch.
std::unique_ptr<CMp4FileWriter> reopen(const std::string& path, HRESULT expected = S_OK,
                                       std::vector<DictRefPtr> settings = {}) {
  std::unique_ptr<CMp4FileWriter> w;
  EXPECT_EQ(CMp4FileWriter::OpenExisting(CMp4FileNames(path), settings, 1000, "rec.mp4", w), expected);
  return w;
}

// Pins the on-disk layout byte for byte, since files left by an earlier run must stay readable.
// Offset 48 (30 00...) takes 8 bytes, size 1000 (E8 03) and duration 1001 (E9 03) take 4 each, and
// the two 16-bit ones near the end are the sync flag and the track id.
TEST(Mp4SideFiles, RecordOfAKeyFrameIsThirtyTwoLittleEndianBytes) {
  TempDir dir;
  const std::string path = dir.file("rec.mp4");
  // 1 frame per second: a timescale of 1000, so the next sample 1.001 s later makes 1001 units.
  std::unique_ptr<IMp4FileWriter> w;
  ASSERT_EQ(Mp4FileWriterCreate(CMp4FileNames(path), MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW,
                                {makeVideoSettings(640, 480, 1)}, 1000, "rec.mp4", w),
            S_OK);
  const auto vf = syntheticVideoFormat();
  ASSERT_EQ(w->SetMediaType(0, vf), S_OK);
  ASSERT_EQ(w->WriteSample(0, sample(vf, 1000, MediaTime(0, 1000), MediaTime(1001, 1000))), S_OK);
  // The second sample is what gets the first one's record written; it stays pending itself, so the
  // file holds 32 bytes and not 64.
  ASSERT_EQ(w->WriteSample(0, sample(vf, 10, MediaTime(1001, 1000), MediaTime(1001, 1000))), S_OK);
  EXPECT_EQ(
      fixtures::readFileBytes(path + ".metadata"),
      hexBytes(
          "30 00 00 00 00 00 00 00 E8 03 00 00 E9 03 00 00 00 00 00 00 00 00 00 00 01 00 01 00 00 00 00 00"));
}

// A sample is indexed only once the next one of its track arrives, so dropping the writer loses
// the last sample of each track. Reopening must resume after the largest offset + size among the
// records, not after the last record and not at the end of the data file.
TEST(Mp4SideFiles, ReopeningContinuesAfterTheFurthestIndexedByte) {
  TempDir dir;
  const std::string path = dir.file("rec.mp4");
  {
    auto w = createAv(path);
    const auto vf = syntheticVideoFormat();
    const auto af = syntheticAudioFormat();
    // V1 (100 bytes at 48), A1 (50 at 148), A2 (50 at 198), V2 (100 at 248): A1's record comes first.
    ASSERT_EQ(w->WriteSample(0, sample(vf, 100, MediaTime(0, 30), MediaTime(1, 30))), S_OK);
    ASSERT_EQ(w->WriteSample(1, sample(af, 50, MediaTime(0, 48000), MediaTime(1024, 48000))), S_OK);
    ASSERT_EQ(w->WriteSample(1, sample(af, 50, MediaTime(1024, 48000), MediaTime(1024, 48000))), S_OK);
    // V2 completes V1's record, just as A2 completed A1's. V2 and A2 themselves never reach the
    // index.
    ASSERT_EQ(w->WriteSample(0, sample(vf, 100, MediaTime(1, 30), MediaTime(1, 30))), S_OK);
  }  // dropped without finalising
  const auto meta = fixtures::readFileBytes(path + ".metadata");
  ASSERT_EQ(meta.size(), 64u);
  EXPECT_EQ(mp4test::le32(meta, 0), 148u);
  EXPECT_EQ(mp4test::le32(meta, 32), 48u);

  std::unique_ptr<IMp4FileWriter> w;
  ASSERT_EQ(Mp4FileWriterCreate(CMp4FileNames(path), MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST,
                                {makeVideoSettings(640, 480, 30), makeAudioSettings()}, 1000, "rec.mp4", w),
            S_OK);
  auto* writer = dynamic_cast<CMp4FileWriter*>(w.get());
  // A1 ends at 148 + 50 = 198 and V1 at 48 + 100 = 148. The later record ends earlier, so the
  // maximum has to be taken; the unindexed bytes of A2 and V2 from 198 on get overwritten.
  EXPECT_EQ(writer->GetDataSize(), 198u);
  uint32_t major = 0;
  uint64_t ms = 0;
  ASSERT_EQ(w->GetTrakInfo(0, major, ms), S_OK);
  // One indexed frame of 1/30 s is 33 ms after truncation, and below, 1024 samples at 48000 Hz are
  // 21 ms.
  EXPECT_EQ(ms, 33u);
  ASSERT_EQ(w->GetTrakInfo(1, major, ms), S_OK);
  EXPECT_EQ(ms, 21u);
  // The next sample lands at 198 and its track's first new sample becomes pending.
  ASSERT_EQ(
      w->WriteSample(1, sample(syntheticAudioFormat(), 7, MediaTime(2048, 48000), MediaTime(1024, 48000))),
      S_OK);
  EXPECT_EQ(writer->GetDataSize(), 205u);
  EXPECT_EQ(fileSize(path + ".metadata"), 64);
}

// Each case plants a `.metadata` file beside a data file of a chosen length. A record that runs
// past the data ends the scan and still succeeds, while an impossible offset fails the whole
// reopen. For failing cases the expected end, durations and `metadataAfter` are not compared.
TEST(Mp4SideFiles, StoredRecordsAreReadUntilTheDataEnds) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> records;
    size_t extra;       // bytes after the records
    uint64_t dataSize;  // length of the data file
    HRESULT status;
    uint64_t dataEnd;
    uint64_t videoUnits, audioUnits;
    int64_t metadataAfter;  // length of `.metadata` after reopening
  };
  // In the third case 5000 + 1000 = 6000 exceeds 5500, so the scan stops there and the record at
  // 58 is dropped although it would fit. Skipped track ids behave differently: their records stay
  // in the file, hence 96 bytes. In the last case the sum wraps round to 5, which a plain
  // comparison with the data length would accept.
  const Case cases[] = {
      {"three records and a partial one",
       {record(48, 10, 1), record(58, 10, 2), record(68, 10, 1)},
       4,
       1000,
       S_OK,
       78,
       2000,
       1000,
       96},
      {"track ids 0 and 3 skipped",
       {record(48, 10, 0), record(58, 10, 3), record(68, 10, 2)},
       0,
       1000,
       S_OK,
       78,
       0,
       1000,
       96},
      {"a sample past the end stops the scan",
       {record(48, 10, 1), record(5000, 1000, 1), record(58, 10, 2)},
       0,
       5500,
       S_OK,
       58,
       1000,
       0,
       32},
      {"empty", {}, 0, 48, S_OK, 48, 0, 0, 0},
      {"offset inside the head", {record(48, 10, 1), record(40, 10, 1)}, 0, 1000, E_FAIL, 0, 0, 0, 64},
      {"offset + size overflowing", {record(UINT64_MAX - 4, 10, 1)}, 0, 1000, E_FAIL, 0, 0, 0, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("rec.mp4");
    // Leaves a closed file with only its 48-byte head and a valid two-track `.mediatypes`, so the
    // planted records are the only variable.
    createAv(path).reset();
    std::vector<uint8_t> data = fixtures::readFileBytes(path);
    data.resize(c.dataSize, 0);
    fixtures::writeFileBytes(path, data);
    std::vector<uint8_t> meta;
    for (const auto& r : c.records) meta.insert(meta.end(), r.begin(), r.end());
    // Four stray bytes are less than a 32-byte record; the first case must ignore them and cut 100
    // bytes back to 96.
    meta.resize(meta.size() + c.extra, 0xEE);
    fixtures::writeFileBytes(path + ".metadata", meta);

    auto w = reopen(path, c.status);
    if (c.status == S_OK) {
      ASSERT_TRUE(w);
      EXPECT_EQ(w->GetDataSize(), c.dataEnd);
      EXPECT_EQ(w->GetTrack(0)->GetTrackDuration(), c.videoUnits);
      EXPECT_EQ(w->GetTrack(1)->GetTrackDuration(), c.audioUnits);
    }
    // The writer is closed before the lengths are checked, so they show what is left on disk
    // afterwards.
    w.reset();
    // Reopening cuts `.metadata` after the last accepted record; a failed one changes nothing.
    EXPECT_EQ(fileSize(path + ".metadata"),
              c.status == S_OK ? c.metadataAfter : static_cast<int64_t>(meta.size()));
    // The data file keeps its full length even when the accepted data ends sooner; only
    // `.metadata` is shortened.
    EXPECT_EQ(fileSize(path), static_cast<int64_t>(c.dataSize));
  }
}

// Covers the refusals in turn: wrong track count, a missing side file, a missing data file and
// foreign content. After each refusal the files are checked too, because a failed open must not
// damage a recording.
TEST(Mp4SideFiles, ReopeningRefusesWhatDoesNotMatch) {
  TempDir dir;
  const std::string path = dir.file("rec.mp4");
  {
    std::unique_ptr<IMp4FileWriter> w;
    ASSERT_EQ(Mp4FileWriterCreate(CMp4FileNames(path), MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW,
                                  {makeAudioSettings()}, 1000, "rec.mp4", w),
              S_OK);
  }
  const auto before = fixtures::readFileBytes(path + ".mediatypes");
  LogCapture log;
  // The file on disk has one audio track, so asking for video and audio gives new=2 against old=1.
  reopen(path, E_FAIL, {makeVideoSettings(), makeAudioSettings()});
  EXPECT_TRUE(log.contains("track count mismatch, new=2 old=1"));
  EXPECT_EQ(fixtures::readFileBytes(path + ".mediatypes"), before);

  // A missing side file: -14, and nothing is created or deleted.
  for (const char* side : {".metadata", ".mediatypes"}) {
    SCOPED_TRACE(side);
    TempDir d;
    const std::string p = d.file("rec.mp4");
    createAv(p).reset();
    ASSERT_EQ(::unlink((p + side).c_str()), 0);
    reopen(p, E_POINTER);
    EXPECT_EQ(CMp4FileWriter::Recover(CMp4FileNames(p)), E_POINTER);
    EXPECT_FALSE(fileExists(p + side));
    // The data file must still be its bare 48-byte head after both the failed reopen and the
    // failed recovery.
    EXPECT_EQ(fileSize(p), 48);
  }

  // Mode 2 on a missing file fails; mode 1 creates it.
  std::unique_ptr<IMp4FileWriter> w;
  EXPECT_EQ(
      Mp4FileWriterCreate(CMp4FileNames(dir.file("new.mp4")), MF_FILE_OPENMODE::MF_OPENMODE_FAIL_IF_NOT_EXIST,
                          {makeAudioSettings()}, 1000, "new.mp4", w),
      E_POINTER);
  // This check also matters for the next step, which uses the same name and has to start with no
  // file there.
  EXPECT_FALSE(fileExists(dir.file("new.mp4")));
  EXPECT_EQ(
      Mp4FileWriterCreate(CMp4FileNames(dir.file("new.mp4")), MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST,
                          {makeAudioSettings()}, 1000, "new.mp4", w),
      S_OK);
  EXPECT_EQ(fileSize(dir.file("new.mp4")), 48);

  // A file this writer did not make is not continued.
  fixtures::writeFileBytes(path, std::vector<uint8_t>(100, 0x42));
  // The side files from the first block are still in place and no settings are passed, so the
  // refusal comes from the data file's content.
  reopen(path, E_FAIL);
  EXPECT_EQ(fixtures::readFileBytes(path), std::vector<uint8_t>(100, 0x42));
}

// Finalising removes `.metadata`, so a later append request gets the same E_POINTER as any file
// lacking a side file. It must not fall back to creating a new file over the finished recording.
TEST(Mp4SideFiles, FinalisedFileCannotBeReopened) {
  TempDir dir;
  const std::string path = dir.file("rec.mp4");
  auto w = createAv(path);
  const auto af = syntheticAudioFormat();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(w->WriteSample(1, sample(af, 20, MediaTime(1024 * i, 48000), MediaTime(1024, 48000))), S_OK);
  ASSERT_EQ(w->Finalize("{}"), S_OK);
  // Closing the writer first makes `before` the final content to compare against.
  w.reset();
  const auto before = fixtures::readFileBytes(path);
  std::unique_ptr<IMp4FileWriter> again;
  EXPECT_EQ(
      Mp4FileWriterCreate(CMp4FileNames(path), MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST,
                          {makeVideoSettings(640, 480, 30), makeAudioSettings()}, 1000, "rec.mp4", again),
      E_POINTER);
  EXPECT_EQ(fixtures::readFileBytes(path), before);
  EXPECT_FALSE(fileExists(path + ".metadata"));
}

// `SetMediaType` writes the new content to `.mediatypes.temp` and then renames it over
// `.mediatypes`. When the rename fails, the call reports it and the temporary file stays, as it
// holds the only copy of the new media types.
TEST(Mp4SideFiles, FailedRenameKeepsTheTemporaryFileAndTheOldMediaTypes) {
  TempDir dir;
  const std::string path = dir.file("rec.mp4");
  std::unique_ptr<IMp4FileWriter> w;
  ASSERT_EQ(Mp4FileWriterCreate(CMp4FileNames(path), MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW,
                                {makeAudioSettings()}, 1000, "rec.mp4", w),
            S_OK);
  // A folder in the way of the rename (what stands there must stay).
  const std::string mt = path + ".mediatypes";
  // Creating the writer has already produced a `.mediatypes` file, which has to go before a folder
  // can take its name.
  ASSERT_EQ(::unlink(mt.c_str()), 0);
  ASSERT_EQ(::mkdir(mt.c_str(), 0755), 0);
  // A file cannot be renamed onto a folder, and the entry inside shows whether the folder was
  // cleared away to force it.
  fixtures::writeFileBytes(mt + "/keep", {1, 2, 3});
  EXPECT_EQ(w->SetMediaType(0, syntheticAudioFormat()), E_FS_FAILURE);
  EXPECT_TRUE(fileExists(mt + ".temp"));
  EXPECT_EQ(fixtures::readFileBytes(mt + "/keep"), (std::vector<uint8_t>{1, 2, 3}));
  const auto temp = fixtures::readFileBytes(mt + ".temp");
  // The length is asserted first because the reads at offsets 0 and 64 need those bytes to exist.
  ASSERT_GE(temp.size(), 4u + 70u);
  EXPECT_EQ(mp4test::le32(temp, 0), 1u);
  EXPECT_EQ(mp4test::le32(temp, 64), 2u);  // the AAC configuration is stored now
}

}  // namespace
}  // namespace brevant
