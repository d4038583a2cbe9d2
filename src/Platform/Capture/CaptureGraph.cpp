#include "Platform/Capture/CaptureGraph.h"

#include <string>
#include <utility>

namespace brevant {

namespace {

Error graphError(const std::string& description) {
  return Error(NSCocoaErrorDomain, -1, Value{{NSLocalizedDescriptionKey, description}});
}

uint32_t pixelFormatSetting(const Value& settings) {
  const auto it = settings.find("kCVPixelBufferPixelFormatTypeKey");
  if (it == settings.end() || !it->is_number_integer()) return 0;
  return it->get<uint32_t>();
}

int32_t sizeSetting(const Value& settings, const char* key) {
  const auto it = settings.find(key);
  if (it == settings.end() || !it->is_number_integer()) return 0;
  return it->get<int32_t>();
}

}  // namespace

std::shared_ptr<CaptureDeviceInput> CaptureDeviceInput::make(const CaptureDevicePtr& device) {
  if (!device) throw PlatformException("no capture device");
  if (!device->isConnected())
    throw PlatformException("capture device " + device->uniqueID() + " is not connected");
  return std::shared_ptr<CaptureDeviceInput>(new CaptureDeviceInput(device));
}

void CaptureDataOutput::setSampleBufferDelegate(SampleHandler handler, DispatchQueuePtr queue) {
  std::lock_guard<std::mutex> lock(_mutex);
  _handler = std::move(handler);
  _queue = std::move(queue);
}

void CaptureDataOutput::setSettings(Value settings) {
  std::lock_guard<std::mutex> lock(_mutex);
  _settings = settings.is_object() ? std::move(settings) : Value::object();
}

Value CaptureDataOutput::settings() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _settings;
}

void CaptureDataOutput::deliver(const SampleBufferPtr& sample) {
  SampleHandler handler;
  DispatchQueuePtr queue;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    handler = _handler;
    queue = _queue;
  }
  if (!handler || !queue) return;
  queue->async([handler = std::move(handler), sample] { handler(sample); });
}

// Inputs, outputs and streams under one lock; the handlers are called on `notify`, a graph thread.
struct CaptureGraph::State {
  mutable std::mutex mutex;
  std::vector<CaptureDeviceInputPtr> inputs;
  std::vector<CaptureDataOutputPtr> outputs;
  std::vector<std::unique_ptr<CaptureStream>> streams;
  bool running = false;
  uint64_t generation = 0;  // raised by every stop, so that a late stream error is not reported
  std::function<void()> didStart;
  std::function<void(const Error&)> runtimeError;
  DispatchQueuePtr notify = DispatchQueue::makeSerial("com.tesmora.capture.graph");

  void reportError(const Error& error, uint64_t gen) {
    std::function<void(const Error&)> handler;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (gen != generation) return;
      handler = runtimeError;
    }
    if (handler) notify->async([handler, error] { handler(error); });
  }
};

CaptureGraph::CaptureGraph() : _state(std::make_shared<State>()) {}

CaptureGraph::~CaptureGraph() {
  stopRunning();
}

bool CaptureGraph::canAddInput(const CaptureDeviceInputPtr& input) const {
  if (!input) return false;
  std::lock_guard<std::mutex> lock(_state->mutex);
  for (const auto& in : _state->inputs)
    if (in == input || in->device()->mediaType() == input->device()->mediaType()) return false;
  return true;
}

void CaptureGraph::addInput(const CaptureDeviceInputPtr& input) {
  if (!canAddInput(input)) throw PlatformException("cannot add the input to the capture graph");
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->inputs.push_back(input);
}

void CaptureGraph::removeInput(const CaptureDeviceInputPtr& input) {
  std::lock_guard<std::mutex> lock(_state->mutex);
  std::erase(_state->inputs, input);
}

std::vector<CaptureDeviceInputPtr> CaptureGraph::inputs() const {
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->inputs;
}

bool CaptureGraph::canAddOutput(const CaptureDataOutputPtr& output) const {
  if (!output) return false;
  std::lock_guard<std::mutex> lock(_state->mutex);
  for (const auto& out : _state->outputs)
    if (out == output || out->mediaType() == output->mediaType()) return false;
  return true;
}

void CaptureGraph::addOutput(const CaptureDataOutputPtr& output) {
  if (!canAddOutput(output)) throw PlatformException("cannot add the output to the capture graph");
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->outputs.push_back(output);
}

void CaptureGraph::removeOutput(const CaptureDataOutputPtr& output) {
  std::lock_guard<std::mutex> lock(_state->mutex);
  std::erase(_state->outputs, output);
}

std::vector<CaptureDataOutputPtr> CaptureGraph::outputs() const {
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->outputs;
}

void CaptureGraph::startRunning() {
  std::vector<std::pair<CaptureDeviceInputPtr, CaptureDataOutputPtr>> pairs;
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    if (_state->running) return;
    _state->running = true;
    gen = _state->generation;
    for (const auto& in : _state->inputs)
      for (const auto& out : _state->outputs)
        if (out->mediaType() == in->device()->mediaType()) pairs.emplace_back(in, out);
  }
  std::weak_ptr<State> weakState = _state;
  std::vector<std::unique_ptr<CaptureStream>> started;
  for (const auto& [input, output] : pairs) {
    const auto& device = input->device();
    try {
      CaptureStreamConfig config;
      config.format = device->activeFormat();
      config.minFrameDuration = device->activeVideoMinFrameDuration();
      const Value settings = output->settings();
      config.outputPixelFormat = pixelFormatSetting(settings);
      config.outputWidth = sizeSetting(settings, "Width");
      config.outputHeight = sizeSetting(settings, "Height");
      auto stream = device->openStream(config);
      std::weak_ptr<CaptureDataOutput> weakOutput = output;
      stream->start(
          [weakOutput](const SampleBufferPtr& sample) {
            if (auto out = weakOutput.lock()) out->deliver(sample);
          },
          [weakState, gen](const Error& error) {
            if (auto state = weakState.lock()) state->reportError(error, gen);
          });
      started.push_back(std::move(stream));
    } catch (const PlatformException& e) {
      _state->reportError(graphError(e.description()), gen);
    } catch (const Error& e) {
      _state->reportError(e, gen);
    }
  }
  std::function<void()> didStart;
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    for (auto& s : started) _state->streams.push_back(std::move(s));
    didStart = _state->didStart;
  }
  if (didStart) _state->notify->async(didStart);
}

void CaptureGraph::stopRunning() {
  std::vector<std::unique_ptr<CaptureStream>> streams;
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    if (!_state->running) return;
    _state->running = false;
    ++_state->generation;
    streams.swap(_state->streams);
  }
  for (auto& s : streams) s->stop();
}

bool CaptureGraph::isRunning() const {
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->running;
}

void CaptureGraph::setDidStartRunningHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->didStart = std::move(handler);
}

void CaptureGraph::setRuntimeErrorHandler(std::function<void(const Error& error)> handler) {
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->runtimeError = std::move(handler);
}

}  // namespace brevant
