/*
 * Lists a PulseAudio server's sources as microphones and tells observers when to scan again.
 * devices() asks for the list under the loop's lock, onSourceInfo gathers the replies, and the
 * resulting devices share one presence table. Source events reach onSourceEvent on the loop
 * thread, which strikes lost sources from that table and leaves the observers to the serial queue.
 * A new source enters the table only with the next scan.
 */
#include "Platform/Capture/Pulse/PulseMicrophoneBackend.h"

#include <pulse/error.h>
#include <pulse/introspect.h>

#include "Platform/Capture/Pulse/PulseMicrophone.h"
#include "Platform/LogSink.h"

namespace brevant {

void PulseSourcePresence::replace(std::map<uint32_t, std::string> sources) {
  std::lock_guard lock(_mutex);
  _sources = std::move(sources);
}

void PulseSourcePresence::removeIndex(uint32_t index) {
  std::lock_guard lock(_mutex);
  _sources.erase(index);
}

void PulseSourcePresence::clear() {
  std::lock_guard lock(_mutex);
  _sources.clear();
}

// Events name a source by index, devices by name, hence the search. A source that returns under a
// new index but its old name makes its earlier devices connected again after the next scan.
bool PulseSourcePresence::contains(const std::string& name) const {
  std::lock_guard lock(_mutex);
  for (const auto& [index, n] : _sources) {
    if (n == name) return true;
  }
  return false;
}

PulseMicrophoneBackend::PulseMicrophoneBackend(std::string server)
    : PulseMicrophoneBackend(PulseMainLoop::shared(server)) {}

PulseMicrophoneBackend::PulseMicrophoneBackend(PulseMainLoopPtr loop)
    : _loop(std::move(loop)),
      _queue(DispatchQueue::makeSerial("com.tesmora.capture.pulse", QoS::userInitiated)) {
  _listenerToken = _loop->addSourceListener(
      [this](PulseMainLoop::SourceEvent event, uint32_t index) { onSourceEvent(event, index); });
}

// The listener captures `this`, so it has to go before the members do.
PulseMicrophoneBackend::~PulseMicrophoneBackend() { _loop->removeSourceListener(_listenerToken); }

namespace {
struct ListState {
  PulseMainLoop* loop;
  std::vector<PulseSourceInfo> sources;
  std::map<uint32_t, std::string> present;
};

// Called once for each source, then a last time with `eol` set, at the end or on an error; that
// call wakes the wait in run().
void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* state = static_cast<ListState*>(userdata);
  if (eol || !info) {
    state->loop->signal();
    return;
  }
  if (!info->name) return;
  // Noted before the filters below, so the table also holds monitors and other sources that become
  // no device.
  state->present.emplace(info->index, info->name);
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // a monitor hears a sink; it is no microphone
  if (!pa_sample_spec_valid(&info->sample_spec)) return;
  PulseSourceInfo s;
  s.index = info->index;
  s.name = info->name;
  s.description = info->description ? info->description : "";
  s.driver = info->driver ? info->driver : "";
  s.sampleSpec = info->sample_spec;
  s.channelMap = info->channel_map;
  state->sources.push_back(std::move(s));
}
}  // namespace

std::vector<CaptureDevicePtr> PulseMicrophoneBackend::devices() {
  ListState state{_loop.get()};
  {
    PulseMainLoop::Lock lock(*_loop);
    pa_context* context = _loop->connect();
    if (!context) {
      _presence->clear();
      return {};
    }
    if (!_loop->run(pa_context_get_source_info_list(context, &onSourceInfo, &state))) {
      PLOG_WARN("PulseAudio: the source list did not come: %s", pa_strerror(pa_context_errno(context)));
      // The presence table stays as the last scan left it.
      return {};
    }
  }
  _presence->replace(std::move(state.present));
  std::vector<CaptureDevicePtr> devices;
  devices.reserve(state.sources.size());
  for (auto& info : state.sources)
    devices.push_back(std::make_shared<PulseMicrophone>(std::move(info), _loop, _presence));
  return devices;
}

// The observer stays registered even when no server answers. The mutex is released before
// connect(), which may wait up to the loop's bound while queued blocks need it.
uint64_t PulseMicrophoneBackend::addChangeObserver(std::function<void()> onChange) {
  uint64_t token;
  {
    std::lock_guard lock(_observers->mutex);
    token = _observers->next++;
    _observers->byToken.emplace(token, std::move(onChange));
  }
  // The subscription lives on the connection: make sure there is one.
  PulseMainLoop::Lock lock(*_loop);
  _loop->connect();
  return token;
}

void PulseMicrophoneBackend::removeChangeObserver(uint64_t token) {
  std::lock_guard lock(_observers->mutex);
  _observers->byToken.erase(token);
}

void PulseMicrophoneBackend::onSourceEvent(PulseMainLoop::SourceEvent event, uint32_t index) {
  using E = PulseMainLoop::SourceEvent;
  if (event == E::changed) return;
  // The table is updated before the observers are queued, so one that asks isConnected() already
  // finds the source gone.
  if (event == E::removed) _presence->removeIndex(index);
  if (event == E::serverGone) _presence->clear();
  // Observers scan again, which talks to the server: never on the loop's own thread.
  _queue->async([observers = _observers] {
    // Called from a copy, without the mutex, so an observer may add or remove observers without a
    // deadlock. One removed after the copy is still called this once.
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(observers->mutex);
      for (const auto& [token, fn] : observers->byToken) calls.push_back(fn);
    }
    for (const auto& fn : calls) fn();
  });
}

}  // namespace brevant
