// Helpers of the capture-session tests: a delegate that keeps every report, a way to run calls on the
// main queue (where the binding runs them), and the checks of recorded files with ffprobe and ffmpeg.
// Test thread, but for the delegate, which is called on the main queue and the control queue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CaptureSession/AggregateSession.h"
#include "FakeCapture.h"
#include "Platform/Scripting/PresentationApp.h"
#include "Utils/EngineError.h"
#include "support/Eventually.h"
#include "support/MediaFixtures.h"
#include "support/RecordingInputs.h"
#include "support/TestFiles.h"

namespace brevant::test {

struct Report {
  bool ok = false;
  std::optional<Value> value;
  Error error;
  std::string text() const { return ok ? std::string("success") : error.localizedDescription(); }
};

class TestDelegate : public AggregateSessionDelegate {
 public:
  void onSuccess(std::optional<Value> result) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _reports.push_back(Report{true, std::move(result), Error()});
  }
  void onError(const Error& error) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _reports.push_back(Report{false, std::nullopt, error});
  }
  void onRaiseEvent(const std::string& name, const Value& data) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _events.emplace_back(name, data);
  }
  void onShutdown() override {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_shutdowns;
  }
  void onAudioLevelChanged(const std::vector<float>&) override {}

  size_t reportCount() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _reports.size();
  }
  std::vector<Report> reports() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _reports;
  }
  std::vector<std::pair<std::string, Value>> events() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _events;
  }
  int shutdowns() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _shutdowns;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<Report> _reports;
  std::vector<std::pair<std::string, Value>> _events;
  int _shutdowns = 0;
};

// A delegate that also keeps every audio-level report, with the time it came.
class LevelDelegate : public TestDelegate {
 public:
  using Timed = std::pair<std::chrono::steady_clock::time_point, std::vector<float>>;
  void onAudioLevelChanged(const std::vector<float>& levels) override {
    std::lock_guard<std::mutex> lock(_m);
    _levels.push_back({std::chrono::steady_clock::now(), levels});
  }
  std::vector<Timed> levels() const {
    std::lock_guard<std::mutex> lock(_m);
    return _levels;
  }
  // The reports' levels alone, in order.
  std::vector<std::vector<float>> values() const {
    std::vector<std::vector<float>> out;
    for (const Timed& t : levels()) out.push_back(t.second);
    return out;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(_m);
    return _levels.size();
  }

 private:
  mutable std::mutex _m;
  std::vector<Timed> _levels;
};

// Runs `fn` on the main queue and waits for it.
inline void onMain(const std::function<void()>& fn) {
  DispatchQueue::main()->sync(fn);
}

// The machine's presentation backend in a world where `findOffices` finds the offices (none by default).
inline PowerPointAppController::AppFactory noOffice(OfficeFinder findOffices = [] {
  return std::vector<OfficeProcess>();
}) {
  return [findOffices](const std::string&) { return makeDefaultPresentationApp(findOffices); };
}

// A session with its delegate and a helper that makes one call and waits for its one report.
struct SessionUnderTest {
  std::shared_ptr<AggregateSession> session;
  std::shared_ptr<TestDelegate> delegate = std::make_shared<TestDelegate>();

  // Slides come from `presentationApps`; by default from a machine on which no office runs, whatever
  // runs on this one.
  explicit SessionUnderTest(CaptureDevices devices, SystemEventSourcePtr events = nullptr,
                            PowerPointAppController::AppFactory presentationApps = noOffice()) {
    session =
        AggregateSession::make(std::move(devices), events ? events : std::make_shared<FakeSystemEvents>(),
                               std::move(presentationApps));
    session->setDelegate(delegate);
  }
  // Calls `op` on the main queue and returns the next report.
  Report call(const std::function<void(AggregateSession&)>& op, double seconds = 20) {
    const size_t before = delegate->reportCount();
    onMain([&] { op(*session); });
    return waitReport(before, seconds);
  }
  // The report with index `index` once it came.
  Report waitReport(size_t index, double seconds = 20) {
    if (!eventually([&] { return delegate->reportCount() > index; }, seconds)) {
      ADD_FAILURE() << "no report";
      return Report{false, std::nullopt, Error("test", 0, Value{{NSLocalizedDescriptionKey, "no report"}})};
    }
    return delegate->reports()[index];
  }
  void shutDown() {
    if (!session) return;
    const int before = delegate->shutdowns();
    onMain([&] { session->shutDown(); });
    EXPECT_TRUE(eventually([&] { return delegate->shutdowns() > before; }, 20));
  }
};

// Selects the camera "cam" and the microphone "mic" with the settings of a 320 x 240 recording at 30
// frames a second (the microphone's own format is added by the build).
inline void selectCameraAndMicrophone(SessionUnderTest& sut) {
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.setVideoDevice("cam"); }).ok);
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.setAudioDevice("mic"); }).ok);
  onMain([&] {
    sut.session->videoSettings = testing::videoSettings(320, 240, 30);
    sut.session->audioSettings = DictRef(testing::audioSettings().m_dict);
  });
}

// Waits until a device has sent `count` more samples.
inline bool waitSamples(const FakeCaptureDevice& device, int64_t count, double seconds = 20) {
  const int64_t target = device.delivered.load() + count;
  return eventually([&] { return device.delivered.load() >= target; }, seconds);
}

// ffmpeg decodes every stream of the file without a message. The frames keep the file's own time base:
// screen recordings are of variable rate (the screen input re-sends frames between grabs), which
// ffmpeg's default re-timing to the stream's nominal rate would report as colliding time stamps.
inline void expectDecodes(const std::string& path) {
  std::string out;
  const int rc = testing::runCommand(
      "ffmpeg -v error -i " + testing::shellQuote(path) + " -enc_time_base -1 -f null - 2>&1", &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "") << path;
}

// The presentation times (seconds) of the packets of one stream ("v:0", "a:0").
std::vector<double> packetTimes(const std::string& path, const std::string& stream);
// The frames of the first video track as 8-bit luma pictures, as stored (no frame repeated or dropped).
std::vector<std::vector<uint8_t>> decodeLuma(const std::string& path, int width, int height);
// One frame of the first video track as an RGB24 picture, the first at or after `at` seconds.
std::vector<uint8_t> decodeRgbFrame(const std::string& path, double at, int width, int height);

}  // namespace brevant::test
