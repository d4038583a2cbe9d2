/*
 * Produces a recording's thumbnail, reads its duration and deletes its files, reporting each
 * outcome through a promise. A thumbnail comes either from one recorded sample, pushed through a
 * short-lived "jpeg" encoder on a background queue, or from a finished file, where an image
 * generator supplies the picture. Both routes read the "thumbnail" dictionary of the global
 * settings at the time of the call, so a changed setting applies to the next thumbnail. Work that
 * ends in a callback turns its errors into rejections there, because the function that started it
 * may already have returned. Deletion instead logs its errors and goes on.
 */
#include "Mp4Writer/Mp4FileHelper.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "Mp4Writer/Encoders/VideoEncoder.h"
#include "Mp4Writer/Mp4PathClaim.h"
#include "Platform/Asset/MediaAsset.h"
#include "Platform/Codec/CompressionSession.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Media/MediaSettingsKeys.h"
#include "Utils/DictRef.h"
#include "Utils/EngineError.h"
#include "Utils/GlobalSettings.h"
#include "Utils/ImageUtils.h"
#include "Utils/Log.h"
#include "Utils/PromiseSafe.h"
#include "Utils/TryCatch.h"

namespace brevant {
namespace {

constexpr int kDefaultMaxWidth = 352;
constexpr int kDefaultMaxHeight = 288;

struct ThumbBox {
  int maxWidth = kDefaultMaxWidth;
  int maxHeight = kDefaultMaxHeight;
};

// A missing key, or a value that asInt32 does not convert, falls back to the default for that side
// alone. The range is not checked here, so zero and negative sides pass through to the caller.
ThumbBox thumbBox(const Value& thumbnail) {
  ThumbBox box;
  if (auto it = thumbnail.find("maxWidth"); it != thumbnail.end()) box.maxWidth = asInt32(*it).value_or(kDefaultMaxWidth);
  if (auto it = thumbnail.find("maxHeight"); it != thumbnail.end()) box.maxHeight = asInt32(*it).value_or(kDefaultMaxHeight);
  return box;
}

// Uses lstat, so a symbolic link counts as present even when its target is gone. A failing lstat,
// for whatever reason, reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string Mp4FileHelper::createThumbURLFromFilePath(const std::string& path) {
  // The extension belongs to the last path component only.
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // A dot directly after the slash starts a hidden name, not an extension: in "/rec/.take" the
  // slash is at 4 and the dot at 5, which is not above 5, so the result is "/rec/.take.jpg". In
  // "/rec.d/take" the last dot lies before the slash and the whole path is kept. "/rec/take.mp4"
  // becomes "/rec/take.jpg".
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (hasExtension ? path.substr(0, dot) : path) + ".jpg";
}

Promise<void> Mp4FileHelper::saveThumbFromSample(const SampleBufferPtr& sample, const std::string& path) {
  // Chaining on an already fulfilled promise moves the whole body to the background queue, so the
  // caller's thread does not pay for the encoding. The lambda holds its own reference to the
  // sample until then.
  return then_safe(Promise<void>::fulfilled(), DispatchQueue::global(QoS::background), [sample, path]() {
    return promise_execute_safe<void>([sample, path](Resolver<void> resolver) {
      std::optional<Value> thumbnail = GlobalSettings::getDict("thumbnail");
      std::optional<bool> enable;
      if (thumbnail) {
        if (auto it = thumbnail->find("enable"); it != thumbnail->end()) enable = asBool(*it);
      }
      // Absent settings are an error on this route, whereas exportThumb treats them as thumbnails
      // being switched off. Only an explicit false ends quietly, with the promise fulfilled and no
      // file written.
      if (!thumbnail || !enable) throw EngineError::unspecified("thumbnailSettings not specified");
      if (!*enable) {
        resolver.fulfill();
        return;
      }
      const ThumbBox box = thumbBox(*thumbnail);
      PixelBufferPtr pixels = sample ? sample->imageBuffer() : nullptr;
      if (!pixels) throw EngineError::unspecified("failed to  get pixelBuffer");
      const double w = pixels->width(), h = pixels->height();
      // Fits the frame into the box by its tighter side and keeps the aspect ratio. With the
      // default 352x288 box (aspect 1.22), a 1080x1920 frame has aspect 0.5625, so the height
      // becomes 288 and the width 162. A 1920x1080 frame has aspect 1.78, so the width becomes 352
      // and the height 198. A 0x0 frame gives NaN, which fails the comparison and leaves a NaN
      // height for the check below to refuse.
      const double boxAspect = double(box.maxWidth) / double(box.maxHeight);
      const double imageAspect = w / h;
      double width, height;
      if (imageAspect <= boxAspect) {
        height = box.maxHeight;
        width = std::trunc(box.maxHeight * imageAspect);
      } else {
        width = box.maxWidth;
        height = std::trunc(box.maxWidth / imageAspect);
      }
      // A frame or a box without a whole, positive thumbnail size has no thumbnail.
      if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 || width > 16384 ||
          height > 16384) {
        throw EngineError::unspecified("no thumbnail size for a " + std::to_string(pixels->width()) + "x" +
                                       std::to_string(pixels->height()) + " frame");
      }
      auto settings = std::make_shared<DictRef>(Value{
          {AVVideoCodecKey, AVVideoCodecJPEG},
          {AVVideoWidthKey, static_cast<int64_t>(width)},
          {AVVideoHeightKey, static_cast<int64_t>(height)},
          {AVVideoCompressionPropertiesKey,
           Value{{kVTCompressionPropertyKey_Quality, 0.8},
                 {kVTCompressionPropertyKey_PixelAspectRatio,
                  Value{{kCVImageBufferPixelAspectRatioHorizontalSpacingKey, pixels->width()},
                        {kCVImageBufferPixelAspectRatioVerticalSpacingKey, pixels->height()}}}}}});
      // Only the callback settles the result; a frame the encoder never hands back is answered once the
      // encoder has shut down.
      auto settled = std::make_shared<std::atomic<bool>>(false);
      auto callback = [resolver, path, settled](std::optional<Error> error, SampleBufferPtr encoded) {
        if (settled->exchange(true)) return;
        if (error) {
          resolver.reject(*error);
          return;
        }
        // saveSample may throw, and this code can run after the enclosing body has returned, so
        // the exception is turned into a rejection here instead of escaping into the encoder.
        try {
          if (!encoded) throw EngineError::unspecified("encoded sample is nil");
          saveSample(*encoded, path);
          resolver.fulfill();
        } catch (const Error& e) {
          resolver.reject(e);
        } catch (const std::exception& e) {
          resolver.reject(EngineError::unspecified(e.what()));
        }
      };
      auto encoder = VideoEncoder::make("jpeg", settings, callback);
      // The order is start, append, stop, shutdown for this single frame. The encoder starts at
      // the frame's own timestamp, not at zero.
      encoder->start(sample->presentationTimeStamp(), MediaTime::zero(), MediaTime::zero());
      encoder->append(sample);
      // Shut down whatever the stop gave, or the compression session would be kept for good. The frame's
      // hand-over is queued on the encoder's queue before its stop settles, so it reaches the callback
      // before the shut-down does.
      always_safe(encoder->stop(), [encoder, resolver, settled]() {
        // The outer lambda holds the encoder, which keeps it alive until the stop has settled. If
        // the flag is still false after the shutdown, the callback never ran, and without this
        // rejection the caller would wait forever.
        always_safe(encoder->shutdown(), [resolver, settled] {
          if (!settled->exchange(true)) resolver.reject(EngineError::unspecified("thumbnail encoder produced no frame"));
        }, DispatchQueue::main());
      }, DispatchQueue::main());
    });
  });
}

