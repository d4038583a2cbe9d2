// Capture devices (cameras and microphones) as a backend lists them, and the streams opened on them.
//
// A backend (V4L2 cameras, PulseAudio microphones, or a fake in tests) is handed to the object that uses
// it; nothing here is switched process-wide. Devices are rebuilt by every scan: two devices are the same
// device when their uniqueIDs are equal. All classes may be used from any thread unless said otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Error.h"
#include "Platform/Media/FormatDescription.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/SampleBuffer.h"

namespace brevant {

// Errors of capture devices and streams: the platform's capture error domain and its codes.
inline constexpr const char* CaptureErrorDomain = "AVFoundationErrorDomain";
inline constexpr int64_t kCaptureErrorUnknown = -11800;
inline constexpr int64_t kCaptureErrorDeviceWasDisconnected = -11808;
inline constexpr int64_t kCaptureErrorDeviceNotConnected = -11814;
// An error of that domain with a description.
Error captureError(int64_t code, const std::string& description);

// One frame-rate range of a video format. A discrete rate has min == max.
struct FrameRateRange {
  double minFrameRate = 0;
  double maxFrameRate = 0;
  MediaTime minFrameDuration;  // 1 / maxFrameRate
  MediaTime maxFrameDuration;  // 1 / minFrameRate
  bool operator==(const FrameRateRange&) const = default;
};

// One format a device offers. Video: the description's subtype is the pixel format or codec as a
// four-character code ('yuvs' YUYV, '2vuy' UYVY, '420v' NV12, 'dmb1' MJPEG), its dimensions the frame
// size, its "FieldCount" extension 1 (progressive) or 2 (interlaced). Audio: the description holds the
// stream description of the source (linear PCM).
struct CaptureDeviceFormat {
  MediaType mediaType = MediaType::video;
  FormatDescriptionPtr formatDescription;
  std::vector<FrameRateRange> videoSupportedFrameRateRanges;  // empty for audio
};
using CaptureDeviceFormatPtr = std::shared_ptr<const CaptureDeviceFormat>;

// What a stream is opened with. `outputPixelFormat` is the pixel format frames are handed on in
// (kCVPixelFormatType_32BGRA, NV12, ...; 0: the device's own); `outputWidth`/`outputHeight` scale the
// frames when not 0.
struct CaptureStreamConfig {
  CaptureDeviceFormatPtr format;
  MediaTime minFrameDuration = MediaTime::invalid();  // video: the frame interval asked, invalid: the format's
  uint32_t outputPixelFormat = 0;
  int32_t outputWidth = 0;
  int32_t outputHeight = 0;
};

// Samples and failures of a running stream, called on the stream's own thread. Each sample carries its
// presentation time on the engine clock (CLOCK_MONOTONIC).
using CaptureSampleHandler = std::function<void(const SampleBufferPtr& sample)>;
using CaptureErrorHandler = std::function<void(const Error& error)>;

// One open device stream; owns the device's file descriptor or server stream. Living on the thread that
// made it, but for the handlers, which run on the stream's thread.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Starts delivering; returns once the device runs. Throws PlatformException when it cannot start.
  virtual void start(CaptureSampleHandler onSample, CaptureErrorHandler onError) = 0;
  // Stops delivering; no handler runs after it returns. Safe to call twice.
  virtual void stop() = 0;
};

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;

  virtual std::string uniqueID() const = 0;
  virtual std::string localizedName() const = 0;
  virtual std::string modelID() const = 0;
  virtual MediaType mediaType() const = 0;
  bool hasMediaType(MediaType type) const { return mediaType() == type; }
  virtual bool isConnected() const = 0;
  virtual bool isSuspended() const = 0;
  // Observation of isSuspended(): `onChange` runs on a thread of the device's each time the value
  // changes, and isSuspended() already gives the new value there. A device that never suspends never
  // calls it. No call starts after the removal returns; not to be removed from inside `onChange`.
  virtual uint64_t addSuspendedObserver(std::function<void()> onChange);
  virtual void removeSuspendedObserver(uint64_t token);

  virtual std::vector<CaptureDeviceFormatPtr> formats() const = 0;
  // The format used by the next stream; the first format until one is set.
  virtual CaptureDeviceFormatPtr activeFormat() const = 0;
  // Video: the frame interval used by the next stream (invalid: the active format's shortest).
  virtual MediaTime activeVideoMinFrameDuration() const = 0;

  // Configuration is taken for a while; the setters throw PlatformException when not locked or given a
  // format the device does not offer.
  virtual void lockForConfiguration() = 0;  // throws PlatformException when the device is gone or busy
  virtual void unlockForConfiguration() = 0;
  virtual void setActiveFormat(const CaptureDeviceFormatPtr& format) = 0;
  virtual void setActiveVideoMinFrameDuration(const MediaTime& duration) = 0;

  // Opens the device for capture. Throws PlatformException when the device cannot be opened.
  virtual std::unique_ptr<CaptureStream> openStream(const CaptureStreamConfig& config) = 0;
};
using CaptureDevicePtr = std::shared_ptr<CaptureDevice>;

// Lists the devices of one kind and tells when the list may have changed.
class CaptureDeviceBackend {
 public:
  virtual ~CaptureDeviceBackend() = default;
  virtual MediaType mediaType() const = 0;
  // A fresh scan. Never throws: a backend that cannot reach its devices lists none (and logs once).
  virtual std::vector<CaptureDevicePtr> devices() = 0;
  // The device of the current scan with that id, or null.
  virtual CaptureDevicePtr deviceWithUniqueID(const std::string& uniqueID);

  // `onChange` runs on a backend thread each time a device may have come or gone; the observer scans
  // again and compares ids. Returns a token for removeChangeObserver.
  virtual uint64_t addChangeObserver(std::function<void()> onChange) = 0;
  virtual void removeChangeObserver(uint64_t token) = 0;
};
using CaptureDeviceBackendPtr = std::shared_ptr<CaptureDeviceBackend>;

// The backends an engine object works with.
struct CaptureDevices {
  CaptureDeviceBackendPtr cameras;
  CaptureDeviceBackendPtr microphones;
  // The machine's own: V4L2 cameras under /dev and PulseAudio sources, shared by every user in the process
  // so that the lists and the sessions name the same devices.
  static CaptureDevices system();
};

}  // namespace brevant
