// Slide capture with a recording: the event data of a slide on the recording's time line; a recording
// with slide capture on while no presentation program runs; and recordings while a fake presentation
// program shows slides in a window of the test desktop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Office/OfficeTestSupport.h"
#include "SessionTestSupport.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"
#include "Utils/Wallclock.h"
#include "support/RecordingInputs.h"

namespace brevant::test {
namespace {

TEST(SessionSlides, EventDataOnTheRecordingsTimeLine) {
  struct Case {
    MediaTime slide, start, offset;
    int64_t timestamp;
  };
  const std::vector<Case> cases = {
      {MediaTime(125, 10), MediaTime(100, 10), MediaTime(10000, 1000), 12500},  // 2.5 s in, 10 s before
      {MediaTime(112345, 10000), MediaTime(10, 1), MediaTime(0, 1000), 1234},
      {MediaTime(95, 10), MediaTime(10, 1), MediaTime(0, 1000), -500},     // written while starting
      {MediaTime(30, 1), MediaTime(20, 1), MediaTime(5000, 1000), 15000},  // a second segment
  };
  for (const Case& c : cases) {
    auto data = AggregateSession::slideEventData(
        Value{{"title", "T"}, {"description", "D"}, {"filePath", "/s/1.0.jpg"}}, c.slide, c.start, c.offset);
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)["timestamp"].get<int64_t>(), c.timestamp);
    EXPECT_EQ(
        *data,
        (Value{
            {"title", "T"}, {"slide-path", "/s/1.0.jpg"}, {"description", "D"}, {"timestamp", c.timestamp}}));
  }
  auto bare = AggregateSession::slideEventData(Value{{"filePath", "/s/2.0.jpg"}}, MediaTime(1, 1),
                                               MediaTime(1, 1), MediaTime(0, 1000));
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["title"], "");
  EXPECT_EQ((*bare)["description"], "");
  EXPECT_FALSE(AggregateSession::slideEventData(Value::object(), MediaTime::invalid(), MediaTime(1, 1),
                                                MediaTime(0, 1)));
}

TEST(SessionSlides, WithoutAPresentationProgramTheFolderIsMadeAndTheRecordingGoesOn) {
  testing::TempDir dir;
  GlobalSettings::setInstance(Value{{"recordingsDir", dir.path()}, {"capturePowerPoint", true}});
  FakeDevices fakes;
  auto mic = FakeCaptureDevice::microphone("mic");
  fakes.microphones->add(mic);
  // The session looks for the office in the world it is given, not on this machine, where the user may
  // have one open.
  auto looks = std::make_shared<std::atomic<int>>(0);
  SessionUnderTest sut(fakes.devices(), nullptr, noOffice([looks] {
                         ++*looks;
                         return std::vector<OfficeProcess>();
                       }));
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.setAudioDevice("mic"); }).ok);
  onMain([&] { sut.session->audioSettings = DictRef(testing::audioSettings().m_dict); });
  ASSERT_TRUE(sut.call([](AggregateSession& s) {
                   s.setRecordFilename("talk.mp4");
                   s.buildRecord();
                 })
                  .ok);
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.startRecord(); }).ok);
  ASSERT_TRUE(waitSamples(*mic, 100));
  const Report stopped = sut.call([](AggregateSession& s) { s.stopRecord(); });
  ASSERT_TRUE(stopped.ok) << stopped.text();
  const std::string slides = dir.path() + "/Slides/talk";
  EXPECT_TRUE(std::filesystem::is_directory(slides));
  EXPECT_TRUE(std::filesystem::is_empty(slides));
  EXPECT_GT(looks->load(), 0);
  const auto probed = fixtures::probe(dir.file("talk.mp4"));
  EXPECT_TRUE(probed.ok) << probed.raw;
  expectDecodes(dir.file("talk.mp4"));
  sut.shutDown();
  GlobalSettings::setInstance(Value::object());
}

// A recording of the fake camera and microphone while the fake program shows its slides in a window
// at the bounds it reports.
class SessionSlidesShowTest : public ::testing::Test {
 protected:
  static constexpr Rect kShow{40, 30, 240, 180};