// Asks the generator for one image at the given time and saves it scaled to the box. A missing or
// false "enable" fulfils the promise without creating a file, so success does not prove that a
// thumbnail exists.
Promise<void> Mp4FileHelper::exportThumb(const std::string& mediaPath, const std::string& jpegPath,
                                         const MediaTime& time) {
  return promise_execute_safe<void>([mediaPath, jpegPath, time](Resolver<void> resolver) {
    std::optional<Value> thumbnail = GlobalSettings::getDict("thumbnail");
    std::optional<bool> enable;
    if (thumbnail) {
      if (auto it = thumbnail->find("enable"); it != thumbnail->end()) enable = asBool(*it);
    }
    if (!enable || !*enable) {
      resolver.fulfill();
      return;
    }
    const ThumbBox box = thumbBox(*thumbnail);
    auto generator = std::make_shared<AssetImageGenerator>(MediaAsset::make(mediaPath));
    // The callback captures the generator, which keeps it alive until the image has been
    // delivered.
    generator->generateImagesAsynchronously(
        {time}, [generator, resolver, jpegPath, box](const MediaTime&, ImagePtr image, const MediaTime&,
                                                     AssetImageGeneratorResult result, std::optional<Error> error) {
          if (error) {
            BLOG_WARN("resultCode = %d", static_cast<int>(result));
            resolver.reject(*error);
            return;
          }
          if (!image) {
            resolver.reject(EngineError::unspecified("!image"));
            return;
          }
          auto saved = saveScaledJPEGWithAspectRatioPromised(*image, jpegPath, Size{double(box.maxWidth), double(box.maxHeight)});
          // Two handlers hang on the same promise and exactly one outcome reaches the resolver.
          // Without the failure handler a save that goes wrong would leave the caller's promise
          // pending.
          then_safe(saved, DispatchQueue::main(), [resolver] { resolver.fulfill(); });
          catch_safe(saved, [resolver](const Error& e) { resolver.reject(e); }, DispatchQueue::main(),
                     CatchPolicy::allErrors);
        });
  });
}

