/*
 * Runs video encoding on a thread of its own: encodeFrame() queues pictures, run() takes them one
 * at a time in submission order, encodes them and passes the result to the output callback on that
 * thread. create() chooses the H.264 or JPEG session by codec type. Queue, counters and flags live
 * in a Worker that the session and its thread own jointly, so the thread can finish its loop after
 * a callback has released the session. invalidate() ends a session for good, and later calls to
 * encode or to use properties get kVTInvalidSessionErr. convertToI420() stands apart from the
 * queue and turns a picture into planar 4:2:0 of a wanted size.
 */
#include "Platform/Codec/CompressionSession.h"

#include <algorithm>

#include <libyuv.h>
#include <pthread.h>

#include "Platform/Codec/H264Session.h"
#include "Platform/Codec/JpegSession.h"
#include "Platform/Media/FourCC.h"
#include "Platform/LogSink.h"

namespace brevant {

// The frame queue between the submitting threads and the session's thread.
struct CompressionSession::Worker {
  // Guards the queue, the flags and the counters. It is not held during encoding or the callback.
  std::mutex mutex;
  // One condition serves several kinds of waiter (work to do, room in the queue, a frame finished,
  // encoding over), so it is signalled with notify_all; waking a single thread could pick one
  // whose condition still fails.
  std::condition_variable changed;
  std::deque<Frame> waiting;
  bool encoding = false;  // a frame has left `waiting` and its callback has not yet returned
  bool invalid = false;
  uint64_t submitted = 0;  // sequence number of the last frame queued
  uint64_t finished = 0;   // sequence number of the last frame handed to the callback (or dropped)
  // Set before the thread starts and not changed here afterwards, so run() reads it and refCon
  // without the lock.
  OutputCallback callback = nullptr;
  void* refCon = nullptr;
};

namespace {

// Lays out an I420 frame of the given size in `storage`.
CompressionSession::I420View i420In(std::vector<uint8_t>& storage, int width, int height) {
  // Odd sizes round the chroma planes up: 5x3 gives 3x2 chroma, so Y takes 15 bytes, U starts at
  // 15, V at 21, and 27 bytes are needed.
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  const size_t ySize = size_t(width) * height;
  const size_t cSize = size_t(cw) * ch;
  // The storage only grows, so it can be reused from frame to frame. A resize may move it, which
  // ends the use of views made earlier from the same vector.
  if (storage.size() < ySize + 2 * cSize) storage.resize(ySize + 2 * cSize);
  uint8_t* base = storage.data();
  return {base, base + ySize, base + ySize + cSize, width, cw};
}

}  // namespace

bool CompressionSession::isConvertible(uint32_t f) {
  return f == kCVPixelFormatType_32BGRA || f == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
         f == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange || f == kCVPixelFormatType_420YpCbCr8Planar ||
         f == kCVPixelFormatType_422YpCbCr8_yuvs || f == kCVPixelFormatType_422YpCbCr8;
}

// Converts the top-left crop of the picture to I420, then scales it if its size differs from the
// target. A crop of zero or less means the full extent, and a larger one is clamped to the
// picture. `out` points into `storage` and is set only on success.
bool CompressionSession::convertToI420(const PixelBuffer& image, int width, int height,
                                       std::vector<uint8_t>& storage, std::vector<uint8_t>& scratch,
                                       I420View& out, int cropWidth, int cropHeight) {
  const uint32_t f = image.pixelFormat();
  const int w = cropWidth > 0 ? std::min(cropWidth, image.width()) : image.width();
  const int h = cropHeight > 0 ? std::min(cropHeight, image.height()) : image.height();
  const bool sameSize = w == width && h == height;
  I420View dst = i420In(storage, width, height);
  // With equal sizes the conversion writes straight into the final planes and `scratch` stays
  // untouched. For example, a 1920x1088 picture cropped to 1920x1080 for a 1920x1080 target loses
  // its bottom 8 rows and needs no scaling.
  I420View src = sameSize ? dst : i420In(scratch, w, h);
  const uint8_t* p0 = image.baseAddress(0);
  const int s0 = int(image.bytesPerRow(0));
  // Stays -1 when no branch matches, so an unknown pixel format ends as a failure.
  int rc = -1;
  if (f == kCVPixelFormatType_32BGRA) {
    // libyuv's ARGB is B,G,R,A in memory.
    rc = libyuv::ARGBToI420(p0, s0, src.y, src.strideY, src.u, src.strideUV, src.v, src.strideUV, w, h);
  } else if (f == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
             f == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
    // Both ranges take the same path: the samples are only rearranged, so the source's range
    // carries over unchanged.
    rc = libyuv::NV12ToI420(p0, s0, image.baseAddress(1), int(image.bytesPerRow(1)), src.y, src.strideY,
                            src.u, src.strideUV, src.v, src.strideUV, w, h);
  } else if (f == kCVPixelFormatType_420YpCbCr8Planar) {
    rc = libyuv::I420Copy(p0, s0, image.baseAddress(1), int(image.bytesPerRow(1)), image.baseAddress(2),
                          int(image.bytesPerRow(2)), src.y, src.strideY, src.u, src.strideUV, src.v,
                          src.strideUV, w, h);
  } else if (f == kCVPixelFormatType_422YpCbCr8_yuvs) {
    rc = libyuv::YUY2ToI420(p0, s0, src.y, src.strideY, src.u, src.strideUV, src.v, src.strideUV, w, h);
  } else if (f == kCVPixelFormatType_422YpCbCr8) {
    rc = libyuv::UYVYToI420(p0, s0, src.y, src.strideY, src.u, src.strideUV, src.v, src.strideUV, w, h);
  }
  if (rc != 0) return false;
  if (!sameSize) {
    rc = libyuv::I420Scale(src.y, src.strideY, src.u, src.strideUV, src.v, src.strideUV, w, h, dst.y,
                           dst.strideY, dst.u, dst.strideUV, dst.v, dst.strideUV, width, height,
                           libyuv::kFilterBox);
    if (rc != 0) return false;
  }
  out = dst;
  return true;
}

OSStatus CompressionSession::create(int32_t width, int32_t height, uint32_t codecType,
                                    const Value& encoderSpecification, OutputCallback outputCallback,
                                    void* outputCallbackRefCon, CompressionSessionPtr& session) {
  // Cleared first, so every failing return leaves the caller with an empty session.
  session.reset();
  if (!outputCallback) return kVTParameterErr;
  if (encoderSpecification.is_object()) {
    auto it = encoderSpecification.find(kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder);
    // No hardware encoder exists here, so a session that insists on one cannot be made.
    if (it != encoderSpecification.end() && it->is_boolean() && it->get<bool>()) {
      PLOG_INFO("no hardware encoder for %s", fourCCString(codecType).c_str());
      return kVTCouldNotFindVideoEncoderErr;
    }
  }
  if (codecType == kCMVideoCodecType_H264) {
    // The size is checked before construction because a constructor has no status to return.
    if (!H264Session::supportsSize(width, height)) return kVTParameterErr;
    session.reset(new H264Session(width, height, outputCallback, outputCallbackRefCon));
    return noErr;
  }
  if (codecType == kCMVideoCodecType_JPEG) {
    if (!JpegSession::supportsSize(width, height)) return kVTParameterErr;
    session.reset(new JpegSession(width, height, outputCallback, outputCallbackRefCon));
    return noErr;
  }
  return kVTCouldNotFindVideoEncoderErr;
}

CompressionSession::CompressionSession(int32_t width, int32_t height, uint32_t codecType,
                                       OutputCallback outputCallback, void* outputCallbackRefCon)
    : _width(width),
      _height(height),
      _codecType(codecType),
      _outputCallback(outputCallback),
      _outputCallbackRefCon(outputCallbackRefCon),
      _worker(std::make_shared<Worker>()) {
  _worker->callback = outputCallback;
  _worker->refCon = outputCallbackRefCon;
  // Started last, when the fields run() needs are set. The derived constructor has not run yet,
  // but until a frame is queued the thread reads only _codecType from the session.
  _thread = std::thread(&CompressionSession::run, _worker, this);
}

CompressionSession::~CompressionSession() {
  invalidate();
}

void CompressionSession::run(std::shared_ptr<Worker> worker, CompressionSession* session) {
  pthread_setname_np(pthread_self(),
                     session->_codecType == kCMVideoCodecType_JPEG ? "jpeg-session" : "h264-session");
  std::unique_lock lock(worker->mutex);
  for (;;) {
    worker->changed.wait(lock, [&] { return worker->invalid || !worker->waiting.empty(); });
    // Tested before the queue is used, so frames still waiting at invalidation get no callback.
    if (worker->invalid) return;
    Frame frame = std::move(worker->waiting.front());
    worker->waiting.pop_front();
    // Changed under the same lock as the pop, so completeFrames() cannot catch the frame as
    // neither waiting nor in progress.
    worker->encoding = true;
    // The pop has freed a place, which an encodeFrame() blocked on a full queue may be waiting
    // for.
    worker->changed.notify_all();
    lock.unlock();

    // The session object is alive here: invalidate() waits for `encoding` to drop before it returns.
    Output out = session->encode(frame);
    VTEncodeInfoFlags flags = kVTEncodeInfo_Asynchronous;
    // Success without a sample means the encoder skipped the picture; the callback still runs, so
    // its source frame refCon comes back.
    if (out.status == noErr && !out.sample) flags |= kVTEncodeInfo_FrameDropped;
    worker->callback(worker->refCon, frame.sourceFrameRefCon, out.status, flags, std::move(out.sample));
    // Gives up the picture before the frame counts as finished, so the queue holds no reference to
    // it once completeFrames() returns.
    frame.image.reset();

    // From here on only the worker is touched: the callback may have released the session.
    lock.lock();
    worker->encoding = false;
    worker->finished = frame.sequence;
    worker->changed.notify_all();
  }
}

OSStatus CompressionSession::setProperty(const std::string& key, const Value& value) {
  if (!isValid()) return kVTInvalidSessionErr;
  std::lock_guard lock(_propertiesMutex);
  return applyProperty(key, value);
}

// Applies the entries in turn under one lock. Unsupported keys are skipped, while any other error
// stops the loop and leaves the entries before it applied.
OSStatus CompressionSession::setProperties(const Value& properties) {
  if (!isValid()) return kVTInvalidSessionErr;
  if (!properties.is_object()) return kVTParameterErr;
  std::lock_guard lock(_propertiesMutex);
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    OSStatus status = applyProperty(it.key(), it.value());
    if (status == kVTPropertyNotSupportedErr) {
      PLOG_INFO("%s session ignores property %s", fourCCString(_codecType).c_str(), it.key().c_str());
      continue;
    }
    if (status != noErr) {
      PLOG_WARN("%s session refuses %s = %s (%d)", fourCCString(_codecType).c_str(), it.key().c_str(),
                it.value().dump().c_str(), status);
      return status;
    }
  }
  return noErr;
}

