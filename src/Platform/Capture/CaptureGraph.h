// The capture graph: device inputs and data outputs joined by media type and run together, standing in
// for the platform's capture session. A session with no device input still runs (a screen-only session:
// its frames come from the screen input beside it).
//
// Configured and started on one thread at a time (the owning session's queue); samples reach each
// output's handler on the queue the output was given; the did-start and runtime-error handlers run on a
// graph thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Media/MediaSettingsKeys.h"
#include "Platform/Value.h"

namespace brevant {

// A device joined to a graph. Made from a connected device; throws PlatformException otherwise.
class CaptureDeviceInput {
 public:
  static std::shared_ptr<CaptureDeviceInput> make(const CaptureDevicePtr& device);
  const CaptureDevicePtr& device() const { return _device; }

 private:
  explicit CaptureDeviceInput(CaptureDevicePtr device) : _device(std::move(device)) {}
  CaptureDevicePtr _device;
};
using CaptureDeviceInputPtr = std::shared_ptr<CaptureDeviceInput>;

// Where the samples of one media type go: a handler called on a serial queue.
class CaptureDataOutput {
 public:
  using SampleHandler = std::function<void(const SampleBufferPtr& sample)>;
  explicit CaptureDataOutput(MediaType mediaType) : _mediaType(mediaType) {}
  virtual ~CaptureDataOutput() = default;

  MediaType mediaType() const { return _mediaType; }
  // The handler runs on `queue`, one sample at a time, in capture order.
  void setSampleBufferDelegate(SampleHandler handler, DispatchQueuePtr queue);
  // Video: the settings the frames are handed on with: kCVPixelBufferPixelFormatTypeKey (integer
  // four-character code), and optionally "Width" / "Height". Audio: ignored (the source's own format).
  void setSettings(Value settings);
  Value settings() const;

  // Audio: the average power (dBFS) of each channel of the latest buffer delivered in the graph's
  // current run, in channel order; empty before the first. Any thread.
  std::vector<float> averagePowerLevels() const;

  // Called by the graph as a run begins, before its streams start: what the output has seen so far
  // belongs to a run that is over.
  void beginRun();
  // Called by the graph on a stream thread.
  void deliver(const SampleBufferPtr& sample);
  // As deliver, but the handler is skipped when `live` has turned false by the time the queue gets to
  // the sample (the graph stopped meanwhile).
  void deliver(const SampleBufferPtr& sample, std::shared_ptr<const std::atomic<bool>> live);

 private:
  const MediaType _mediaType;
  mutable std::mutex _mutex;
  SampleHandler _handler;
  DispatchQueuePtr _queue;
  Value _settings = Value::object();
  std::vector<float> _levels;  // guarded by _mutex
};
using CaptureDataOutputPtr = std::shared_ptr<CaptureDataOutput>;

class CaptureVideoDataOutput : public CaptureDataOutput {
 public:
  CaptureVideoDataOutput() : CaptureDataOutput(MediaType::video) {}
};
class CaptureAudioDataOutput : public CaptureDataOutput {
 public:
  CaptureAudioDataOutput() : CaptureDataOutput(MediaType::audio) {}
};

class CaptureGraph {
 public:
  CaptureGraph();
  ~CaptureGraph();  // stops running

  // One input and one output per media type.
  bool canAddInput(const CaptureDeviceInputPtr& input) const;
  void addInput(const CaptureDeviceInputPtr& input);  // throws PlatformException when canAddInput is false
  void removeInput(const CaptureDeviceInputPtr& input);
  std::vector<CaptureDeviceInputPtr> inputs() const;
  bool canAddOutput(const CaptureDataOutputPtr& output) const;
  void addOutput(const CaptureDataOutputPtr& output);
  void removeOutput(const CaptureDataOutputPtr& output);
  std::vector<CaptureDataOutputPtr> outputs() const;

  // Opens a stream for every input that has an output of its media type, with the device's active
  // format and frame interval and the output's settings, and starts them. Returns once they run; then
  // the did-start handler is called. A device that fails to open or start is a runtime error (the graph
  // still counts as running), as is a stream that fails later (a device unplugged, the sound server
  // gone).
  void startRunning();
  void stopRunning();  // no sample is delivered to an output's queue after it returns
  bool isRunning() const;

  void setDidStartRunningHandler(std::function<void()> handler);
  void setRuntimeErrorHandler(std::function<void(const Error& error)> handler);

 private:
  struct State;
  std::shared_ptr<State> _state;
};
using CaptureGraphPtr = std::shared_ptr<CaptureGraph>;

}  // namespace brevant
