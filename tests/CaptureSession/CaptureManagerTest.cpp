// The device manager: its lists from fake device backends and a real display registry, the black list,
// hot-plug events, sleep and wake from a stand-in logind, mouse clicks on a private X server, recovery and
// durations of recordings, and that it goes on answering after shutDown, once per manager.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>

#include "CaptureManagerTestSupport.h"
#include "CaptureSession/CaptureManager.h"
#include "Mp4Writer/Mp4AssetWriterTestSupport.h"
#include "Platform/Capture/V4L2CameraBackend.h"
#include "Platform/System/LogindEventSource.h"
#include "SessionTestSupport.h"
#include "Utils/EngineError.h"
#include "Utils/GlobalSettings.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FakeV4L2Device.h"
#include "support/MediaFixtures.h"
#include "support/PrivateBus.h"
#include "support/TestFiles.h"
#include "support/XvfbServer.h"

namespace brevant {
namespace {

using test::eventually;
using testing::camera;
using testing::FakeBackend;
using testing::LogLines;
using testing::microphone;
using testing::pcmDeviceFormat;
using testing::Report;
using testing::ReportLog;

// Runs device managers over fake or real sources and checks what reaches their delegate and the
// log. The fixture holds a camera backend, a microphone backend and a report log, which the
// managers of a test share unless it gives them others. A change in a backend leads to a scan, and
// the scan to status events on the main queue, so tests drain that queue before they count events.
// Settings have to be in place before a manager is made, because it reads its black list then. The
// recovery tests add real recordings that were cut short.
constexpr const char* kScan = ":onCaptureDeviceConnectionChanged(notification:surpressEvents:) - ";

// Waits until every block queued on the main queue so far has run.
void drainMain() {
  // The empty block queues behind the others, and sync returns once it has run. What another
  // thread queues later is not waited for, so tests first wait for an effect with eventually and
  // then drain to catch surplus events.
  DispatchQueue::main()->sync([] {});
}

// Keeps the order of the list, which the tests compare too. An entry without "device_id" makes
// at() throw, and the test fails.
std::vector<std::string> ids(const Value& list) {
  std::vector<std::string> out;
  for (auto& e : list) out.push_back(e.at("device_id").get<std::string>());
  return out;
}

class CaptureManagerTest : public ::testing::Test {
 protected:
  // The settings are replaced before a test makes its manager, so no black list of an earlier test
  // is read.
  void SetUp() override {
    settings(Value::object());
    Log::setLevel(4);
  }
  void TearDown() override {
    // Blocks still queued may write log lines, so they run before the capture is taken off.
    drainMain();
    Log::setCaptureForTesting(nullptr);
  }

  // The settings, with the log files in a folder of the test's.
  void settings(Value all) {
    // The argument is a copy, so the caller's value stays as it was. The call replaces the
    // settings whole: keys of an earlier call are gone unless given again.
    all["logsDir"] = logs.path();
    GlobalSettings::setInstance(std::move(all));
  }

  // A manager over the fake backends, no system events and no mouse monitor unless given.
  std::shared_ptr<CaptureManager> make(SystemEventSourcePtr events = nullptr,
                                       DisplayBackendPtr displays = nullptr,
                                       MouseMonitorPtr mouse = nullptr) {
    return CaptureManager::create(reports, CaptureDevices{cameras, microphones}, std::move(events),
                                  std::move(displays), std::move(mouse));
  }

  // The outcome of one list call.
  Value list(const std::shared_ptr<CaptureManager>& m, bool video,
             const std::shared_ptr<ReportLog>& log = nullptr) {
    // A manager whose delegate is not the fixture's log needs its own log passed here, or the wait
    // would look in the wrong place.
    auto& r = log ? log : reports;
    // The answer is found by its position: with two answers already there, before is 2 and the new
    // one is answers[2]. This holds only while no other call is still waiting for its answer.
    const size_t before = r->answers().size();
    video ? m->getVideoDeviceList() : m->getAudioDeviceList();
    EXPECT_TRUE(eventually([&] { return r->answers().size() > before; }));
    auto answers = r->answers();
    // EXPECT_TRUE does not leave the function, so after a timeout this return keeps
    // answers[before] from reading past the end.
    if (answers.size() <= before) return Value();
    const Report& got = answers[before];
    EXPECT_EQ(got.kind, Report::success) << (got.failure ? got.failure->localizedDescription() : "");
    EXPECT_TRUE(got.onMain);
    // A success without a value comes back as null, which differs from the empty array of an empty
    // list.
    return got.value.value_or(Value());
  }

  testing::TempDir logs;
  std::shared_ptr<FakeBackend> cameras = std::make_shared<FakeBackend>(MediaType::video);
  std::shared_ptr<FakeBackend> microphones = std::make_shared<FakeBackend>(MediaType::audio);
  std::shared_ptr<ReportLog> reports = std::make_shared<ReportLog>();
};

// --- lists

// A display registry of fixed displays; any thread.
class FakeDisplays : public DisplayBackend {
 public:
  // A display without a uuid has none to give, and the null id in mirrors means that it shows a
  // picture of its own.
  struct Display {
    DisplayId id;
    std::optional<std::string> uuid;
    Rect bounds;
    DisplayId mirrors = kNullDisplayId;
  };
  explicit FakeDisplays(std::vector<Display> displays) : _displays(std::move(displays)) {}
  std::vector<DisplayId> onlineDisplays() override {
    std::vector<DisplayId> out;
    for (auto& d : _displays) out.push_back(d.id);
    return out;
  }
  // The first display given counts as the main one; with no displays there is no main one either.
  DisplayId mainDisplay() override { return _displays.empty() ? kNullDisplayId : _displays[0].id; }
  Rect bounds(DisplayId id) override {
    for (auto& d : _displays)
      if (d.id == id) return d.bounds;
    return {};
  }
  std::optional<DisplayMode> currentMode(DisplayId) override { return std::nullopt; }
  DisplayId mirrorsDisplay(DisplayId id) override {
    for (auto& d : _displays)
      if (d.id == id) return d.mirrors;
    return kNullDisplayId;
  }
  // Gives nothing both for a display without a UUID and for an id that is not in the registry, so
  // callers see the two cases alike.
  std::optional<std::string> uuidFromDisplayId(DisplayId id) override {
    for (auto& d : _displays)
      if (d.id == id) return d.uuid;
    return std::nullopt;
  }
  DisplayId displayIdFromUuid(const std::string&) override { return kNullDisplayId; }
  DisplayStreamPtr createDisplayStream(DisplayId, int, int, int32_t, const DisplayStreamProperties&,
                                       DispatchQueuePtr, DisplayStreamFrameHandler) override {
    return nullptr;
  }

