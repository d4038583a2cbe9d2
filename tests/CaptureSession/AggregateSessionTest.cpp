// The capture session without recording: its fields and names, device selection with its error texts,
// the shared capture graph and its clients, and the screen-lock events.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "CaptureSession/AggregateSession.h"
#include "DisplayInputStream/FakeDisplay.h"
#include "Platform/Display/DisplayBackend.h"
#include "SessionTestSupport.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"

namespace brevant::test {
namespace {

// In upper case; a display chosen with lower-case digits is still expected to be noted in this
// spelling.
constexpr const char* kUuid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Installs process-wide settings for one scope. The destructor puts an empty object there rather
// than the earlier settings, so an inner guard would also wipe those of an outer one.
class SettingsGuard {
 public:
  explicit SettingsGuard(Value settings) { GlobalSettings::setInstance(std::move(settings)); }
  ~SettingsGuard() { GlobalSettings::setInstance(Value::object()); }
};

TEST(AggregateSessionObject, RecordFilenameFollowsTheRecordingsFolder) {
  struct Case {
    Value settings;
    std::string name;
    std::string expected;  // "@" stands for the session id
  };
  // An empty name becomes the session id plus ".mp4", while a given name gets no extension added.
  // A leading slash does not escape the folder, a slash on both or either side joins as one, and a
  // folder that is not a string is ignored.
  const std::vector<Case> cases = {
      {Value::object(), "", "@.mp4"},
      {Value{{"recordingsDir", "/rec"}}, "", "/rec/@.mp4"},
      {Value{{"recordingsDir", "/rec"}}, "talk", "/rec/talk"},
      {Value{{"recordingsDir", "/rec"}}, "/rec/talk.mp4", "/rec/rec/talk.mp4"},
      {Value{{"recordingsDir", "/rec/"}}, "talk.mp4", "/rec/talk.mp4"},
      {Value{{"recordingsDir", 5}}, "talk", "talk"},
  };
  for (const auto& c : cases) {
    // Set before the session is made and kept to the end of the round, so that the getters below
    // see the same folder as the setter.
    SettingsGuard settings(c.settings);
    auto session = AggregateSession::make(CaptureDevices{}, nullptr);
    onMain([&] { session->setRecordFilename(c.name); });
    std::string expected = c.expected;
    if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, session->sessionId);
    EXPECT_EQ(session->recordFilename(), expected) << c.settings.dump() << " " << c.name;
    EXPECT_EQ(session->sessionInfo(), (Value{{"path", expected}, {"id", session->sessionId}}));
  }
}

TEST(AggregateSessionObject, ANewSessionHoldsNothing) {
  auto session = AggregateSession::make(CaptureDevices{}, nullptr);
  EXPECT_EQ(session->displayID(), 0u);
  EXPECT_FALSE(session->isVideoDeviceSet());
  EXPECT_FALSE(session->isAudioDeviceSet());
  EXPECT_EQ(session->sessionClients, ClientType::clientTypeNone);
  EXPECT_EQ(session->captureSession, nullptr);
  EXPECT_EQ(session->mp4AssetWriter(), nullptr);
  EXPECT_EQ(session->recordFilename(), "");
  EXPECT_EQ(session->sessionId.size(), 36u);
  // The same number returns below as the camera's default pixel format and as the last field of
  // the video type.
  EXPECT_EQ(AggregateSession::screenPixelFormat, 1111970369u);
  EXPECT_EQ(session->asAgSessionDelegate(), nullptr);
  auto delegate = std::make_shared<TestDelegate>();
  session->setDelegate(delegate);
  EXPECT_EQ(session->asAgSessionDelegate(), delegate);
}

TEST(AggregateSessionObject, ClientSetsAndTimerProxy) {
  using C = ClientType;
  // The raw values form a set of two members: 3 holds both, so 4 lies outside it. Adding a member
  // twice changes nothing, and neither does removing one that is absent.
  EXPECT_FALSE(clientTypeFromRaw(4).has_value());
  EXPECT_EQ(clientTypeFromRaw(3), C::clientTypeAll);
  EXPECT_EQ(clientTypeAdding(C::clientTypePreview, C::clientTypeRecord), C::clientTypeAll);
  EXPECT_EQ(clientTypeAdding(C::clientTypeRecord, C::clientTypeRecord), C::clientTypeRecord);
  for (C c : {C::clientTypeNone, C::clientTypePreview, C::clientTypeRecord, C::clientTypeAll})
    EXPECT_EQ(clientTypeRemoving(c, C::clientTypeAll), C::clientTypeNone);
  EXPECT_EQ(clientTypeRemoving(C::clientTypeAll, C::clientTypePreview), C::clientTypeRecord);
  EXPECT_EQ(clientTypeRemoving(C::clientTypePreview, C::clientTypeRecord), C::clientTypePreview);
  EXPECT_STREQ(clientTypeName(C::clientTypePreview), "clientTypePreview");
  EXPECT_STREQ(clientTypeName(C::clientTypeAll), "clientTypeAll");

  // Of the three onTimer() calls only the middle one may count: the first proxy never had a
  // delegate and the last call comes after the delegate was cleared.
  int calls = 0;
  TimerProxy empty;
  empty.onTimer(nullptr);
  TimerProxy proxy([&](const DispatchTimerPtr&) { ++calls; });
  proxy.onTimer(nullptr);
  proxy.delegate = nullptr;
  proxy.onTimer(nullptr);
  EXPECT_EQ(calls, 1);
}

// A session over fake devices: one usable, one suspended and one disconnected of each kind. The
// last two stay listed, so choosing them fails because of their state and not as an unknown id.
// The usable camera and microphone are members, so tests can compare pointers with them and read
// their counters.
class AggregateSessionDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes.cameras->add(camera);
    auto suspended = FakeCaptureDevice::camera("cam-suspended");
    suspended->suspended = true;
    fakes.cameras->add(suspended);
    auto gone = FakeCaptureDevice::camera("cam-gone");
    gone->connected = false;
    fakes.cameras->add(gone);
    fakes.microphones->add(mic);
    auto micSuspended = FakeCaptureDevice::microphone("mic-suspended");
    micSuspended->suspended = true;
    fakes.microphones->add(micSuspended);
    auto micGone = FakeCaptureDevice::microphone("mic-gone");
    micGone->connected = false;
    fakes.microphones->add(micGone);
    // Made last, when the fake lists are already filled.
    sut = std::make_unique<SessionUnderTest>(fakes.devices(), events);
  }
  // The screen-lock test has shut the session down itself by this point, so there shutDown() runs
  // twice.
  void TearDown() override { sut->shutDown(); }

  FakeDevices fakes;
  FakeCaptureDevicePtr camera = FakeCaptureDevice::camera("cam");
  FakeCaptureDevicePtr mic = FakeCaptureDevice::microphone("mic");
  std::shared_ptr<FakeSystemEvents> events = std::make_shared<FakeSystemEvents>();
  std::unique_ptr<SessionUnderTest> sut;
};