OSStatus CompressionSession::copyProperty(const std::string& key, Value& value) const {
  value = Value();
  if (!isValid()) return kVTInvalidSessionErr;
  std::lock_guard lock(_propertiesMutex);
  return readProperty(key, value);
}

// Returns once the frame is queued, so noErr says nothing about encoding; that status reaches the
// callback. Blocks while kMaxPendingFrames are waiting, not counting the one being encoded.
OSStatus CompressionSession::encodeFrame(const PixelBufferPtr& imageBuffer,
                                         const MediaTime& presentationTimeStamp, const MediaTime& duration,
                                         const Value* frameProperties, void* sourceFrameRefCon,
                                         VTEncodeInfoFlags* infoFlagsOut) {
  if (infoFlagsOut) *infoFlagsOut = 0;
  if (!imageBuffer || !presentationTimeStamp.isNumeric()) return kVTParameterErr;
  if (!acceptsPixelFormat(imageBuffer->pixelFormat())) return kVTPixelTransferNotSupportedErr;
  auto option = [&](const char* key) {
    if (!frameProperties || !frameProperties->is_object()) return false;
    auto it = frameProperties->find(key);
    // Only a true boolean switches an option on; a number such as 1 counts as off.
    return it != frameProperties->end() && it->is_boolean() && it->get<bool>();
  };
  const bool force = option(kVTEncodeFrameOptionKey_ForceKeyFrame);
  const bool neverDrop = option(kEncodeFrameOptionKey_NeverDrop);
  std::unique_lock lock(_worker->mutex);
  _worker->changed.wait(lock,
                        [&] { return _worker->invalid || _worker->waiting.size() < kMaxPendingFrames; });
  if (_worker->invalid) return kVTInvalidSessionErr;
  // The sequence number is taken under the lock that orders the queue, so numbers rise by one from
  // front to back, starting at 1.
  _worker->waiting.push_back(Frame{imageBuffer, presentationTimeStamp, duration, force, neverDrop,
                                   sourceFrameRefCon, ++_worker->submitted});
  _worker->changed.notify_all();
  if (infoFlagsOut) *infoFlagsOut = kVTEncodeInfo_Asynchronous;
  return noErr;
}

