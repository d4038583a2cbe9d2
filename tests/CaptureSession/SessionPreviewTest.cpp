// The capture session's preview inside a host window made by the test, and its audio level meter, on the
// test desktop: the child window takes the rectangle given and shows the camera's frames on black; a
// hidden preview is reclaimed and comes back; an id naming no window is an error; levels come from the
// microphone while a preview runs.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "SessionTestSupport.h"
#include "support/ChildProcess.h"
#include "Platform/Media/Image.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"

namespace brevant::test {
namespace {

// Watches the preview from outside the session, over an X connection of the test's own that makes
// the host window and reads its children and their geometry. The fixture hands the host's id to
// startPreview; results then come back as Reports, child windows, captured log lines and audio
// levels. Window changes and levels may come later than the Report of the call behind them, so the
// tests poll for them with a time limit. The helpers further down decode still images and load
// PulseAudio modules for a test with real sound.
struct X11 {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  // xcb_connect returns an object even when it fails, so the error has to be asked for. On failure
  // screen stays null, which the fixture's SetUp checks, and the destructor still releases the
  // connection.
  explicit X11(const char* display) {
    conn = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(conn)) return;
    screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  }
  ~X11() {
    if (conn) xcb_disconnect(conn);
  }
  xcb_window_t makeWindow(int w, int h) {
    const xcb_window_t id = xcb_generate_id(conn);
    const uint32_t values[] = {0x404040};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, id, screen->root, 0, 0, uint16_t(w), uint16_t(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_map_window(conn, id);
    // Requests wait in a client-side buffer. Without the flush the server might not know the
    // window yet when the session looks up its id.
    xcb_flush(conn);
    return id;
  }
  // A window that no longer exists gives no reply and so an empty list, the same as a window
  // without children.
  std::vector<xcb_window_t> children(xcb_window_t window) {
    std::vector<xcb_window_t> out;
    auto* reply = xcb_query_tree_reply(conn, xcb_query_tree(conn, window), nullptr);
    if (!reply) return out;
    auto* kids = xcb_query_tree_children(reply);
    // The ids lie inside the reply's memory, so they are copied before it is freed.
    out.assign(kids, kids + xcb_query_tree_children_length(reply));
    free(reply);
    return out;
  }
  // The position is relative to the parent, so for a child of the host it compares directly with
  // the rectangle given to updatePreviewPosition. A window that is gone gives nullopt.
  std::optional<std::array<int, 4>> geometry(xcb_window_t window) {
    auto* g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr);
    if (!g) return std::nullopt;
    std::array<int, 4> r{g->x, g->y, g->width, g->height};
    free(g);
    return r;
  }
};

class SessionPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs the test desktop (tests/env/with-desktop)";
    x = std::make_unique<X11>(display);
    ASSERT_TRUE(x->screen);
    host = x->makeWindow(800, 600);
    fakes.cameras->add(camera);
    fakes.microphones->add(mic);
    // A short reclaim delay, set before any session is made, keeps the waits for a hidden preview
    // short.
    GlobalSettings::setInstance(Value{{"reclaimHiddenPreviewAfterSec", 0.3}});
  }
  // The sessions are shut down first, while the X connection, the host window and the settings
  // they ran with are still there.
  void TearDown() override {
    for (auto& s : sessions) s->shutDown();
    GlobalSettings::setInstance(Value::object());
    Log::setCaptureForTesting(nullptr);
  }
  // The returned reference stays valid when more sessions are added, as the vector holds pointers.
  // The levels member follows the session made last.
  SessionUnderTest& session(CaptureDevices devices) {
    sessions.push_back(std::make_unique<SessionUnderTest>(std::move(devices)));
    auto& sut = *sessions.back();
    sut.delegate = levels = std::make_shared<LevelDelegate>();
    sut.session->setDelegate(sut.delegate);
    return sut;
  }

  const char* display = nullptr;
  std::unique_ptr<X11> x;
  xcb_window_t host = 0;
  FakeDevices fakes;
  FakeCaptureDevicePtr camera = FakeCaptureDevice::camera("cam", 320, 240, 30);
  FakeCaptureDevicePtr mic = FakeCaptureDevice::microphone("mic");
  std::shared_ptr<LevelDelegate> levels;
  std::vector<std::unique_ptr<SessionUnderTest>> sessions;
};