TEST_F(AggregateSessionDevicesTest, SelectionFailuresNameTheDevice) {
  struct Case {
    bool video;
    std::string id;
    std::string expected;  // "@" stands for the session id
  };
  // An unknown video id is reported as its parts between dashes, so "usb-cam-1" gives three. The
  // lookup itself takes the whole id, as "cam-suspended" is found despite its dash.
  const std::vector<Case> cases = {
      {true, "", "Failed to initialize video device [\"\"]"},
      {true, "nocam", "Failed to initialize video device [\"nocam\"]"},
      {true, "usb-cam-1", "Failed to initialize video device [\"usb\", \"cam\", \"1\"]"},
      {true, "cam-suspended", "Video device for @ is suspended"},
      {true, "cam-gone", "Video device for @ is disconnected"},
      {false, "nomic", "Invalid audio device 'nomic"},
      {false, "mic-suspended", "Audio device for @ is suspended"},
      {false, "mic-gone", "Audio device for @ is disconnected"},
  };
  for (const auto& c : cases) {
    // A good device first, so that the failure is seen to clear it.
    ASSERT_TRUE(sut->call([&](AggregateSession& s) {
                     if (c.video)
                       s.setVideoDevice("cam");
                     else
                       s.setAudioDevice("mic");
                   })
                    .ok);
    const Report r = sut->call([&](AggregateSession& s) {
      if (c.video)
        s.setVideoDevice(c.id);
      else
        s.setAudioDevice(c.id);
    });
    std::string expected = c.expected;
    if (auto at = expected.find('@'); at != std::string::npos)
      expected.replace(at, 1, sut->session->sessionId);
    // Stops the test here, as the error fields below mean something only in a failed report.
    ASSERT_FALSE(r.ok) << c.id;
    EXPECT_EQ(r.error.localizedDescription(), expected);
    EXPECT_EQ(r.error.domain(), EngineError::domain());
    // Domain and code are the same for all the cases, so only the text tells one failure from
    // another.
    EXPECT_EQ(r.error.code(), 1);
    // Session fields are read on the main queue, where the session's setters run in these tests
    // too.
    onMain([&] {
      if (c.video) {
        EXPECT_EQ(sut->session->captureVideoDevice, nullptr);
        EXPECT_EQ(sut->session->captureVideoOutput, nullptr);
      } else {
        EXPECT_EQ(sut->session->captureAudioDevice, nullptr);
        EXPECT_FALSE(sut->session->isAudioDeviceSet());
      }
    });
  }
}

