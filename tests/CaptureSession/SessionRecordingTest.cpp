// Recordings of a fake camera and a fake microphone through the capture session, checked with ffprobe
// and ffmpeg: frames in order, the end of a recording, a second build, the shut-down without a stop and
// a device that fails while recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Mp4Writer/Mp4AssetWriter.h"
#include "Mp4Writer/Mp4PathClaim.h"
#include "SessionTestSupport.h"
#include "Utils/GlobalSettings.h"
#include "support/RecordingInputs.h"

namespace brevant::test {
namespace {

class SessionRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    GlobalSettings::setInstance(Value{{"recordingsDir", dir.path()}});
    fakes.cameras->add(camera);
    fakes.microphones->add(mic);
    newSession();
  }
  // A session of the camera and the microphone in `sut`, after the shut-down of the one before.
  void newSession() {
    if (sut) sut->shutDown();
    sut = std::make_unique<SessionUnderTest>(fakes.devices());
    selectCameraAndMicrophone(*sut);
  }
  void TearDown() override {
    if (sut) sut->shutDown();
    GlobalSettings::setInstance(Value::object());
  }

  Report build(const std::string& name) {
    return sut->call([&](AggregateSession& s) {
      s.setRecordFilename(name);
      s.buildRecord();
    });
  }
  // The frame numbers of the file's video track, in stored order.
  std::vector<int> frameNumbers(const std::string& path) {
    std::vector<int> numbers;
    for (const auto& f : decodeLuma(path, 320, 240)) numbers.push_back(readFrameNumber(f.data(), 320, 240));
    return numbers;
  }
  // The encoder covers the time from a segment's start to its first frame with copies of that frame;
  // past those, every frame comes once and in order.
  static void expectRising(const std::vector<int>& numbers, int segments = 1) {
    int repeats = 0;
    for (size_t i = 1; i < numbers.size(); ++i) {
      ASSERT_LE(numbers[i - 1], numbers[i]) << "frame " << i << " of " << numbers.size();
      if (numbers[i - 1] == numbers[i] && (i < 2 || numbers[i - 2] != numbers[i])) ++repeats;
      if (i >= 3) {
        ASSERT_NE(numbers[i - 3], numbers[i]) << "frame " << i << " stored four times";
      }
    }
    EXPECT_LE(repeats, segments);
  }

  // The names in the recordings folder, sorted.
  std::vector<std::string> folderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Another session, of a microphone of its own and, when `cameraId` is given, a camera of its own with
  // the video settings of `sut`.
  std::unique_ptr<SessionUnderTest> otherSession(const std::string& micId, const std::string& cameraId = "") {
    fakes.microphones->add(FakeCaptureDevice::microphone(micId));
    auto other = std::make_unique<SessionUnderTest>(fakes.devices());
    if (!cameraId.empty()) {
      fakes.cameras->add(FakeCaptureDevice::camera(cameraId));
      EXPECT_TRUE(other->call([&](AggregateSession& s) { s.setVideoDevice(cameraId); }).ok);
    }
    EXPECT_TRUE(other->call([&](AggregateSession& s) { s.setAudioDevice(micId); }).ok);
    onMain([&] {
      if (!cameraId.empty()) other->session->videoSettings = testing::videoSettings(320, 240, 30);
      other->session->audioSettings = DictRef(testing::audioSettings().m_dict);
    });
    return other;
  }

  testing::TempDir dir;
  FakeDevices fakes;
  FakeCaptureDevicePtr camera = FakeCaptureDevice::camera("cam");
  FakeCaptureDevicePtr mic = FakeCaptureDevice::microphone("mic");
  std::unique_ptr<SessionUnderTest> sut;
};

