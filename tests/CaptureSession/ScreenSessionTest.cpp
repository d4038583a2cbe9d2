// Recordings of the test desktop's screen through the capture session, opened through the engine's own
// display backend for $DISPLAY as a host application's session opens it: a pattern drawn by a test
// client is in the file, two sessions start together and stay aligned over pauses. Needs the test
// desktop (tests/env/with-desktop).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "CaptureSession/AudioSettings.h"
#include "Platform/Display/DisplayBackend.h"
#include "SessionTestSupport.h"
#include "Utils/GlobalSettings.h"
#include "support/AudioCheck.h"
#include "support/ChildProcess.h"
#include "support/RecordingInputs.h"
#include "support/XTestClient.h"

namespace brevant::test {
namespace {

struct Square {
  int x, y;
  uint32_t bgrx;
  uint8_t r, g, b;
};
const Square kSquares[] = {
    {100, 100, 0xFF0000, 255, 0, 0},
    {500, 100, 0x00FF00, 0, 255, 0},
    {900, 100, 0x0000FF, 0, 0, 255},
    {100, 500, 0xFFFFFF, 255, 255, 255},
};
constexpr int kSquareSize = 300;

class ScreenSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs the test desktop (tests/env/with-desktop)";
    if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    displayName = display;
    backend = DisplayBackend::current();
    ASSERT_NE(backend, nullptr);
    ASSERT_FALSE(backend->onlineDisplays().empty());
    uuid = *backend->uuidFromDisplayId(backend->mainDisplay());
    GlobalSettings::setInstance(Value{{"recordingsDir", dir.path()}});
    x = std::make_unique<XTestClient>(displayName);
    ASSERT_TRUE(x->ok());
    x->fill(x->root(), 0, 0, 1920, 1080, 0x202020);
    for (const auto& s : kSquares) x->fill(x->root(), s.x, s.y, kSquareSize, kSquareSize, s.bgrx);
    x->warpPointer(1919, 1079);
    x->startAnimation(displayName, 1800, 900);
    fakes.microphones->add(mic);
  }
  void TearDown() override {
    for (auto& s : sessions) s->shutDown();
    if (x) x->stopAnimation();
    GlobalSettings::setInstance(Value::object());
  }

  // A session of the screen (with the microphone when asked), with its screen input made as the
  // choice of the input type makes it.
  SessionUnderTest& screenSession(bool withMicrophone) {
    sessions.push_back(std::make_unique<SessionUnderTest>(fakes.devices()));
    auto& sut = *sessions.back();
    EXPECT_TRUE(sut.call([&](AggregateSession& s) { s.setVideoDevice("screen-" + uuid); }).ok);
    if (withMicrophone) {
      EXPECT_TRUE(sut.call([](AggregateSession& s) { s.setAudioDevice("mic"); }).ok);
    }
    onMain([&] {
      auto session = sut.session;
      std::weak_ptr<AggregateSession> weak = session;
      auto input = DisplayInputStream::make(uuid, session, AggregateSession::sessionQueue());
      input->setCallback([weak](const SampleBufferPtr& sample) {
        if (auto s = weak.lock()) s->captureOutput(sample);
      });
      input->setMinFrameDuration(MediaTime::makeWithSeconds(1.0 / 30, 1000));
      input->setMaxFrameDuration(MediaTime::makeWithSeconds(1.0, 1000));
      session->captureScreenInput = input;
      session->videoSettings = testing::videoSettings(1920, 1080, 30, 4000000);
      if (withMicrophone) session->audioSettings = DictRef(testing::audioSettings().m_dict);
    });
    return sut;
  }
  SessionUnderTest& microphoneSession() {
    sessions.push_back(std::make_unique<SessionUnderTest>(fakes.devices()));
    auto& sut = *sessions.back();
    EXPECT_TRUE(sut.call([](AggregateSession& s) { s.setAudioDevice("mic"); }).ok);
    onMain([&] { sut.session->audioSettings = DictRef(testing::audioSettings().m_dict); });
    return sut;
  }
  void recordSideBySide(int cycles, std::vector<double>* firstTimes, std::vector<double>* durations);
  static Report build(SessionUnderTest& sut, const std::string& name) {
    return sut.call([&](AggregateSession& s) {
      s.setRecordFilename(name);
      s.buildRecord();
    });
  }
  // Runs `op` on every session in one turn of the main queue and waits for each one's report.
  void together(std::vector<SessionUnderTest*> list, const std::function<void(AggregateSession&)>& op) {
    std::vector<size_t> before;
    for (auto* s : list) before.push_back(s->delegate->reportCount());
    onMain([&] {
      for (auto* s : list) op(*s->session);
    });
    for (size_t i = 0; i < list.size(); ++i) {
      const Report r = list[i]->waitReport(before[i]);
      EXPECT_TRUE(r.ok) << r.text();
    }
  }