OSStatus CompressionSession::completeFrames(const MediaTime& completeUntil) {
  std::unique_lock lock(_worker->mutex);
  if (_worker->invalid) return kVTInvalidSessionErr;
  // On the session's own thread, inside the callback, the wait could never end, since the current
  // frame finishes only after the callback returns.
  if (std::this_thread::get_id() == _thread.get_id()) return kVTParameterErr;
  // Frames leave in submission order, so waiting for the last one that qualifies covers all before it.
  uint64_t target = _worker->finished;
  // A time that is not valid means every frame submitted so far.
  if (!completeUntil.isValid()) {
    target = _worker->submitted;
  } else {
    // Timestamps need not rise, so the last match wins: with frames 5, 6, 7 at times 10, 30, 20
    // and a limit of 20, the target is 7, and frame 6 is waited for too.
    for (const Frame& f : _worker->waiting)
      if (f.pts <= completeUntil) target = f.sequence;
    // The frame in progress has left the queue and its time cannot be compared, so it is always
    // waited for. Its number is finished + 1.
    if (_worker->encoding) target = std::max(target, _worker->finished + 1);
  }
  // Invalidation also ends the wait, and the result is still noErr.
  _worker->changed.wait(lock, [&] { return _worker->invalid || _worker->finished >= target; });
  return noErr;
}

// Can be called repeatedly, and the destructor does so: the flag is set once, and a thread already
// joined or detached is left alone.
void CompressionSession::invalidate() {
  std::unique_lock lock(_worker->mutex);
  if (!_worker->invalid) {
    _worker->invalid = true;
    _worker->finished = _worker->submitted;
    _worker->waiting.clear();
    _worker->changed.notify_all();
  }
  if (!_thread.joinable()) return;
  if (std::this_thread::get_id() == _thread.get_id()) {
    // Called from the output callback: the thread ends by itself once the callback returns.
    _thread.detach();
    return;
  }
  // Waits out the current encode and callback, since encode() works on the session object.
  _worker->changed.wait(lock, [&] { return !_worker->encoding; });
  // run() needs the mutex to wake up and see the flag, so joining with it held would hang.
  lock.unlock();
  _thread.join();
}

bool CompressionSession::isValid() const {
  std::lock_guard lock(_worker->mutex);
  return !_worker->invalid;
}

}  // namespace brevant
