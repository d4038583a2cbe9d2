// The sink's state machine, its streams and the interleaving, observed through the data file (each
// synthetic sample carries its own tag) and the reports of a writer stand-in.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Mp4Writer/Mp4SinkInternal.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"
#include "support/MediaFixtures.h"
#include "support/SinkTestDelegate.h"
#include "support/SinkTestSamples.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

using testing::dataFileOrder;
using testing::SinkTestDelegate;
using testing::taggedSample;
using Strings = std::vector<std::string>;

constexpr auto kNew = MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW;
constexpr auto kAppend = MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST;

// Frames last 1/30 s: frame 1 is at 33.3 ms, frame 2 at 66.7 ms and frame 3 at 100 ms. The write
// orders expected below follow from these times and those of `audioTime`.
MediaTime videoTime(int64_t frame) {
  return MediaTime::make(frame * 1000, 30000);
}
// Packets last 21.3 ms: packet 1 is at 21.3 ms, packet 2 at 42.7 ms and packet 3 at 64 ms.
MediaTime audioTime(int64_t packet) {
  return MediaTime::make(packet * 1024, 48000);
}

// Each test creates the sink it needs, drives it on the delegate's queue and reads the result from
// the data file once that queue is empty. The sink's calls only queue the writing, so a check made
// without draining could see a file that is still behind.
class SinkTest : public ::testing::Test {
 protected:
  // The settings are global to the process. They are emptied before and after each test so that a
  // value such as "maxDriftMsec" does not leak into the next one.
  void SetUp() override { GlobalSettings::setInstance(Value::object()); }
  // Shutdown runs on the writer queue like the other calls. The drain after it lets units that are
  // still queued finish before the fixture's members go away. A test that has already shut its
  // sink down may leave it here: the second call just returns a status, which is ignored.
  void TearDown() override {
    if (sink) delegate->onQueue([&] { sink->Shutdown(); });
    delegate->drain();
    GlobalSettings::setInstance(Value::object());
  }

  HRESULT create(DictRefPtr video, DictRefPtr audio, MF_FILE_OPENMODE mode = kNew) {
    // The fixture's hold on an earlier sink is released before the same path is opened again.
    sink.reset();
    return CMp4Sink::CreateInstance(delegate, CMp4FileNames(path), mode, std::move(video), std::move(audio),
                                    sink, 1000, &existingDuration);
  }
  HRESULT createBoth() { return create(testing::makeVideoSettings(), testing::makeAudioSettings()); }

  std::shared_ptr<CMp4Stream> streamFor(const FormatDescriptionPtr& format) {
    std::shared_ptr<CMp4Stream> s;
    // EXPECT and not ASSERT, since gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(sink->GetStreamForMediaType(format, s), S_OK);
    return s;
  }
  // Hands samples to their streams on the writer queue; returns the statuses.
  std::vector<HRESULT> feed(const std::vector<SampleBufferPtr>& samples) {
    std::vector<HRESULT> statuses;
    // All samples go in within one queue unit, so the writing they cause starts after the last one
    // has been accepted. Each stream is looked up by the sample's own format; a sample without a
    // format has to be given to its stream directly.
    delegate->onQueue([&] {
      for (const auto& s : samples) statuses.push_back(streamFor(s->formatDescription())->ProcessSample(s));
    });
    return statuses;
  }
  SampleBufferPtr video(int64_t frame) {
    // The tag makes the sample readable in the data file: frame 3 shows up as "v3". Every 30th
    // frame, starting with 0, is a key frame.
    return taggedSample(vfmt, videoTime(frame), videoTime(1), 'v', uint32_t(frame), frame % 30 == 0);
  }
  SampleBufferPtr audio(int64_t packet) {
    return taggedSample(afmt, audioTime(packet), audioTime(1), 'a', uint32_t(packet));
  }
  void start() {
    // A failed ASSERT leaves only the lambda, not the test that called this helper.
    delegate->onQueue([&] { ASSERT_EQ(sink->Start(MediaTime::zero()), S_OK); });
  }
  void stop() {
    delegate->onQueue([&] { ASSERT_EQ(sink->Stop(MediaTime::zero()), S_OK); });
  }
  Strings written() {
    delegate->drain();
    return dataFileOrder(path);
  }