 private:
  std::vector<Display> _displays;
};

constexpr const char* kUuidA = "A1B2C3D4-0000-1111-2222-333344445555";
constexpr const char* kUuidB = "0F0E0D0C-BBBB-4444-9999-AAAABBBBCCCC";

// Holds four displays, of which the video list takes two: display 2 is left out as a mirror and
// display 3 for want of a UUID. Tests that expect two entries without cameras count displays 1 and
// 4.
std::shared_ptr<FakeDisplays> threeDisplays() {
  return std::make_shared<FakeDisplays>(std::vector<FakeDisplays::Display>{
      {1, kUuidA, {0, 0, 1920, 1080}},
      {2, "11111111-2222-3333-4444-555555555555", {0, 0, 1920, 1080}, 1},  // mirrors 1
      {3, std::nullopt, {1920, 0, 800, 600}},                              // no UUID
      {4, kUuidB, {-1280, -200, 1280, 1024}}});
}

// Shows that filtering belongs to the list calls and not to the scan: each device is kept, and
// each call then leaves out what cannot be used.
TEST_F(CaptureManagerTest, VideoListIsCamerasThenScreensWithBoundsAudioListAcceptedFormatsOnly) {
  auto suspended = camera("cam-2", "Suspended Cam");
  suspended->suspended = true;
  auto away = camera("cam-3", "Unplugged Cam");
  away->connected = false;
  // The devices are there before the manager is made, so its first scan takes them as known and
  // raises no event for them.
  cameras->setDevices({camera("cam-1", "Front Cam"), suspended, away}, false);
  // One accepted format is enough for a microphone: "mic-mixed" is refused at 8000 Hz but listed
  // for its 16000 Hz format with 8 channels. A rate of 22050, 9 channels or an empty format list
  // leaves a microphone out.
  microphones->setDevices(
      {microphone("mic-48k", "Desk Mic"), microphone("mic-22k", "Old Mic", {pcmDeviceFormat(22050, 2)}),
       microphone("mic-9ch", "Array Mic", {pcmDeviceFormat(48000, 9)}),
       microphone("mic-mixed", "Mixed Mic", {pcmDeviceFormat(8000, 1), pcmDeviceFormat(16000, 8)}),
       microphone("mic-44k", "Mono Mic", {pcmDeviceFormat(44100, 1)}),
       microphone("mic-none", "Formatless Mic", {})},
      false);
  LogLines lines;
  auto m = make(nullptr, threeDisplays());
  // Three cameras and six microphones make 9. Displays are not devices and do not count here.
  EXPECT_EQ(m->deviceList().size(), 9u) << "suspended and unconnected devices stay in the device list";

  const Value video = list(m, true);
  // The negative origin of display 4 has to come through unchanged: a screen may lie left of or
  // above the main one.
  const Value expected = Value::parse(R"([
    {"friendly_name":"Front Cam","device_id":"cam-1","capture_type":"video"},
    {"friendly_name":"Display A1B2C3D4-0000-1111-2222-333344445555",
     "device_id":"screen-A1B2C3D4-0000-1111-2222-333344445555","capture_type":"screen",
     "bounds":{"x":0.0,"y":0.0,"width":1920.0,"height":1080.0}},
    {"friendly_name":"Display 0F0E0D0C-BBBB-4444-9999-AAAABBBBCCCC",
     "device_id":"screen-0F0E0D0C-BBBB-4444-9999-AAAABBBBCCCC","capture_type":"screen",
     "bounds":{"x":-1280.0,"y":-200.0,"width":1280.0,"height":1024.0}}])");
  EXPECT_EQ(video, expected) << video.dump(1);
  EXPECT_EQ(ids(list(m, false)), (std::vector<std::string>{"mic-48k", "mic-mixed", "mic-44k"}));

  Log::flushForTesting();
  // Skipping a mirror is logged without the error mark that a missing UUID gets on the line below,
  // and neither makes the list fail.
  EXPECT_EQ(lines.count(":getVideoDeviceList() - 2 is mirroring another display, skipping"), 1);
  EXPECT_EQ(
      lines.count("<E> CaptureManager.cpp:getVideoDeviceList() - failed to retrieve UUIDRef for display 3"),
      1);
  EXPECT_EQ(lines.count(":getAudioDeviceList() - "), 1) << "one debug line, no closing line";
  EXPECT_EQ(lines.count(kScan), 0) << "the first scan writes no line";
  EXPECT_TRUE(reports->events("on-device-status-change").empty()) << "the first scan raises nothing";
}

// Names as drivers give them may end mid-character: the entries hold valid UTF-8 all the same.
TEST_F(CaptureManagerTest, DeviceTextsCutMidCharacterBecomeValidUtf8) {
  // The byte C3 opens a sequence of two bytes, and E2 82 are the first two of three. Each cut
  // sequence becomes one U+FFFD as a whole. FF and FE below can never occur in UTF-8, so they
  // become one each.
  cameras->setDevices({camera("cam-\xC3", "Cam\xE2\x82")}, false);
  microphones->setDevices({microphone("mic-1", "Mic \xFF\xFE")}, false);
  auto m = make(nullptr, std::make_shared<FakeDisplays>(std::vector<FakeDisplays::Display>{}));
  const Value video = list(m, true);
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].at("friendly_name"), "Cam\uFFFD");
  EXPECT_EQ(video[0].at("device_id"), "cam-\uFFFD");
  // Writing a JSON text throws on invalid UTF-8, so one bad device name would otherwise spoil the
  // whole list.
  EXPECT_NO_THROW(video.dump());
  const Value audio = list(m, false);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].at("friendly_name"), "Mic \uFFFD\uFFFD");
  cameras->setDevices({});
  drainMain();
  auto events = reports->events("on-device-status-change");
  ASSERT_EQ(events.size(), 1u);
  // The event carries the repaired id as well, so that a receiver can find the device it knows
  // from the list.
  EXPECT_EQ(events[0].value->at("device_id"), "cam-\uFFFD");
}

TEST_F(CaptureManagerTest, EmptyListsSucceed) {
  // A registry that answers with no displays is a success with an empty array. A registry that is
  // missing fails the call, as a later test shows.
  auto m = make(nullptr, std::make_shared<FakeDisplays>(std::vector<FakeDisplays::Display>{}));
  EXPECT_EQ(list(m, true), Value::array());
  EXPECT_EQ(list(m, false), Value::array());
}