  std::string displayName;
  std::string uuid;
  DisplayBackendPtr backend;
  testing::TempDir dir;
  std::unique_ptr<XTestClient> x;
  FakeDevices fakes;
  FakeCaptureDevicePtr mic = FakeCaptureDevice::microphone("mic");
  std::vector<std::unique_ptr<SessionUnderTest>> sessions;
};

TEST_F(ScreenSessionTest, ScreenAndMicrophone_ThePatternIsInTheFile_TracksEndTogether) {
  auto& sut = screenSession(true);
  const std::string path = dir.file("screen.mp4");
  const Report built = build(sut, "screen.mp4");
  ASSERT_TRUE(built.ok) << built.text();
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.startRecord(); }).ok);
  ASSERT_TRUE(waitSamples(*mic, 200));
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.stopRecord(); }).ok);

  const auto probed = fixtures::probe(path);
  ASSERT_TRUE(probed.ok) << probed.raw;
  ASSERT_EQ(probed.streams.size(), 2u) << probed.raw;
  expectDecodes(path);
  for (const auto& s : probed.streams) {
    EXPECT_GT(s.duration, 1.5) << s.codecType;
    EXPECT_NEAR(s.duration, probed.formatDuration, 0.05) << s.codecType;
    if (s.codecType == "video") {
      EXPECT_EQ(s.width, 1920);
      EXPECT_EQ(s.height, 1080);
    }
  }
  const auto rgb = decodeRgbFrame(path, 1.0, 1920, 1080);
  ASSERT_FALSE(rgb.empty());
  for (const auto& sq : kSquares) {
    double sum[3] = {0, 0, 0};
    int n = 0;
    for (int y = sq.y + 50; y < sq.y + kSquareSize - 50; y += 7)
      for (int xx = sq.x + 50; xx < sq.x + kSquareSize - 50; xx += 7, ++n)
        for (int c = 0; c < 3; ++c) sum[c] += rgb[(size_t(y) * 1920 + size_t(xx)) * 3 + size_t(c)];
    const uint8_t want[3] = {sq.r, sq.g, sq.b};
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(sum[c] / n, want[c], 16) << "square at " << sq.x << "," << sq.y;
  }

  // Shut down, the session lets its screen input go and nothing keeps the session alive.
  std::weak_ptr<AggregateSession> weak = sut.session;
  sut.shutDown();
  onMain([&] { EXPECT_EQ(sut.session->captureScreenInput, nullptr); });
  sessions.clear();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

// A preview that failed (its window id names no window) and was stopped leaves the session as it was:
// the recording after it has the screen's video at the rate asked, all along the recording, also on a
// screen where nothing changes and after a pause longer than a last frame stays fresh (2 s).
TEST_F(ScreenSessionTest, ARecordingAfterAFailedPreviewHasItsVideo) {
  x->stopAnimation();
  auto& sut = screenSession(true);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Report failed = sut.call([](AggregateSession& s) { s.startPreview(0x3fffffff); });
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.error.localizedDescription(), "Invalid NSView - no window available");
    onMain([&] {
      EXPECT_EQ(sut.session->sessionClients, ClientType::clientTypeNone);
      EXPECT_EQ(sut.session->captureSession, nullptr);
    });
    ASSERT_TRUE(sut.call([](AggregateSession& s) { s.stopPreview(); }).ok);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string path = dir.file("after-preview.mp4");
  ASSERT_TRUE(build(sut, "after-preview.mp4").ok);
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.startRecord(); }).ok);
  ASSERT_TRUE(waitSamples(*mic, 200));
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.stopRecord(); }).ok);

  const auto probed = fixtures::probe(path);
  ASSERT_TRUE(probed.ok) << probed.raw;
  expectDecodes(path);
  const fixtures::ProbeStream* video = nullptr;
  const fixtures::ProbeStream* audio = nullptr;
  for (const auto& s : probed.streams) (s.codecType == "video" ? video : audio) = &s;
  ASSERT_NE(audio, nullptr) << probed.raw;
  ASSERT_NE(video, nullptr) << "no video in the recording: " << probed.raw;
  EXPECT_GT(audio->duration, 1.5);
  EXPECT_NEAR(video->duration, audio->duration, 0.2);
  EXPECT_NEAR(video->duration, probed.formatDuration, 0.2);
  // 30 frames a second asked; the encoder may leave out a frame that comes before its turn.
  EXPECT_NEAR(double(video->frames) / video->duration, 30.0, 3.0)
      << video->frames << " in " << video->duration;
}

