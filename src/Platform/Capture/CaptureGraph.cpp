/*
 * Joins each device input to the output of the same media type, opens one stream per pair and
 * passes its samples through the output to the delegate's queue. A run is known by a shared atomic
 * flag: startRunning makes it, the stream callbacks and queued blocks carry it, and stopRunning
 * clears it, so work left over from an old run is dropped even when a new run has begun. Errors
 * and the did-start notice go through the graph's own serial queue instead. Streams are opened,
 * started and stopped, and handlers called, with no lock held.
 */
#include "Platform/Capture/CaptureGraph.h"

#include <algorithm>
#include <limits>
#include <string>

#include "Platform/Capture/AudioChannelLevels.h"
#include "Platform/LogSink.h"

namespace brevant {

std::shared_ptr<CaptureDeviceInput> CaptureDeviceInput::make(const CaptureDevicePtr& device) {
  if (!device) throw PlatformException("Cannot make a device input without a device");
  if (!device->isConnected())
    throw PlatformException("The device \"" + device->localizedName() + "\" is not connected");
  // The constructor is private and out of reach of make_shared, so the object is made with new.
  return std::shared_ptr<CaptureDeviceInput>(new CaptureDeviceInput(device));
}

// Handler and queue change together under the lock, so deliver cannot pair a new handler with an
// old queue. Blocks already queued keep the handler they were given.
void CaptureDataOutput::setSampleBufferDelegate(SampleHandler handler, DispatchQueuePtr queue) {
  std::lock_guard lock(_mutex);
  _handler = std::move(handler);
  _queue = std::move(queue);
}

void CaptureDataOutput::setSettings(Value settings) {
  std::lock_guard lock(_mutex);
  // Anything but an object becomes an empty object, which lets integerSetting look up keys without
  // checking. startRunning reads the settings once per stream, so a change made during a run
  // counts from the next one.
  _settings = settings.is_object() ? std::move(settings) : Value::object();
}

Value CaptureDataOutput::settings() const {
  std::lock_guard lock(_mutex);
  return _settings;
}

void CaptureDataOutput::deliver(const SampleBufferPtr& sample) { deliver(sample, nullptr); }

std::vector<float> CaptureDataOutput::averagePowerLevels() const {
  std::lock_guard lock(_mutex);
  return _levels;
}

void CaptureDataOutput::beginRun() {
  std::lock_guard lock(_mutex);
  _levels.clear();
}

void CaptureDataOutput::deliver(const SampleBufferPtr& sample, std::shared_ptr<const std::atomic<bool>> live) {
  SampleHandler handler;
  DispatchQueuePtr queue;
  // The meter reads the levels of the latest buffer, as a capture connection's audio channels give them.
  std::vector<float> levels;
  // Computed before the lock is taken, so that readers of averagePowerLevels do not wait for it.
  if (_mediaType == MediaType::audio && sample) levels = ::brevant::averagePowerLevels(*sample);
  {
    std::lock_guard lock(_mutex);
    if (_mediaType == MediaType::audio && sample) _levels = std::move(levels);
    handler = _handler;
    queue = _queue;
  }
  // Comes after the levels are stored: an audio output without a delegate still feeds a meter.
  if (!handler || !queue) return;
  // The flag is tested again when the block runs, as the graph may have stopped since it was
  // queued. A handler already past that test can still be running when stopRunning returns. With a
  // null flag the handler is called in any case.
  queue->async([handler = std::move(handler), sample, live = std::move(live)] {
    if (live && !live->load()) return;
    handler(sample);
  });
}

namespace {

// The output settings as a stream asks for them; numbers that are not whole or out of range are left
// at 0 (the device's own).
template <class T>
T integerSetting(const Value& settings, const char* key) {
  const auto it = settings.find(key);
  if (it == settings.end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // The negated range test also refuses NaN, and it comes first so that the cast to int64_t
    // stays in range. The cast drops a fraction, so 1280.0 gives 1280 while 1280.5 gives 0.
    if (!(d >= 0 && d <= double(std::numeric_limits<T>::max())) || d != double(int64_t(d))) return 0;
    return T(d);
  }
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u <= uint64_t(std::numeric_limits<T>::max()) ? T(u) : 0;
  }
  const int64_t i = it->get<int64_t>();
  return i >= 0 && uint64_t(i) <= uint64_t(std::numeric_limits<T>::max()) ? T(i) : 0;
}

}  // namespace

