/*
 * Streams frames from one camera node. The constructor does the whole setup in the order V4L2
 * needs: format, frame interval, buffers requested, mapped and queued. start() turns streaming on
 * and launches the thread, whose loop takes a filled buffer, converts it into an image of its own,
 * requeues the buffer and hands the sample on. stop() joins that thread before release() undoes
 * the setup, so the descriptor and the mappings outlive their use. A stream runs once: after
 * stop() or a failed start it is closed for good.
 */
#include "Platform/Capture/V4L2CaptureStream.h"

#include <fcntl.h>
#include <pthread.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <numeric>

#include "Platform/Capture/V4L2Formats.h"
#include "Platform/LogSink.h"
#include "Platform/Media/SampleBuffer.h"

namespace brevant {

namespace {
// Only a request: the driver may give another number, which the constructor checks.
constexpr uint32_t kBufferCount = 4;
constexpr int kPollMs = 50;  // how soon the thread sees a stop
constexpr uint32_t kMaxBufferBytes = 256u << 20;

// A frame interval as V4L2 takes it, from a media time (reduced to fit 32 bits).
v4l2_fract fractionOf(const MediaTime& t) {
  // For example, 20/600 becomes 1/30, while 1001/30000 has no common divisor and stays as it is.
  int64_t num = t.value, den = t.timescale;
  const int64_t g = std::gcd(num, den);
  if (g > 1) num /= g, den /= g;
  return {uint32_t(num), uint32_t(den)};
}
}  // namespace

// Releases before throwing because a constructor that throws gets no destructor call, which would
// leave the node open and its buffers mapped. The error number comes in by value, so the calls in
// release() cannot change it.
void V4L2CaptureStream::fail(const std::string& what, int err) {
  const std::string text = "Camera " + _name + ": " + what + (err ? std::string(": ") + std::strerror(err) : "");
  release();
  throw PlatformException(text);
}

V4L2CaptureStream::V4L2CaptureStream(V4L2DevicePtr device, std::string path, std::string name,
                                     const CaptureStreamConfig& config)
    : _device(std::move(device)), _path(std::move(path)), _name(std::move(name)) {
  if (!config.format || !config.format->formatDescription) fail("no format given", 0);
  const uint32_t pixelFormat = v4l2PixelFormatOf(*config.format);
  const VideoDimensions size = config.format->formatDescription->dimensions();
  if (!pixelFormat || size.width <= 0 || size.height <= 0) fail("the format is not one of its own", 0);

  _fd = _device->open(_path.c_str(), O_RDWR | O_NONBLOCK);
  if (_fd < 0) fail("cannot open " + _path, errno);

  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.pixelformat = pixelFormat;
  f.fmt.pix.width = uint32_t(size.width);
  f.fmt.pix.height = uint32_t(size.height);
  f.fmt.pix.field = V4L2_FIELD_ANY;
  if (xioctl(*_device, _fd, VIDIOC_S_FMT, &f) < 0) fail("VIDIOC_S_FMT failed", errno);
  // VIDIOC_S_FMT may succeed with other values than those asked. Another size is accepted and used
  // from here on; another pixel format is not, as the converter is set up for the one asked.
  if (f.fmt.pix.pixelformat != pixelFormat)
    fail("the format " + fourCCString(pixelFormat) + " was refused (" + fourCCString(f.fmt.pix.pixelformat) + ")", 0);
  if (f.fmt.pix.width == 0 || f.fmt.pix.height == 0 || f.fmt.pix.width > 16384 || f.fmt.pix.height > 16384)
    fail("the driver answered a frame size of " + std::to_string(f.fmt.pix.width) + "x" +
             std::to_string(f.fmt.pix.height), 0);
  const int width = int(f.fmt.pix.width), height = int(f.fmt.pix.height);
  uint32_t bytesPerLine = f.fmt.pix.bytesperline;
  // A driver may leave the row length at 0, so it is worked out for tightly packed rows. NV12 has
  // one luma byte per pixel: 640 for a width of 640. The packed 4:2:2 formats take 4 bytes per
  // pixel pair, odd widths rounded up: 640 gives 1280, 641 gives 1284. JPEG data has no rows and
  // keeps 0.
  if (bytesPerLine == 0 && pixelFormat != V4L2_PIX_FMT_MJPEG && pixelFormat != V4L2_PIX_FMT_JPEG)
    bytesPerLine = pixelFormat == V4L2_PIX_FMT_NV12 ? uint32_t(width) : uint32_t((width + 1) / 2 * 4);

  // The frame interval: the one asked, else the format's shortest.
  MediaTime interval = config.minFrameDuration;
  // With ranges starting at 1/30 and 1/60 this picks 1/60, the highest rate. Without a numeric
  // range the interval stays invalid and the driver is not asked for one.
  if (!interval.isNumeric() || interval.value <= 0) {
    interval = MediaTime::invalid();
    for (const auto& r : config.format->videoSupportedFrameRateRanges)
      if (r.minFrameDuration.isNumeric() && (!interval.isValid() || r.minFrameDuration < interval))
        interval = r.minFrameDuration;
  }
  _frameDuration = interval;
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // A driver that cannot set the interval is no error: it keeps its own rate, and _frameDuration
  // stays at the value chosen above.
  if (interval.isNumeric() && interval.value > 0 && xioctl(*_device, _fd, VIDIOC_G_PARM, &parm) == 0 &&
      (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
    parm.parm.capture.timeperframe = fractionOf(interval);
    if (xioctl(*_device, _fd, VIDIOC_S_PARM, &parm) < 0) fail("VIDIOC_S_PARM failed", errno);
    // The driver writes back the interval it really took, and the samples carry that one. It is
    // used only when it is a valid fraction whose denominator fits the signed timescale.
    const v4l2_fract got = parm.parm.capture.timeperframe;
    if (got.numerator > 0 && got.denominator > 0 && got.denominator <= uint32_t(INT32_MAX))
      _frameDuration = MediaTime(got.numerator, int32_t(got.denominator));
  }

  try {
    _converter = std::make_unique<V4L2FrameConverter>(pixelFormat, width, height, bytesPerLine,
                                                      config.outputPixelFormat, config.outputWidth,
                                                      config.outputHeight);
  } catch (const PlatformException& e) {
    // Goes through fail() so that the node, open by now, is closed again.
    fail(e.description(), 0);
  }
  _outputFormat = FormatDescription::makeVideo(_converter->outputPixelFormat(), _converter->outputWidth(),
                                               _converter->outputHeight());

  v4l2_requestbuffers req{};
  req.count = kBufferCount;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (xioctl(*_device, _fd, VIDIOC_REQBUFS, &req) < 0) fail("VIDIOC_REQBUFS failed", errno);
  // With fewer than two buffers the driver would have none to fill while one is being converted.
  if (req.count < 2 || req.count > 32) fail("the driver gave " + std::to_string(req.count) + " buffers", 0);
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (xioctl(*_device, _fd, VIDIOC_QUERYBUF, &b) < 0) fail("VIDIOC_QUERYBUF failed", errno);
    if (b.length == 0 || b.length > kMaxBufferBytes) fail("the driver gave a buffer of " + std::to_string(b.length) + " bytes", 0);
    void* p = _device->mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, _fd, off_t(b.m.offset));
    if (p == MAP_FAILED) fail("mmap failed", errno);
    // Recorded as soon as it is mapped, so that a failure at a later buffer unmaps this one too.
    _buffers.push_back({p, b.length});
  }
  // Buffers are handed to the driver before streaming starts, so that it has somewhere to put the
  // first frames.
  for (uint32_t i = 0; i < _buffers.size(); ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (xioctl(*_device, _fd, VIDIOC_QBUF, &b) < 0) fail("VIDIOC_QBUF failed", errno);
  }
  PLOG_DEBUG("camera %s: %dx%d %s, %zu buffers", _name.c_str(), width, height, fourCCString(pixelFormat).c_str(),
             _buffers.size());
}