TEST_F(AggregateSessionDevicesTest, ChoicesMakeInputsAndOutputs) {
  // Choosing no device at all is reported as a success.
  EXPECT_TRUE(sut->call([](AggregateSession& s) { s.setVideoDevice(std::nullopt); }).ok);
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.setVideoDevice("cam"); }).ok);
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.setAudioDevice("mic"); }).ok);
  onMain([&] {
    auto& s = *sut->session;
    EXPECT_EQ(s.captureVideoDevice, camera);
    // Inside a lambda a failed ASSERT leaves only the lambda. That is enough to protect the
    // dereference on the next line, but the test itself goes on.
    ASSERT_NE(s.captureVideoInput, nullptr);
    EXPECT_EQ(s.captureVideoInput->device(), camera);
    ASSERT_NE(s.captureVideoOutput, nullptr);
    // Without pixel-buffer settings the camera is asked for BGRA.
    EXPECT_EQ(s.captureVideoOutput->settings(), (Value{{"kCVPixelBufferPixelFormatTypeKey", 1111970369}}));
    EXPECT_EQ(s.captureVideoFormat, camera->activeFormat());
    EXPECT_EQ(s.captureAudioDevice, mic);
    EXPECT_EQ(s.captureAudioFormat, mic->activeFormat());
    EXPECT_TRUE(s.isVideoDeviceSet());
    EXPECT_TRUE(s.isAudioDeviceSet());
    // Set here only so that the display choice below can be seen to clear it.
    s.videoSettings = DictRef(Value{{"AVVideoCodecKey", "avc1"}});
  });
  // A display in any letter case; the camera and the video settings are let go, the display kept after
  // a later camera choice.
  const std::string lower = "screen-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
  // substr(7) drops the seven characters of "screen-", so the id has an upper-case prefix and
  // lower-case digits.
  ASSERT_TRUE(sut->call([&](AggregateSession& s) { s.setVideoDevice("SCREEN-" + lower.substr(7)); }).ok);
  onMain([&] {
    EXPECT_EQ(sut->session->captureVideoDevice, nullptr);
    EXPECT_FALSE(sut->session->videoSettings.has_value());
    EXPECT_EQ(sut->session->displayUUID, std::optional<std::string>(kUuid));
  });
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.setVideoDevice("cam"); }).ok);
  onMain([&] { EXPECT_EQ(sut->session->displayUUID, std::optional<std::string>(kUuid)); });
}