// The black list, read once when the manager is made: lowercased entries matched as substrings of the
// lowercased names.
TEST_F(CaptureManagerTest, BlackListExcludesByLowercasedSubstring) {
  // The two id lists say what is left once the black list has been applied, in list order.
  struct Case {
    const char* blackList;  // JSON
    std::vector<std::string> video;
    std::vector<std::string> audio;
  };
  const std::string a = std::string("screen-") + kUuidA, b = std::string("screen-") + kUuidB;
  // The names are searched, not the ids: "CAM" drops "USB Cam" but keeps "Écran interne", although
  // its id is "cam-2". A screen's name holds its UUID, so part of a UUID drops that screen, and
  // "display" drops both.
  const std::vector<Case> cases = {
      {"[]", {"cam-1", "cam-2", a, b}, {"mic-1", "mic-2"}},
      {R"(["CAM"])", {"cam-2", a, b}, {"mic-1"}},  // "Cam Mic" is a microphone named cam
      {R"(["display"])", {"cam-1", "cam-2"}, {"mic-1", "mic-2"}},
      {R"(["a1b2c3d4-0000"])", {"cam-1", "cam-2", b}, {"mic-1", "mic-2"}},
      {R"(["0F0E0D0C-BBBB-4444-9999-AAAABBBBCCCC"])", {"cam-1", "cam-2", a}, {"mic-1", "mic-2"}},
      {R"([""])", {"cam-1", "cam-2", a, b}, {"mic-1", "mic-2"}},
      {R"(["ÉCRAN"])", {"cam-1", a, b}, {"mic-1", "mic-2"}},            // full Unicode case mapping
      {R"(["cam", 1])", {"cam-1", "cam-2", a, b}, {"mic-1", "mic-2"}},  // not a list of strings: none
      {R"("cam")", {"cam-1", "cam-2", a, b}, {"mic-1", "mic-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blackList);
    // Managers outlive their round. With new backends the earlier ones hear nothing of this
    // round's changes and cannot add events to the shared log.
    cameras = std::make_shared<FakeBackend>(MediaType::video);
    microphones = std::make_shared<FakeBackend>(MediaType::audio);
    cameras->setDevices({camera("cam-1", "USB Cam"), camera("cam-2", "Écran interne")}, false);
    microphones->setDevices({microphone("mic-1", "Desk Mic"), microphone("mic-2", "Cam Mic")}, false);
    settings(Value{{"deviceBlackList", Value::parse(c.blackList)}});
    auto m = make(nullptr, std::make_shared<FakeDisplays>(std::vector<FakeDisplays::Display>{
                               {1, kUuidA, {0, 0, 100, 100}}, {2, kUuidB, {100, 0, 100, 100}}}));
    // Given later, a black list changes nothing.
    settings(Value{{"deviceBlackList", Value::parse(R"(["mic", "usb", "display"])")}});
    EXPECT_EQ(ids(list(m, true)), c.video);
    EXPECT_EQ(ids(list(m, false)), c.audio);
    // Excluded devices are kept out of the scan too: plugged in or out they raise nothing.
    reports->clear();
    // Takes "mic-2" away. Its removal is an event only if the manager knew it, which fails in the
    // "CAM" round alone.
    microphones->setDevices({microphone("mic-1", "Desk Mic")});
    drainMain();
    const bool camMicListed = std::count(c.audio.begin(), c.audio.end(), "mic-2") > 0;
    EXPECT_EQ(reports->events("on-device-status-change").size(), camMicListed ? 1u : 0u);
  }
}

// Hands every call to a registry that the test owns: a manager lives for good, the test's X server and
// its registry do not. Any thread.
class BorrowedDisplays : public DisplayBackend {
 public:
  // Holds the registry weakly, so a manager that lives on does not keep the registry of a finished
  // test alive. After that the calls answer as if there were no displays.
  explicit BorrowedDisplays(std::weak_ptr<DisplayBackend> real) : _real(std::move(real)) {}
  std::vector<DisplayId> onlineDisplays() override {
    return get() ? get()->onlineDisplays() : std::vector<DisplayId>{};
  }
  DisplayId mainDisplay() override { return get() ? get()->mainDisplay() : kNullDisplayId; }
  Rect bounds(DisplayId id) override { return get() ? get()->bounds(id) : Rect{}; }
  std::optional<DisplayMode> currentMode(DisplayId id) override {
    return get() ? get()->currentMode(id) : std::nullopt;
  }
  DisplayId mirrorsDisplay(DisplayId id) override {
    return get() ? get()->mirrorsDisplay(id) : kNullDisplayId;
  }
  std::optional<std::string> uuidFromDisplayId(DisplayId id) override {
    return get() ? get()->uuidFromDisplayId(id) : std::nullopt;
  }
  DisplayId displayIdFromUuid(const std::string& uuid) override {
    return get() ? get()->displayIdFromUuid(uuid) : kNullDisplayId;
  }
  DisplayStreamPtr createDisplayStream(DisplayId, int, int, int32_t, const DisplayStreamProperties&,
                                       DispatchQueuePtr, DisplayStreamFrameHandler) override {
    return nullptr;
  }

 private:
  std::shared_ptr<DisplayBackend> get() { return _real.lock(); }
  std::weak_ptr<DisplayBackend> _real;
};

// Checks the manager's entries against what the registry itself says, so that ids, names and
// bounds belong to the same display.
TEST_F(CaptureManagerTest, ScreensOfTheRealDisplayRegistryWithTheirBounds) {
  std::string why;
  auto server = test::XvfbServer::start(1920, 1080, &why);
  if (!server) GTEST_SKIP() << why;
  auto displays = makeX11DisplayBackend(server->display());
  // The geometry is width in pixels and millimetres, height likewise, then the offset. Two
  // monitors of 960 pixels split the 1920 of the screen; the second is tied to no output, hence
  // "none".
  ASSERT_EQ(server->run({"xrandr", "--setmonitor", "left", "960/254x1080/286+0+0", "screen"}), 0);
  ASSERT_EQ(server->run({"xrandr", "--setmonitor", "right", "960/254x1080/286+960+0", "none"}), 0);
  // The registry learns of the new monitors some time after xrandr has returned, so the list is
  // asked for only once both are there.
  ASSERT_TRUE(eventually([&] { return displays->onlineDisplays().size() == 2; }));
  auto m = make(nullptr, std::make_shared<BorrowedDisplays>(displays));
  const Value video = list(m, true);
  ASSERT_EQ(video.size(), 2u) << video.dump();
  std::set<std::string> seen;
  for (const Value& e : video) {
    const std::string id = e.at("device_id");
    // "screen-" has 7 characters and a UUID has 36, which makes 43. The same 7 is cut off below to
    // get the UUID.
    EXPECT_EQ(id.size(), 43u);
    EXPECT_EQ(id.rfind("screen-", 0), 0u);
    EXPECT_EQ(e.at("friendly_name"), "Display " + id.substr(7));
    EXPECT_EQ(e.at("capture_type"), "screen");
    // Goes the way back from the entry's UUID to the display and makes the id again, which must
    // give the same text.
    const DisplayId did = displays->displayIdFromUuid(id.substr(7));
    ASSERT_NE(did, kNullDisplayId);
    EXPECT_EQ(CaptureManager::DeviceIdFromDisplayID(did, displays), id);
    const Rect r = displays->bounds(did);
    EXPECT_EQ(e.at("bounds"), (Value{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}));
    seen.insert(e.at("bounds").dump());
  }
  // Compared as a set, because the order of the two monitors is not part of the check.
  EXPECT_EQ(seen, (std::set<std::string>{R"({"x":0.0,"y":0.0,"width":960.0,"height":1080.0})",
                                         R"({"x":960.0,"y":0.0,"width":960.0,"height":1080.0})"}));
}

// Without a display registry (no X server) the displays cannot be enumerated: the whole list fails,
// cameras included. The manager is given a registry that is not there, whatever this process opened before.
TEST_F(CaptureManagerTest, WithoutDisplaysTheVideoListFailsWhole) {
  cameras->setDevices({camera("cam-1", "Front Cam")}, false);
  // The counter is shared with the callback by value, as the manager that keeps the callback may
  // outlive this test.
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto m = CaptureManager::create(reports, CaptureDevices{cameras, microphones}, nullptr,
                                  CaptureManager::DisplaySource([asked] {
                                    ++*asked;
                                    return DisplayBackendPtr();
                                  }),
                                  nullptr);
  // Called directly and not through list(), which expects a success.
  m->getVideoDeviceList();
  ASSERT_TRUE(eventually([&] { return !reports->answers().empty(); }));
  const Report got = reports->answers()[0];
  ASSERT_EQ(got.kind, Report::error);
  EXPECT_EQ(got.failure->domain(), EngineError::domain());
  EXPECT_EQ(got.failure->code(), 1);
  EXPECT_EQ(got.failure->localizedDescription(), "Failed to enumerate display list");
  EXPECT_EQ(got.failure->failureReason(), "EngineError_UnspecifiedError");
  EXPECT_EQ(list(m, false).size(), 0u) << "the audio list does not need displays";
  // Still 1 after the audio list, so that call did not ask for displays at all.
  EXPECT_EQ(asked->load(), 1) << "asked at the list, not at creation";
}

TEST(CaptureManagerClass, DeviceIdFromDisplayIdFailsForADisplayWithoutUuid) {
  auto displays = threeDisplays();
  EXPECT_EQ(CaptureManager::DeviceIdFromDisplayID(4, displays), std::string("screen-") + kUuidB);
  // Display 3 is registered without a UUID and 99 is not registered; both fail with the same
  // error, and the message names the id.
  for (DisplayId id : {3u, 99u}) {
    try {
      CaptureManager::DeviceIdFromDisplayID(id, displays);
      ADD_FAILURE() << "no error for " << id;
    } catch (const Error& e) {
      EXPECT_EQ(e.domain(), EngineError::domain());
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.localizedDescription(),
                "CGDisplayCreateUUIDFromDisplayID failed for displayId " + std::to_string(id));
    }
  }
}

// --- hot-plug

TEST_F(CaptureManagerTest, HotPlugRaisesOneEventPerDeviceAndLine) {
  LogLines lines;
  cameras->setDevices({camera("cam-1", "Front Cam")}, false);
  auto m = make(nullptr, threeDisplays());

  // A camera with a microphone of its own: two devices, two notifications, one "Added" each.
  cameras->setDevices({camera("cam-1", "Front Cam"), camera("usb-cam", "USB Camera")});
  microphones->setDevices({microphone("usb-cam-mic", "USB Cam Mic")});
  drainMain();
  auto events = reports->events("on-device-status-change");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*events[0].value, (Value{{"state", "Added"}, {"device_id", "usb-cam"}}));
  EXPECT_EQ(*events[1].value, (Value{{"state", "Added"}, {"device_id", "usb-cam-mic"}}));
  EXPECT_TRUE(events[0].onMain && events[1].onMain);

  // A scan that finds nothing new raises nothing.
  cameras->notify();
  // A notification alone proves nothing new: the scan compares with the list it has and finds the
  // same devices.
  microphones->notify();
  drainMain();
  EXPECT_EQ(reports->events("on-device-status-change").size(), 2u);
  // Index 1 because cam-1 comes first, in the backend's order, and the screens follow the cameras.
  EXPECT_EQ(ids(list(m, true))[1], "usb-cam");

  // Unplugged: one "Removed" each; additions come before removals in one scan.
  reports->clear();
  // Adds cam-9 and drops usb-cam in one change, so a single scan finds both and the order of its
  // events can be checked. The microphone's removal comes from a second change and is therefore
  // last.
  cameras->setDevices({camera("cam-1", "Front Cam"), camera("cam-9", "New Cam")});
  microphones->setDevices({});
  drainMain();
  events = reports->events("on-device-status-change");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(*events[0].value, (Value{{"state", "Added"}, {"device_id", "cam-9"}}));
  EXPECT_EQ(*events[1].value, (Value{{"state", "Removed"}, {"device_id", "usb-cam"}}));
  EXPECT_EQ(*events[2].value, (Value{{"state", "Removed"}, {"device_id", "usb-cam-mic"}}));

  Log::flushForTesting();
  // An arrival is logged as information and a removal as a warning, and each line gives the
  // device's name, while the events give its id.
  EXPECT_EQ(lines.count(std::string("<I> CaptureManager.cpp") + kScan + "added device USB Camera"), 1);
  EXPECT_EQ(lines.count(std::string("<I> CaptureManager.cpp") + kScan + "added device USB Cam Mic"), 1);
  EXPECT_EQ(lines.count(std::string("<W> CaptureManager.cpp") + kScan + "removed device USB Camera"), 1);
  EXPECT_EQ(lines.count(std::string("<W> CaptureManager.cpp") + kScan + "removed device USB Cam Mic"), 1);
  EXPECT_EQ(lines.count("added device Front Cam"), 0);
}