// A still comes from the camera that the running capture holds, also once a screen has been chosen
// meanwhile (the capture keeps its camera until it is built again).
TEST_F(ScreenSessionTest, AStillComesFromTheCameraTheRunningCaptureHolds) {
  auto camera = FakeCaptureDevice::camera("cam", 320, 240, 30);
  fakes.cameras->add(camera);
  sessions.push_back(std::make_unique<SessionUnderTest>(fakes.devices()));
  auto& sut = *sessions.back();
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.setVideoDevice("cam"); }).ok);
  onMain([&] { sut.session->startSharedSession(ClientType::clientTypePreview); });
  ASSERT_TRUE(sut.call([&](AggregateSession& s) { s.setVideoDevice("screen-" + uuid); }).ok);
  ASSERT_TRUE(waitSamples(*camera, 3));
  const Report still = sut.call([](AggregateSession& s) { s.getPreviewStillImage(); }, 5);
  ASSERT_TRUE(still.ok) << still.text();
  ASSERT_TRUE(still.value && still.value->is_string());
  onMain([&] { sut.session->stopSharedSession(ClientType::clientTypeAll); });
}

// How far apart the ends of two files recorded side by side may be. Under ThreadSanitizer every step of a
// stop runs several times slower and the two sessions' stops drift apart by more than the recording's
// own error; the bound holds in the plain and ASan runs, and the TSan run still looks for races.
#if defined(__SANITIZE_THREAD__)
constexpr double kEndsApart = 0.15;
#else
constexpr double kEndsApart = 0.05;
#endif

// Two files recorded side by side: their tracks' ends after `cycles` pauses and resumes.
void ScreenSessionTest::recordSideBySide(int cycles, std::vector<double>* firstTimes,
                                         std::vector<double>* durations) {
  auto& screen = screenSession(false);
  auto& microphone = microphoneSession();
  ASSERT_TRUE(build(screen, "a.mp4").ok);
  ASSERT_TRUE(build(microphone, "b.mp4").ok);
  together({&screen, &microphone}, [](AggregateSession& s) { s.startRecord(); });
  ASSERT_TRUE(waitSamples(*mic, 100));
  for (int cycle = 0; cycle < cycles; ++cycle) {
    together({&screen, &microphone}, [](AggregateSession& s) { s.pauseRecord(); });
    ASSERT_TRUE(waitSamples(*mic, 20));
    together({&screen, &microphone}, [](AggregateSession& s) { s.startRecord(); });
    ASSERT_TRUE(waitSamples(*mic, 50));
  }
  together({&screen, &microphone}, [](AggregateSession& s) { s.stopRecord(); });

  const std::string a = dir.file("a.mp4"), b = dir.file("b.mp4");
  expectDecodes(a);
  expectDecodes(b);
  const auto pa = fixtures::probe(a), pb = fixtures::probe(b);
  ASSERT_TRUE(pa.ok && pb.ok) << pa.raw << pb.raw;
  ASSERT_EQ(pa.streams.size(), 1u);
  ASSERT_EQ(pb.streams.size(), 1u);
  const auto va = packetTimes(a, "v:0"), ab = packetTimes(b, "a:0");
  ASSERT_FALSE(va.empty());
  ASSERT_FALSE(ab.empty());
  *firstTimes = {va.front(), ab.front()};
  *durations = {pa.streams[0].duration, pb.streams[0].duration};
}

TEST_F(ScreenSessionTest, TwoSessionsStartedTogetherBeginAndEndTogether) {
  std::vector<double> first, durations;
  ASSERT_NO_FATAL_FAILURE(recordSideBySide(0, &first, &durations));
  EXPECT_LE(std::abs(first[0] - first[1]), 1.0 / 30) << first[0] << " " << first[1];
  EXPECT_NEAR(durations[0], durations[1], kEndsApart);
  EXPECT_GT(durations[0], 0.8);
}

