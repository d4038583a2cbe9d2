// The H.264 compression session over libx264.
//
// Output: one sample per frame, AVCC (each NAL unit behind its 4-byte big-endian length), with a format
// description holding the SPS and PPS; frames that are not key frames carry the not-sync attachment.
// Configured so that no frame is ever held back: zero-latency tuning, no B-frames, no lookahead,
// slice threads. Each x264 call returns the frame it was given, so completing frames never flushes
// the encoder and the session goes on encoding after it.
//
// Like a real-time hardware session it takes frames at the expected frame rate: with ExpectedFrameRate
// set, turns fall one frame period apart, and a frame that comes more than a quarter period before its
// turn, or within half a period of the last frame taken, is not encoded and is reported as dropped
// (noErr, kVTEncodeInfo_FrameDropped, no sample). A source that re-sends its latest image between new
// ones thus costs no more than one at the expected rate. A dropped image is not lost for good: a
// re-send of the same buffer half a period after the last frame taken is encoded before its turn.
// Forced key frames and frames marked kEncodeFrameOptionKey_NeverDrop are always taken.
//
// Properties: AverageBitRate (bits per second), ProfileLevel ("H264_<Baseline|Main|High>_<AutoLevel|
// major_minor>"), MaxKeyFrameInterval (frames, 0 for no limit), ExpectedFrameRate (frames per second),
// RealTime and AllowFrameReordering (Booleans; frames are never reordered), and the read-only
// UsingHardwareAcceleratedVideoEncoder (always false). Input: BGRA, NV12 (video or full range), I420,
// YUY2 and UYVY at any size; other sizes are scaled to the session's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Codec/CompressionSession.h"
#include "Platform/Media/FormatDescription.h"

struct x264_t;

namespace brevant {

// Properties are set from any thread; the encoder itself lives on the session's thread.
class H264Session final : public CompressionSession {
 public:
  // The encoder's speed settings (shared with the benchmark that compares against a reference).
  static constexpr const char* kPreset = "veryfast";
  static constexpr const char* kTune = "zerolatency";
  // Four slice threads: x264's own choice on a many-core machine (1.5 a core) spends more CPU waking and
  // joining its slices than four do, and four keep a 1080p stream far ahead of real time.
  static constexpr int kThreads = 4;

  enum class Profile { baseline, main, high };
  struct ProfileLevel {
    Profile profile = Profile::baseline;
    int level = -1;  // level_idc (31 for 3.1), -1 for automatic
  };
  // Parses a profile-level text; nothing for an unknown one.
  static std::optional<ProfileLevel> parseProfileLevel(const std::string& text);

  static bool supportsSize(int32_t width, int32_t height);

  H264Session(int32_t width, int32_t height, OutputCallback outputCallback, void* outputCallbackRefCon);
  ~H264Session() override;

 protected:
  OSStatus applyProperty(const std::string& key, const Value& value) override;
  OSStatus readProperty(const std::string& key, Value& value) const override;
  Output encode(const Frame& frame) override;
  bool acceptsPixelFormat(uint32_t pixelFormat) const override;

 private:
  struct Config {
    std::optional<int64_t> averageBitRate;
    std::optional<std::string> profileLevelText;
    ProfileLevel profileLevel;
    std::optional<int64_t> maxKeyFrameInterval;
    std::optional<double> expectedFrameRate;
    std::optional<bool> realTime;
    std::optional<bool> allowFrameReordering;
  };

  // Session thread only.
  bool openEncoder(const Config& config);
  void closeEncoder();
  // Whether a frame is encoded or dropped as coming before its turn; keeps the schedule of turns.
  bool takesFrame(const Frame& frame, double expectedFrameRate);
  // Points the picture's planes at the frame in a layout x264 takes, converting or scaling as needed.
  bool preparePicture(const PixelBuffer& image, void* picture);

  // The size x264 codes: the session's size made even.
  const int32_t _codedWidth;
  const int32_t _codedHeight;

  // Guarded by _propertiesMutex.
  Config _config;
  uint64_t _configVersion = 1;

  // Session thread only.
  x264_t* _encoder = nullptr;
  uint64_t _openVersion = 0;
  FormatDescriptionPtr _format;
  int64_t _lastPts = INT64_MIN;
  // Times of the frame rate schedule (90 kHz): the last frame taken and when the next one is due.
  int64_t _lastTakenPts = INT64_MIN;
  int64_t _nextDuePts = INT64_MIN;
  // The image buffers of the last frame taken and the last dropped (not kept alive).
  std::weak_ptr<PixelBuffer> _lastTakenImage;
  std::weak_ptr<PixelBuffer> _lastDroppedImage;
  std::vector<uint8_t> _i420;     // session-size I420 planes for converted frames
  std::vector<uint8_t> _scratch;  // source-size I420 planes before scaling
};

}  // namespace brevant