TEST_F(SessionRecordingTest, CameraFramesArriveInOrderNoneTwice_AndAFinishedRecordingNeedsANewBuild) {
  const std::string path = dir.file("cam.mp4");
  const Report built = build("cam.mp4");
  ASSERT_TRUE(built.ok) << built.text();
  EXPECT_EQ(built.value, (Value{{"path", path}, {"id", sut->session->sessionId}}));
  const Report started = sut->call([](AggregateSession& s) { s.startRecord(); });
  ASSERT_TRUE(started.ok) << started.text();
  EXPECT_EQ(started.value, built.value);
  ASSERT_TRUE(waitSamples(*camera, 60));
  const Report stopped = sut->call([](AggregateSession& s) { s.stopRecord(Value{{"title", "talk"}}); });
  ASSERT_TRUE(stopped.ok) << stopped.text();
  EXPECT_EQ(sut->session->mp4AssetWriter(), nullptr);
  EXPECT_FALSE(testing::fileExists(path + ".metadata"));

  const auto probed = fixtures::probe(path);
  ASSERT_TRUE(probed.ok) << probed.raw;
  ASSERT_EQ(probed.streams.size(), 2u) << probed.raw;
  expectDecodes(path);
  const auto numbers = frameNumbers(path);
  EXPECT_GE(numbers.size(), 50u);
  expectRising(numbers);
  for (const auto& s : probed.streams) EXPECT_NEAR(s.duration, probed.formatDuration, 0.05) << s.codecType;

  // The finished file is not written again; the capture goes on for the next build.
  const Report again = sut->call([](AggregateSession& s) { s.startRecord(); });
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.error.localizedDescription(), "mp4AssetWriter not initialized");
  onMain([&] { EXPECT_TRUE(sut->session->captureSession && sut->session->captureSession->isRunning()); });
  ASSERT_TRUE(build("next.mp4").ok);
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.startRecord(); }).ok);
  ASSERT_TRUE(waitSamples(*camera, 10));
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.stopRecord(); }).ok);
  expectDecodes(dir.file("next.mp4"));
}

TEST_F(SessionRecordingTest, StartWithoutBuildBuilds_ASecondBuildPausesAndContinuesTheFile) {
  const std::string path = dir.file("twice.mp4");
  onMain([&] {
    sut->session->setRecordFilename("twice.mp4");
    sut->session->startSharedSession(ClientType::clientTypePreview);
  });
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.startRecord(); }).ok);
  ASSERT_TRUE(waitSamples(*camera, 30));
  auto first = sut->session->mp4AssetWriter();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(build("twice.mp4").ok);
  EXPECT_NE(sut->session->mp4AssetWriter(), first);
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.startRecord(); }).ok);
  ASSERT_TRUE(waitSamples(*camera, 30));
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.stopRecord(); }).ok);

  expectDecodes(path);
  const auto numbers = frameNumbers(path);
  EXPECT_GE(numbers.size(), 45u);
  expectRising(numbers, 2);
}

// A recording that is over leaves the aligned sessions: another session's start is not held back by it.
TEST_F(SessionRecordingTest, AFinishedRecordingDoesNotHoldBackAnotherSessionsStart) {
  GlobalSettings::setInstance(Value{{"recordingsDir", dir.path()}, {"sinkStartTimeout", 3000}});
  auto mic2 = FakeCaptureDevice::microphone("mic2");
  fakes.microphones->add(mic2);
  SessionUnderTest other(fakes.devices());
  ASSERT_TRUE(other.call([](AggregateSession& s) { s.setAudioDevice("mic2"); }).ok);
  onMain([&] { other.session->audioSettings = DictRef(testing::audioSettings().m_dict); });

  ASSERT_TRUE(build("first.mp4").ok);
  const Report builtOther = other.call([](AggregateSession& s) {
    s.setRecordFilename("second.mp4");
    s.buildRecord();
  });
  ASSERT_TRUE(builtOther.ok) << builtOther.text();
  const size_t before = sut->delegate->reportCount(), beforeOther = other.delegate->reportCount();
  onMain([&] {
    sut->session->startRecord();
    other.session->startRecord();
  });
  ASSERT_TRUE(sut->waitReport(before).ok);
  ASSERT_TRUE(other.waitReport(beforeOther).ok);
  ASSERT_TRUE(waitSamples(*camera, 15));
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.stopRecord(); }).ok);
  ASSERT_TRUE(other.call([](AggregateSession& s) { s.pauseRecord(); }).ok);

  const Report started = other.call([](AggregateSession& s) { s.startRecord(); }, 2.5);
  EXPECT_TRUE(started.ok) << started.text();
  ASSERT_TRUE(waitSamples(*mic2, 30));
  ASSERT_TRUE(other.call([](AggregateSession& s) { s.stopRecord(); }).ok);
  expectDecodes(dir.file("second.mp4"));
  other.shutDown();
}