// Each pause ends both files at nearly the same point (the microphone's last partial packet goes out,
// the screen's last frame is cut at the common end by the next segment), and both resume there: the
// small differences of one pause never add up over the next.
TEST_F(ScreenSessionTest, ThreePauseResumeCyclesKeepBothFilesWithin50ms) {
  std::vector<double> first, durations;
  ASSERT_NO_FATAL_FAILURE(recordSideBySide(3, &first, &durations));
  EXPECT_LE(std::abs(first[0] - first[1]), 1.0 / 30);
  EXPECT_NEAR(durations[0], durations[1], kEndsApart);
}

// Needs the PulseAudio backend and a microphone "brevant_mic" that hears the test sink.
TEST_F(ScreenSessionTest, RealMicrophone_AToneComesBackAtItsLevel) {
  CaptureDevicePtr brevantMic;
  if (auto list = CaptureDevices::system().microphones) {
    for (auto& d : list->devices())
      if (d->uniqueID() == "brevant_mic" || d->localizedName() == "brevant_mic") brevantMic = d;
  }
  if (!brevantMic) GTEST_SKIP() << "no microphone brevant_mic (needs the PulseAudio backend)";
  audiocheck::DesktopSinkLock sinkLock;
  const std::string wav = dir.file("tone.wav");
  // Both channels generated: ffmpeg's mono-to-stereo mix would put the tone 3 dB lower in each.
  ASSERT_EQ(testing::runCommand("ffmpeg -v error -f lavfi -i "
                                "'aevalsrc=0.25*sin(2*PI*1000*t)|0.25*sin(2*PI*1000*t):s=48000:d=6' " +
                                testing::shellQuote(wav)),
            0);
  testing::ChildProcess player("/usr/bin/paplay", {"--device=brevant_sink", wav});
  ASSERT_TRUE(player.started());

  sessions.push_back(std::make_unique<SessionUnderTest>(CaptureDevices::system()));
  auto& sut = *sessions.back();
  ASSERT_TRUE(sut.call([&](AggregateSession& s) { s.setAudioDevice(brevantMic->uniqueID()); }).ok);
  onMain([&] { sut.session->audioSettings = DictRef(testing::audioSettings().m_dict); });
  ASSERT_TRUE(build(sut, "tone.mp4").ok);
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.startRecord(); }).ok);
  ASSERT_TRUE(eventually([&] { return sut.session->mp4AssetWriter()->duration().seconds() > 3.0; }, 20));
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.stopRecord(); }).ok);
  player.wait();

  const std::string path = dir.file("tone.mp4");
  expectDecodes(path);
  auto pcm = audiocheck::decodeWithFfmpeg(path, 48000, 2);
  ASSERT_TRUE(pcm.has_value());
  const size_t frames = pcm->size() / 2;
  ASSERT_GT(frames, size_t(48000 * 2));
  const double amplitude = audiocheck::toneAmplitude(*pcm, 2, 0, 48000, 1000, frames / 2 - 24000, 48000);
  EXPECT_NEAR(20 * std::log10(amplitude / 0.25), 0.0, 1.0);
}