// Configuration lives under `mutex`; a run's streams are touched only by startRunning/stopRunning (one
// caller at a time, the owning session's queue). Handlers run on `queue`.
struct CaptureGraph::State : std::enable_shared_from_this<CaptureGraph::State> {
  mutable std::mutex mutex;
  std::vector<CaptureDeviceInputPtr> inputs;
  std::vector<CaptureDataOutputPtr> outputs;
  std::function<void()> didStart;
  std::function<void(const Error&)> runtimeError;
  bool running = false;

  std::vector<std::unique_ptr<CaptureStream>> streams;
  std::shared_ptr<std::atomic<bool>> live;  // of the current run
  DispatchQueuePtr queue = DispatchQueue::makeSerial("com.tesmora.capture.graph", QoS::userInteractive);

  // Posting to the serial queue keeps the error handler off the stream's thread. Errors raised
  // inside startRunning are queued before the did-start notice, so they are handled first. The
  // weak pointer keeps a queued error from prolonging the life of the state.
  void reportError(const Error& error, const std::shared_ptr<std::atomic<bool>>& run) {
    queue->async([weak = weak_from_this(), error, run] {
      if (run && !run->load()) return;  // a run already stopped reports nothing more
      auto self = weak.lock();
      if (!self) return;
      std::function<void(const Error&)> handler;
      {
        // The handler is copied out and called unlocked, because the mutex is not recursive and
        // the handler may call back into the graph, for example isRunning.
        std::lock_guard lock(self->mutex);
        handler = self->runtimeError;
      }
      if (handler) handler(error);
    });
  }
};

CaptureGraph::CaptureGraph() : _state(std::make_shared<State>()) {}

CaptureGraph::~CaptureGraph() { stopRunning(); }

// With one camera added, a second camera is refused and a microphone is accepted.
bool CaptureGraph::canAddInput(const CaptureDeviceInputPtr& input) const {
  if (!input || !input->device()) return false;
  std::lock_guard lock(_state->mutex);
  const MediaType type = input->device()->mediaType();
  return std::none_of(_state->inputs.begin(), _state->inputs.end(), [&](const CaptureDeviceInputPtr& i) {
    return i == input || i->device()->mediaType() == type;
  });
}

void CaptureGraph::addInput(const CaptureDeviceInputPtr& input) {
  // canAddInput takes the same non-recursive mutex, so it has to be called before the lock below.
  // Check and insertion are two locked steps, which relies on one thread configuring at a time.
  if (!canAddInput(input)) throw PlatformException("Cannot add the input to the capture graph");
  std::lock_guard lock(_state->mutex);
  _state->inputs.push_back(input);
}

// Only the next run is affected: a stream already open on the device keeps delivering until
// stopRunning.
void CaptureGraph::removeInput(const CaptureDeviceInputPtr& input) {
  std::lock_guard lock(_state->mutex);
  std::erase(_state->inputs, input);
}

std::vector<CaptureDeviceInputPtr> CaptureGraph::inputs() const {
  std::lock_guard lock(_state->mutex);
  return _state->inputs;
}

bool CaptureGraph::canAddOutput(const CaptureDataOutputPtr& output) const {
  if (!output) return false;
  std::lock_guard lock(_state->mutex);
  return std::none_of(_state->outputs.begin(), _state->outputs.end(), [&](const CaptureDataOutputPtr& o) {
    return o == output || o->mediaType() == output->mediaType();
  });
}

void CaptureGraph::addOutput(const CaptureDataOutputPtr& output) {
  if (!canAddOutput(output)) throw PlatformException("Cannot add the output to the capture graph");
  std::lock_guard lock(_state->mutex);
  _state->outputs.push_back(output);
}

// The stream callbacks of a current run share ownership of the output, so it goes on receiving
// samples until the graph stops.
void CaptureGraph::removeOutput(const CaptureDataOutputPtr& output) {
  std::lock_guard lock(_state->mutex);
  std::erase(_state->outputs, output);
}

std::vector<CaptureDataOutputPtr> CaptureGraph::outputs() const {
  std::lock_guard lock(_state->mutex);
  return _state->outputs;
}