// The region's diagnostics name each screen walked, the main one first, up to the chosen one.
TEST_F(AggregateSessionDevicesTest, RegionLogsTheScreensUpToTheChosenOne) {
  // The main screen is at the origin, the chosen one to its right and the third to its left. With
  // the chosen one second in the walk, the test sees both a screen that is named and one that is
  // never reached.
  auto displays = std::make_shared<FakeDisplayBackend>();
  displays->setDisplay(1, {"11111111-1111-1111-1111-111111111111", Rect{0, 0, 1920, 1080}});
  displays->setDisplay(2, {kUuid, Rect{1920, 0, 1280, 1024}});
  displays->setDisplay(3, {"33333333-3333-3333-3333-333333333333", Rect{-1280, 0, 1280, 720}});
  std::mutex mutex;
  std::vector<std::string> lines;
  // Saves the backend and log level as they are now and puts them back even when an ASSERT returns
  // early. It is declared after mutex and lines, so it is destroyed before them and the capture,
  // which refers to both, is gone first.
  struct Restore {
    DisplayBackendPtr backend = DisplayBackend::current();
    int level = Log::level();
    ~Restore() {
      Log::setCaptureForTesting(nullptr);
      Log::setLevel(level);
      DisplayBackend::setCurrent(backend);
    }
  } restore;
  DisplayBackend::setCurrent(displays);
  // Level 4 lets debug messages through as well as the more serious ones.
  Log::setLevel(4);
  // The capture runs on whichever thread logs, hence the lock around the list.
  Log::setCaptureForTesting([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(l);
  });
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.setVideoDevice(std::string("screen-") + kUuid); }).ok);
  // The size equals that of display 2.
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.setVideoType("1280 1024 p 30 1111970369"); }).ok);
  const Report r = sut->call([](AggregateSession& s) {
    // The region starts at display 2's left edge and has half its width and height (640 of 1280,
    // 512 of 1024), so it lies wholly on that screen.
    s.setVideoCaptureRegion(Value{{"x", 1920}, {"y", 0}, {"width", 640}, {"height", 512}});
  });
  ASSERT_TRUE(r.ok) << r.text();
  std::lock_guard<std::mutex> lock(mutex);

  // Matches from the function name on, so the tag and origin in front of it do not matter. It
  // counts rather than finds, so a message logged twice fails too.
  auto found = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("setVideoCaptureRegion(_:) - " + text) != std::string::npos;
    });
  };
  EXPECT_EQ(found("frame size of root display is 0.0, 0.0, 1920.0, 1080.0"), 1);
  EXPECT_EQ(found("found display 1 at 0.0, 0.0, 1920.0, 1080.0"), 1);
  EXPECT_EQ(found("found display 2 at 1920.0, 0.0, 1280.0, 1024.0"), 1);
  EXPECT_EQ(found("found display 3"), 0) << "the walk stops at the chosen screen";
  EXPECT_EQ(found("crop region root is (1920.0,0.0) for 0.0 + 1080.0 - (0 + 512) + 0.0"), 1);
}

TEST_F(AggregateSessionDevicesTest, ScreenLockReachesTheSessionOnceAndEndsAtShutDown) {
  const std::string id = std::string("screen-") + kUuid;
  // The same display is chosen twice, yet one observer is expected; a second one would double each
  // event below.
  ASSERT_TRUE(sut->call([&](AggregateSession& s) { s.setVideoDevice(id); }).ok);
  ASSERT_TRUE(sut->call([&](AggregateSession& s) { s.setVideoDevice(id); }).ok);
  EXPECT_EQ(events->observerCount(), 1u);

  events->fireScreenLock(true);
  events->fireScreenLock(false);
  // The events arrive later, so the test waits for two. The exact count is asserted afterwards and
  // would also expose a duplicate already delivered.
  ASSERT_TRUE(eventually([&] { return sut->delegate->events().size() >= 2; }));
  const auto raised = sut->delegate->events();
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised[0].first, "on-device-status-change");
  // A lock reads as "Inactive" and an unlock as "Active"; device_id is the id as it was given to
  // setVideoDevice().
  EXPECT_EQ(raised[0].second, (Value{{"state", "Inactive"}, {"device_id", id}}));
  EXPECT_EQ(raised[1].second, (Value{{"state", "Active"}, {"device_id", id}}));

  // Shut down here and not only in TearDown(), so that the removed observer, the final successful
  // report and the single shutdown notice can be checked.
  sut->shutDown();
  EXPECT_EQ(events->observerCount(), 0u);
  const auto reports = sut->delegate->reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().ok);
  EXPECT_EQ(sut->delegate->shutdowns(), 1);
}