V4L2CaptureStream::~V4L2CaptureStream() { stop(); }

void V4L2CaptureStream::start(CaptureSampleHandler onSample, CaptureErrorHandler onError) {
  // Refuses a second start while the thread exists, and a start after release() has set _fd to -1.
  if (_fd < 0 || _thread.joinable()) throw PlatformException("Camera " + _name + ": the stream is closed");
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(*_device, _fd, VIDIOC_STREAMON, &type) < 0) fail("VIDIOC_STREAMON failed", errno);
  // Set before the thread starts, so that release() turns streaming off again.
  _streaming = true;
  _stop = false;
  _thread = std::thread([this, onSample = std::move(onSample), onError = std::move(onError)] {
    pthread_setname_np(pthread_self(), "v4l2-capture");
    run(onSample, onError);
  });
}

void V4L2CaptureStream::stop() {
  // The order matters: the thread reads the mapped buffers until it is joined, and only then may
  // release() unmap them. The wait lasts up to one poll timeout plus a running handler. Not from
  // inside a handler, where the thread would join itself. A second call finds nothing left to do.
  _stop = true;
  if (_thread.joinable()) _thread.join();
  release();
}

void V4L2CaptureStream::release() {
  // Makes repeated calls harmless, and covers a constructor that failed before the node was open.
  if (_fd < 0) return;
  if (_streaming) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(*_device, _fd, VIDIOC_STREAMOFF, &type);
    _streaming = false;
  }
  for (const Buffer& b : _buffers) _device->munmap(b.start, b.length);
  if (!_buffers.empty()) {
    v4l2_requestbuffers req{};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // A count of 0 gives the buffers back to the driver. It comes after the unmapping, since a
    // driver may refuse while buffers are still mapped.
    xioctl(*_device, _fd, VIDIOC_REQBUFS, &req);
  }
  _buffers.clear();
  _device->close(_fd);
  _fd = -1;
}

