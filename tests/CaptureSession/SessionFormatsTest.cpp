// The capture session's format, settings, region and encoder operations: their failure texts, the lists
// for a fake camera and microphone and for the test desktop's screen, and a screen recording whose
// region fits the output to an odd size.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/Display/DisplayBackend.h"
#include "Platform/Media/MediaSettingsKeys.h"
#include "SessionTestSupport.h"
#include "Utils/GlobalSettings.h"

namespace brevant::test {
namespace {

// Runs session operations one at a time and checks the Report each gives and the settings it
// leaves. The fake devices are registered before the session is built from them, and a test then
// chooses a device by id before it lists or sets that device's types. The derived screen fixture
// adds a display uuid and a recordings directory, and its test goes on from type and region to a
// recorded file that is probed. The steps inside a test share one session, so their order matters.
class SessionFormatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes.cameras->add(camera);
    fakes.microphones->add(mic);
    sut = std::make_unique<SessionUnderTest>(fakes.devices());
  }
  // Also runs when the derived SetUp skips before the session is made, hence the null check. The
  // settings are emptied so that a recordingsDir set by one test doesn't reach the next.
  void TearDown() override {
    if (sut) sut->shutDown();
    GlobalSettings::setInstance(Value::object());
  }
  Report run(const std::function<void(AggregateSession&)>& op) { return sut->call(op); }
  // Copies the dictionary inside onMain, so the caller compares its own value while the session
  // goes on. A session without settings of that kind gives a null Value.
  Value settingsOnMain(bool video) {
    Value out;
    onMain([&] {
      auto& s = video ? sut->session->videoSettings : sut->session->audioSettings;
      out = s ? s->m_dict : Value();
    });
    return out;
  }

  FakeDevices fakes;
  FakeCaptureDevicePtr camera = FakeCaptureDevice::camera("cam", 320, 240, 30);
  FakeCaptureDevicePtr mic = FakeCaptureDevice::microphone("mic", 48000, 2);
  // Declared last and so destroyed first, while the fakes it was built from still exist.
  std::unique_ptr<SessionUnderTest> sut;
};

// The fixture has registered both fakes, but no operation here chooses one, so the session works
// without a device.
TEST_F(SessionFormatsTest, FailureTextsWithoutDevices) {
  struct Case {
    const char* name;
    std::function<void(AggregateSession&)> op;
    const char* message;
  };
  // The cases run in this order on one session, so what one leaves in the settings is still there
  // for the next.
  const std::vector<Case> cases = {
      {"video list", [](AggregateSession& s) { s.getVideoInputTypeList(); }, "Screen Video input is disabled for session"},
      {"video type", [](AggregateSession& s) { s.setVideoType("1280 720 p 30 1111970369"); },
       "Invalid video input configuration"},
      {"bad type", [](AggregateSession& s) { s.setVideoType("1280 720 p"); }, "Invalid video format: 1280 720 p"},
      {"region", [](AggregateSession& s) { s.setVideoCaptureRegion(Value::object()); },
       "Failed to retreive display resolution"},
      {"audio list", [](AggregateSession& s) { s.getAudioInputTypeList(); }, "No audio device"},
      {"audio type", [](AggregateSession& s) { s.setAudioType("48000.0 16 2"); }, "Invalid audio input configuration"},
  };
  for (const Case& c : cases) {
    const Report r = run(c.op);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error.localizedDescription(), c.message) << c.name;
    EXPECT_EQ(r.error.domain(), "com.tesmora.brevant.EngineError") << c.name;
  }
  // The settings changed before the checks stay.
  EXPECT_EQ(settingsOnMain(false)[AVSampleRateKey], 48000.0);
  // The width comes from the "video type" case. The "bad type" string after it, which stops after
  // three fields, did not replace it.
  EXPECT_EQ(settingsOnMain(true)[AVVideoWidthKey], 1280);
}