  // The order of these members matters: `path` is built from `dir`, and destruction runs
  // backwards, so the sink goes before its delegate and the folder goes last.
  testing::TempDir dir;
  std::string path = dir.file("rec.mp4");
  std::shared_ptr<SinkTestDelegate> delegate = SinkTestDelegate::make();
  std::shared_ptr<CMp4Sink> sink;
  // A value no test expects, so that a sink reporting 0 for a new file can be told from one that
  // reports nothing.
  uint64_t existingDuration = 99;
  FormatDescriptionPtr vfmt = testing::syntheticVideoFormat();
  FormatDescriptionPtr afmt = testing::syntheticAudioFormat();
};

TEST_F(SinkTest, CreationRefusesBadArgumentsBeforeTouchingAnyFile) {
  DictRefPtr noCodec = testing::makeVideoSettings();
  // The key stays in the dictionary with a null value, which has to count as missing.
  noCodec->set(AVVideoCodecKey, Value());
  DictRefPtr noFormat = testing::makeAudioSettings();
  noFormat->set(AVFormatIDKey, Value());
  struct Case {
    const char* name;
    CMp4FileNames names;
    MF_FILE_OPENMODE mode;
    DictRefPtr video, audio;
  } cases[] = {
      {"no metadata name", CMp4FileNames(path), kNew, testing::makeVideoSettings(), nullptr},
      {"no media types", CMp4FileNames(path), kNew, nullptr, nullptr},
      {"video without codec", CMp4FileNames(path), kNew, noCodec, testing::makeAudioSettings()},
      {"audio without format", CMp4FileNames(path), kNew, testing::makeVideoSettings(), noFormat},
      {"unknown open mode", CMp4FileNames(path), static_cast<MF_FILE_OPENMODE>(5),
       testing::makeVideoSettings(), nullptr},
  };
  // The constructor fills in the side file names from the path, so the one under test is emptied
  // afterwards.
  cases[0].names.m_strMetadataFilename.clear();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CMp4Sink> s;
    uint64_t duration = 7;
    EXPECT_EQ(CMp4Sink::CreateInstance(delegate, c.names, c.mode, c.video, c.audio, s, 1000, &duration),
              E_INVALIDARG);
    EXPECT_FALSE(s);
    // The refusal must come before the data file is created, or an invalid call could empty a
    // recording already at that path.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Without a delegate to run its work there is no sink either.
  std::shared_ptr<CMp4Sink> s;
  // An empty weak pointer stands for a delegate that is gone. It has its own status, apart from
  // the argument errors above.
  EXPECT_EQ(CMp4Sink::CreateInstance(std::weak_ptr<Mp4WriterEventsDelegate>(), CMp4FileNames(path), kNew,
                                     testing::makeVideoSettings(), nullptr, s, 1000, nullptr),
            E_POINTER);
  EXPECT_FALSE(s);
}

// Stream ids count the tracks that exist: without video, audio takes id 0. The sentinel values 9
// and 5 show that the calls really store their results.
TEST_F(SinkTest, AudioOnlySinkHasItsStreamAtIdZero) {
  ASSERT_EQ(create(nullptr, testing::makeAudioSettings()), S_OK);
  EXPECT_EQ(existingDuration, 0u);
  uint32_t id = 9;
  ASSERT_EQ(streamFor(afmt)->GetIdentifier(&id), S_OK);
  EXPECT_EQ(id, 0u);
  std::shared_ptr<CMp4Stream> none;
  // A format of a kind the sink was not created for finds no stream; none is added on demand.
  EXPECT_EQ(sink->GetStreamForMediaType(vfmt, none), E_FAIL);
  uint64_t ms = 5;
  EXPECT_EQ(sink->GetStreamDurationForMediaType("vide", &ms), E_FAIL);
  EXPECT_EQ(sink->GetStreamDurationForMediaType("soun", &ms), S_OK);
  EXPECT_EQ(ms, 0u);
  EXPECT_EQ(sink->GetStreamDurationForMediaType("text", &ms), E_FAIL);
}