TEST_F(SessionPreviewTest, TheChildWindowTakesTheRectangleIsReclaimedWhenHiddenAndComesBack) {
  std::mutex m;
  std::vector<std::string> lines;
  // The capture goes before the lines it writes into, on every way out of the test.
  struct StopCapture {
    ~StopCapture() { Log::setCaptureForTesting(nullptr); }
  } stopCapture;
  // Lines may be logged from other threads than the test's, hence the lock. Only the two messages
  // counted below are kept.
  Log::setCaptureForTesting([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(m);
    if (l.find("eliminating preview") != std::string::npos || l.find("regenerating preview session") != std::string::npos)
      lines.push_back(l);
  });
  auto count = [&](const char* what) {
    std::lock_guard<std::mutex> lock(m);
    int n = 0;
    for (auto& l : lines) n += l.find(what) != std::string::npos;
    return n;
  };
  auto& sut = session(fakes.devices());
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.setVideoDevice("cam"); }).ok);
  const Report started = sut.call([&](AggregateSession& s) { s.startPreview(host); });
  ASSERT_TRUE(started.ok) << started.text();
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.updatePreviewPosition(Rect{10, 20, 400, 300}); }).ok);
  ASSERT_TRUE(eventually([&] { return x->children(host).size() == 1; }, 10));
  const auto geometry = x->geometry(x->children(host)[0]);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(*geometry, (std::array<int, 4>{10, 20, 400, 300}));
  // The start and the first rectangle together make one build, not one each.
  EXPECT_EQ(count("regenerating preview session"), 1);

  // Hidden: still there until the reclaim, then gone.
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.updatePreviewPosition(Rect{0, 0, 0, 0}); }).ok);
  EXPECT_TRUE(eventually([&] { return count("eliminating preview") == 1; }, 10));
  EXPECT_TRUE(eventually([&] { return x->children(host).empty(); }, 10));
  // Shown again: rebuilt.
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.updatePreviewPosition(Rect{0, 0, 800, 600}); }).ok);
  EXPECT_TRUE(eventually([&] { return x->children(host).size() == 1; }, 10));
  // Two in all: the first build and the one after the reclaim.
  EXPECT_EQ(count("regenerating preview session"), 2);

  // Hidden and shown again within the delay: no reclaim, no rebuild, also once the delay is past. Both
  // run in one turn of the main queue, where the reclaim would run, so the show always comes in time.
  const size_t before = sut.delegate->reportCount();
  onMain([&] {
    sut.session->updatePreviewPosition(Rect{0, 0, 0, 0});
    sut.session->updatePreviewPosition(Rect{5, 5, 100, 100});
  });
  // Each of the two calls gives a report of its own, at the indexes before and before + 1. Waiting
  // for both shows that neither failed.
  ASSERT_TRUE(sut.waitReport(before).ok);
  ASSERT_TRUE(sut.waitReport(before + 1).ok);
  // Three times the 0.3 s delay, so a reclaim that was still pending would have come due.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  // An empty turn on the main thread lets work queued there earlier finish before the counts are
  // read.
  onMain([] {});
  EXPECT_EQ(count("eliminating preview"), 1);
  EXPECT_EQ(count("regenerating preview session"), 2);
  ASSERT_EQ(x->children(host).size(), 1u) << "the preview is still there";
  const std::array<int, 4> shown{5, 5, 100, 100};
  EXPECT_TRUE(eventually([&] { return x->geometry(x->children(host)[0]) == shown; }, 10));

  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.stopPreview(); }).ok);
  EXPECT_TRUE(eventually([&] { return x->children(host).empty(); }, 10));
}

TEST_F(SessionPreviewTest, AWindowIdThatNamesNoWindowIsAnError) {
  auto& sut = session(fakes.devices());
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.setVideoDevice("cam"); }).ok);
  // The first id fits in 32 bits but names no window here, 0 is X's value for none, and 1 << 40
  // does not fit in a window id at all: cut to 32 bits it would be 0.
  for (uint64_t id : {uint64_t(0x3fffffff), uint64_t(0), uint64_t(1) << 40}) {
    const Report r = sut.call([id](AggregateSession& s) { s.startPreview(id); });
    EXPECT_FALSE(r.ok) << id;
    EXPECT_EQ(r.error.localizedDescription(), "Invalid NSView - no window available") << id;
    // Brings the session back to a stopped state before the next id, and shows that a stop after a
    // failed start succeeds.
    ASSERT_TRUE(sut.call([](AggregateSession& s) { s.stopPreview(); }).ok);
  }
}