TEST_F(SessionRecordingTest, APauseLeavesOutWhatCameMeanwhile_CancelRemovesTheFiles) {
#if defined(__SANITIZE_THREAD__)
  // It counts the camera's frames around a pause at 30 fps; ThreadSanitizer's slowdown lets the pause
  // and the frames overtake each other. The plain and ASan runs cover it.
  GTEST_SKIP() << "not under ThreadSanitizer: frame counts around a pause need real time";
#endif
  const std::string path = dir.file("paused.mp4");
  ASSERT_TRUE(build("paused.mp4").ok);
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.startRecord(); }).ok);
  ASSERT_TRUE(waitSamples(*camera, 20));
  auto writer = sut->session->mp4AssetWriter();
  const Report paused = sut->call([](AggregateSession& s) { s.pauseRecord(); });
  ASSERT_TRUE(paused.ok) << paused.text();
  EXPECT_EQ(paused.value, (Value{{"path", path}, {"id", sut->session->sessionId}}));
  const int64_t pausedAt = camera->delivered.load();
  ASSERT_TRUE(waitSamples(*camera, 15));
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.startRecord(); }).ok);
  EXPECT_EQ(sut->session->mp4AssetWriter(), writer);
  ASSERT_TRUE(waitSamples(*camera, 20));
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.stopRecord(); }).ok);

  expectDecodes(path);
  const auto numbers = frameNumbers(path);
  expectRising(numbers, 2);
  // One jump over the frames that came while paused.
  int jumps = 0;
  for (size_t i = 1; i < numbers.size(); ++i) jumps += numbers[i] - numbers[i - 1] > 5;
  EXPECT_EQ(jumps, 1);
  EXPECT_TRUE(std::none_of(numbers.begin(), numbers.end(),
                           [&](int n) { return n > pausedAt + 2 && n < pausedAt + 12; }));

  // A cancelled recording takes its files with it and gives the capture up.
  const std::string gone = dir.file("gone.mp4");
  ASSERT_TRUE(build("gone.mp4").ok);
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.startRecord(); }).ok);
  ASSERT_TRUE(waitSamples(*camera, 20));
  const Report cancelled = sut->call([](AggregateSession& s) { s.cancelRecord(); });
  ASSERT_TRUE(cancelled.ok) << cancelled.text();
  EXPECT_TRUE(eventually([&] {
    return !testing::fileExists(gone) && !testing::fileExists(gone + ".metadata") &&
           !testing::fileExists(gone + ".mediatypes") && !testing::fileExists(dir.file("gone.jpg"));
  }));
  EXPECT_EQ(sut->session->mp4AssetWriter(), nullptr);
  EXPECT_EQ(camera->running.load(), 0);
  const Report after = sut->call([](AggregateSession& s) { s.startRecord(); });
  ASSERT_FALSE(after.ok);
  EXPECT_EQ(after.error.localizedDescription(), "Capture session is not running");
  // Nothing left to remove: still a success.
  EXPECT_TRUE(sut->call([](AggregateSession& s) { s.cancelRecord(); }).ok);
}