void CaptureGraph::startRunning() {
  State& s = *_state;
  // Pairs are collected under the lock and used after it. A camera and a microphone with only a
  // video output give one pair; without inputs there is none, and the graph still counts as
  // running.
  std::vector<std::pair<CaptureDeviceInputPtr, CaptureDataOutputPtr>> joined;
  {
    std::lock_guard lock(s.mutex);
    if (s.running) return;
    for (const auto& input : s.inputs) {
      for (const auto& output : s.outputs) {
        if (output->mediaType() == input->device()->mediaType()) joined.emplace_back(input, output);
      }
    }
  }

  for (const auto& entry : joined) entry.second->beginRun();
  // True before the first start, since one device may deliver while the next is still being
  // opened.
  auto live = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::unique_ptr<CaptureStream>> streams;
  for (const auto& [input, output] : joined) {
    const CaptureDevicePtr& device = input->device();
    try {
      CaptureStreamConfig config;
      config.format = device->activeFormat();
      if (device->mediaType() == MediaType::video) {
        config.minFrameDuration = device->activeVideoMinFrameDuration();
        const Value settings = output->settings();
        config.outputPixelFormat = integerSetting<uint32_t>(settings, kCVPixelBufferPixelFormatTypeKey);
        config.outputWidth = integerSetting<int32_t>(settings, kCVPixelBufferWidthKey);
        config.outputHeight = integerSetting<int32_t>(settings, kCVPixelBufferHeightKey);
      }
      auto stream = device->openStream(config);
      if (!stream) throw PlatformException("The device gave no stream");
      // The state owns the streams and they hold these handlers, so a shared pointer here would
      // form a cycle that keeps both alive.
      std::weak_ptr<State> weak = _state;
      stream->start(
          [output = output, live](const SampleBufferPtr& sample) {
            if (sample && live->load()) output->deliver(sample, live);
          },
          [weak, live](const Error& error) {
            if (auto state = weak.lock()) state->reportError(error, live);
          });
      // Only a started stream is kept. One whose start throws is destroyed as the try block is
      // left, and the loop goes on to the next device.
      streams.push_back(std::move(stream));
    } catch (const PlatformException& e) {
      PLOG_ERROR("capture device %s failed to start: %s", device->uniqueID().c_str(), e.description().c_str());
      // The code depends on whether the device is still there: -11814 when it has gone, -11800
      // when it is connected but failed.
      s.reportError(captureError(device->isConnected() ? kCaptureErrorUnknown : kCaptureErrorDeviceNotConnected,
                                 e.description()),
                    live);
    } catch (const Error& e) {
      PLOG_ERROR("capture device %s failed to start: %s", device->uniqueID().c_str(),
                 e.localizedDescription().c_str());
      s.reportError(e, live);
    }
  }

  std::function<void()> didStart;
  {
    std::lock_guard lock(s.mutex);
    s.running = true;
    s.streams = std::move(streams);
    s.live = live;
    didStart = s.didStart;
  }
  if (didStart) {
    // Runs later on the graph's queue, so a stop that comes first suppresses the notice.
    s.queue->async([didStart, live] {
      if (live->load()) didStart();
    });
  }
}

void CaptureGraph::stopRunning() {
  State& s = *_state;
  std::vector<std::unique_ptr<CaptureStream>> streams;
  {
    std::lock_guard lock(s.mutex);
    if (!s.running) return;
    s.running = false;
    // The streams are moved out and stopped after the lock is released, as stop may have to wait
    // for a handler under way. The flag is cleared first, so samples arriving meanwhile are
    // dropped.
    streams = std::move(s.streams);
    if (s.live) s.live->store(false);
    s.live.reset();
  }
  for (auto& stream : streams) stream->stop();
}

bool CaptureGraph::isRunning() const {
  std::lock_guard lock(_state->mutex);
  return _state->running;
}

void CaptureGraph::setDidStartRunningHandler(std::function<void()> handler) {
  std::lock_guard lock(_state->mutex);
  _state->didStart = std::move(handler);
}

void CaptureGraph::setRuntimeErrorHandler(std::function<void(const Error& error)> handler) {
  std::lock_guard lock(_state->mutex);
  _state->runtimeError = std::move(handler);
}

}  // namespace brevant