TEST_F(SinkTest, InterleavesByDecodingTimeWithTiesToTheLaterStream) {
  ASSERT_EQ(createBoth(), S_OK);
  start();
  // In milliseconds: a0 and v0 are both at 0 and the tie goes to audio; then a1 (21.3), v1 (33.3),
  // a2 (42.7) and a3 (64). Now the audio stream is empty and v2 (66.7) has to wait, as an earlier
  // audio sample could still arrive.
  feed({video(0), video(1), video(2), audio(0), audio(1), audio(2), audio(3)});
  // Video 66.7 ms waits for the next audio sample.
  EXPECT_EQ(written(), (Strings{"a0", "v0", "a1", "v1", "a2", "a3"}));
  // The stop puts an end marker behind the samples of each stream. Audio is then known to have
  // nothing more, which releases v2.
  stop();
  EXPECT_EQ(written(), (Strings{"a0", "v0", "a1", "v1", "a2", "a3", "v2"}));
  EXPECT_EQ(delegate->endOfSegmentCount(), 1);
  EXPECT_TRUE(delegate->errors().empty());
}

TEST_F(SinkTest, NothingIsWrittenWhileALiveStreamHasNoSample) {
  ASSERT_EQ(createBoth(), S_OK);
  start();
  feed({video(0), video(1), video(2)});
  EXPECT_TRUE(written().empty());
  // 48 bytes is the head of a new data file, written at creation. An unchanged size shows that no
  // sample data went out.
  EXPECT_EQ(std::filesystem::file_size(path), 48u);
  feed({audio(0)});  // written, then the audio stream is empty again and v0 waits
  EXPECT_EQ(written(), (Strings{"a0"}));
  // a1 at 21.3 ms proves that nothing earlier can come from audio, so v0 goes out, then a1 itself.
  // v1 at 33.3 ms waits again.
  feed({audio(1)});
  EXPECT_EQ(written(), (Strings{"a0", "v0", "a1"}));
}

TEST_F(SinkTest, SegmentsEndOnceEachAndSamplesBehindTheMarkerAreDiscarded) {
  ASSERT_EQ(createBoth(), S_OK);
  EXPECT_EQ(feed({video(0)}), std::vector<HRESULT>{E_INVALID_STATE});  // ready, not started
  start();
  feed({video(0), audio(0), audio(1), video(1)});
  // Starts as a failure, so a closure that never ran would be noticed below.
  HRESULT late = E_FAIL;
  delegate->onQueue([&] {
    ASSERT_EQ(sink->Stop(MediaTime::zero()), S_OK);
    // Queued behind the stop's unit, ahead of the marker units it queues: the sample is accepted in the
    // stopped state, lands behind the marker and is discarded with it.
    delegate->queue()->async([&] { late = streamFor(vfmt)->ProcessSample(video(2)); });
  });
  delegate->drain();
  EXPECT_EQ(late, S_OK);
  EXPECT_EQ(written(), (Strings{"a0", "v0", "a1", "v1"}));
  EXPECT_EQ(delegate->endOfSegmentCount(), 1);
  // With both markers consumed the sink rests in this state: samples are refused, but another
  // start is allowed.
  EXPECT_EQ(sink->StateForTesting(), SinkState::SS_EndOfSegment);
  EXPECT_EQ(feed({video(3)}), std::vector<HRESULT>{E_INVALID_STATE});

  start();
  // v3 (100 ms) comes in first, yet a3 (64 ms) is written first. Nothing follows a3, so v3 stays
  // queued until the stop.
  feed({video(3), audio(3)});
  stop();
  EXPECT_EQ(written(), (Strings{"a0", "v0", "a1", "v1", "a3", "v3"}));
  EXPECT_EQ(delegate->endOfSegmentCount(), 2);
  EXPECT_TRUE(delegate->errors().empty());
}

// A stop that failed early (an error reported during its segment) lets the caller start again before the
// sink has written the segment out: that late end belongs to the old segment and leaves the new one be.
TEST_F(SinkTest, ASegmentEndingAfterTheNextStartLeavesTheNewSegmentRecording) {
  ASSERT_EQ(createBoth(), S_OK);
  start();
  feed({video(0), audio(0), audio(1), video(1)});
  delegate->onQueue([&] {
    ASSERT_EQ(sink->Stop(MediaTime::zero()), S_OK);
    // Runs after the stop's unit and before the marker units that unit queues.
    delegate->queue()->async([&] { EXPECT_EQ(sink->Start(MediaTime::zero()), S_OK); });
  });
  delegate->drain();
  // The old segment's markers are consumed after the new start. They must not move the state on,
  // or the samples fed next would be refused.
  EXPECT_EQ(sink->StateForTesting(), SinkState::SS_Started);
  // The old segment's end is not reported once a new one has begun. The single report expected at
  // the end of this test belongs to the second stop.
  EXPECT_EQ(delegate->endOfSegmentCount(), 0);
  EXPECT_EQ(feed({video(3), audio(3)}), (std::vector<HRESULT>{S_OK, S_OK}));
  stop();
  // The first segment's samples were queued ahead of its markers and are still written in full,
  // ahead of those of the new segment.
  EXPECT_EQ(written(), (Strings{"a0", "v0", "a1", "v1", "a3", "v3"}));
  EXPECT_EQ(delegate->endOfSegmentCount(), 1);
  EXPECT_TRUE(delegate->errors().empty());
}