// "screen" in any case, with or without a dash, names a display; what follows the first dash is its UUID
// text. Without a UUID there (or with one that is no UUID) no display is noted, the choice succeeds and
// the screen lock is watched, and a lock then raises nothing.
TEST_F(AggregateSessionDevicesTest, AScreenIdWithoutAUuidNotesNoDisplay) {
  // After the first dash these leave nothing, a lone "-", a word, and a full UUID with "-0" behind
  // it, which as a whole is no UUID.
  const std::vector<std::string> ids = {"screen",   "Screen",        "SCREEN-",
                                        "screen--", "screen-nouuid", std::string("screen-") + kUuid + "-0"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    // Each round starts from a noted display, so an id that merely failed to set one would leave
    // the old UUID and be caught.
    ASSERT_TRUE(sut->call([](AggregateSession& s) { s.setVideoDevice(std::string("screen-") + kUuid); }).ok);
    const Report r = sut->call([&](AggregateSession& s) { s.setVideoDevice(id); });
    EXPECT_TRUE(r.ok) << r.text();
    onMain([&] {
      EXPECT_EQ(sut->session->displayUUID, std::nullopt);
      EXPECT_EQ(sut->session->displayID(), 0u);
      EXPECT_FALSE(sut->session->isVideoDeviceSet());
      EXPECT_EQ(sut->session->captureVideoDevice, nullptr);
    });
  }
  // Six rounds of two screen choices each have still registered a single observer.
  EXPECT_EQ(events->observerCount(), 1u);
  events->fireScreenLock(true);
  // Queues behind anything the lock has already posted to the main queue; without it the check
  // below could pass just by coming too early.
  onMain([] {});  // the event would be posted there
  EXPECT_TRUE(sut->delegate->events().empty());
}

// The counterpart of the screen tests: the observer comes with a screen id, not with every video
// choice.
TEST_F(AggregateSessionDevicesTest, CamerasOnlyWatchNoScreenLock) {
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.setVideoDevice("cam"); }).ok);
  EXPECT_EQ(events->observerCount(), 0u);
}

// ---- the shared capture graph -------------------------------------------------------------------------

TEST_F(AggregateSessionDevicesTest, ClientsShareOneCaptureGraph) {
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.setVideoDevice("cam"); }).ok);
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.setAudioDevice("mic"); }).ok);
  auto& s = *sut->session;
  onMain([&] { s.startSharedSession(ClientType::clientTypePreview); });
  CaptureGraphPtr graph;
  onMain([&] {
    // The test keeps its own reference, so it can still inspect the graph after the session has
    // let go of it.
    graph = s.captureSession;
    ASSERT_NE(graph, nullptr);
    EXPECT_TRUE(graph->isRunning());
    // One input for the camera and one for the microphone.
    EXPECT_EQ(graph->inputs().size(), 2u);
    EXPECT_EQ(s.captureVideoConnection, s.captureVideoOutput);
    EXPECT_EQ(s.captureAudioConnection, s.captureAudioOutput);
  });
  EXPECT_TRUE(waitSamples(*camera, 3));
  EXPECT_TRUE(waitSamples(*mic, 3));
  // The camera is delivering samples by now, so a zero here means its configuration lock was
  // released and not held while capture runs.
  EXPECT_EQ(camera->locked.load(), 0);

  onMain([&] {
    // The second client joins the running graph; the pointer comparison shows that nothing was
    // rebuilt.
    s.startSharedSession(ClientType::clientTypeRecord);
    EXPECT_EQ(s.captureSession, graph);
    s.stopSharedSession(ClientType::clientTypePreview);
    // Clients are a set, not a count. Two starts and two stops would bring a counter to 0 here and
    // end the capture, but the recording client is still registered.
    s.stopSharedSession(ClientType::clientTypePreview);
    EXPECT_EQ(s.sessionClients, ClientType::clientTypeRecord);
    EXPECT_TRUE(graph->isRunning());
    s.stopSharedSession(ClientType::clientTypeRecord);
    EXPECT_EQ(s.sessionClients, ClientType::clientTypeNone);
    EXPECT_EQ(s.captureSession, nullptr);
    EXPECT_EQ(s.captureVideoConnection, nullptr);
    // A stop with no client left and no graph to stop.
    s.stopSharedSession(ClientType::clientTypeRecord);
  });
  // The graph must have been stopped and emptied, not just released, because the test's reference
  // keeps it alive.
  EXPECT_FALSE(graph->isRunning());
  EXPECT_TRUE(graph->inputs().empty());
  EXPECT_TRUE(graph->outputs().empty());
  EXPECT_EQ(camera->running.load(), 0);
  EXPECT_EQ(mic->running.load(), 0);
  // The inputs stay chosen for the next build.
  onMain([&] { EXPECT_NE(s.captureVideoInput, nullptr); });
}

