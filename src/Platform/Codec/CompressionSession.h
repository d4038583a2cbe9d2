// Video compression sessions (the stand-in for VTCompressionSession): a session is made for one codec and
// one frame size, takes its properties by key, and encodes frames submitted to it on a thread of its own,
// handing each result to an output callback in submission order.
//
// Semantics the engine relies on:
// - encodeFrame() queues the frame and returns; the output callback runs later on the session's thread,
//   exactly once per accepted frame (status and sample, or a failure status and no sample).
// - No frame is ever held back inside a codec: once completeFrames() returns, every frame submitted
//   before it has been handed to the callback, and the session takes further frames as before.
// - After invalidate() (or the session's destruction) returns, the callback is never called again;
//   frames still waiting are dropped unreported.
// - setProperties() skips (and logs) the keys the codec does not know; a known key with a value of the
//   wrong kind or out of range fails the call with kVTParameterErr.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Codec/OSStatus.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/PixelBuffer.h"
#include "Platform/Media/SampleBuffer.h"
#include "Platform/Value.h"

namespace brevant {

// VideoToolbox's status codes.
inline constexpr OSStatus kVTPropertyNotSupportedErr = -12900;
inline constexpr OSStatus kVTPropertyReadOnlyErr = -12901;
inline constexpr OSStatus kVTParameterErr = -12902;
inline constexpr OSStatus kVTInvalidSessionErr = -12903;
inline constexpr OSStatus kVTAllocationFailedErr = -12904;
inline constexpr OSStatus kVTPixelTransferNotSupportedErr = -12905;
inline constexpr OSStatus kVTCouldNotFindVideoEncoderErr = -12908;
inline constexpr OSStatus kVTVideoEncoderMalfunctionErr = -12912;

// Encode-information flags.
using VTEncodeInfoFlags = uint32_t;
inline constexpr VTEncodeInfoFlags kVTEncodeInfo_Asynchronous = 1u << 0;
inline constexpr VTEncodeInfoFlags kVTEncodeInfo_FrameDropped = 1u << 1;

// Encoder specification keys.
inline constexpr const char* kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder =
    "EnableHardwareAcceleratedVideoEncoder";
inline constexpr const char* kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder =
    "RequireHardwareAcceleratedVideoEncoder";

// Compression property keys (the media-settings keys of the same meaning have the same texts).
inline constexpr const char* kVTCompressionPropertyKey_AverageBitRate = "AverageBitRate";
inline constexpr const char* kVTCompressionPropertyKey_ProfileLevel = "ProfileLevel";
inline constexpr const char* kVTCompressionPropertyKey_MaxKeyFrameInterval = "MaxKeyFrameInterval";
inline constexpr const char* kVTCompressionPropertyKey_ExpectedFrameRate = "ExpectedFrameRate";
inline constexpr const char* kVTCompressionPropertyKey_RealTime = "RealTime";
inline constexpr const char* kVTCompressionPropertyKey_AllowFrameReordering = "AllowFrameReordering";
inline constexpr const char* kVTCompressionPropertyKey_Quality = "Quality";
inline constexpr const char* kVTCompressionPropertyKey_PixelAspectRatio = "PixelAspectRatio";
inline constexpr const char* kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder =
    "UsingHardwareAcceleratedVideoEncoder";
// Keys of a pixel-aspect-ratio dictionary.
inline constexpr const char* kCVImageBufferPixelAspectRatioHorizontalSpacingKey = "HorizontalSpacing";
inline constexpr const char* kCVImageBufferPixelAspectRatioVerticalSpacingKey = "VerticalSpacing";

// H.264 profile-level values: "H264_<Baseline|Main|High>_<AutoLevel|major_minor>".
inline constexpr const char* kVTProfileLevel_H264_Baseline_AutoLevel = "H264_Baseline_AutoLevel";
inline constexpr const char* kVTProfileLevel_H264_Main_AutoLevel = "H264_Main_AutoLevel";
inline constexpr const char* kVTProfileLevel_H264_High_AutoLevel = "H264_High_AutoLevel";

// Per-frame option keys.
inline constexpr const char* kVTEncodeFrameOptionKey_ForceKeyFrame = "ForceKeyFrame";
// The engine's own option: a session that takes frames at the expected rate encodes this frame whatever
// its turn (padding copies, the frame that ends a padded gap, the last image before a stop).
inline constexpr const char* kEncodeFrameOptionKey_NeverDrop = "NeverDrop";

class CompressionSession;
using CompressionSessionPtr = std::shared_ptr<CompressionSession>;

// Base of the codec sessions. Its public operations may be called from any thread; the codec work and
// the output callback run on the session's own thread.
class CompressionSession {
 public:
  // Called on the session's thread. `outputCallbackRefCon` is the pointer given at creation (not owned);
  // `sourceFrameRefCon` the one given with the frame.
  using OutputCallback = void (*)(void* outputCallbackRefCon, void* sourceFrameRefCon, OSStatus status,
                                  VTEncodeInfoFlags infoFlags, SampleBufferPtr sampleBuffer);