// A registered session that never starts holds the others back until the start time-out.
TEST_F(SessionRecordingTest, AStartNobodyJoinsTimesOut) {
  GlobalSettings::setInstance(Value{{"recordingsDir", dir.path()}, {"sinkStartTimeout", 300}});
  auto mic2 = FakeCaptureDevice::microphone("mic2");
  fakes.microphones->add(mic2);
  SessionUnderTest idle(fakes.devices());
  ASSERT_TRUE(idle.call([](AggregateSession& s) { s.setAudioDevice("mic2"); }).ok);
  onMain([&] { idle.session->audioSettings = DictRef(testing::audioSettings().m_dict); });
  ASSERT_TRUE(idle.call([](AggregateSession& s) {
                    s.setRecordFilename("idle.mp4");
                    s.buildRecord();
                  })
                  .ok);
  ASSERT_TRUE(build("waiting.mp4").ok);
  const Report r = sut->call([](AggregateSession& s) { s.startRecord(); });
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.localizedDescription(), "time aligner: session timed out to start after 300 msec");
  idle.shutDown();
}

TEST_F(SessionRecordingTest, ShutDownWithoutStopLeavesARecoverableFile) {
  const std::string path = dir.file("crash.mp4");
  ASSERT_TRUE(build("crash.mp4").ok);
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.startRecord(); }).ok);
  ASSERT_TRUE(waitSamples(*camera, 30));
  const size_t before = sut->delegate->reportCount();
  sut->shutDown();
  ASSERT_GT(sut->delegate->reportCount(), before);
  EXPECT_TRUE(sut->delegate->reports()[before].ok) << sut->delegate->reports()[before].text();
  EXPECT_EQ(sut->session->mp4AssetWriter(), nullptr);
  EXPECT_EQ(camera->running.load(), 0);
  EXPECT_TRUE(testing::fileExists(path + ".metadata"));
  EXPECT_TRUE(testing::fileExists(path + ".mediatypes"));

  ASSERT_NO_THROW(Mp4AssetWriter::recover(nullptr, path, std::nullopt).wait());
  const auto probed = fixtures::probe(path);
  ASSERT_TRUE(probed.ok) << probed.raw;
  EXPECT_EQ(probed.streams.size(), 2u) << probed.raw;
  expectDecodes(path);
  std::weak_ptr<AggregateSession> weak = sut->session;
  sut.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST_F(SessionRecordingTest, ADeviceFailureReachesTheEvents_WhatCameBeforeIsKept) {
  const std::string path = dir.file("fail.mp4");
  ASSERT_TRUE(build("fail.mp4").ok);
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.startRecord(); }).ok);
  ASSERT_TRUE(waitSamples(*camera, 45));
  const size_t before = sut->delegate->reportCount();
  mic->failStreams("the source is gone");
  const Report failure = sut->waitReport(before);
  ASSERT_FALSE(failure.ok);
  EXPECT_EQ(failure.error.localizedDescription(), "Capture session runtime error: 'the source is gone'");
  const int64_t framesAtFailure = camera->delivered.load();
  ASSERT_TRUE(waitSamples(*camera, 15));
  const Report stopped = sut->call([](AggregateSession& s) { s.stopRecord(); });
  ASSERT_TRUE(stopped.ok) << stopped.text();

  const auto probed = fixtures::probe(path);
  ASSERT_TRUE(probed.ok) << probed.raw;
  ASSERT_EQ(probed.streams.size(), 2u) << probed.raw;
  expectDecodes(path);
  // Recording stopped taking samples at the failure; the frames before it are all there.
  const auto numbers = frameNumbers(path);
  ASSERT_FALSE(numbers.empty());
  expectRising(numbers);
  EXPECT_LE(numbers.back(), framesAtFailure + 1);
  EXPECT_GE(numbers.back(), framesAtFailure - 3);
  // Both tracks end at the failure, with what each had before it.
  for (const auto& s : probed.streams) EXPECT_GT(s.duration, 1.0) << s.codecType;
  EXPECT_NEAR(probed.streams[0].duration, probed.streams[1].duration, 0.05);
}