TEST_F(AggregateSessionDevicesTest, AFailedBuildLeavesNothingAndIsTriedAgain) {
  struct Case {
    std::string video;
    bool refuseLock;
    std::string expected;
  };
  // This case always runs; the display case joins it only where the current backend reports an
  // online display.
  std::vector<Case> cases = {{"cam", true, "the device is busy"}};
  // A display that is attached but has no screen input yet (its input type not chosen).
  if (auto backend = DisplayBackend::current(); backend && !backend->onlineDisplays().empty())
    cases.push_back({"screen-" + *backend->uuidFromDisplayId(backend->onlineDisplays().front()), false,
                     "Can't start session without a valid video input/output"});
  for (const auto& c : cases) {
    ASSERT_TRUE(sut->call([&](AggregateSession& s) { s.setVideoDevice(c.video); }).ok);
    ASSERT_TRUE(sut->call([&](AggregateSession& s) { s.setAudioDevice("mic"); }).ok);
    // Set after the choice of device, so that the refusal strikes while the graph is being built.
    camera->refuseLock = c.refuseLock;
    const Report r = sut->call([](AggregateSession& s) { s.buildRecord(); });
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.localizedDescription(), c.expected);
    // The failed client must be unregistered too, or a later start would find a client without a
    // graph.
    onMain([&] {
      EXPECT_EQ(sut->session->sessionClients, ClientType::clientTypeNone);
      EXPECT_EQ(sut->session->captureSession, nullptr);
    });
    EXPECT_EQ(camera->locked.load(), 0);
    EXPECT_EQ(camera->running.load(), 0);
    // The microphone had no fault of its own, yet it must not stay locked or running after the
    // build fails.
    EXPECT_EQ(mic->locked.load(), 0);
    EXPECT_EQ(mic->running.load(), 0);
  }
  // Mended, the next start builds from nothing.
  camera->refuseLock = false;
  // Chosen again because the last case may have left a display as the video device.
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.setVideoDevice("cam"); }).ok);
  onMain([&] { sut->session->startSharedSession(ClientType::clientTypePreview); });
  onMain([&] {
    ASSERT_NE(sut->session->captureSession, nullptr);
    EXPECT_TRUE(sut->session->captureSession->isRunning());
  });
}

TEST_F(AggregateSessionDevicesTest, RecordingErrorTexts) {
  struct Case {
    std::string name;
    std::function<void(AggregateSession&)> setup;
    std::function<void(AggregateSession&)> op;
    std::string expected;
  };
  // The cases share one session and run in this order; the first two rely on no capture or writer
  // having been built. The last has a camera but no video or audio settings, and its empty name
  // gives a path in the temporary folder.
  const std::vector<Case> cases = {
      {"start without capture", nullptr, [](AggregateSession& s) { s.startRecord(); },
       "Capture session is not running"},
      {"stop without a build", nullptr, [](AggregateSession& s) { s.stopRecord(); },
       "mp4AssetWriter not initialized"},
      {"build without settings", [](AggregateSession& s) { s.setRecordFilename(""); },
       [](AggregateSession& s) { s.buildRecord(); }, "either video or audio settings should be present"},
  };
  // Declared before the guard, so the settings stop naming the folder before its object is
  // destroyed.
  testing::TempDir dir;
  SettingsGuard settings(Value{{"recordingsDir", dir.path()}});
  ASSERT_TRUE(sut->call([](AggregateSession& s) { s.setVideoDevice("cam"); }).ok);
  for (const auto& c : cases) {
    // An empty function tests false, so a case with nullptr as its setup goes straight to the
    // operation.
    if (c.setup) onMain([&] { c.setup(*sut->session); });
    const Report r = sut->call(c.op);
    ASSERT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error.localizedDescription(), c.expected) << c.name;
  }
  // The writer that could not open is dropped; nothing is registered for it.
  EXPECT_EQ(sut->session->mp4AssetWriter(), nullptr);
}

}  // namespace
}  // namespace brevant::test