  // VTCompressionSessionCreate: a session for `codecType` (kCMVideoCodecType_H264 or _JPEG) at the given
  // size. kVTCouldNotFindVideoEncoderErr for another codec and when the specification requires a
  // hardware encoder (there is none); kVTParameterErr for a size the codec cannot encode.
  static OSStatus create(int32_t width, int32_t height, uint32_t codecType, const Value& encoderSpecification,
                         OutputCallback outputCallback, void* outputCallbackRefCon,
                         CompressionSessionPtr& session);

  virtual ~CompressionSession();
  CompressionSession(const CompressionSession&) = delete;
  CompressionSession& operator=(const CompressionSession&) = delete;

  int32_t width() const { return _width; }
  int32_t height() const { return _height; }
  uint32_t codecType() const { return _codecType; }

  // VTSessionSetProperty: kVTPropertyNotSupportedErr for an unknown key, kVTParameterErr for a bad value.
  OSStatus setProperty(const std::string& key, const Value& value);
  // VTSessionSetProperties: every entry of an object; unknown keys are logged and skipped; stops at the
  // first bad value with its status.
  OSStatus setProperties(const Value& properties);
  // VTSessionCopyProperty: noErr with the value (null when the property has no value yet), or
  // kVTPropertyNotSupportedErr.
  OSStatus copyProperty(const std::string& key, Value& value) const;

  // VTCompressionSessionEncodeFrame: queues the frame (the buffer is referenced, not copied) and returns;
  // blocks while the session already holds its maximum of waiting frames. `frameProperties` may be null
  // or an object with kVTEncodeFrameOptionKey_ForceKeyFrame and kEncodeFrameOptionKey_NeverDrop. The
  // duration may be invalid.
  OSStatus encodeFrame(const PixelBufferPtr& imageBuffer, const MediaTime& presentationTimeStamp,
                       const MediaTime& duration, const Value* frameProperties, void* sourceFrameRefCon,
                       VTEncodeInfoFlags* infoFlagsOut);
  // VTCompressionSessionCompleteFrames: returns once every frame submitted before the call whose time is
  // at or before `completeUntil` (all of them for an invalid time) has been handed to the callback.
  // Must not be called from the output callback.
  OSStatus completeFrames(const MediaTime& completeUntil);
  // VTCompressionSessionInvalidate: drops waiting frames, waits for the one being encoded, and ends the
  // session's thread. Idempotent; safe from the output callback.
  void invalidate();
  bool isValid() const;

  // An I420 frame in memory owned elsewhere.
  struct I420View {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int strideY = 0;
    int strideUV = 0;
  };

  // Frames the session holds at most before encodeFrame() waits.
  static constexpr size_t kMaxPendingFrames = 8;

 protected:
  struct Frame {
    PixelBufferPtr image;
    MediaTime pts;
    MediaTime duration;
    bool forceKeyFrame = false;
    bool neverDrop = false;
    void* sourceFrameRefCon = nullptr;
    uint64_t sequence = 0;
  };
  struct Output {
    OSStatus status = noErr;
    SampleBufferPtr sample;  // null when the codec dropped the frame
  };

  CompressionSession(int32_t width, int32_t height, uint32_t codecType, OutputCallback outputCallback,
                     void* outputCallbackRefCon);

  // Converts a frame of any accepted format to I420 of width x height in `storage`, scaling through
  // `scratch` when the sizes differ (libyuv, box filter). With `cropWidth` and `cropHeight` only that
  // top-left part of the frame is taken. False for a format it cannot convert.
  static bool convertToI420(const PixelBuffer& image, int width, int height, std::vector<uint8_t>& storage,
                            std::vector<uint8_t>& scratch, I420View& out, int cropWidth = 0, int cropHeight = 0);
  static bool isConvertible(uint32_t pixelFormat);

  // Codec hooks. applyProperty / readProperty run under _propertiesMutex; encode runs on the session's
  // thread only. A subclass calls invalidate() first thing in its destructor, so that encode() is never
  // running while the subclass goes away.
  virtual OSStatus applyProperty(const std::string& key, const Value& value) = 0;
  virtual OSStatus readProperty(const std::string& key, Value& value) const = 0;
  virtual Output encode(const Frame& frame) = 0;
  // True for the pixel formats encode() takes.
  virtual bool acceptsPixelFormat(uint32_t pixelFormat) const = 0;

  mutable std::mutex _propertiesMutex;

 private:
  struct Worker;
  static void run(std::shared_ptr<Worker> worker, CompressionSession* session);

  const int32_t _width;
  const int32_t _height;
  const uint32_t _codecType;
  const OutputCallback _outputCallback;
  void* const _outputCallbackRefCon;
  // Shared with the thread, which may outlive the session object when the session is released from its
  // own callback.
  std::shared_ptr<Worker> _worker;
  std::thread _thread;
};

}  // namespace brevant
