// A display backend for tests: a table of displays that the test edits, and display streams whose
// frames the test pushes. Thread-safe; frames are handed to the stream's queue like real ones.
#pragma once

#include <map>
#include <mutex>

#include "Platform/Display/DisplayBackend.h"

namespace brevant::test {

// Stands in for the screen in tests: the backend answers queries from a mutex-guarded table, and
// keeps the streams it creates so that a test can fetch and drive them. A stream counts the calls
// made on it but produces no frames itself; its handler runs when the test calls deliver(), on the
// stream's queue. A start status set on the backend affects streams created afterwards, because a
// stream copies it at construction. Editing the table notifies nobody; the test calls report() for
// that.
class FakeDisplayStream : public DisplayStream {
 public:
  FakeDisplayStream(DisplayId display, int w, int h, DisplayStreamProperties props, DispatchQueuePtr queue,
                    DisplayStreamFrameHandler handler, int32_t startStatus)
      : display(display), width(w), height(h), props(props), queue(std::move(queue)), handler(std::move(handler)),
        _startStatus(startStatus) {}
  int32_t start() override {
    ++starts;
    return _startStatus;
  }
  int32_t stop() override {
    ++stops;
    return 0;
  }
  void setFrameInterval(double seconds) override { frameInterval = seconds; }
  void requestFrame() override { ++frameRequests; }

  // Hands a frame to the handler on the stream's queue and waits until it has been handled.
  void deliver(DisplayStreamFrameStatus status, uint64_t displayTime, const SurfacePtr& surface) {
    // A local copy keeps the callable alive even if the handler drops the last reference to this
    // stream.
    auto h = handler;
    queue->sync([&] {
      // The surface counts as in use while the handler runs; a null surface is passed on as it is,
      // for a status that carries no image.
      if (surface) surface->incrementUseCount();
      DisplayStreamUpdate update;
      h(status, displayTime, surface, &update);
      if (surface) surface->decrementUseCount();
    });
  }

  const DisplayId display;
  const int width;
  const int height;
  const DisplayStreamProperties props;
  const DispatchQueuePtr queue;
  const DisplayStreamFrameHandler handler;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> frameRequests{0};
  std::atomic<double> frameInterval{0};

 private:
  int32_t _startStatus;
};

class FakeDisplayBackend : public DisplayBackend {
 public:
  struct Display {
    std::string uuid;
    Rect bounds;
    // An offline display keeps its entry: uuidFromDisplayId still answers for it, while the other
    // queries treat it as absent.
    bool online = true;
    DisplayId mirrorOf = kNullDisplayId;
  };

  void setDisplay(DisplayId id, Display d) {
    std::lock_guard<std::mutex> l(_m);
    _displays[id] = std::move(d);
  }
  void update(DisplayId id, const std::function<void(Display&)>& fn) {
    std::lock_guard<std::mutex> l(_m);
    // An unknown id gets a default entry, online and with an empty UUID. fn runs with _m held, so
    // it must not call back into this backend.
    fn(_displays[id]);
  }
  // Reports a change as the real backend does (on the calling thread).
  void report(DisplayId id, uint32_t flags) { DisplayBackend::notifyReconfiguration(this, id, flags); }
  void setStartStatus(int32_t s) { _startStatus = s; }
  std::vector<std::shared_ptr<FakeDisplayStream>> streams() {
    std::lock_guard<std::mutex> l(_m);
    return _streams;
  }
  std::shared_ptr<FakeDisplayStream> lastStream() {
    std::lock_guard<std::mutex> l(_m);
    return _streams.empty() ? nullptr : _streams.back();
  }
  // Forgets a display altogether (no UUID any more), as for an id nobody knows.
  void forget(DisplayId id) {
    std::lock_guard<std::mutex> l(_m);
    _displays.erase(id);
  }

  std::vector<DisplayId> onlineDisplays() override {
    std::lock_guard<std::mutex> l(_m);
    std::vector<DisplayId> out;
    for (auto& [id, d] : _displays)
      if (d.online) out.push_back(id);
    return out;
  }
  DisplayId mainDisplay() override {
    // onlineDisplays() takes _m itself, so the lock must not be held here. The map is ordered, so
    // the main display is the lowest online id.
    auto o = onlineDisplays();
    return o.empty() ? kNullDisplayId : o.front();
  }
  Rect bounds(DisplayId id) override {
    std::lock_guard<std::mutex> l(_m);
    auto it = _displays.find(id);
    return it == _displays.end() || !it->second.online ? Rect{} : it->second.bounds;
  }
  std::optional<DisplayMode> currentMode(DisplayId id) override {
    std::lock_guard<std::mutex> l(_m);
    auto it = _displays.find(id);
    // Empty bounds mean no mode, even for an online display.
    if (it == _displays.end() || !it->second.online || it->second.bounds.isEmpty()) return std::nullopt;
    return DisplayMode{int(it->second.bounds.width), int(it->second.bounds.height), 60.0};
  }
  DisplayId mirrorsDisplay(DisplayId id) override {
    std::lock_guard<std::mutex> l(_m);
    auto it = _displays.find(id);
    return it == _displays.end() || !it->second.online ? kNullDisplayId : it->second.mirrorOf;
  }
  std::optional<std::string> uuidFromDisplayId(DisplayId id) override {
    std::lock_guard<std::mutex> l(_m);
    auto it = _displays.find(id);
    // The online flag is deliberately not part of this test; an id loses its UUID through
    // forget().
    if (it == _displays.end()) return std::nullopt;
    return it->second.uuid;
  }
  DisplayId displayIdFromUuid(const std::string& uuid) override {
    std::lock_guard<std::mutex> l(_m);
    // If online displays share a UUID, the lowest id wins.
    for (auto& [id, d] : _displays)
      if (d.online && d.uuid == uuid) return id;
    return kNullDisplayId;
  }
  DisplayStreamPtr createDisplayStream(DisplayId id, int w, int h, int32_t, const DisplayStreamProperties& props,
                                       DispatchQueuePtr queue, DisplayStreamFrameHandler handler) override {
    // The unnamed int32_t argument is ignored. _startStatus is read before the lock is taken,
    // which is why it is atomic.
    auto s = std::make_shared<FakeDisplayStream>(id, w, h, props, std::move(queue), std::move(handler),
                                                 _startStatus.load());
    std::lock_guard<std::mutex> l(_m);
    _streams.push_back(s);
    return s;
  }

 private:
  std::mutex _m;
  std::map<DisplayId, Display> _displays;
  // These references keep a stream and its counters readable after the code under test has let go
  // of it.
  std::vector<std::shared_ptr<FakeDisplayStream>> _streams;
  std::atomic<int32_t> _startStatus{0};
};

}  // namespace brevant::test
