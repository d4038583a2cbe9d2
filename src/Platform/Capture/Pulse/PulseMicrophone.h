// One PulseAudio source as a capture device. Its values are those of the scan that made it; it counts as
// connected while the source is present on the server. Any thread.
#pragma once

#include <pulse/channelmap.h>

#include <memory>
#include <mutex>
#include <string>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Capture/Pulse/PulseMainLoop.h"
#include "Platform/Capture/Pulse/PulseMicrophoneBackend.h"

namespace brevant {

struct PulseSourceInfo {
  uint32_t index = 0;
  std::string name;
  std::string description;
  std::string driver;
  pa_sample_spec sampleSpec{};
  pa_channel_map channelMap{};
};

class PulseMicrophone : public CaptureDevice {
 public:
  PulseMicrophone(PulseSourceInfo info, PulseMainLoopPtr loop, std::shared_ptr<PulseSourcePresence> presence);

  std::string uniqueID() const override { return _info.name; }
  std::string localizedName() const override { return _name; }
  std::string modelID() const override { return _info.driver; }
  MediaType mediaType() const override { return MediaType::audio; }
  bool isConnected() const override;
  // An idle source is suspended by the server to save power; it still records at once when asked.
  bool isSuspended() const override { return false; }

  std::vector<CaptureDeviceFormatPtr> formats() const override { return _formats; }
  CaptureDeviceFormatPtr activeFormat() const override;
  MediaTime activeVideoMinFrameDuration() const override { return MediaTime::invalid(); }

  void lockForConfiguration() override;
  void unlockForConfiguration() override;
  void setActiveFormat(const CaptureDeviceFormatPtr& format) override;
  void setActiveVideoMinFrameDuration(const MediaTime& duration) override;

  std::unique_ptr<CaptureStream> openStream(const CaptureStreamConfig& config) override;

 private:
  const PulseSourceInfo _info;
  const std::string _name;
  const PulseMainLoopPtr _loop;
  const std::shared_ptr<PulseSourcePresence> _presence;
  const std::vector<CaptureDeviceFormatPtr> _formats;

  mutable std::mutex _mutex;
  CaptureDeviceFormatPtr _active;  // the first format until another is set; null when there is none
  bool _locked = false;
};

}  // namespace brevant
