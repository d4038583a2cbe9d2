// One camera node streaming through mmap buffers. Opened and stopped on the owner's thread; while it
// runs, one thread of its own owns the file descriptor and the buffers (poll, DQBUF, convert, QBUF) and
// calls the handlers. A node that goes away (ENODEV, EIO) ends the stream with one error.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Capture/V4L2Device.h"
#include "Platform/Capture/V4L2FrameConverter.h"

namespace brevant {

class V4L2CaptureStream : public CaptureStream {
 public:
  // Opens `path`, sets the format and frame interval and maps the buffers. Throws PlatformException when
  // the node cannot be opened or refuses any of it.
  V4L2CaptureStream(V4L2DevicePtr device, std::string path, std::string name, const CaptureStreamConfig& config);
  ~V4L2CaptureStream() override;

  void start(CaptureSampleHandler onSample, CaptureErrorHandler onError) override;
  void stop() override;

 private:
  struct Buffer {
    void* start = nullptr;
    size_t length = 0;
  };
  void run(CaptureSampleHandler onSample, CaptureErrorHandler onError);
  [[noreturn]] void fail(const std::string& what, int err);
  void release();

  const V4L2DevicePtr _device;
  const std::string _path;
  const std::string _name;
  int _fd = -1;
  std::vector<Buffer> _buffers;
  std::unique_ptr<V4L2FrameConverter> _converter;
  FormatDescriptionPtr _outputFormat;
  MediaTime _frameDuration;
  bool _streaming = false;
  std::thread _thread;
  std::atomic<bool> _stop{false};
};

}  // namespace brevant