TEST_F(SessionPreviewTest, LevelsComeOnlyWhileAPreviewWithAMicrophoneRuns) {
  auto& sut = session(fakes.devices());
  // No camera is chosen: the microphone alone is enough for a preview that reports levels.
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.setAudioDevice("mic"); }).ok);
  ASSERT_TRUE(sut.call([&](AggregateSession& s) { s.startPreview(host); }).ok);
  ASSERT_TRUE(eventually([&] { return !levels->levels().empty(); }, 10));
  ASSERT_TRUE(waitSamples(*mic, 50));
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.stopPreview(); }).ok);
  const auto seen = levels->levels();
  // The fake microphone's tone has the amplitude 0.25: an RMS of 0.177, the level 17.7.
  bool sawTone = false;
  for (const auto& [when, l] : seen) {
    ASSERT_EQ(l.size(), 2u);
    if (!l.empty() && std::fabs(l[0] - 17.68f) < 0.5f) sawTone = true;
  }
  EXPECT_TRUE(sawTone);
  // Neighbouring reports must lie at least 45 ms apart. Starting at 1 gives every report looked at
  // one before it.
  for (size_t i = 1; i < seen.size(); ++i)
    EXPECT_GE(std::chrono::duration<double>(seen[i].first - seen[i - 1].first).count(), 0.045);
  // After the stop no further level comes.
  const size_t after = levels->levels().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(levels->levels().size(), after);
}

// Collects 6 bits a character and emits a byte once 8 are there. For "TWFu", T = 19 and W = 22
// give 19 * 64 + 22 = 1238 with 12 bits; shifted right by 4 that is 77, or 'M', and 4 bits stay
// for the next byte. A character outside the alphabet makes the whole result empty.
std::vector<uint8_t> fromBase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const size_t v = alphabet.find(c);
    if (v == std::string::npos) return {};
    // Bits already emitted stay in acc and drift off the top. They do no harm, as at most 12 bits
    // are pending and the cast to uint8_t keeps the lowest 8 after the shift.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return out;
}

TEST_F(SessionPreviewTest, StillImagesOfTheCameraAndTheirFailures) {
  auto& sut = session(fakes.devices());
  const Report none = sut.call([](AggregateSession& s) { s.getPreviewStillImage(); });
  EXPECT_EQ(none.error.localizedDescription(), "Still capture isn't available: video device not configured");
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.setVideoDevice("cam"); }).ok);
  // A chosen camera is not enough either: without a running preview the request fails with another
  // text.
  const Report idle = sut.call([](AggregateSession& s) { s.getPreviewStillImage(); });
  EXPECT_EQ(idle.error.localizedDescription(), "Failed to add video still immage preview to session");

  ASSERT_TRUE(sut.call([&](AggregateSession& s) { s.startPreview(host); }).ok);
  struct Case {
    Value w, h;
    int width, height;
  };
  // No limits give the camera's size. The strings "160" and "160" form a box: 320 x 240 is halved
  // to 160 x 120, shape kept. The same limits as numbers have no effect, and a box larger than the
  // image does not enlarge it.
  for (const Case& c : {Case{Value(), Value(), 320, 240}, Case{Value("160"), Value("160"), 160, 120},
                        Case{Value(160), Value(160), 320, 240}, Case{Value("4000"), Value("4000"), 320, 240}}) {
    onMain([&] {
      // This replaces the whole settings object, including the reclaim delay from SetUp, which
      // does not matter here as the preview is not hidden.
      GlobalSettings::setInstance(Value{{"monitoring_PreviewImageMaxWidth", c.w}, {"monitoring_PreviewImageMaxHeight", c.h}});
    });
    const Report still = sut.call([](AggregateSession& s) { s.getPreviewStillImage(); });
    ASSERT_TRUE(still.ok) << still.text();
    ASSERT_TRUE(still.value && still.value->is_string());
    const std::string text = still.value->get<std::string>();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const auto jpeg = fromBase64(text);
    auto image = Image::decodeJpeg(jpeg.data(), jpeg.size());
    ASSERT_TRUE(image) << c.w.dump();
    EXPECT_EQ(image->width(), c.width) << c.w.dump();
    EXPECT_EQ(image->height(), c.height) << c.w.dump();
  }
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.stopPreview(); }).ok);
}

TEST(AudioLevels, FromAveragePower) {
  // Decibels become a percentage of full scale, 100 * 10^(dB / 20): -6 gives 50.12, -20 gives 10
  // and 0 gives 100. Minus infinity, which is digital silence, must give exactly 0.
  const auto l = AggregateSession::audioLevelsFromPower({-6.0f, -12.0f, -20.0f, 0.0f, -INFINITY});
  ASSERT_EQ(l.size(), 5u);
  EXPECT_NEAR(l[0], 50.1187, 1e-3);
  EXPECT_NEAR(l[1], 25.1189, 1e-3);
  EXPECT_FLOAT_EQ(l[2], 10.0f);
  EXPECT_FLOAT_EQ(l[3], 100.0f);
  EXPECT_EQ(l[4], 0.0f);
}