TEST_F(SessionFormatsTest, CameraAndMicrophoneListsAndTypes) {
  ASSERT_TRUE(run([](AggregateSession& s) { s.setVideoDevice("cam"); }).ok);
  ASSERT_TRUE(run([](AggregateSession& s) { s.setAudioDevice("mic"); }).ok);

  const Report video = run([](AggregateSession& s) { s.getVideoInputTypeList(); });
  ASSERT_TRUE(video.ok) << video.text();
  // The value is tested before it is dereferenced, and the list must have an entry for the [0]
  // below.
  ASSERT_TRUE(video.value && video.value->is_array() && !video.value->empty());
  const Value& first = (*video.value)[0];
  EXPECT_EQ(first["width"], 320);
  EXPECT_EQ(first["height"], 240);
  // The listed description goes back into setVideoType unchanged: what the list offers must be
  // accepted as a choice.
  const std::string description = first["description"].get<std::string>();
  EXPECT_TRUE(run([&](AggregateSession& s) { s.setVideoType(description); }).ok);
  // This string has all five fields but a size other than the fake camera's 320 x 240, and the
  // error repeats it whole.
  const Report wrong = run([](AggregateSession& s) { s.setVideoType("640 480 progressive 30 875704438"); });
  EXPECT_EQ(wrong.error.localizedDescription(), "Invalid video format: 640 480 progressive 30 875704438");

  const Report audio = run([](AggregateSession& s) { s.getAudioInputTypeList(); });
  ASSERT_TRUE(audio.ok) << audio.text();
  ASSERT_EQ(audio.value->size(), 1u);
  const std::string audioDescription = (*audio.value)[0]["description"].get<std::string>();
  // rfind with position 0 can match only at the start, so this is a prefix test. The rate is
  // written with its decimal, "48000.0", and the space keeps a longer number from passing.
  EXPECT_EQ(audioDescription.rfind("48000.0 ", 0), 0u) << audioDescription;
  EXPECT_TRUE(run([&](AggregateSession& s) { s.setAudioType(audioDescription); }).ok);
  // The whole dictionary is compared, so an extra key fails too. The format id is the one the
  // audio encoder list gives for "MPEG AAC".
  EXPECT_EQ(settingsOnMain(false), (Value{{AVFormatIDKey, 1633772320u}, {AVSampleRateKey, 48000.0},
                                          {AVNumberOfChannelsKey, 2}}));
  // The rate lacks the ".0" of the listed descriptions. With a microphone chosen the text differs
  // from the "Invalid audio input configuration" given without one.
  const Report noFormat = run([](AggregateSession& s) { s.setAudioType("48000 16 2"); });
  EXPECT_EQ(noFormat.error.localizedDescription(), "Invalid format 48000 16 2");
}

TEST_F(SessionFormatsTest, EncoderListsAndConfiguration) {
  const Report v = run([](AggregateSession& s) { s.getVideoEncoderList(); });
  ASSERT_TRUE(v.ok);
  // The exact text is compared, so key order counts. The video id is a string, while the audio id
  // below is a number.
  EXPECT_EQ(v.value->dump(), R"([{"encoder_id":"avc1","friendly_name":"H264 Encoder"}])");
  const Report a = run([](AggregateSession& s) { s.getAudioEncoderList(); });
  EXPECT_EQ(a.value->dump(), R"([{"encoder_id":1633772320,"friendly_name":"MPEG AAC"}])");

  ASSERT_TRUE(run([](AggregateSession& s) {
                s.setVideoEncoderConfig(Value{{"bitrate", 2000000}, {"profile", "High"}});
              }).ok);
  // The encoder is chosen after the configuration, and the checks below show that the bit rate and
  // profile set before it survive.
  ASSERT_TRUE(run([](AggregateSession& s) { s.setVideoEncoder("hvc1"); }).ok);
  Value settings = settingsOnMain(true);
  EXPECT_EQ(settings[AVVideoCodecKey], "hvc1");
  EXPECT_EQ(settings[AVVideoCompressionPropertiesKey][AVVideoAverageBitRateKey], 2000000);
  EXPECT_EQ(settings[AVVideoCompressionPropertiesKey][AVVideoProfileLevelKey], "H264_High_AutoLevel");
  // A device choice starts the settings again from the defaults.
  ASSERT_TRUE(run([](AggregateSession& s) { s.setVideoDevice("cam"); }).ok);
  // Null means that the codec and the compression properties are both gone, not just reset one by
  // one.
  EXPECT_TRUE(settingsOnMain(true).is_null());
}

class SessionScreenFormatsTest : public SessionFormatsTest {
 protected:
  // The skips come before the base SetUp, so a skipped test has no session and leaves the global
  // settings alone.
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs the test desktop (tests/env/with-desktop)";
    if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    SessionFormatsTest::SetUp();
    auto backend = DisplayBackend::current();
    ASSERT_NE(backend, nullptr);
    uuid = *backend->uuidFromDisplayId(backend->mainDisplay());
    // Sends the recording into the temporary directory, where the test looks for region.mp4. The
    // base TearDown clears the setting.
    GlobalSettings::setInstance(Value{{"recordingsDir", dir.path()}});
  }
  std::string uuid;
  testing::TempDir dir;
};

