// Shared pieces of the screen capture tests: a fake-display fixture, a recording delegate and sample
// makers. Test thread only, but the delegate and the consumer are called on engine queues.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "DisplayInputStream/CGDisplayStreamAdaptor.h"
#include "DisplayInputStream/DisplayInputStream.h"
#include "DisplayInputStream/DisplayInputStreamCache.h"
#include "FakeDisplay.h"
#include "Platform/Media/FormatDescription.h"
#include "Platform/Media/PixelBuffer.h"
#include "Platform/Uuid.h"
#include "Utils/AppComponent.h"
#include "Utils/EngineError.h"
#include "Utils/Ext.h"

namespace brevant::test {

class RecordingDelegate : public AppEventsDelegate {
 public:
  struct Event {
    std::string name;
    Value data;
  };
  void onSuccess(std::optional<Value>) override {}
  void onError(const Error& error) override {
    std::lock_guard<std::mutex> l(_m);
    errors.push_back(error);
    _cv.notify_all();
  }
  void onRaiseEvent(const std::string& name, const Value& data) override {
    std::lock_guard<std::mutex> l(_m);
    events.push_back({name, data});
    _cv.notify_all();
  }
  void onShutdown() override {}

  // Waits until `pred` holds over the recorded events and errors (or the time-out passes).
  template <class P>
  bool waitFor(P pred, double seconds = 10) {
    std::unique_lock<std::mutex> l(_m);
    return _cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return pred(events, errors); });
  }
  bool waitForEvent(const std::string& state, const std::string& deviceId, double seconds = 10) {
    return waitFor(
        [&](const std::vector<Event>& ev, const std::vector<Error>&) {
          for (const auto& e : ev)
            if (e.name == "on-device-status-change" && e.data.value("state", "") == state &&
                e.data.value("device_id", "") == deviceId)
              return true;
          return false;
        },
        seconds);
  }
  std::vector<Event> snapshotEvents() {
    std::lock_guard<std::mutex> l(_m);
    return events;
  }
  std::vector<Error> snapshotErrors() {
    std::lock_guard<std::mutex> l(_m);
    return errors;
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  std::vector<Event> events;
  std::vector<Error> errors;
};

// Collects what a consumer receives. The consumer shares the sink's state, so that a frame arriving after
// the sink went (a repeat tick before the fixture's shut-down) lands in live memory.
class FrameSink {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<MediaTime> times;
    std::vector<SampleBufferPtr> samples;
    SampleBufferPtr last;
    std::atomic<bool> fail{false};
    std::atomic<bool> keepSamples{false};
  };

 public:
  DisplayInputStream::SampleCallback callback() {
    return [st = _state](const SampleBufferPtr& s) {
      std::lock_guard<std::mutex> l(st->m);
      if (st->fail) throw EngineError::unspecified("consumer refused the frame");
      st->times.push_back(s->presentationTimeStamp());
      if (st->keepSamples)
        st->samples.push_back(s);
      else
        st->last = s;
      st->cv.notify_all();
    };
  }
  bool waitForCount(size_t n, double seconds = 10) {
    std::unique_lock<std::mutex> l(_state->m);
    return _state->cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return _state->times.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> l(_state->m);
    return _state->times.size();
  }
  std::vector<MediaTime> snapshot() {
    std::lock_guard<std::mutex> l(_state->m);
    return _state->times;
  }
  SampleBufferPtr lastSample() {
    std::lock_guard<std::mutex> l(_state->m);
    if (_state->keepSamples) return _state->samples.empty() ? nullptr : _state->samples.back();
    return _state->last;
  }
  void setFail(bool fail) { _state->fail = fail; }
  void setKeepSamples(bool keep) { _state->keepSamples = keep; }

 private:
  std::shared_ptr<State> _state = std::make_shared<State>();
};

inline SampleBufferPtr makeFrame(MediaTime pts, MediaTime duration = MediaTime::make(1, 1)) {
  auto pb = PixelBuffer::make(kCVPixelFormatType_32BGRA, 4, 4);
  auto fmt = FormatDescription::makeVideo(kCVPixelFormatType_32BGRA, 4, 4);
  return SampleBuffer::makeForImage(pb, fmt, SampleTimingInfo{duration, pts, pts});
}

inline MediaTime ns(double seconds) { return MediaTime::make(int64_t(seconds * 1e9 + 0.5), 1000000000); }

// A fresh fake backend per test, with display ids no other test of the process uses.
class FakeDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<DisplayId> base{100000};
    first = base.fetch_add(100);
    backend = std::make_shared<FakeDisplayBackend>();
    DisplayBackend::setCurrent(backend);
    worker = makeQueue("test.screen.worker");
    delegate = std::make_shared<RecordingDelegate>();
  }
  void TearDown() override {
    for (auto& s : created) {
      try {
        s->shutdown().wait();
      } catch (const Error&) {
      }
    }
    created.clear();
    DisplayBackend::setCurrent(nullptr);
  }
  // A display with a fresh UUID at `bounds`; returns its id.
  DisplayId addDisplay(int index, Rect bounds, DisplayId mirrorOf = kNullDisplayId) {
    const DisplayId id = first + DisplayId(index);
    backend->setDisplay(id, {makeUuidString(), bounds, true, mirrorOf});
    return id;
  }
  std::string uuidOf(DisplayId id) { return *backend->uuidFromDisplayId(id); }
  DisplayInputStreamPtr makeStream(DisplayId id, double fps = 30) {
    auto s = DisplayInputStream::make(uuidOf(id), delegate, worker);
    s->setMinFrameDuration(MediaTime::makeWithSeconds(1.0 / fps, 600));
    created.push_back(s);
    return s;
  }
  // Blocks until the worker queue has run everything queued so far, and what that queued in turn (a
  // delivery hops onto it twice: wrapping, then the frame entry's own hop).
  void drain() {
    for (int i = 0; i < 3; ++i) worker->sync([] {});
  }
  static void drainMain() { DispatchQueue::main()->sync([] {}); }

  DisplayId first = 0;
  std::shared_ptr<FakeDisplayBackend> backend;
  DispatchQueuePtr worker;
  std::shared_ptr<RecordingDelegate> delegate;
  std::vector<DisplayInputStreamPtr> created;
};

}  // namespace brevant::test