  void SetUp() override {
    if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    ASSERT_TRUE(windows.ok()) << "no X server (run inside tests/env/with-desktop)";
    GlobalSettings::setInstance(Value{{"recordingsDir", dir.path()}, {"capturePowerPoint", true}});
    for (int i = 1; i <= 3; ++i)
      app->slides.push_back({{{true, "Title " + std::to_string(i)}, {true, "Body " + std::to_string(i)}}});
    app->showBounds = kShow;
    show = windows.open(int(kShow.x), int(kShow.y), int(kShow.width), int(kShow.height), kColours[0],
                        uint32_t(getpid()));
    fakes.cameras->add(camera);
    fakes.microphones->add(mic);
    sut = std::make_unique<SessionUnderTest>(
        fakes.devices(), nullptr, [app = app](const std::string&) -> PresentationAppPtr { return app; });
    selectCameraAndMicrophone(*sut);
  }
  void TearDown() override {
    for (auto* s : {other.get(), sut.get()})
      if (s) s->shutDown();
    Log::setCaptureForTesting(nullptr);
    GlobalSettings::setInstance(Value::object());
  }

  // Starts a segment; the engine clock's seconds just before the call and just after its success.
  std::pair<double, double> start() {
    const double before = Wallclock::currentTime().seconds();
    const Report r = sut->call([](AggregateSession& s) { s.startRecord(); });
    EXPECT_TRUE(r.ok) << r.text();
    const double after = Wallclock::currentTime().seconds();
    EXPECT_TRUE(waitSamples(*camera, 10));
    return {before, after};
  }
  // Shows slide `index` in its colour; the engine clock's seconds before the change.
  double showSlide(int index) {
    windows.paint(show, kColours[index - 1]);
    const double before = Wallclock::currentTime().seconds();
    app->update([index](FakePresentationApp& a) { a.slideIndex = index; });
    return before;
  }
  std::vector<Value> slideEvents() const {
    std::vector<Value> out;
    for (auto& [name, data] : sut->delegate->events())
      if (name == "capture-ppt") out.push_back(data);
    return out;
  }
  std::vector<std::string> slideFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir.path() + "/Slides/talk", ec))
      out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits for some poll ticks of the program (each asks it for the slide index).
  void letThePollRun() {
    const int q = app->queryCount();
    EXPECT_TRUE(eventually([&] { return app->queryCount() >= q + 5; }));
  }

  static constexpr uint32_t kColours[3] = {0xD02080, 0x20A040, 0x3050E0};
  testing::TempDir dir;
  TestWindows windows;
  xcb_window_t show = 0;
  std::shared_ptr<FakePresentationApp> app = std::make_shared<FakePresentationApp>();
  FakeDevices fakes;
  FakeCaptureDevicePtr camera = FakeCaptureDevice::camera("cam", 320, 240, 30);
  FakeCaptureDevicePtr mic = FakeCaptureDevice::microphone("mic");
  std::unique_ptr<SessionUnderTest> sut;
  std::unique_ptr<SessionUnderTest> other;
};