TEST_F(SinkTest, OperationsRefusedByStateQueueNothing) {
  ASSERT_EQ(createBoth(), S_OK);
  start();
  feed({video(0), audio(0)});
  // Log lines may come from the writer queue as well as from this thread, so the list has its own
  // lock.
  std::mutex linesMutex;
  std::vector<std::string> lines;
  Log::setCaptureForTesting([&](const std::string& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
  });
  delegate->onQueue([&] {
    // The state changes inside this call, before the queued finalisation runs. That is why the
    // calls below are refused although the file is not finished yet.
    EXPECT_EQ(sink->BeginFinalize("{}"), S_OK);
    // Both counts are taken after the finalisation has queued its own work, so any growth would
    // come from a refused call.
    const int64_t queued = delegate->queuedTotal();
    const size_t waiting = streamFor(vfmt)->QueuedCount();
    EXPECT_EQ(sink->Start(MediaTime::zero()), E_INVALID_STATE);
    EXPECT_EQ(sink->Stop(MediaTime::zero()), E_INVALID_STATE);
    EXPECT_EQ(sink->BeginFinalize("{}"), E_INVALID_STATE);
    EXPECT_EQ(streamFor(vfmt)->ProcessSample(video(0)), E_INVALID_STATE);
    EXPECT_EQ(streamFor(vfmt)->QueuedCount(), waiting);
    EXPECT_EQ(delegate->queuedTotal(), queued);
  });
  delegate->drain();
  // The capture refers to local variables and has to be removed before they go out of scope.
  Log::setCaptureForTesting(nullptr);
  EXPECT_EQ(delegate->finalizeCount(), 1);
  EXPECT_FALSE(std::filesystem::exists(path + ".metadata"));
  std::lock_guard lock(linesMutex);
  // Start is refused once above and must leave exactly one line. The space after the state's name
  // keeps a longer name from matching.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("operation OpStart is not allowed in state SS_Finalized ") !=
                                   std::string::npos;
                          }),
            1);
}

TEST_F(SinkTest, EverythingFailsAfterShutdownAndQueuedWorkDoesNothing) {
  ASSERT_EQ(createBoth(), S_OK);
  std::shared_ptr<CMp4Stream> vs = streamFor(vfmt);
  // Everything happens in one queue unit, so the work queued by the start, the sample and the stop
  // cannot run before the shutdown.
  delegate->onQueue([&] {
    ASSERT_EQ(sink->Start(MediaTime::zero()), S_OK);
    ASSERT_EQ(vs->ProcessSample(video(0)), S_OK);
    ASSERT_EQ(sink->Stop(MediaTime::zero()), S_OK);
    // The start, sample and stop units are still queued.
    EXPECT_EQ(sink->Shutdown(), S_OK);
    // Shutdown is not repeatable without notice: the second call reports the state and changes
    // nothing.
    EXPECT_EQ(sink->Shutdown(), MF_E_SHUTDOWN);
    EXPECT_EQ(sink->Start(MediaTime::zero()), MF_E_SHUTDOWN);
    EXPECT_EQ(sink->Stop(MediaTime::zero()), MF_E_SHUTDOWN);
    EXPECT_EQ(sink->BeginFinalize(""), MF_E_SHUTDOWN);
    EXPECT_EQ(vs->ProcessSample(video(1)), MF_E_SHUTDOWN);
    // Shutdown empties the streams, so the sample accepted above is released without being
    // written.
    EXPECT_EQ(vs->QueuedCount(), 0u);
    uint32_t id = 0;
    EXPECT_EQ(vs->GetIdentifier(&id), MF_E_SHUTDOWN);
    // This call has no status to return, so after shutdown it answers 0.
    EXPECT_EQ(sink->getDuration(), 0u);
  });
  delegate->drain();
  // The drained units found the sink shut down: they report neither a segment's end nor an error.
  EXPECT_EQ(delegate->endOfSegmentCount(), 0);
  EXPECT_TRUE(delegate->errors().empty());
  // Shut down without finalising: the side files stay for recovery.
  EXPECT_TRUE(std::filesystem::exists(path + ".metadata"));
  EXPECT_TRUE(std::filesystem::exists(path + ".mediatypes"));
  // Already shut down, so TearDown is left nothing to do.
  sink.reset();
}