// The system takes a path up to its first NUL byte: such a name would record into, or cancel away, the
// file named by what stands before it. It is refused before anything is made.
TEST_F(SessionRecordingTest, AFileNameWithANulByteIsRefused_NothingIsMadeOrRemovedUnderTheCutName) {
  const std::string name("take\0one.mp4", 12);
  // The capture runs for a preview, so that a start builds the recording itself.
  onMain([&] { sut->session->startSharedSession(ClientType::clientTypePreview); });
  for (const char* op : {"buildRecord", "startRecord"}) {
    SCOPED_TRACE(op);
    const Report r = std::string(op) == "buildRecord" ? build(name) : sut->call([&](AggregateSession& s) {
      s.setRecordFilename(name);
      s.startRecord();
    });
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.domain(), EngineError::domain());
    EXPECT_EQ(r.error.localizedDescription(), "the file name holds a NUL byte");
    EXPECT_EQ(folderNames(), std::vector<std::string>{});
  }
  EXPECT_EQ(sut->session->mp4AssetWriter(), nullptr);

  // A file of the cut name is someone else's: a cancel of the refused recording leaves it.
  std::ofstream(dir.file("take")) << "not a recording";
  EXPECT_TRUE(sut->call([](AggregateSession& s) { s.cancelRecord(); }).ok);
  EXPECT_EQ(folderNames(), std::vector<std::string>{"take"});
  EXPECT_EQ(testing::fileSize(dir.file("take")), 15);
}

// One file, one live recording: another session naming it, by whatever path, is refused before it makes
// anything, and its cancel removes nothing; the recording goes on whole. Once that recording is over,
// the file may be built again.
TEST_F(SessionRecordingTest, AFileALiveRecordingHoldsIsRefusedToAnotherSessionByAnyPath_FreeOnceItIsOver) {
  auto other = otherSession("mic2", "cam2");
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_directory_symlink(dir.path(), dir.file("link"));
  const std::string path = dir.file("same.mp4");
  ASSERT_TRUE(build("same.mp4").ok);
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.startRecord(); }).ok);
  ASSERT_TRUE(waitSamples(*camera, 30));

  for (const std::string name :
       {"same.mp4", "./same.mp4", "sub/../same.mp4", "link/same.mp4", "link/sub/../link/same.mp4"}) {
    SCOPED_TRACE(name);
    const Report refused = other->call([&](AggregateSession& s) {
      s.setRecordFilename(name);
      s.buildRecord();
    });
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.domain(), EngineError::domain());
    EXPECT_EQ(refused.error.localizedDescription(),
              "the file is being recorded by another writer: " + dir.file(name));
    EXPECT_EQ(other->session->mp4AssetWriter(), nullptr);
    // Not even its capture started: a second screen input would disturb the running one.
    onMain([&] { EXPECT_EQ(other->session->captureSession, nullptr); });
  }
  EXPECT_TRUE(other->call([](AggregateSession& s) { s.cancelRecord(); }).ok);
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("sub")));
  ASSERT_TRUE(testing::fileExists(path + ".metadata"));
  ASSERT_TRUE(waitSamples(*camera, 30));
  const Report stopped = sut->call([](AggregateSession& s) { s.stopRecord(Value{{"by", "first"}}); });
  ASSERT_TRUE(stopped.ok) << stopped.text();

  // The file is the first session's alone: both its tracks, of one length, and its stop information.
  const auto probed = fixtures::probe(path);
  ASSERT_TRUE(probed.ok) << probed.raw;
  ASSERT_EQ(probed.streams.size(), 2u) << probed.raw;
  expectDecodes(path);
  expectRising(frameNumbers(path));
  for (const auto& s : probed.streams) EXPECT_NEAR(s.duration, probed.formatDuration, 0.1) << s.codecType;
  EXPECT_EQ(folderNames(), (std::vector<std::string>{"link", "same.mp4", "sub"}));

  // Cancelled, the recording is over: the name is free for the other session.
  ASSERT_TRUE(build("free.mp4").ok);
  ASSERT_FALSE(other
                   ->call([](AggregateSession& s) {
                     s.setRecordFilename("free.mp4");
                     s.buildRecord();
                   })
                   .ok);
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.cancelRecord(); }).ok);
  const Report rebuilt = other->call([](AggregateSession& s) {
    s.setRecordFilename("link/free.mp4");
    s.buildRecord();
  });
  ASSERT_TRUE(rebuilt.ok) << rebuilt.text();
  ASSERT_TRUE(other->call([](AggregateSession& s) { s.startRecord(); }).ok);
  ASSERT_TRUE(eventually([&] { return testing::fileSize(dir.file("free.mp4.metadata")) > 32 * 40; }));
  ASSERT_TRUE(other->call([](AggregateSession& s) { s.stopRecord(); }).ok);
  const auto free = fixtures::probe(dir.file("free.mp4"));
  ASSERT_TRUE(free.ok) << free.raw;
  EXPECT_EQ(free.streams.size(), 2u) << free.raw;
  expectDecodes(dir.file("free.mp4"));
  other->shutDown();
}