TEST_F(CaptureManagerTest, FirstScanRunsOnTheConstructingThreadAndAQueuedScanWaitsForIt) {
  cameras->setDevices({camera("cam-1", "Front Cam")}, false);
  std::thread::id scanThread;
  // A camera arrives while the first scan runs; the scan it causes, queued meanwhile, must see the
  // first one's list, or cam-1 would be reported as new too.
  cameras->onNextScan = [&] {
    scanThread = std::this_thread::get_id();
    const int before = cameras->scans();
    cameras->setDevices({camera("cam-1", "Front Cam"), camera("cam-2", "Late Cam")});
    // Give a scan that would not wait the chance to start.
    eventually([&] { return cameras->scans() > before; }, 0.3);
  };
  auto m = make(nullptr, threeDisplays());
  EXPECT_EQ(scanThread, std::this_thread::get_id());
  ASSERT_TRUE(eventually([&] { return reports->events("on-device-status-change").size() >= 1; }));
  drainMain();
  auto events = reports->events("on-device-status-change");
  // Exactly one event: a second scan that had started from an empty list would have reported cam-1
  // as well.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].value, (Value{{"state", "Added"}, {"device_id", "cam-2"}}));
}

// --- shut-down, ping, two managers

TEST_F(CaptureManagerTest, ShutDownReportsSuccessThenShutdownAndStopsNothing) {
  auto m = make(nullptr, threeDisplays());
  m->ping(Value(42));
  m->shutDown();
  // Waits for both answers of shutDown. The drain after it lets a stray answer to ping arrive,
  // which would make the count 3.
  ASSERT_TRUE(eventually([&] { return reports->answers().size() >= 2; }));
  drainMain();
  auto answers = reports->answers();
  ASSERT_EQ(answers.size(), 2u) << "ping reports nothing";
  EXPECT_EQ(answers[0].kind, Report::success);
  EXPECT_FALSE(answers[0].value) << "success without a value";
  EXPECT_EQ(answers[1].kind, Report::shutdown);

  // Lists and hot-plug events go on after shutDown, so a caller that wants silence has to take the
  // delegate away.
  EXPECT_EQ(list(m, true).size(), 2u);
  cameras->setDevices({camera("cam-1", "Front Cam")});
  drainMain();
  EXPECT_EQ(reports->events("on-device-status-change").size(), 1u);
}