// The inode tells a replaced file from an untouched one, even where name and size are the same. 0
// means that the file does not exist.
ino_t inodeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(SinkTest, OnlyTheFirstSampleWithAFormatSetsTheTrackMediaType) {
  ASSERT_EQ(createBoth(), S_OK);
  start();
  const std::string mediaTypes = path + ".mediatypes";
  const ino_t created = inodeOf(mediaTypes);
  const auto createdSize = std::filesystem::file_size(mediaTypes);
  // A sample without a format is queued and leaves the media type unset.
  auto bare = SampleBuffer::make(BlockBuffer::make({1, 2, 3, 4}), nullptr, 1,
                                 {{videoTime(1), videoTime(0), MediaTime::invalid()}}, {4});
  std::shared_ptr<CMp4Stream> vs = streamFor(vfmt);
  // Goes to the stream directly, because `feed` would look the stream up by the format this sample
  // lacks.
  delegate->onQueue([&] { EXPECT_EQ(vs->ProcessSample(bare), S_OK); });
  FormatDescriptionPtr current;
  // No type has been set yet. The accepted sample did not count as the first one with a format.
  EXPECT_EQ(vs->GetCurrentMediaType(&current), MF_E_NO_MORE_TYPES);
  EXPECT_EQ(inodeOf(mediaTypes), created);

  feed({video(1)});  // rewritten through a temporary file: a new inode, now with parameter sets
  const ino_t first = inodeOf(mediaTypes);
  EXPECT_NE(first, created);
  EXPECT_GT(std::filesystem::file_size(mediaTypes), createdSize);
  ASSERT_EQ(vs->GetCurrentMediaType(&current), S_OK);
  EXPECT_EQ(current, vfmt);
  feed({video(2)});
  // The same format again causes no rewrite. Otherwise every sample would cost a new side file.
  EXPECT_EQ(inodeOf(mediaTypes), first);
}