// A recording that is over with nothing written leaves nothing: no 48-byte head that recovery refuses,
// no side files. A file continued from an earlier recording keeps what it held.
TEST_F(SessionRecordingTest, ARecordingOverWithNothingWrittenLeavesNoFile_AContinuedFileKeepsItsContent) {
  GlobalSettings::setInstance(Value{{"recordingsDir", dir.path()}, {"sinkStartTimeout", 300}});
  struct Case {
    const char* name;
    std::function<void()> end;
    bool shutsDown = false;
  } cases[] = {
      {"stopRecord",
       [this] {
         const Report r = sut->call([](AggregateSession& s) { s.stopRecord(); });
         EXPECT_FALSE(r.ok) << "a stop of nothing is an error";
       }},
      {"cancelRecord", [this] { EXPECT_TRUE(sut->call([](AggregateSession& s) { s.cancelRecord(); }).ok); }},
      {"a start that fails, then stopRecord",
       [this] {
         // Another session registered that never starts: the common start times out.
         auto idle = otherSession("idle-mic");
         ASSERT_TRUE(idle->call([](AggregateSession& s) {
                           s.setRecordFilename("idle.mp4");
                           s.buildRecord();
                         })
                         .ok);
         const Report started = sut->call([](AggregateSession& s) { s.startRecord(); });
         EXPECT_FALSE(started.ok);
         (void)sut->call([](AggregateSession& s) { s.stopRecord(); });
         idle->shutDown();
       }},
      {"shutDown", [this] { sut->shutDown(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    newSession();
    const Report built = build("empty.mp4");
    ASSERT_TRUE(built.ok) << built.text();
    ASSERT_EQ(testing::fileSize(dir.file("empty.mp4")), 48);
    c.end();
    // A failure of the writer reaches the delegate as it happens, ahead of the report of the operation
    // that ends the recording.
    EXPECT_TRUE(eventually([&] { return !Mp4PathClaim::isClaimed(dir.file("empty.mp4")); }));
    EXPECT_EQ(sut->session->mp4AssetWriter(), nullptr);
    EXPECT_EQ(folderNames(), std::vector<std::string>{});
    if (c.shutsDown) sut.reset();
  }

  // Recorded, then shut down: a recoverable file. A build of it and a stop with nothing new keep it.
  const std::string kept = dir.file("kept.mp4");
  newSession();
  ASSERT_TRUE(build("kept.mp4").ok);
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.startRecord(); }).ok);
  ASSERT_TRUE(waitSamples(*camera, 30));
  newSession();
  const auto before = fixtures::readFileBytes(kept);
  ASSERT_GT(before.size(), 1000u);
  ASSERT_TRUE(build("kept.mp4").ok);
  (void)sut->call([](AggregateSession& s) { s.stopRecord(); });
  ASSERT_TRUE(eventually([&] { return !Mp4PathClaim::isClaimed(kept); }));
  ASSERT_GT(testing::fileSize(kept), 1000);
  if (testing::fileExists(kept + ".metadata")) {
    ASSERT_NO_THROW(Mp4AssetWriter::recover(nullptr, kept, std::nullopt).wait());
  }
  const auto probed = fixtures::probe(kept);
  ASSERT_TRUE(probed.ok) << probed.raw;
  EXPECT_EQ(probed.streams.size(), 2u) << probed.raw;
  EXPECT_GT(probed.formatDuration, 0.5);
  expectDecodes(kept);
}

}  // namespace
}  // namespace brevant::test