// Microphones whose sources run at rates the engine does not record at (96 and 32 kHz) are listed with
// the rates it does record at, and a recording at the chosen one holds the tone played into the source
// at its pitch and level: the server resamples.
TEST_F(ScreenSessionTest, MicrophonesOfOtherRates_ARecordingAtAnOfferedRateHoldsTheTone) {
  if (!CaptureDevices::system().microphones->deviceWithUniqueID("brevant_mic"))
    GTEST_SKIP() << "no microphone brevant_mic (needs the PulseAudio backend)";
  struct Case {
    int sourceRate, channels;
    std::string chosen;
    int recordedRate;
    double frequency;
  };
  const Case cases[] = {{96000, 2, "44100.0 16 2", 44100, 1000}, {32000, 1, "16000.0 16 1", 16000, 440}};
  constexpr double kAmplitude = 0.25;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sourceRate) + " Hz source recorded as " + c.chosen);
    const std::string rate = std::to_string(c.sourceRate), channels = std::to_string(c.channels);
    const std::string suffix = rate + "_" + std::to_string(getpid());
    const std::string sink = "brevant_rate_sink_" + suffix, micName = "brevant_rate_mic_" + suffix;
    const std::string spec = " rate=" + rate + " channels=" + channels;
    audiocheck::PulseModule sinkModule("module-null-sink sink_name=" + sink + spec);
    ASSERT_TRUE(sinkModule.loaded()) << sinkModule.output();
    audiocheck::PulseModule micModule("module-remap-source master=" + sink +
                                      ".monitor source_name=" + micName + spec);
    ASSERT_TRUE(micModule.loaded()) << micModule.output();

    auto mic = CaptureDevices::system().microphones->deviceWithUniqueID(micName);
    ASSERT_TRUE(mic);
    const auto formats = mic->formats();
    EXPECT_TRUE(std::any_of(formats.begin(), formats.end(), [](const auto& f) {
      return checkAudioFormat(*f);
    })) << "the device list leaves it out";

    SessionUnderTest sut(CaptureDevices::system());
    struct ShutDownAtEnd {
      SessionUnderTest& sut;
      ~ShutDownAtEnd() { sut.shutDown(); }
    } shutDownAtEnd{sut};
    ASSERT_TRUE(sut.call([&](AggregateSession& s) { s.setAudioDevice(micName); }).ok);
    const Report list = sut.call([](AggregateSession& s) { s.getAudioInputTypeList(); });
    ASSERT_TRUE(list.ok && list.value && list.value->is_array()) << list.text();
    std::vector<std::string> descriptions;
    for (const auto& entry : *list.value) descriptions.push_back(entry["description"].get<std::string>());
    EXPECT_EQ(descriptions, (std::vector<std::string>{"48000.0 16 " + channels, "44100.0 16 " + channels,
                                                      "16000.0 16 " + channels}));
    ASSERT_TRUE(sut.call([&](AggregateSession& s) { s.setAudioType(c.chosen); }).ok);

    const std::string wav = dir.file("tone-" + suffix + ".wav");
    std::string expr = std::to_string(kAmplitude) + "*sin(2*PI*" + std::to_string(c.frequency) + "*t)";
    if (c.channels == 2) expr += "|" + expr;
    ASSERT_EQ(testing::runCommand("ffmpeg -v error -f lavfi -i 'aevalsrc=" + expr + ":s=" + rate + ":d=3' " +
                                  testing::shellQuote(wav)),
              0);
    const std::string file = "rate-" + suffix + ".mp4";
    ASSERT_TRUE(build(sut, file).ok);
    ASSERT_TRUE(sut.call([](AggregateSession& s) { s.startRecord(); }).ok);
    std::string out;
    ASSERT_EQ(testing::runCommand("paplay --device=" + sink + " " + testing::shellQuote(wav) + " 2>&1", &out),
              0)
        << out;
    ASSERT_TRUE(sut.call([](AggregateSession& s) { s.stopRecord(); }).ok);

    const std::string path = dir.file(file);
    expectDecodes(path);
    std::string probe;
    ASSERT_EQ(
        testing::runCommand("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels "
                            "-of csv=p=0 " +
                                testing::shellQuote(path),
                            &probe),
        0);
    EXPECT_EQ(probe, std::to_string(c.recordedRate) + "," + channels + "\n");
    auto pcm = audiocheck::decodeWithFfmpeg(path, c.recordedRate, c.channels);
    ASSERT_TRUE(pcm.has_value());
    // The tone's middle second, in the loud stretch found by RMS over 10 ms blocks.
    const size_t total = pcm->size() / size_t(c.channels), block = size_t(c.recordedRate / 100);
    std::vector<size_t> loud;
    for (size_t f = 0; f + block <= total; f += block)
      if (audiocheck::rms(*pcm, c.channels, 0, f, block) > kAmplitude / 2) loud.push_back(f);
    ASSERT_GT(loud.size(), 200u) << "the tone was not heard";
    const size_t window = size_t(c.recordedRate), from = loud[loud.size() / 2] - window / 2;
    for (int channel = 0; channel < c.channels; ++channel) {
      SCOPED_TRACE("channel " + std::to_string(channel));
      EXPECT_NEAR(audiocheck::zeroCrossingFrequency(*pcm, c.channels, channel, c.recordedRate, from, window),
                  c.frequency, c.frequency * 0.005);
      const double level = audiocheck::rms(*pcm, c.channels, channel, from, window);
      EXPECT_NEAR(20 * std::log10(level / (kAmplitude / std::sqrt(2.0))), 0.0, 1.0) << "RMS " << level;
    }
  }
}

}  // namespace
}  // namespace brevant::test