TEST_F(CaptureManagerTest, TwoManagersEachGetEveryEvent) {
  auto first = make(nullptr, threeDisplays());
  auto secondLog = std::make_shared<ReportLog>();
  auto second = make(nullptr, threeDisplays());
  // make gives both managers the fixture's log, so the second one is moved to its own before the
  // first change. Otherwise its events would be counted in the first log.
  second->setDelegate(secondLog);
  cameras->setDevices({camera("cam-1", "Front Cam")});
  drainMain();
  // Each change is drained before the next. Two quick changes could be seen by one scan, which
  // would then find no difference and raise nothing.
  cameras->setDevices({});
  drainMain();
  for (auto* log : {reports.get(), secondLog.get()}) {
    auto events = log->events("on-device-status-change");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].value->at("state"), "Added");
    EXPECT_EQ(events[1].value->at("state"), "Removed");
  }
}

TEST_F(CaptureManagerTest, EventsWithoutADelegateAreDroppedAndTheLinesStillWritten) {
  LogLines lines;
  auto m = make(nullptr, threeDisplays());
  // An empty weak pointer stands for no delegate. The scan goes on, and only the report falls
  // away.
  m->setDelegate(std::weak_ptr<AppEventsDelegate>());
  cameras->setDevices({camera("cam-1", "Front Cam")});
  drainMain();
  Log::flushForTesting();
  EXPECT_EQ(lines.count("added device Front Cam"), 1);
  EXPECT_TRUE(reports->all().empty());
}

// --- sleep and wake

TEST_F(CaptureManagerTest, SleepAndWakeFromLogindArePowerSleepEvents) {
  auto bus = testing::PrivateBus::start();
  if (!bus) GTEST_SKIP() << "dbus-daemon is not available";
  // The child process plays logind on the private bus and prints a line for each step, so the test
  // can follow when the inhibitor is taken and let go.
  testing::ChildProcess logind(std::string(BREVANT_BINARY_DIR) + "/fake_logind", {bus->address()});
  ASSERT_EQ(logind.readLine(), "ready");
  auto source = std::make_shared<LogindEventSource>(bus->address());
  LogLines lines;
  // Both managers use one source. It takes a single inhibitor for them: after one "inhibited" the
  // next line read is already "ok".
  auto m = make(source, threeDisplays());
  auto secondLog = std::make_shared<ReportLog>();
  auto second = make(source, threeDisplays());
  second->setDelegate(secondLog);
  ASSERT_EQ(logind.readLine(), "inhibited");
  ASSERT_TRUE(eventually([&] { return source->status().inhibiting; }));

  ASSERT_TRUE(logind.writeLine("sleep 1"));
  EXPECT_EQ(logind.readLine(), "ok");
  // The inhibitor is let go once the event is out.
  EXPECT_EQ(logind.readLine(), "released");
  // Read without waiting, because "released" has been seen: the inhibitor holds off sleep until
  // the managers have raised their events, so both logs must have theirs by now.
  auto events = reports->events("power-sleep");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].value, Value(true));
  EXPECT_TRUE(events[0].onMain);
  EXPECT_EQ(secondLog->events("power-sleep").size(), 1u);

  ASSERT_TRUE(logind.writeLine("sleep 0"));
  EXPECT_EQ(logind.readLine(), "ok");
  ASSERT_TRUE(eventually([&] { return reports->events("power-sleep").size() == 2; }));
  EXPECT_EQ(*reports->events("power-sleep")[1].value, Value(false));
  // Waking takes a new inhibitor, so the next sleep can be held off in the same way.
  EXPECT_EQ(logind.readLine(), "inhibited");

  // The same signal from a sender that does not own the name raises nothing.
  ASSERT_EQ(testing::runCommand(
                "dbus-send --bus=" + testing::shellQuote(bus->address()) +
                " --type=signal /org/freedesktop/login1 org.freedesktop.login1.Manager.PrepareForSleep"
                " boolean:true"),
            0);
  // A genuine wake follows the foreign signal and serves as a marker. Had the foreign one been
  // accepted, the third event would be true and not false.
  ASSERT_TRUE(logind.writeLine("sleep 0"));
  ASSERT_TRUE(eventually([&] { return reports->events("power-sleep").size() == 3; }));
  EXPECT_EQ(*reports->events("power-sleep")[2].value, Value(false));
  // Every manager gets every event.
  ASSERT_TRUE(eventually([&] { return secondLog->events("power-sleep").size() == 3; }));
  drainMain();
  std::vector<Value> values;
  for (auto& e : secondLog->events("power-sleep")) values.push_back(*e.value);
  EXPECT_EQ(values, (std::vector<Value>{Value(true), Value(false), Value(false)}));

  Log::flushForTesting();
  // Each manager writes its own lines: one sleep for two managers makes 2, and two wakes make 4.
  EXPECT_EQ(lines.count("<I> CaptureManager.cpp:onWillSleepNotification(notification:) - "), 2);
  EXPECT_EQ(lines.count("<I> CaptureManager.cpp:onDidWakeNotification(notification:) - "), 4);
}

// --- mouse clicks

TEST_F(CaptureManagerTest, LeftButtonReleaseIsOneMouseClickWithItsPositionAsText) {
  std::string why;
  auto server = test::XvfbServer::start(1920, 1080, &why);
  if (!server) GTEST_SKIP() << why;
  const std::string display = server->display();
  LogLines lines;
  auto m = make(nullptr, threeDisplays(), MouseMonitor::forDisplay(display));
  auto other = std::make_shared<ReportLog>();
  auto second = make(nullptr, threeDisplays(), MouseMonitor::forDisplay(display));
  second->setDelegate(other);
  // The right and middle buttons are clicked first at the same spot, so a monitor that reported
  // them would show more than one click there.
  ASSERT_EQ(server->run({"xdotool", "mousemove", "512", "300", "click", "3", "click", "2", "click", "1"}), 0);
  // Row 1079 is the last of 1080, and column 0 is the first, so the edges of the screen are
  // covered as well.
  ASSERT_EQ(server->run({"xdotool", "mousemove", "0", "1079", "click", "1"}), 0);
  ASSERT_TRUE(eventually([&] { return reports->events("mouse-click").size() >= 2; }));
  ASSERT_TRUE(eventually([&] { return other->events("mouse-click").size() >= 2; }));
  for (auto* log : {reports.get(), other.get()}) {
    auto clicks = log->events("mouse-click");
    ASSERT_EQ(clicks.size(), 2u);
    // The value is a string that holds JSON, not an object, so a receiver has to parse it. The
    // coordinates are written as floating-point numbers.
    EXPECT_EQ(*clicks[0].value, Value(R"({"x":512.0,"y":300.0})"));
    EXPECT_EQ(*clicks[1].value, Value(R"({"x":0.0,"y":1079.0})"));
    EXPECT_FALSE(clicks[0].onMain) << "raised on the monitor's thread";
  }
  Log::flushForTesting();
  // One line from each of the two managers, though there was one click.
  EXPECT_EQ(lines.count("<I> CaptureManager.cpp:init() - mouse-click (512.0, 300.0)"), 2);
}