// Loads a PulseAudio module for the length of a test.
struct PulseModule {
  int index = 0;
  explicit PulseModule(const std::string& args) {
    std::string out;
    EXPECT_EQ(testing::runCommand("pactl load-module " + args, &out), 0) << out;
    // pactl prints the new module's index. Output that is no number gives 0, and the destructor
    // then unloads nothing.
    index = std::atoi(out.c_str());
  }
  ~PulseModule() {
    if (index > 0) testing::runCommand("pactl unload-module " + std::to_string(index));
  }
};

// Through a real microphone (a source over a sink of the test's own, so that no other test's sound
// mixes in): a full-scale square wave gives about 100 on both channels, half amplitude about 50, silence
// 0 with one event.
TEST_F(SessionPreviewTest, RealMicrophone_SquareWavesAndSilence) {
  CaptureDevices system = CaptureDevices::system();
  if (!system.microphones || system.microphones->devices().empty()) GTEST_SKIP() << "no PulseAudio microphones";
  // The process id keeps the names apart when several test processes share one sound server.
  const std::string sinkName = "brevant_level_sink_" + std::to_string(getpid());
  const std::string micName = "brevant_level_mic_" + std::to_string(getpid());
  PulseModule sink("module-null-sink sink_name=" + sinkName + " rate=48000 channels=2");
  // Loaded after the sink, whose monitor it reads, and unloaded before it, as locals are destroyed
  // in reverse order.
  PulseModule remap("module-remap-source master=" + sinkName + ".monitor source_name=" + micName);
  ASSERT_TRUE(eventually([&] { return system.microphones->deviceWithUniqueID(micName) != nullptr; }, 10));
  auto& sut = session(system);
  ASSERT_TRUE(sut.call([&](AggregateSession& s) { s.setAudioDevice(micName); }).ok);
  ASSERT_TRUE(sut.call([&](AggregateSession& s) { s.startPreview(host); }).ok);
  testing::TempDir dir;
  auto play = [&](double amplitude) {
    const std::string wav = dir.file("square.wav");
    // Both channels given (ffmpeg's mono-to-stereo upmix would lower the level by 3 dB).
    char wave[96];
    // A 1000 Hz square wave: lt gives 1 in the first half of each millisecond and 0 in the second,
    // so 2 * lt - 1 is +1 or -1. Its RMS equals its amplitude, so 0.5 reads as 50, where a sine
    // would read 35. The backslashes keep ffmpeg from taking the commas as filter separators.
    std::snprintf(wave, sizeof wave, "%g*(2*lt(mod(t*1000\\,1)\\,0.5)-1)", amplitude);
    EXPECT_EQ(testing::runCommand("ffmpeg -y -v error -f lavfi -i 'aevalsrc=" + std::string(wave) + "|" + wave +
                                  ":s=48000:d=2' " + testing::shellQuote(wav)),
              0);
    testing::ChildProcess player("/usr/bin/paplay", {"--device=" + sinkName, wav});
    // Only reports after this point count, so levels from the wave played before are left out.
    const size_t before = levels->levels().size();
    double best = 0;
    eventually(
        [&] {
          const auto all = levels->levels();
          for (size_t i = before; i < all.size(); ++i) {
            const auto& l = all[i].second;
            // The weaker channel counts, so both must reach the level, and the highest such value
            // is kept.
            if (l.size() == 2) best = std::max(best, double(std::min(l[0], l[1])));
          }
          return std::fabs(best - 100 * amplitude) < 3;
        },
        5);
    // The player is waited for so that this sound does not run into the next one.
    player.wait();
    return best;
  };
  EXPECT_NEAR(play(1.0), 100, 3);
  EXPECT_NEAR(play(0.5), 50, 3);
  // Silence: the levels settle at 0 and are reported once.
  ASSERT_TRUE(eventually(
      [&] {
        const auto all = levels->levels();
        return !all.empty() && all.back().second.size() == 2 && all.back().second[0] == 0 && all.back().second[1] == 0;
      },
      10));
  // The meter is still running, so a count that stays the same shows that an unchanged silence is
  // not reported again.
  const size_t settled = levels->levels().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(levels->levels().size(), settled);
}

}  // namespace
}  // namespace brevant::test