// A sample whose media type the track refuses is dropped, never queued, and reported once.
TEST_F(SinkTest, RefusedMediaTypeDropsTheSampleAndReportsIt) {
  // A copy of the good audio description. Only the bit rate, which is not part of this structure,
  // is left out.
  AudioStreamBasicDescription asbd = *afmt->audioStreamBasicDescription();
  auto noBitRate = FormatDescription::makeAudio(asbd);  // the track cannot be described without it
  auto otherSize = testing::syntheticVideoFormat(1280, 720);
  struct Case {
    const char* name;
    // Samples fed ahead of the refused one. In the second case v0 fixes the track at the default
    // size, so that 1280x720 becomes a change; in the first the refused format is the first one
    // seen.
    std::vector<SampleBufferPtr> before;
    FormatDescriptionPtr refused;
    HRESULT status;
  } cases[] = {
      {"first audio format without bit rate", {}, noBitRate, E_POINTER},
      {"video format changed mid-stream", {video(0)}, otherSize, MF_E_INVALIDMEDIATYPE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(createBoth(), S_OK);
    start();
    feed(c.before);
    // The delegate outlives the cases and keeps counting, so each case compares with the counts it
    // started from.
    const size_t errorsBefore = delegate->errors().size();
    const int refusedBefore = delegate->refusedCount();
    // Times come from `audioTime` for both kinds: the format is refused whatever the time is.
    auto bad = [&](uint32_t tag) { return taggedSample(c.refused, audioTime(tag), audioTime(1), 'x', tag); };
    // Looked up with the good format of the same kind, so the test does not depend on how the sink
    // treats the refused one in a lookup.
    std::shared_ptr<CMp4Stream> s = streamFor(c.refused->mediaType() == MediaType::audio ? afmt : vfmt);
    const size_t queuedBefore = s->QueuedCount();
    delegate->onQueue([&] {
      EXPECT_EQ(s->ProcessSample(bad(10)), c.status);
      // The second refusal returns the same status to its caller but adds no further report;
      // otherwise a source stuck on a bad format would send one error per sample.
      EXPECT_EQ(s->ProcessSample(bad(11)), c.status);
    });
    EXPECT_EQ(s->QueuedCount(), queuedBefore);
    delegate->drain();
    auto errors = delegate->errors();
    ASSERT_EQ(errors.size(), errorsBefore + 1);
    EXPECT_EQ(errors.back().domain(), NSOSStatusErrorDomain);
    EXPECT_EQ(errors.back().code(), c.status);
    EXPECT_EQ(delegate->refusedCount(), refusedBefore + 1) << "a refused sample, the sink goes on";
    // The next case opens the same path, so this sink has to be finished with its files first.
    delegate->onQueue([&] { sink->Shutdown(); });
    delegate->drain();
  }
  sink.reset();
}

// A stalled stream holds the others back only while their queued samples span no more than
// "maxDriftMsec".
// A save point whose push to storage fails (the side file is a pipe) reaches the events although the
// push runs in the background.
TEST_F(SinkTest, AFailedSavePointReachesTheEvents) {
  // The pipe is put in place before the sink opens its side file. Writing to it works, but fsync
  // on a pipe fails with EINVAL, which gives a storage error without a broken disk.
  ASSERT_EQ(::mkfifo((path + ".metadata").c_str(), 0600), 0);
  ASSERT_EQ(create(nullptr, testing::makeAudioSettings()), S_OK);
  start();
  std::vector<SampleBufferPtr> samples;
  for (int64_t p = 0; p < 120; ++p) samples.push_back(audio(p));  // 2.56 s: two save points
  feed(samples);
  stop();
  delegate->onQueue([&] { ASSERT_EQ(sink->BeginFinalize("{}"), S_OK); });
  delegate->drain();
  const auto errors = delegate->errors();
  ASSERT_FALSE(errors.empty());
  // Only the first error is pinned down; the number of reports is left open.
  EXPECT_EQ(errors[0].domain(), NSOSStatusErrorDomain);
  EXPECT_EQ(errors[0].code(), HRESULT_FROM_ERRNO(EINVAL));
  EXPECT_EQ(delegate->refusedCount(), 0) << "a failing disk is no refusal of one sample";
}

TEST_F(SinkTest, WaitForASilentStreamIsBoundedByMaxDrift) {
  struct Case {
    Value settings;
    size_t written;
  } cases[] = {
      {Value::object(), 0},                // 5000 ms by default: 20 frames (633 ms) wait
      {Value{{"maxDriftMsec", 100}}, 16},  // frames 16..19 span exactly 100 ms and wait
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    // Set before the sink is created, so the whole case runs under this limit.
    GlobalSettings::setInstance(c.settings);
    ASSERT_EQ(createBoth(), S_OK);
    start();
    std::vector<SampleBufferPtr> frames;
    for (int i = 0; i < 20; ++i) frames.push_back(video(i));
    feed(frames);
    // At the 100 ms limit frames are written while the queue spans more than that: frames 15 to 19
    // span 133 ms, so 15 goes out; 16 to 19 span 100 ms and stay. That makes 16 written and 4
    // queued. All 20 frames span 633 ms, below the default limit, so none is written.
    EXPECT_EQ(written().size(), c.written);
    EXPECT_EQ(streamFor(vfmt)->QueuedCount(), 20 - c.written);
    delegate->onQueue([&] { sink->Shutdown(); });
    delegate->drain();
  }
  sink.reset();
}

TEST_F(SinkTest, FinalisingWritesWhatWaitsBehindASilentStream) {
  ASSERT_EQ(createBoth(), S_OK);
  start();
  feed({video(0), video(1), video(2)});
  // Finalised straight from the started state, without a stop. No audio ever arrived, so the
  // finalisation itself has to end the wait for it.
  delegate->onQueue([&] { ASSERT_EQ(sink->BeginFinalize("{\"k\":1}"), S_OK); });
  EXPECT_EQ(written(), (Strings{"v0", "v1", "v2"}));
  // The silent audio stream does not make the finalisation fail.
  EXPECT_EQ(delegate->finalizeCount(), 1);
  EXPECT_TRUE(delegate->errors().empty());
  EXPECT_FALSE(std::filesystem::exists(path + ".metadata"));
  auto bytes = fixtures::readFileBytes(path);
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("{\"k\":1}"), std::string::npos);
}

