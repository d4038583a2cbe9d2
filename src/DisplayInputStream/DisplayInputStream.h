// The screen input of one capture session: attaches to the shared display stream of its display (or of
// the display it mirrors), takes the frames that stream hands it, passes them on to its consumer in rising
// time order, re-sends the latest one from a timer, and follows display changes.
//
// Threads: lifecycle steps, frame handling, the repeat timer and display changes run on the worker queue
// given at creation (the capture session gives the main queue); the state, rectangles and frame
// durations are atomic boxes read by the shared display stream's queue; the frame entry, the consumer
// callback and the attached stream are guarded by a small lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Display/DisplayBackend.h"
#include "Platform/Display/Geometry.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/SampleBuffer.h"
#include "Platform/Promise/Promise.h"
#include "Utils/AppComponent.h"
#include "Utils/Atomic.h"

namespace brevant {

class CGDisplayStreamAdaptor;
class DisplayInputStream;
using DisplayInputStreamPtr = std::shared_ptr<DisplayInputStream>;

class DisplayInputStream : public std::enable_shared_from_this<DisplayInputStream> {
 public:
  enum class State { Init = 0, Started = 1, Stopped = 2 };
  // A consumer of frames; it may throw an error to refuse a frame.
  using SampleCallback = std::function<void(const SampleBufferPtr&)>;
  // What the shared display stream calls with each frame, on any thread.
  using FrameEntry = std::function<void(const SampleBufferPtr&)>;

  struct LastSampleInfo {
    SampleBufferPtr sample;        // the frame as it arrived, never a re-timed copy
    MediaTime forTime;             // time stamp of the last frame sent (real or repeat)
    MediaTime sampleDuration;      // how long the last send stays fresh
    MediaTime expiryTime;          // engine clock
    MediaTime captureTime;         // engine clock, when last stamped
    MediaTime originalSampleTime;  // the time stamp `sample` arrived with
  };

  // Attaches to the shared display stream and registers for display changes. Throws the attaching
  // error (nothing is registered then).
  static DisplayInputStreamPtr make(const std::string& displayUUID, std::shared_ptr<AppEventsDelegate> appDelegate,
                                    DispatchQueuePtr queue);
  ~DisplayInputStream();
  DisplayInputStream(const DisplayInputStream&) = delete;
  DisplayInputStream& operator=(const DisplayInputStream&) = delete;

  static const char* stateName(State state);

  // The display that has the UUID now; kNullDisplayId while none has.
  DisplayId displayId() const;
  const std::string& displayUUID() const { return _displayUIID; }
  State state() const { return _state.value(); }
  void setState(State state) { _state.setValue(state); }
  const DispatchQueuePtr& workerQueue() const { return _workerQueue; }

  // Stores the consumer and installs the frame entry (also for an empty consumer).
  void setCallback(SampleCallback callback);
  // The frame entry (not the consumer); empty until the first setCallback.
  FrameEntry callback() const;

  // Relative to the captured display. The writer takes global display coordinates; an empty rectangle
  // selects the whole display.
  Rect cropRect() const { return _cropRect.value(); }
  void setCropRect(const Rect& globalRect);
  Rect cropRectNormalized() const { return _rcNorm.value(); }

  // Kept in seconds, given back in whole milliseconds.
  MediaTime minFrameDuration() const;
  void setMinFrameDuration(const MediaTime& duration);
  MediaTime maxFrameDuration() const;
  void setMaxFrameDuration(const MediaTime& duration);

  Promise<void> start();
  Promise<void> stop();
  Promise<void> shutdown();

  // A display reconfiguration, for the display with `uuid` (this one or another); the work runs on the
  // worker queue and may raise "on-device-status-change".
  void handleDisplayChange(const std::optional<std::string>& uuid, DisplayId displayId, uint32_t flags);
  bool displayHasChanged() const;
  // The device state of a change ("Added", "Removed", "mirrored", "unMirrored"), or none.
  static std::optional<std::string> deviceState(uint32_t flags);

  void createRepeatedFrameTimer();
  // The repeat timer's period: half the minimum frame duration in whole milliseconds, at least 1 ms;
  // none for a duration that is not a finite number.
  static std::optional<int64_t> repeatPeriodMilliseconds(const MediaTime& minFrameDuration);

  // The shared display stream this input is attached to, or null.
  std::shared_ptr<CGDisplayStreamAdaptor> attachedStream() const;

  // Frame timing, on the worker queue (exposed for the cache and tests).
  void handleNewSample(const SampleBufferPtr& sample);
  bool dispatchSample(const SampleBufferPtr& sample);
  static void setupRepeatedFrameTimes(LastSampleInfo& info);
  static bool isExpired(const LastSampleInfo& info);
  std::optional<LastSampleInfo> lastSampleInfo() const { return _lastSampleInfo; }  // worker queue only
  // One tick of the repeat timer (the timer calls it on the worker queue). Without a fresh frame to
  // repeat, it asks the shared display stream for one, at most every kFrameRequestInterval seconds.
  void repeatTick();
  static constexpr double kFrameRequestInterval = 0.1;

 private:
  DisplayInputStream(const std::string& displayUUID, std::shared_ptr<AppEventsDelegate> appDelegate,
                     DispatchQueuePtr queue);
  void attachStream();
  Promise<bool> refreshStream();
  void setAttachedStream(std::shared_ptr<CGDisplayStreamAdaptor> stream);
  void cancelTimer();
  void askForFrame();

  mutable std::mutex _mutex;  // _callback, _privateCallback, _stream
  FrameEntry _callback;
  const std::string _displayUIID;
  std::shared_ptr<CGDisplayStreamAdaptor> _stream;
  Atomic<State> _state{State::Init};
  Atomic<Rect> _cropRect{Rect{}};
  Atomic<Rect> _rcNorm{Rect{}};
  Atomic<double> _minimumFrameTime{0.0};
  Atomic<double> _maxFrameTime{0.0};
  const DispatchQueuePtr _workerQueue;
  const std::shared_ptr<AppEventsDelegate> _appDelegate;
  Promise<void> _registration;
  DispatchTimerPtr _maxFrameTimeWatchTimer;       // worker queue
  std::optional<LastSampleInfo> _lastSampleInfo;  // worker queue
  MediaTime _lastFrameRequest = MediaTime::invalid();  // worker queue; engine clock
  // Calls of start() and stop() so far: the trailing step of each leaves alone what a later call of the
  // other has done.
  std::atomic<uint64_t> _starts{0};
  std::atomic<uint64_t> _stops{0};
  SampleCallback _privateCallback;
  const std::string _name;
};

}  // namespace brevant