// Entries of a folder of /proc/self: its threads, or its descriptors that are sockets.
int procEntries(const char* folder, bool socketsOnly) {
  // A folder that cannot be opened counts as 0. Names that begin with a dot are passed over, which
  // leaves out "." and "..".
  int n = 0;
  if (DIR* dir = opendir(folder)) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      if (socketsOnly) {
        // readlink adds no terminator. The zeroed buffer and the size less one keep the text ended
        // even when the target is cut off at 63 characters.
        char target[64] = {};
        const std::string link = std::string(folder) + "/" + e->d_name;
        // The link of a socket descriptor reads "socket:" and then its number. Other descriptors,
        // and links that cannot be read, are not counted.
        if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0 ||
            std::string(target).rfind("socket:", 0) != 0)
          continue;
      }
      ++n;
    }
    closedir(dir);
  }
  return n;
}

// The process's mouse monitor of $DISPLAY is made once: further managers take no X connection and no
// thread, and every one of them gets every click.
TEST_F(CaptureManagerTest, ManagersShareTheProcesssMouseMonitorAndEachGetsEveryClick) {
  std::string why;
  auto server = test::XvfbServer::start(1920, 1080, &why);
  if (!server) GTEST_SKIP() << why;
  const char* display = getenv("DISPLAY");
  // Copied at once, since setenv may make the pointer from getenv invalid. An unset variable is
  // kept as an empty text.
  const std::string oldDisplay = display ? display : "";
  setenv("DISPLAY", server->display().c_str(), 1);
  // The destructor puts DISPLAY back even when an ASSERT leaves the test early, so later tests do
  // not look for a server that is gone.
  struct Restore {
    std::string display;
    ~Restore() {
      if (display.empty())
        unsetenv("DISPLAY");
      else
        setenv("DISPLAY", display.c_str(), 1);
    }
  } restore{oldDisplay};

  // No mouse monitor is given, so the manager takes the process's own for $DISPLAY. The variable
  // therefore has to be set before this line.
  auto first =
      CaptureManager::create(reports, CaptureDevices{cameras, microphones}, nullptr, threeDisplays());
  ASSERT_EQ(server->run({"xdotool", "mousemove", "10", "20", "click", "1"}), 0);
  // Once a click has come through, the monitor's connection and thread exist, so the counts taken
  // next already include them.
  ASSERT_TRUE(eventually([&] { return reports->events("mouse-click").size() == 1; }));
  drainMain();
  const int sockets = procEntries("/proc/self/fd", true);
  const int threads = procEntries("/proc/self/task", false);

  std::vector<std::shared_ptr<ReportLog>> logs;
  std::vector<std::shared_ptr<CaptureManager>> managers;
  for (int i = 0; i < 50; ++i) {
    logs.push_back(std::make_shared<ReportLog>());
    managers.push_back(
        CaptureManager::create(logs.back(), CaptureDevices{cameras, microphones}, nullptr, threeDisplays()));
  }
  // At most, not equal: sockets and threads that have nothing to do with the managers may end in
  // the meantime, but 50 more managers must add none.
  EXPECT_LE(procEntries("/proc/self/fd", true), sockets) << "no X connection of its own per manager";
  EXPECT_LE(procEntries("/proc/self/task", false), threads) << "no thread of its own per manager";

  ASSERT_EQ(server->run({"xdotool", "mousemove", "100", "200", "click", "1"}), 0);
  // The first manager's log goes in last, so the final loop can leave it out by stopping one
  // short: it has two clicks and the others have one.
  logs.push_back(reports);
  for (auto& log : logs) {
    // Looks at the latest click and not just for any, because the first log already holds the one
    // at 10, 20.
    ASSERT_TRUE(eventually([&] {
      return !log->events("mouse-click").empty() &&
             *log->events("mouse-click").back().value == Value(R"({"x":100.0,"y":200.0})");
    }));
  }
  EXPECT_EQ(reports->events("mouse-click").size(), 2u);
  for (size_t i = 0; i + 1 < logs.size(); ++i) EXPECT_EQ(logs[i]->events("mouse-click").size(), 1u) << i;
}

// --- recovery and durations

class CaptureManagerFileTest : public CaptureManagerTest {
 protected:
  void SetUp() override {
    CaptureManagerTest::SetUp();
    if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    settings(Value::object());
  }
  void TearDown() override {
    // The aligner is one object for the process. The session is taken out here, so a test that
    // stopped halfway does not leave it to the next one.
    TimeAligner::instance().unregisterSession("devmgr");
    CaptureManagerTest::TearDown();
  }

  // A recording of about a second that was shut down without being finalised.
  void interruptedRecording(const std::string& path) {
    // Opens, starts, feeds, stops and shuts the writer down, but never finalises. That leaves the
    // file with its ".metadata" companion, the state that recovery starts from.
    auto events = std::make_shared<testing::RecordingEvents>();
    auto writer = Mp4AssetWriter::make();
    auto opened = writer->open(events, path, testing::videoSettings(320, 240), testing::audioSettings(),
                               Mp4AssetWriter::movieFragmentInterval());
    ASSERT_NO_THROW(opened.wait());
    // Registered with the writer's duration before the first sample is fed, under the name that
    // TearDown removes again.
    TimeAligner::instance().registerSession("devmgr", writer->duration());
    const MediaTime at = testing::captureNow();
    ASSERT_FALSE(testing::failureOf(writer->start(at)));
    testing::Feeder feeder(writer, {});
    feeder.feed(at, 1.2);
    ASSERT_FALSE(testing::failureOf(writer->stop()));
    ASSERT_FALSE(testing::failureOf(writer->shutdown()));
    // Makes sure there is something to recover; without this file the tests below would check
    // nothing.
    ASSERT_TRUE(testing::fileExists(path + ".metadata"));
  }

