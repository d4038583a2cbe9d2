// Media assets (the stand-in for AVAsset / AVURLAsset and AVAssetImageGenerator) over libavformat and
// libavcodec: the duration of any media file, and an image of its video at a time.
//
// Loading and image generation run on a global queue; their completion handlers are called there.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"
#include "Platform/Media/Image.h"
#include "Platform/Media/MediaTime.h"

namespace brevant {

// AVKeyValueStatus.
enum class KeyValueStatus : int { unknown = 0, loading = 1, loaded = 2, failed = 3, cancelled = 4 };

class MediaAsset : public std::enable_shared_from_this<MediaAsset> {
 public:
  static std::shared_ptr<MediaAsset> make(std::string path, bool preferPreciseDurationAndTiming = false);

  const std::string& path() const { return _path; }

  // Loads the given keys (only "duration" is known; others fail) and then calls the handler on a
  // global-queue thread.
  void loadValuesAsynchronously(std::vector<std::string> keys, std::function<void()> completionHandler);
  // The state of a key; the loading error when it failed.
  KeyValueStatus statusOfValueForKey(const std::string& key, std::optional<Error>* error = nullptr) const;
  // The duration once "duration" is loaded (timescale 1000000), otherwise invalid.
  MediaTime duration() const;

 private:
  MediaAsset(std::string path, bool precise) : _path(std::move(path)), _precise(precise) {}
  void loadDuration();

  std::string _path;
  bool _precise;
  mutable std::mutex _mutex;
  KeyValueStatus _durationStatus = KeyValueStatus::unknown;
  std::optional<Error> _durationError;
  MediaTime _duration;
};
using MediaAssetPtr = std::shared_ptr<MediaAsset>;

// AVAssetImageGeneratorResult.
enum class AssetImageGeneratorResult : int { succeeded = 0, failed = 1, cancelled = 2 };

class AssetImageGenerator {
 public:
  explicit AssetImageGenerator(MediaAssetPtr asset) : _asset(std::move(asset)) {}

  using Handler = std::function<void(const MediaTime& requestedTime, ImagePtr image, const MediaTime& actualTime,
                                     AssetImageGeneratorResult result, std::optional<Error> error)>;
  // One handler call per time, in order, on a global-queue thread.
  void generateImagesAsynchronously(std::vector<MediaTime> times, Handler handler);
  // The decoded frame shown at `time` (the last frame starting at or before it), as a BGRA image.
  // Throws Error (NSCocoaErrorDomain) when the file cannot be read or has no video.
  ImagePtr copyImageAtTime(const MediaTime& time, MediaTime* actualTime = nullptr) const;

 private:
  MediaAssetPtr _asset;
};

}  // namespace brevant