TEST_F(SessionScreenFormatsTest, TheLadderTheTypeAndAnOddRegionThatRecords) {
  ASSERT_TRUE(run([&](AggregateSession& s) { s.setVideoDevice("screen-" + uuid); }).ok);
  const Report list = run([](AggregateSession& s) { s.getVideoInputTypeList(); });
  ASSERT_TRUE(list.ok) << list.text();
  ASSERT_EQ(list.value->size(), 240u);  // Xvfb's 1920 x 1080 at its nominal 60 Hz
  EXPECT_EQ((*list.value)[0]["description"], "1920 1080 p 1 1111970369");

  // A region before the input type has no screen input to crop.
  const Report early = run([](AggregateSession& s) {
    s.setVideoCaptureRegion(Value{{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}});
  });
  // Choosing the screen is not enough: until setVideoType has run, a region gets the same text
  // that setVideoType gives without a device.
  EXPECT_EQ(early.error.localizedDescription(), "Invalid video input configuration");

  ASSERT_TRUE(run([](AggregateSession& s) { s.setVideoType("1920 1080 p 30 1111970369"); }).ok);
  const Report zero = run([](AggregateSession& s) {
    s.setVideoCaptureRegion(Value{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 600}});
  });
  EXPECT_EQ(zero.error.localizedDescription(), "invalid resolution (0, 0, 0, 600)");
  // A region that shares no pixel with the display is refused and changes nothing.
  struct Outside {
    Value region;
    const char* text;
  };
  // Each region only touches an edge. The display's columns are 0 to 1919, so x = 1920 starts just
  // past them; -200 + 200 = 0 ends just before them; y = 1080 is the first row below.
  for (const Outside& o : {Outside{Value{{"x", 1920}, {"y", 0}, {"width", 200}, {"height", 200}}, "(1920, 0, 200, 200)"},
                           Outside{Value{{"x", -200}, {"y", 0}, {"width", 200}, {"height", 200}}, "(-200, 0, 200, 200)"},
                           Outside{Value{{"x", 0}, {"y", 1080}, {"width", 4000}, {"height", 10}}, "(0, 1080, 4000, 10)"}}) {
    const Report outside = run([&](AggregateSession& s) { s.setVideoCaptureRegion(o.region); });
    EXPECT_EQ(outside.error.localizedDescription(),
              std::string("capture region ") + o.text + " lies outside the display (0, 0, 1920, 1080)");
    Value unchanged = settingsOnMain(true);
    EXPECT_EQ(unchanged[AVVideoWidthKey], 1920);
    EXPECT_EQ(unchanged[AVVideoHeightKey], 1080);
    onMain([&] { EXPECT_EQ(sut->session->captureScreenInput->cropRect(), (Rect{0, 0, 1920, 1080})); });
  }
  ASSERT_TRUE(run([](AggregateSession& s) {
                s.setVideoCaptureRegion(Value{{"x", 0}, {"y", 0}, {"width", 1366}, {"height", 768}});
              }).ok);
  // The 1366 x 768 region is fitted into 1920 x 1080 with its shape kept. The width is the tighter
  // limit: 1920 / 1366 = 1.4056, and 768 times that is 1079.47, so the height becomes the odd
  // 1079.
  Value settings = settingsOnMain(true);
  EXPECT_EQ(settings[AVVideoWidthKey], 1920);
  EXPECT_EQ(settings[AVVideoHeightKey], 1079);
  EXPECT_EQ(settings[AVVideoCompressionPropertiesKey][AVVideoMaxKeyFrameIntervalKey], 60);

  ASSERT_TRUE(run([](AggregateSession& s) { s.setAudioDevice("mic"); }).ok);
  // Written straight into the session's field on the main thread, with the three entries
  // setAudioType leaves in the camera and microphone test.
  onMain([&] { sut->session->audioSettings = DictRef(Value{{AVFormatIDKey, 1633772320u}, {AVSampleRateKey, 48000.0},
                                                           {AVNumberOfChannelsKey, 2}}); });
  ASSERT_TRUE(run([](AggregateSession& s) {
                s.setRecordFilename("region.mp4");
                s.buildRecord();
              }).ok);
  ASSERT_TRUE(run([](AggregateSession& s) { s.startRecord(); }).ok);
  // A screen has no video connection in the capture graph: no still image of it.
  EXPECT_EQ(run([](AggregateSession& s) { s.getPreviewStillImage(); }).error.localizedDescription(),
            "Still capture is unavailable");
  // The recording's length follows the fake microphone's progress instead of a fixed sleep.
  ASSERT_TRUE(waitSamples(*mic, 150));
  const Report stopped = run([](AggregateSession& s) { s.stopRecord(); });
  ASSERT_TRUE(stopped.ok) << stopped.text();

  const std::string path = dir.file("region.mp4");
  const auto probed = fixtures::probe(path);
  ASSERT_TRUE(probed.ok) << probed.raw;
  // Without this flag a file with no video stream would pass, as the loop would check nothing.
  bool sawVideo = false;
  for (const auto& s : probed.streams) {
    if (s.codecType != "video") continue;
    sawVideo = true;
    EXPECT_EQ(s.width, 1920);
    EXPECT_EQ(s.height, 1078);  // 1079 coded at the even size below
  }
  EXPECT_TRUE(sawVideo) << probed.raw;
  expectDecodes(path);
}

}  // namespace
}  // namespace brevant::test