// Each slide is one "capture-ppt" with its texts, its JPEG in the recording's slide folder and its time
// counted on the recording's time line: from the segment's start, after the file's length before it. The
// length is the one the writer started the segment with, also when another session registers a shorter
// one meanwhile. A slide shown while the recording is paused gives nothing.
TEST_F(SessionSlidesShowTest, EachSlideIsAnEventWithItsFileAndItsTimeOnTheRecording) {
  ASSERT_TRUE(sut->call([](AggregateSession& s) {
                   s.setRecordFilename("talk.mp4");
                   s.buildRecord();
                 })
                  .ok);
  const auto [start1a, start1b] = start();
  const double set1 = showSlide(1);
  ASSERT_TRUE(eventually([&] { return slideEvents().size() == 1; }));
  const double got1 = Wallclock::currentTime().seconds();
  letThePollRun();
  EXPECT_EQ(slideEvents().size(), 1u) << "the same slide again gives nothing";

  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.pauseRecord(); }).ok);
  const double length1 = sut->session->mp4AssetWriter()->duration().seconds();
  EXPECT_GT(length1, 0.2);
  showSlide(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(slideEvents().size(), 1u) << "no slide while paused";
  EXPECT_EQ(slideFiles().size(), 1u);

  // The second segment starts with the slide shown now.
  const auto [start2a, start2b] = start();
  ASSERT_TRUE(eventually([&] { return slideEvents().size() == 2; }));
  const double got2 = Wallclock::currentTime().seconds();
  // A session that builds now registers a file of no length with the aligner.
  FakeDevices otherFakes;
  otherFakes.microphones->add(FakeCaptureDevice::microphone("mic-2"));
  other = std::make_unique<SessionUnderTest>(otherFakes.devices());
  ASSERT_TRUE(other->call([](AggregateSession& s) { s.setAudioDevice("mic-2"); }).ok);
  onMain([&] { other->session->audioSettings = DictRef(testing::audioSettings().m_dict); });
  ASSERT_TRUE(other
                  ->call([](AggregateSession& s) {
                    s.setRecordFilename("other.mp4");
                    s.buildRecord();
                  })
                  .ok);
  const double set3 = showSlide(3);
  ASSERT_TRUE(eventually([&] { return slideEvents().size() == 3; }));
  const double got3 = Wallclock::currentTime().seconds();
  ASSERT_TRUE(waitSamples(*camera, 10));  // the recording goes on past the last slide
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.stopRecord(); }).ok);

  const auto events = slideEvents();
  ASSERT_EQ(events.size(), 3u);
  // Slide -> the earliest and latest times it can have (ms): from a slide's change to its event, counted
  // from a segment's start, which is a sample's time: at most the start call's success, and earlier than
  // the call by no more than a sample's way to the session (0.5 s allowed). A segment's first slide is
  // the one shown at its start.
  struct Bounds {
    double low, high;
  };
  const Bounds bounds[3] = {
      {(set1 - start1b) * 1000, (got1 - start1a + 0.5) * 1000},
      {length1 * 1000, (length1 + got2 - start2a + 0.5) * 1000},
      {(length1 + set3 - start2b) * 1000, (length1 + got3 - start2a + 0.5) * 1000},
  };
  const auto probed = fixtures::probe(dir.file("talk.mp4"));
  ASSERT_TRUE(probed.ok) << probed.raw;
  expectDecodes(dir.file("talk.mp4"));
  const std::vector<std::string> files = slideFiles();
  ASSERT_EQ(files.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("slide " + std::to_string(i + 1));
    const Value& e = events[size_t(i)];
    ASSERT_EQ(e.size(), 4u) << e.dump();
    EXPECT_EQ(e["title"], "Title " + std::to_string(i + 1));
    EXPECT_EQ(e["description"], "Body " + std::to_string(i + 1) + "\n");
    ASSERT_TRUE(e["timestamp"].is_number_integer()) << e.dump();
    const int64_t ts = e["timestamp"].get<int64_t>();
    EXPECT_GE(double(ts), bounds[i].low - 1);
    EXPECT_LE(double(ts), bounds[i].high);
    EXPECT_LE(double(ts), probed.formatDuration * 1000) << "within the recording";
    ASSERT_TRUE(e["slide-path"].is_string());
    const std::string path = e["slide-path"];
    EXPECT_EQ(path, files[size_t(i)]);
    EXPECT_EQ(std::filesystem::path(path).parent_path(),
              std::filesystem::path(dir.path()) / "Slides" / "talk");
    auto pic = readJpeg(path);
    ASSERT_TRUE(pic) << path;
    EXPECT_EQ(pic->width, int(kShow.width));
    EXPECT_EQ(pic->height, int(kShow.height));
    EXPECT_TRUE(near(pic->at(120, 90), kColours[i])) << "the slide's own picture";
  }
}

// A slide that comes while the session has no delegate is not announced, and its file goes.
TEST_F(SessionSlidesShowTest, WithoutADelegateTheSlideFileIsRemoved) {
  std::mutex m;
  int uninitialised = 0;
  // The capture goes before what it writes into, on every way out of the test.
  struct StopCapture {
    ~StopCapture() { Log::setCaptureForTesting(nullptr); }
  } stopCapture;
  Log::setCaptureForTesting([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(m);
    uninitialised += l.find("unititialized slide callback") != std::string::npos;
  });
  ASSERT_TRUE(sut->call([](AggregateSession& s) {
                   s.setRecordFilename("talk.mp4");
                   s.buildRecord();
                 })
                  .ok);
  start();
  onMain([&] { sut->session->setDelegate(std::weak_ptr<AppEventsDelegate>()); });
  showSlide(1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return uninitialised == 1;
  }));
  EXPECT_TRUE(eventually([&] { return slideFiles().empty(); }));
  onMain([&] { sut->session->setDelegate(sut->delegate); });
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.stopRecord(); }).ok);
  EXPECT_TRUE(slideEvents().empty());
  EXPECT_TRUE(slideFiles().empty());
  const auto probed = fixtures::probe(dir.file("talk.mp4"));
  EXPECT_TRUE(probed.ok) << probed.raw;
  expectDecodes(dir.file("talk.mp4"));
}

}  // namespace
}  // namespace brevant::test