Promise<void> Mp4FileHelper::exportThumbFromMediaFile(const std::string& path) {
  BLOG_INFO("%s", path.c_str());
  auto result = then_safe(Promise<void>::fulfilled(), DispatchQueue::main(), [path]() {
    const std::string jpeg = createThumbURLFromFilePath(path);
    // A media file named like its thumbnail (x.jpg) would be overwritten by it.
    if (jpeg == path) throw EngineError::unspecified("thumbnail path is the media file's own path " + path);
    // The time is a value over a timescale: 1 over 2 is half a second.
    return exportThumb(path, jpeg, MediaTime(1, 2));
  });
  // The caller gets a separate promise that is settled only after the outcome has been logged. The
  // structured binding is copied into each lambda as resolver = resolver, since C++17 does not let
  // a lambda capture such a name directly.
  auto [out, resolver] = Promise<void>::pending();
  then_safe(result, DispatchQueue::main(), [path, resolver = resolver] {
    BLOG_INFO("exported thumbnail for file %s", path.c_str());
    resolver.fulfill();
  });
  catch_safe(result, [path, resolver = resolver](const Error& e) {
    BLOG_ERROR("failed to export thumbnail for file %s %s", path.c_str(), e.localizedDescription().c_str());
    resolver.reject(e);
  }, DispatchQueue::main(), CatchPolicy::allErrors);
  return out;
}

Promise<double> Mp4FileHelper::getMediaFileDuration(const std::string& path) {
  return promise_execute_safe<double>([path](Resolver<double> resolver) {
    // The system would read the file named by the path cut at the NUL: another file's duration.
    if (pathHoldsNul(path))
      throw EngineError::unspecified("getMediaFileDuration: " + std::string(kPathHoldsNulText));
    auto asset = MediaAsset::make(path, true);
    const std::string key = "duration";
    asset->loadValuesAsynchronously({key}, [asset, resolver, path, key] {
      try {
        interopDoCatch([&] {
          std::optional<Error> error;
          // The end of loading does not mean success, so the status is asked before the duration
          // is read. Both a failed key and one that is in some other unfinished state reject the
          // promise, with different texts.
          const KeyValueStatus status = asset->statusOfValueForKey(key, &error);
          const std::string errorText = error ? error->fullDescription() : "nil";
          if (status == KeyValueStatus::failed) {
            throw EngineError::unspecified("getMediaFileDuration(" + path + ") Failed to load key: " + key +
                                           ", error: " + errorText);
          }
          if (status != KeyValueStatus::loaded) {
            throw EngineError::unspecified("getMediaFileDuration(" + path + ") key status: " +
                                           std::to_string(static_cast<int>(status)) + ", for key: " + key +
                                           ", error: " + errorText);
          }
          resolver.fulfill(asset->duration().seconds());
        });
      } catch (const Error& e) {
        resolver.reject(e);
      }
    });
  });
}

Promise<void> Mp4FileHelper::removeMediaFiles(const std::string& filename) {
  // Cut at the NUL, the names would be those of other files.
  if (pathHoldsNul(filename)) {
    BLOG_ERROR("not removing the files of a recording whose name holds a NUL byte");
    return Promise<void>::fulfilled();
  }
  // For "/rec/a.mp4" the candidates are that file, "/rec/a.jpg", "/rec/a.mp4.mediatypes" and
  // "/rec/a.mp4.metadata". Absent ones are left out first, so that a recording without side files
  // does not log deletion errors.
  std::vector<std::string> present;
  for (const std::string& candidate : {filename, createThumbURLFromFilePath(filename), filename + ".mediatypes",
                                       filename + ".metadata"}) {
    // The thumbnail of x.jpg is x.jpg itself: removed once.
    if (exists(candidate) && std::find(present.begin(), present.end(), candidate) == present.end()) {
      present.push_back(candidate);
    }
  }
  return removeMediaFiles(present);
}

// Starts one thread for each path and joins them all before returning, so the call blocks for as
// long as the slowest deletion. A path that holds a NUL is logged and skipped, and the others
// still go ahead.
Promise<void> Mp4FileHelper::removeMediaFiles(const std::vector<std::string>& filelist) {
  std::vector<Promise<void>> done;
  std::vector<std::thread> workers;
  for (const std::string& path : filelist) {
    if (pathHoldsNul(path)) {
      BLOG_ERROR("error deleting file %s : %s", path.c_str(), kPathHoldsNulText);
      continue;
    }
    auto [promise, resolver] = Promise<void>::pending();
    done.push_back(promise);
    workers.emplace_back([path, resolver = resolver] {
      try {
        interopDoCatch([&] {
          std::error_code ec;
          // remove returns false with no error code when nothing was there. ENOENT is put in for
          // that case, so that the log names a reason instead of error 0.
          if (!std::filesystem::remove(path, ec) || ec) {
            const int err = ec ? ec.value() : ENOENT;
            throw Error::posix(err, "removeItemAtPath " + path);
          }
        });
      } catch (const Error& e) {
        BLOG_ERROR("error deleting file %s : %s", path.c_str(), e.localizedDescription().c_str());
      }
      // Reached after a logged failure too, so one file that cannot be deleted does not reject the
      // combined promise.
      resolver.fulfill();
    });
  }
  // A std::thread destroyed while still joinable ends the process, so each one must be joined
  // before the vector goes out of scope.
  for (auto& t : workers) t.join();
  return when(done);
}

}  // namespace brevant