void V4L2CaptureStream::run(CaptureSampleHandler onSample, CaptureErrorHandler onError) {
  // Each use returns from run() right after it, so onError is called at most once per stream.
  auto gone = [&](const std::string& what, int err) {
    PLOG_WARN("camera %s: %s: %s", _name.c_str(), what.c_str(), std::strerror(err));
    onError(captureError(err == ENODEV || err == EIO || err == ENXIO ? kCaptureErrorDeviceWasDisconnected
                                                                      : kCaptureErrorUnknown,
                         "The camera " + _name + " stopped: " + what + ": " + std::strerror(err)));
  };
  bool warnedBadFrame = false;
  while (!_stop.load()) {
    pollfd p{_fd, POLLIN, 0};
    const int r = _device->poll(&p, 1, kPollMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return gone("poll failed", errno);
    }
    // Nothing arrived within the timeout: back to the top to look at _stop.
    if (r == 0) continue;
    // Other error events fall through to VIDIOC_DQBUF, whose errno says what happened.
    if (p.revents & POLLNVAL) return gone("poll failed", ENODEV);

    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (xioctl(*_device, _fd, VIDIOC_DQBUF, &b) < 0) {
      // The node is open non-blocking, so this only means that no frame is ready yet.
      if (errno == EAGAIN) continue;
      return gone("VIDIOC_DQBUF failed", errno);
    }
    // Checked before the index is used on _buffers. Without a known buffer there is nothing to
    // requeue, so the stream ends.
    if (b.index >= _buffers.size()) return gone("the driver answered buffer " + std::to_string(b.index), EPROTO);

    PixelBufferPtr image;
    std::string why;
    // A bad frame only sets the reason and leaves image null; its buffer must still go back below,
    // or the driver would run out of them.
    if (b.flags & V4L2_BUF_FLAG_ERROR) {
      why = "the driver marked the frame as broken";
    } else if (b.bytesused > _buffers[b.index].length) {
      why = "frame of " + std::to_string(b.bytesused) + " bytes in a buffer of " + std::to_string(_buffers[b.index].length);
    } else {
      try {
        image = _converter->convert(static_cast<const uint8_t*>(_buffers[b.index].start), b.bytesused, &why);
      } catch (const PlatformException& e) {
        why = e.description();
      }
    }
    // The pixels are copied out: the buffer goes back to the driver at once.
    const bool monotonic = (b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    // 12 s and 500000 us become 12500000000 ns. A timestamp from another clock, or one of zero, is
    // replaced by the monotonic time now, so that all samples share one clock.
    const int64_t nanos = monotonic && (b.timestamp.tv_sec || b.timestamp.tv_usec)
                              ? int64_t(b.timestamp.tv_sec) * 1'000'000'000 + int64_t(b.timestamp.tv_usec) * 1000
                              : monotonicNanoseconds();
    const uint32_t index = b.index;
    // Cleared so that no flags or sizes of the finished frame go back with the request; only the
    // index is kept.
    b = v4l2_buffer{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    if (xioctl(*_device, _fd, VIDIOC_QBUF, &b) < 0) return gone("VIDIOC_QBUF failed", errno);

    if (!image) {
      // Only the first dropped frame is logged, or a camera that keeps failing would fill the log
      // at its frame rate.
      if (!warnedBadFrame) PLOG_WARN("camera %s: frame dropped: %s", _name.c_str(), why.c_str());
      warnedBadFrame = true;
      continue;
    }
    SampleTimingInfo timing{_frameDuration, MediaTime(nanos, 1'000'000'000), MediaTime::invalid()};
    onSample(SampleBuffer::makeForImage(std::move(image), _outputFormat, timing));
  }
}

}  // namespace brevant