  // Like list(), but it takes any kind of answer and waits up to 60 seconds, as recovery works on
  // real media files. A timeout gives a shutdown report, which passes neither as success nor as
  // error.
  Report answer(const std::function<void()>& call) {
    const size_t before = reports->answers().size();
    call();
    EXPECT_TRUE(eventually([&] { return reports->answers().size() > before; }, 60));
    auto answers = reports->answers();
    return answers.size() > before ? answers[before] : Report{Report::shutdown, {}, {}, {}};
  }

  testing::TempDir dir;
};

TEST_F(CaptureManagerFileTest, RecoversAnInterruptedRecordingAndMeasuresIt) {
  const std::string path = dir.file("interrupted.mp4");
  interruptedRecording(path);
  auto m = make(nullptr, threeDisplays());

  Report recovered = answer([&] { m->recoverMP4File(path, std::nullopt); });
  ASSERT_EQ(recovered.kind, Report::success)
      << (recovered.failure ? recovered.failure->fullDescription() : "");
  EXPECT_FALSE(recovered.value) << "success without a value";
  // Recovery clears its companion files away, and the recording keeps its path.
  EXPECT_FALSE(testing::fileExists(path + ".metadata"));
  EXPECT_FALSE(testing::fileExists(path + ".mediatypes"));
  EXPECT_TRUE(fixtures::decodeErrors(path).empty());
  EXPECT_EQ(testing::producerText(path), "{}") << "no information: an empty JSON object";

  Report duration = answer([&] { m->getMediaFileDuration(path); });
  ASSERT_EQ(duration.kind, Report::success);
  ASSERT_TRUE(duration.value && duration.value->is_number_float());
  // The feeder gave 1.2 seconds, so anything from 1.05 to 1.35 passes. The margin allows for a
  // last stretch of samples that does not end exactly there.
  EXPECT_NEAR(duration.value->get<double>(), 1.2, 0.15);
}

TEST_F(CaptureManagerFileTest, RecoveryWritesTheInformationGiven) {
  const std::string path = dir.file("with-info.mp4");
  interruptedRecording(path);
  auto m = make(nullptr, threeDisplays());
  Report recovered = answer([&] { m->recoverMP4File(path, Value{{"title", "standup"}}); });
  ASSERT_EQ(recovered.kind, Report::success);
  // The information is stored as compact JSON text, so the file holds exactly what was passed,
  // without added keys.
  EXPECT_EQ(testing::producerText(path), R"({"title":"standup"})");
}

TEST_F(CaptureManagerFileTest, MissingOrBrokenFilesFailWithTheServicesErrors) {
  auto m = make(nullptr, threeDisplays());
  const std::string missing = dir.file("missing.mp4");
  const std::string junk = dir.file("junk.mp4");
  // This file exists but holds random bytes, so it fails while being read as media and not while
  // being opened.
  testing::runCommand("head -c 4096 /dev/urandom > " + testing::shellQuote(junk));

  for (const std::string& path : {missing, junk, std::string()}) {
    SCOPED_TRACE(path);
    Report duration = answer([&] { m->getMediaFileDuration(path); });
    ASSERT_EQ(duration.kind, Report::error);
    EXPECT_EQ(duration.failure->code(), 1);
    // Only the beginning is fixed: the call with its path. What follows depends on the cause,
    // which differs between a missing and a broken file.
    EXPECT_EQ(duration.failure->localizedDescription().rfind("getMediaFileDuration(" + path + ")", 0), 0u)
        << duration.failure->localizedDescription();
  }
  Report recovered = answer([&] { m->recoverMP4File(missing, std::nullopt); });
  ASSERT_EQ(recovered.kind, Report::error);
  EXPECT_TRUE(recovered.onMain);
  EXPECT_FALSE(testing::fileExists(missing)) << "a failed recovery makes no file";
}

TEST_F(CaptureManagerFileTest, RecoveryWithoutADelegateStillRecovers) {
  const std::string path = dir.file("alone.mp4");
  interruptedRecording(path);
  auto m = make(nullptr, threeDisplays());
  m->setDelegate(std::weak_ptr<AppEventsDelegate>());
  // With no delegate there is no answer to wait for, so the disappearance of ".metadata" stands in
  // as the sign that recovery has done its work.
  m->recoverMP4File(path, std::nullopt);
  ASSERT_TRUE(eventually([&] { return !testing::fileExists(path + ".metadata"); }, 60));
  EXPECT_TRUE(fixtures::decodeErrors(path).empty());
}

// A camera node that appears in the watched device folder (and the permissions fixed after it) is one
// "Added" and a listed camera with its card's name; its node taken away is one "Removed".
TEST_F(CaptureManagerTest, ASimulatedCameraNodeInTheWatchedFolderIsListedAndReported) {
  testing::TempDir folder;
  // The folder and its events are real, while the fake answers for the camera behind a node.
  auto fake = std::make_shared<test::FakeV4L2Device>();
  auto v4l2 = std::make_shared<V4L2CameraBackend>(folder.path(), fake);
  auto m =
      CaptureManager::create(reports, CaptureDevices{v4l2, microphones}, nullptr, threeDisplays(), nullptr);
  EXPECT_EQ(list(m, true).size(), 2u) << "the two screens only";

  test::SimulatedCamera cam;
  cam.card = "Desk Cam";
  cam.busInfo = "usb-0000:00:14.0-3";
  test::SimulatedFormat yuyv;
  yuyv.sizes = {{640, 480}};
  yuyv.intervals = {{1, 30}};
  cam.formats = {yuyv};
  const std::string node = folder.file("video2");
  // The id is "v4l2:" and the bus information, not the node's name, so it does not depend on which
  // video number the camera gets.
  const std::string id = "v4l2:usb-0000:00:14.0-3";
  auto events = [&](const char* state) {
    size_t n = 0;
    for (auto& e : reports->events("on-device-status-change"))
      if (e.value->at("device_id") == id && e.value->at("state") == state) ++n;
    return n;
  };
  // The camera is plugged into the fake before its node is written. Creating the file starts the
  // scan, which would otherwise find a node with no camera behind it.
  fake->plug(node, cam);
  std::ofstream(node).put('\n');
  ASSERT_TRUE(eventually([&] { return events("Added") == 1; }));
  ASSERT_EQ(chmod(node.c_str(), 0660), 0);
  const Value video = list(m, true);
  ASSERT_EQ(video.size(), 3u) << video.dump(1);
  EXPECT_EQ(video[0], (Value{{"friendly_name", "Desk Cam"}, {"device_id", id}, {"capture_type", "video"}}));

  fake->unplug(node);
  std::remove(node.c_str());
  ASSERT_TRUE(eventually([&] { return events("Removed") == 1; }));
  drainMain();
  // The chmod is a second folder event for the same node. It may cause a scan, but it must not add
  // the camera again.
  EXPECT_EQ(events("Added"), 1u) << "the permissions changed, the camera did not";
  EXPECT_EQ(list(m, true).size(), 2u);
}

