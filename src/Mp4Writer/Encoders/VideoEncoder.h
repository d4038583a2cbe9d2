// The recording's video encoder: raw frames in, compressed samples out through one compression session
// (H.264 for recordings, JPEG for thumbnails) built from the recording's video settings. After each
// start the gap to what the track already holds is filled with copies of the first frame, and key
// frames are forced at the start of each segment and once per key-frame period. A later frame whose
// time jumps ahead of the stream by the padding limit or more is held until the next frame: when that
// one goes on from it the time line did move and both are encoded; when it comes back in line the
// jump was one stray time, and the held frame is refused through the sample callback as
// (error, that input sample) while the stream goes on.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "Mp4Writer/Encoders/EncoderCommon.h"
#include "Platform/Codec/CompressionSession.h"
#include "Utils/DictRef.h"
#include "Utils/GlobalSettings.h"

namespace brevant {

// Created on the creating thread (the recording writer's queue, or the thumbnail step's thread), which
// also runs the hardware write-back into the shared settings; afterwards it lives on its worker queue:
// every hook, the sample path and the hand-over of encoded frames run there. The session's output
// callback arrives on the session's thread and only posts to the worker queue. Field accessors: worker
// queue only. Shut an encoder down before releasing it once it has been given frames.
class VideoEncoder final : public Encoder {
 public:
  // Names the encoder name + "_video", creates the compression session from the settings and records
  // the hardware choice in them. Throws the session's creation error (an engine error). Own it by a
  // shared_ptr (make()).
  VideoEncoder(const std::string& name, const DictRefPtr& settings, EncoderSampleCallback sampleCallback);
  static std::shared_ptr<VideoEncoder> make(const std::string& name, const DictRefPtr& settings,
                                            EncoderSampleCallback sampleCallback);
  ~VideoEncoder() override;

  // Fields.
  const CompressionSessionPtr& compressionSession() const { return _compressionSession; }
  void setCompressionSession(CompressionSessionPtr session) { _compressionSession = std::move(session); }
  const MediaTime& expectedFrameDuration() const { return _expectedFrameDuration; }
  void setExpectedFrameDuration(const MediaTime& duration) { _expectedFrameDuration = duration; }
  bool isPadding() const { return _isPadding; }
  void setIsPadding(bool padding) { _isPadding = padding; }
  const DictRefPtr& settings() const { return _settings; }
  void setSettings(DictRefPtr settings) { _settings = std::move(settings); }
  const std::optional<MediaTime>& keyFrameIntervalDuration() const { return _keyFrameIntervalDuration; }
  void setKeyFrameIntervalDuration(std::optional<MediaTime> d) { _keyFrameIntervalDuration = d; }
  const std::optional<MediaTime>& nextKeyFrameTime() const { return _nextKeyFrameTime; }
  void setNextKeyFrameTime(std::optional<MediaTime> t) { _nextKeyFrameTime = t; }

  // The period of forced key frames from the settings' maximum key-frame interval and expected frame
  // rate (both whole positive numbers); left unchanged, with an info line, when either is missing.
  void calculateKeyFrameIntervalDuration();
  // Builds _compressionSession from _settings; throws an engine error.
  void createCompressionSession();
  // Invalidates the session and builds a new one from the same settings.
  void reset();

  // One session property, or nothing: no session, a failed read (warning line), no value, or a value
  // of another kind. T: bool, double, int64_t, std::string or Value.
  template <class T>
  std::optional<T> getProperty(const std::string& key) const;
  // Sets one session property; throws "session not initialized" without a session and an OS-status
  // error when the session refuses it.
  void setProperty(const std::string& key, const Value& value);

  std::string getDerivedType() const override { return "video"; }
  void handleStart() override;
  void handleStop() override;
  void handleAppend(const SampleBufferPtr& sample, const MediaTime& time) override;
  void handleShutdown() override;

  // The session's output callback: the context pointer is the encoder, not retained. Public so that a
  // replacement session (tests) can be made with it.
  static void compressionOutputCallback(void* outputCallbackRefCon, void* sourceFrameRefCon, OSStatus status,
                                        VTEncodeInfoFlags infoFlags, SampleBufferPtr sampleBuffer);

 private:
  // A frame held back for its jump ahead, with the end of the stream before it.
  struct HeldFrame {
    SampleBufferPtr sample;
    PixelBufferPtr image;
    MediaTime time;
    MediaTime duration;
    MediaTime lastInputBefore;
  };
  // The last frame handed to the session, numbered as its source-frame context.
  struct Submission {
    PixelBufferPtr image;
    MediaTime time;
    MediaTime duration;
    uint64_t number = 0;
  };

  void padGap(const PixelBufferPtr& image, const MediaTime& sampleTime);
  // `neverDrop`: the session must encode it whatever its turn at the expected frame rate.
  void encodeSample(const PixelBufferPtr& image, const MediaTime& sampleTime, const MediaTime& sampleDuration,
                    bool neverDrop = false);
  void submit(const PixelBufferPtr& image, const MediaTime& time, const MediaTime& duration,
              const std::optional<Value>& properties);
  std::optional<Value> getFrameProperties(const MediaTime& time);
  // Whether a frame at `time` lies the padding limit or more past the end of the stream.
  bool jumpsAhead(const MediaTime& time) const;
  // The held frame, once the next frame (at `nextTime`) tells whether the time line moved.
  void settleHeldFrame(const MediaTime& nextTime);
  void refuseHeldFrame(const std::string& reason);
  // Session thread: posts the result to the worker queue (a frame the session flags as dropped is
  // logged at debug level, a missing sample without that flag as an error).
  void frameReady(OSStatus status, VTEncodeInfoFlags infoFlags, SampleBufferPtr sampleBuffer,
                  uint64_t submission);
  std::optional<Value> copyPropertyValue(const std::string& key) const;
  // A required setting of the video settings, or the engine error naming it.
  Value requiredSetting(const char* key) const;

  CompressionSessionPtr _compressionSession;
  // One frame period at timescale 1000; invalid while the session reports no expected frame rate.
  MediaTime _expectedFrameDuration = MediaTime::invalid();
  bool _isPadding = false;
  // The time of the last frame handed to the session (file time line); invalid before the first.
  MediaTime _lastEncodedTime = MediaTime::invalid();
  DictRefPtr _settings;
  std::optional<MediaTime> _keyFrameIntervalDuration;
  std::optional<MediaTime> _nextKeyFrameTime;
  std::optional<HeldFrame> _heldFrame;
  std::optional<Submission> _lastSubmission;
  uint64_t _submissions = 0;
  // The number of the last submission the session dropped (session thread writes, a stop reads once
  // the session has handed back every frame).
  std::atomic<uint64_t> _lastDroppedSubmission{0};
};

template <class T>
std::optional<T> VideoEncoder::getProperty(const std::string& key) const {
  std::optional<Value> v = copyPropertyValue(key);
  if (!v) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    return asBool(*v);
  } else if constexpr (std::is_same_v<T, double>) {
    return asDouble(*v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return asInt64(*v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return asString(*v);
  } else {
    static_assert(std::is_same_v<T, Value>, "unsupported property kind");
    return v;
  }
}

}  // namespace brevant