TEST_F(SinkTest, ReopenedFileHandsOutItsLongestTrack) {
  ASSERT_EQ(createBoth(), S_OK);
  start();
  std::vector<SampleBufferPtr> samples;
  // A sample is indexed when its successor arrives, because that gives its duration. The last
  // sample of each track is therefore not counted: 30 frames of 33.3 ms make 1000 ms, and 19
  // packets of 21.3 ms make 405 ms.
  for (int i = 0; i < 31; ++i) samples.push_back(video(i));  // 30 indexed: 1000 ms
  for (int i = 0; i < 20; ++i) samples.push_back(audio(i));  // 19 indexed: 405 ms
  feed(samples);
  // Without the stop, frames later than the last audio packet would still be waiting and the video
  // duration would be too short.
  stop();
  delegate->drain();
  uint64_t videoMs = 0, audioMs = 0;
  EXPECT_EQ(sink->GetStreamDurationForMediaType("vide", &videoMs), S_OK);
  EXPECT_EQ(sink->GetStreamDurationForMediaType("soun", &audioMs), S_OK);
  EXPECT_EQ(videoMs, 1000u);
  EXPECT_EQ(audioMs, 405u);
  delegate->onQueue([&] { sink->Shutdown(); });  // crash-like end: no finalisation

  ASSERT_EQ(create(testing::makeVideoSettings(), testing::makeAudioSettings(), kAppend), S_OK);
  // The two tracks lasted 1000 and 405 ms; the longer one is handed out, so new samples can be
  // placed behind everything recorded.
  EXPECT_EQ(existingDuration, 1000u);
  EXPECT_EQ(sink->getDuration(), 1000u);
  std::optional<Value> props;
  ASSERT_EQ(sink->GetStreamPropertiesForMediaType("vide", &props), S_OK);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->value(AVVideoExpectedSourceFrameRateKey, 0), 30);
}

// getDuration is read on other threads while the writer queue writes.
TEST_F(SinkTest, DurationReadsRaceSafelyWithWriting) {
  ASSERT_EQ(createBoth(), S_OK);
  start();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      const uint64_t d = sink->getDuration();
      // The duration may stand still between two reads but must not fall, even when the writer is
      // in the middle of an update.
      EXPECT_GE(d, last);
      last = d;
    }
  });
  // One pair per call, so the writing is spread over many queue units and the reads fall between
  // and during them.
  for (int i = 0; i < 100; ++i) feed({video(i), audio(i)});
  stop();
  delegate->drain();
  // Set after the drain, so the reader runs alongside all of the writing. The join comes before
  // TearDown touches the sink.
  done = true;
  reader.join();
  EXPECT_GT(sink->getDuration(), 0u);
  EXPECT_EQ(delegate->endOfSegmentCount(), 1);
}

TEST(MarkerSampleFactoryTest, MarkersAreOneBufferRecognisedByIdentity) {
  auto a = g_markerSampleFactory.createMarkerSample(eMarkerType::MFSTREAMSINK_MARKER_ENDOFSEGMENT, nullptr);
  // Passing an existing sample makes no difference: the same shared marker comes back.
  auto b = g_markerSampleFactory.createMarkerSample(eMarkerType::MFSTREAMSINK_MARKER_ENDOFSEGMENT, &a);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(g_markerSampleFactory.createMarkerSample(static_cast<eMarkerType>(1), nullptr));
  SampleBufferPtr lookalike;
  // Built by the function that makes special samples, yet it is not the factory's own object. The
  // lookup succeeds and gives 0, meaning no marker, so content alone never ends a segment.
  ASSERT_EQ(MarkerSampleFactory::makeSpecialSample(lookalike), S_OK);
  uint32_t kind = 7;
  EXPECT_EQ(g_markerSampleFactory.getMarkerFromSample(lookalike.get(), &kind), S_OK);
  EXPECT_EQ(kind, 0u);
  EXPECT_EQ(g_markerSampleFactory.getMarkerFromSample(a.get(), &kind), S_OK);
  // The genuine marker gives a nonzero value, which leaves 0 free for ordinary samples.
  EXPECT_EQ(kind, 0x736F6530u);
}