// A camera is suspended while its privacy control is on: the control's events raise one "Removed" and
// one "Added", the video list leaves it out meanwhile, the device list keeps it, and a session cannot
// choose it. A camera without the control never suspends; the scan that drops a camera ends its watch.
TEST_F(CaptureManagerTest, ACameraIsSuspendedWhileItsPrivacyControlIsOn) {
  testing::TempDir folder;
  auto fake = std::make_shared<test::FakeV4L2Device>();
  auto v4l2 = std::make_shared<V4L2CameraBackend>(folder.path(), fake);
  test::SimulatedFormat yuyv;
  yuyv.sizes = {{640, 480}};
  yuyv.intervals = {{1, 30}};
  test::SimulatedCamera lid;
  lid.card = "Lid Cam";
  lid.busInfo = "usb-0000:00:14.0-5";
  lid.formats = {yuyv};
  // False means that the control exists and is off. The second camera is a copy with the control
  // reset, which means that it has none.
  lid.privacy = false;
  test::SimulatedCamera plain = lid;
  plain.card = "Plain Cam";
  plain.busInfo = "usb-0000:00:14.0-6";
  plain.privacy.reset();
  const std::string lidNode = folder.file("video0"), plainNode = folder.file("video2");
  const std::string lidId = "v4l2:usb-0000:00:14.0-5", plainId = "v4l2:usb-0000:00:14.0-6";
  fake->plug(lidNode, lid);
  fake->plug(plainNode, plain);
  std::ofstream(lidNode).put('\n');
  std::ofstream(plainNode).put('\n');

  auto m =
      CaptureManager::create(reports, CaptureDevices{v4l2, microphones}, nullptr, threeDisplays(), nullptr);
  // Keeps only the cameras of the list, by their prefix, so the two screens do not get in the way.
  auto cameraIds = [&] {
    std::vector<std::string> out;
    for (auto& id : ids(list(m, true)))
      if (id.rfind("v4l2:", 0) == 0) out.push_back(id);
    return out;
  };
  auto events = [&](const std::string& id) {
    std::vector<std::string> states;
    for (auto& e : reports->events("on-device-status-change"))
      if (e.value->at("device_id") == id) states.push_back(e.value->at("state").get<std::string>());
    return states;
  };
  // Uses the same backend as the manager, so the session is refused the very camera whose control
  // the test switches.
  test::SessionUnderTest session(CaptureDevices{v4l2, microphones});
  auto choose = [&](const std::string& id) {
    return session.call([&](AggregateSession& s) { s.setVideoDevice(id); });
  };
  EXPECT_EQ(cameraIds(), (std::vector<std::string>{lidId, plainId}));

  ASSERT_TRUE(fake->setPrivacy(lidNode, true));
  ASSERT_TRUE(eventually([&] { return !events(lidId).empty(); }));
  // The first event has been seen; the drain gives a repeated one the chance to show up before the
  // exact comparison.
  drainMain();
  EXPECT_EQ(events(lidId), (std::vector<std::string>{"Removed"}));
  EXPECT_TRUE(reports->events("on-device-status-change").back().onMain);
  EXPECT_EQ(cameraIds(), (std::vector<std::string>{plainId}));
  EXPECT_EQ(m->deviceList().size(), 2u) << "a suspended camera stays in the device list";
  const test::Report refused = choose(lidId);
  // The refusal names suspension as its cause, and choosing the other camera right after it still
  // works.
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.localizedDescription(),
            "Video device for " + session.session->sessionId + " is suspended");
  EXPECT_TRUE(choose(plainId).ok);

  ASSERT_TRUE(fake->setPrivacy(lidNode, false));
  ASSERT_TRUE(eventually([&] { return events(lidId).size() >= 2; }));
  drainMain();
  EXPECT_EQ(events(lidId), (std::vector<std::string>{"Removed", "Added"}));
  EXPECT_EQ(cameraIds(), (std::vector<std::string>{lidId, plainId}));
  EXPECT_TRUE(choose(lidId).ok);

  EXPECT_FALSE(fake->setPrivacy(plainNode, true)) << "no privacy control";
  EXPECT_TRUE(events(plainId).empty());
  // The session has chosen the lid camera, so it is shut down before the descriptors are counted
  // at the end.
  session.shutDown();

  // Unplugged: the scan's "Removed", and nothing follows the control any more.
  fake->unplug(lidNode);
  std::remove(lidNode.c_str());
  ASSERT_TRUE(eventually([&] { return events(lidId).size() >= 3; }));
  drainMain();
  EXPECT_EQ(events(lidId), (std::vector<std::string>{"Removed", "Added", "Removed"}));
  // The plain camera is still plugged in, so zero shows two things: the watch of the unplugged
  // camera is closed, and none was kept for a camera without the control.
  EXPECT_TRUE(eventually([&] { return fake->openFds() == 0; }));
}

// --- the machine's own backends

TEST_F(CaptureManagerTest, MachineBackendsListTheTestMicrophonesAndFollowHotPlug) {
  CaptureDevices system = CaptureDevices::system();
  // Skips when the machine offers neither kind of backend; a missing test desktop is a separate
  // reason to skip.
  if (!system.cameras && !system.microphones)
    GTEST_SKIP() << "the machine's device backends are not built yet";
  if (!getenv("BREVANT_TEST_DESKTOP")) GTEST_SKIP() << "needs the test desktop (tests/env/with-desktop)";
  auto m = CaptureManager::create(reports, system, nullptr, threeDisplays(), nullptr);
  const Value audio = list(m, false);
  const auto listed = ids(audio);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "brevant_silence"), listed.end()) << audio.dump();
  // PulseAudio gives each output a ".monitor" source that records what is played. These are not
  // microphones and must not be offered.
  for (const auto& id : listed) EXPECT_EQ(id.find(".monitor"), std::string::npos) << id;

  // The process id in the name keeps runs on the same sound server apart, and lets the counts
  // below look at this source alone.
  const std::string name = "devmgr_hotplug_" + std::to_string(getpid());
  // pactl prints the index of the module it has loaded, and that index is needed to unload it.
  std::string module;
  ASSERT_EQ(
      testing::runCommand(
          "pactl load-module module-null-source source_name=" + name + " rate=48000 channels=2", &module),
      0);
  auto ofOurs = [&](const char* state) {
    size_t n = 0;
    for (auto& e : reports->events("on-device-status-change"))
      if (e.value->at("device_id") == name && e.value->at("state") == state) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return ofOurs("Added") == 1; }));
  ASSERT_EQ(testing::runCommand("pactl unload-module " + module), 0);
  ASSERT_TRUE(eventually([&] { return ofOurs("Removed") == 1; }));
  drainMain();
  // Counted again after the drain: unloading must not bring another "Added", and the source leaves
  // exactly once.
  EXPECT_EQ(ofOurs("Added"), 1u);
  EXPECT_EQ(ofOurs("Removed"), 1u);
}

}  // namespace
}  // namespace brevant
