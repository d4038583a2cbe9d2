// Fakes for the device manager's tests: devices and backends whose lists a test changes, and a delegate
// that keeps every report in order. The backends and the delegate may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Utils/AppComponent.h"

namespace brevant::testing {

class FakeDevice : public CaptureDevice {
 public:
  FakeDevice(std::string id, std::string name, MediaType type)
      : _id(std::move(id)), _name(std::move(name)), _type(type) {}

  std::string uniqueID() const override { return _id; }
  std::string localizedName() const override { return _name; }
  std::string modelID() const override { return "fake"; }
  MediaType mediaType() const override { return _type; }
  bool isConnected() const override { return connected; }
  bool isSuspended() const override { return suspended; }
  std::vector<CaptureDeviceFormatPtr> formats() const override { return deviceFormats; }
  CaptureDeviceFormatPtr activeFormat() const override {
    // The first entry counts as active, and setActiveFormat does not change that. A device with no
    // formats, such as one fresh from camera(), yields null.
    return deviceFormats.empty() ? nullptr : deviceFormats[0];
  }
  MediaTime activeVideoMinFrameDuration() const override { return MediaTime::invalid(); }
  void lockForConfiguration() override {}
  void unlockForConfiguration() override {}
  void setActiveFormat(const CaptureDeviceFormatPtr&) override {}
  void setActiveVideoMinFrameDuration(const MediaTime&) override {}
  std::unique_ptr<CaptureStream> openStream(const CaptureStreamConfig&) override {
    throw PlatformException("a fake device does not capture");
  }

  // Changing these fields notifies nobody; a test that wants observers to react calls notify() on
  // the backend afterwards.
  bool connected = true;
  bool suspended = false;
  std::vector<CaptureDeviceFormatPtr> deviceFormats;

 private:
  std::string _id, _name;
  MediaType _type;
};

// A microphone format of linear PCM.
inline CaptureDeviceFormatPtr pcmDeviceFormat(double rate, uint32_t channels) {
  AudioStreamBasicDescription asbd;
  asbd.mSampleRate = rate;
  asbd.mFormatID = kAudioFormatLinearPCM;
  asbd.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  asbd.mChannelsPerFrame = channels;
  asbd.mBitsPerChannel = 16;
  // Samples are 16 bits, so 2 bytes per channel: stereo gives 4 bytes per frame. With one frame
  // per packet, the packet size is the same 4.
  asbd.mBytesPerFrame = 2 * channels;
  asbd.mBytesPerPacket = asbd.mBytesPerFrame;
  asbd.mFramesPerPacket = 1;
  auto f = std::make_shared<CaptureDeviceFormat>();
  f->mediaType = MediaType::audio;
  f->formatDescription = FormatDescription::makeAudio(asbd);
  return f;
}

inline std::shared_ptr<FakeDevice> camera(const std::string& id, const std::string& name) {
  return std::make_shared<FakeDevice>(id, name, MediaType::video);
}
// Without a formats argument the device offers 48 kHz stereo. Passing an empty list makes
// activeFormat() return null.
inline std::shared_ptr<FakeDevice> microphone(const std::string& id, const std::string& name,
                                              std::vector<CaptureDeviceFormatPtr> formats = {
                                                  pcmDeviceFormat(48000, 2)}) {
  auto d = std::make_shared<FakeDevice>(id, name, MediaType::audio);
  d->deviceFormats = std::move(formats);
  return d;
}

class FakeBackend : public CaptureDeviceBackend {
 public:
  explicit FakeBackend(MediaType type) : _type(type) {}

  MediaType mediaType() const override { return _type; }
  std::vector<CaptureDevicePtr> devices() override {
    std::function<void()> hook;
    std::vector<CaptureDevicePtr> out;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      ++_scans;
      // Taking the hook out as it is read makes it run once, so a hook that itself calls devices()
      // does not recurse.
      hook = std::exchange(onNextScan, nullptr);
      out = _devices;
    }
    // The hook runs after the list was copied and the lock released. It may therefore call
    // setDevices() without deadlocking, and this scan still returns the old list, as if the change
    // came midway.
    if (hook) hook();
    return out;
  }
  // Goes through devices(), so a lookup also counts as a scan and uses up a pending hook. With
  // duplicate IDs the first match wins.
  CaptureDevicePtr deviceWithUniqueID(const std::string& id) override {
    for (auto& d : devices())
      if (d->uniqueID() == id) return d;
    return nullptr;
  }
  uint64_t addChangeObserver(std::function<void()> onChange) override {
    std::lock_guard<std::mutex> lock(_mutex);
    // Tokens start at 1 and are not reused, so 0 is never handed out.
    _observers[++_token] = std::move(onChange);
    return _token;
  }
  void removeChangeObserver(uint64_t token) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _observers.erase(token);
  }

  // Replaces the list; with `notify`, tells the observers on a thread of the backend's and waits for it.
  void setDevices(std::vector<CaptureDevicePtr> list, bool notify = true) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _devices = std::move(list);
    }
    // The lock must be released by now: the notifying thread takes the same mutex and this call
    // waits for it.
    if (notify) this->notify();
  }
  void notify() {
    std::thread([this] {
      std::map<uint64_t, std::function<void()>> observers;
      {
        std::lock_guard<std::mutex> lock(_mutex);
        // Observers are called from a copy, in order of registration, so they may scan, add or
        // remove observers. One removed after the copy is still called in this round. None may
        // wait for the thread that called notify(), which is blocked in join().
        observers = _observers;
      }
      for (auto& [t, o] : observers) o();
    }).join();
  }
  int scans() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _scans;
  }

  // Runs inside the next devices() call, on the scanning thread (set before that call).
  std::function<void()> onNextScan;

 private:
  MediaType _type;
  std::mutex _mutex;
  std::vector<CaptureDevicePtr> _devices;
  std::map<uint64_t, std::function<void()>> _observers;
  uint64_t _token = 0;
  int _scans = 0;
};

// Filled by position in ReportLog, so the field order matters; onMain comes last and is set in
// add().
struct Report {
  enum Kind { success, error, event, shutdown } kind;
  std::optional<Value> value;  // the success value or the event data
  std::string name;            // the event
  std::optional<Error> failure;
  bool onMain = false;
};

class ReportLog : public AppEventsDelegate {
 public:
  void onSuccess(std::optional<Value> result) override { add({Report::success, std::move(result), {}, {}}); }
  void onError(const Error& error) override { add({Report::error, {}, {}, error}); }
  void onRaiseEvent(const std::string& name, const Value& data) override {
    add({Report::event, data, name, {}});
  }
  void onShutdown() override { add({Report::shutdown, {}, {}, {}}); }

  std::vector<Report> all() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _reports;
  }
  std::vector<Report> events(const std::string& name) {
    std::vector<Report> out;
    // all() returns a copy, so filtering runs without the lock, which all() has already taken and
    // released.
    for (auto& r : all())
      if (r.kind == Report::event && r.name == name) out.push_back(r);
    return out;
  }
  // The reports that are no events, in order.
  std::vector<Report> answers() {
    std::vector<Report> out;
    for (auto& r : all())
      if (r.kind != Report::event) out.push_back(r);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _reports.clear();
  }

 private:
  void add(Report r) {
    // Must be asked here, on the thread that delivers the report, since a later reader would get
    // the answer for its own thread.
    r.onMain = DispatchQueue::main()->isCurrent();
    std::lock_guard<std::mutex> lock(_mutex);
    _reports.push_back(std::move(r));
  }
  std::mutex _mutex;
  std::vector<Report> _reports;
};

}  // namespace brevant::testing