TEST(Mp4StreamTest, NextSampleTimePrefersDecodingTime) {
  auto delegate = SinkTestDelegate::make();
  testing::TempDir dir;
  std::shared_ptr<CMp4Sink> sink;
  ASSERT_EQ(CMp4Sink::CreateInstance(delegate, CMp4FileNames(dir.file("t.mp4")), kNew,
                                     testing::makeVideoSettings(), nullptr, sink, 1000, nullptr),
            S_OK);
  std::shared_ptr<CMp4Stream> s;
  ASSERT_EQ(sink->GetStreamForMediaType(testing::syntheticVideoFormat(), s), S_OK);
  // Expected values are in units of 100 ns: 3/2 s is 15,000,000 and 2 s is 20,000,000. The
  // presentation time counts only when the decoding time is invalid; with neither, the result is
  // 0.
  struct Case {
    MediaTime dts, pts;
    int64_t expected;
  } cases[] = {
      {MediaTime::make(3, 2), MediaTime::make(2, 1), 15000000},
      {MediaTime::invalid(), MediaTime::make(2, 1), 20000000},
      {MediaTime::invalid(), MediaTime::invalid(), 0},
  };
  int64_t t = -1;
  delegate->onQueue([&] {
    // An empty stream has a status of its own, different from the one for a marker at the front.
    EXPECT_EQ(s->GetNextSampleTimestamp(&t), E_NO_SAMPLE_QUEUED);
    ASSERT_EQ(sink->Start(MediaTime::zero()), S_OK);
  });
  delegate->drain();
  for (auto& c : cases) {
    // Adding, reading and taking happen in one queue unit. Otherwise the work queued by
    // ProcessSample could take the sample before the checks see it.
    delegate->onQueue([&] {
      // Not started-work-driven: the stream is read directly before its queued unit runs.
      auto sample = SampleBuffer::make(nullptr, nullptr, 1, {{MediaTime::make(1, 30), c.pts, c.dts}});
      ASSERT_EQ(s->ProcessSample(sample), S_OK);
      EXPECT_EQ(s->GetNextSampleTimestamp(&t), S_OK);
      EXPECT_EQ(t, c.expected);
      SampleBufferPtr taken;
      EXPECT_EQ(s->GetNextSample(taken), S_OK);
      EXPECT_EQ(taken, sample);
      // The sample was the only one, so a second take finds the queue empty and fails.
      EXPECT_EQ(s->GetNextSample(taken), E_UNEXPECTED);
    });
  }
  delegate->onQueue([&] {
    // Flush queues an end marker. With no sample ahead of it, the next time asked for is that of
    // the marker, which has none.
    EXPECT_EQ(s->Flush(), S_OK);
    EXPECT_EQ(s->GetNextSampleTimestamp(&t), S_FALSE);  // the marker reached the front
    EXPECT_EQ(s->GetNextSampleTimestamp(nullptr), E_POINTER);
    sink->Shutdown();
  });
  delegate->drain();
}

}  // namespace
}  // namespace brevant

namespace brevant {
namespace {

// A frame whose time does not rise is dropped and reported once; the frames around it and the
// finalisation go on.
TEST_F(SinkTest, AFrameWhoseTimeDoesNotRiseIsDroppedAndReported) {
  // With video alone there is no other stream to wait for, so only the time check decides what is
  // written.
  ASSERT_EQ(create(testing::makeVideoSettings(), nullptr), S_OK);
  start();
  // The tag is independent of the time here, so a stale frame that slipped through would show up
  // as "v91" and not pass for a good one.
  auto stale = [&](int64_t frame, uint32_t tag) {
    return taggedSample(vfmt, videoTime(frame), videoTime(1), 'v', tag, false);
  };
  // v2 sets the last time to 66.7 ms. Tag 91 (33.3 ms) is earlier and 92 (66.7 ms) is equal; both
  // are dropped as one run with one report. v3 (100 ms) rises and ends the run, so 93 (0 ms)
  // starts a second run and brings the second report.
  feed({video(0), video(1), video(2), stale(1, 91), stale(2, 92), video(3), stale(0, 93)});
  delegate->onQueue([&] { ASSERT_EQ(sink->BeginFinalize("{}"), S_OK); });
  EXPECT_EQ(written(), (Strings{"v0", "v1", "v2", "v3"}));
  EXPECT_EQ(delegate->finalizeCount(), 1);
  const auto errors = delegate->errors();
  ASSERT_EQ(errors.size(), 2u) << "one report for each run of dropped frames";
  // Both reports count as refused samples, not as a failure of the sink, which is why the
  // finalisation above still succeeds.
  EXPECT_EQ(delegate->refusedCount(), 2);
  for (const auto& e : errors) {
    EXPECT_EQ(e.domain(), NSOSStatusErrorDomain);
    EXPECT_EQ(e.code(), E_INVALIDARG);
  }
}

}  // namespace
}  // namespace brevant
