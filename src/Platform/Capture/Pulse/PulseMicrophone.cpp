/*
 * Presents one PulseAudio source as a capture device. The formats are worked out once from the
 * source's sample spec; the first is active until setActiveFormat, allowed between
 * lockForConfiguration and unlockForConfiguration, picks another. openStream turns the chosen
 * format into a PulseRecordStream on the shared loop. Whether the device is connected is looked up
 * by name in the presence table shared with the backend, without asking the server. _mutex guards
 * the active format and the lock flag; the other members are const.
 */
#include "Platform/Capture/Pulse/PulseMicrophone.h"

#include <algorithm>

#include "Platform/Capture/DeviceText.h"
#include "Platform/Capture/Pulse/PulseFormat.h"
#include "Platform/Capture/Pulse/PulseRecordStream.h"

namespace brevant {

namespace {
std::vector<CaptureDeviceFormatPtr> formatsOf(const pa_sample_spec& spec) {
  std::vector<CaptureDeviceFormatPtr> formats;
  for (const auto& asbd : pulseSourceFormats(spec)) {
    auto f = std::make_shared<CaptureDeviceFormat>();
    f->mediaType = MediaType::audio;
    f->formatDescription = FormatDescription::makeAudio(asbd);
    formats.push_back(std::move(f));
  }
  return formats;
}
}  // namespace

// The initializers follow the order of declaration: _name and _formats read _info, as `info` is
// already moved from, and _active reads _formats.
PulseMicrophone::PulseMicrophone(PulseSourceInfo info, PulseMainLoopPtr loop,
                                 std::shared_ptr<PulseSourcePresence> presence)
    : _info(std::move(info)),
      _name(validUtf8(_info.description.empty() ? _info.name : _info.description)),
      _loop(std::move(loop)),
      _presence(std::move(presence)),
      _formats(formatsOf(_info.sampleSpec)),
      _active(_formats.empty() ? nullptr : _formats.front()) {}

bool PulseMicrophone::isConnected() const { return _presence->contains(_info.name); }

CaptureDeviceFormatPtr PulseMicrophone::activeFormat() const {
  std::lock_guard lock(_mutex);
  return _active;
}

void PulseMicrophone::lockForConfiguration() {
  if (!isConnected()) throw PlatformException("The microphone " + _name + " is not connected");
  std::lock_guard lock(_mutex);
  _locked = true;
}

void PulseMicrophone::unlockForConfiguration() {
  std::lock_guard lock(_mutex);
  _locked = false;
}

void PulseMicrophone::setActiveFormat(const CaptureDeviceFormatPtr& format) {
  std::lock_guard lock(_mutex);
  if (!_locked) throw PlatformException("The microphone " + _name + " is not locked for configuration");
  // Matched by description, not by pointer, so an equal format from an earlier scan is accepted
  // too; a null format matches nothing and throws below.
  const auto offered = std::find_if(_formats.begin(), _formats.end(), [&](const CaptureDeviceFormatPtr& f) {
    return format && format->formatDescription && format->formatDescription->equals(*f->formatDescription);
  });
  if (offered == _formats.end())
    throw PlatformException("The microphone " + _name + " does not offer that format");
  _active = *offered;
}

void PulseMicrophone::setActiveVideoMinFrameDuration(const MediaTime&) {
  throw PlatformException("The microphone " + _name + " has no frame rate");
}

std::unique_ptr<CaptureStream> PulseMicrophone::openStream(const CaptureStreamConfig& config) {
  // The caller's format goes before the active one and is not looked up in _formats: the stream's
  // constructor throws if it cannot record it.
  CaptureDeviceFormatPtr format = config.format ? config.format : activeFormat();
  const AudioStreamBasicDescription* asbd =
      format && format->formatDescription ? format->formatDescription->audioStreamBasicDescription() : nullptr;
  if (!asbd) throw PlatformException("The microphone " + _name + " was given no audio format");
  return std::make_unique<PulseRecordStream>(_loop, _info.name, *asbd, _info.channelMap);
}

}  // namespace brevant
