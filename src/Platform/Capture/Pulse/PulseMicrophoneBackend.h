// Microphones from a PulseAudio server (also PipeWire's): every source that is not a sink's monitor.
// A device's uniqueID is the source name, its name the source description, its formats the source's
// sample spec and the rates the engine records at (pulseSourceFormats). Hot-plug comes from the
// server's source subscription. Without a server the list is empty (with one warning) and nothing waits
// longer than the loop's wait bound.
//
// Any thread; change observers run on the backend's own serial queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Capture/Pulse/PulseMainLoop.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace brevant {

// The sources seen present: filled by scans, emptied by removal events and a lost server. Any thread.
class PulseSourcePresence {
 public:
  void replace(std::map<uint32_t, std::string> sources);
  void removeIndex(uint32_t index);
  void clear();
  bool contains(const std::string& name) const;

 private:
  mutable std::mutex _mutex;
  std::map<uint32_t, std::string> _sources;  // index -> name
};

class PulseMicrophoneBackend : public CaptureDeviceBackend {
 public:
  // `server`: "" for the default server of the user; its shared loop.
  explicit PulseMicrophoneBackend(std::string server = "");
  explicit PulseMicrophoneBackend(PulseMainLoopPtr loop);
  ~PulseMicrophoneBackend() override;

  MediaType mediaType() const override { return MediaType::audio; }
  std::vector<CaptureDevicePtr> devices() override;
  uint64_t addChangeObserver(std::function<void()> onChange) override;
  void removeChangeObserver(uint64_t token) override;

 private:
  void onSourceEvent(PulseMainLoop::SourceEvent event, uint32_t index);

  const PulseMainLoopPtr _loop;
  const std::shared_ptr<PulseSourcePresence> _presence = std::make_shared<PulseSourcePresence>();
  const DispatchQueuePtr _queue;
  uint64_t _listenerToken = 0;

  // Shared with the blocks queued on _queue, which may outlive a call to removeChangeObserver.
  struct Observers {
    std::mutex mutex;
    std::map<uint64_t, std::function<void()>> byToken;
    uint64_t next = 1;
  };
  const std::shared_ptr<Observers> _observers = std::make_shared<Observers>();
};

}  // namespace brevant
