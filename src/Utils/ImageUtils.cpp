/*
 * Scales images, encodes them as JPEG and writes bytes to files. The saving functions run down one
 * chain: the aspect-ratio variants call saveScaledJpeg, which gets its bytes from scaledJpeg and
 * hands them to writePieces. Encoding is finished before the file is opened, so an image that
 * cannot be encoded leaves an existing file untouched. saveSample skips scaling and encoding and
 * passes the sample's own pieces to writePieces.
 */
#include "Utils/ImageUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "Utils/EngineError.h"
#include "Utils/Log.h"
#include "Utils/PromiseSafe.h"

namespace brevant {

namespace {

// Writes the pieces to `path` in order, replacing an existing file. Throws the system's error.
void writePieces(const std::string& path, const std::vector<std::pair<const uint8_t*, size_t>>& pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error::posix(errno, "open " + path);
  for (const auto& [data, size] : pieces) {
    size_t done = 0;
    // write may take fewer bytes than asked: if 4 of 10 are accepted, the next round starts at
    // offset 4 with 6 left. A call interrupted by a signal is repeated from the same offset.
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        throw Error::posix(err, "write " + path);
      }
      done += size_t(n);
    }
  }
  // close can report a write error that came late, so its result counts as well.
  if (::close(fd) != 0) throw Error::posix(errno, "close " + path);
}

}  // namespace

double aspectRatio(ScalingMode mode, const Size& target, const Size& source) {
  const double rw = target.width / source.width;
  const double rh = target.height / source.height;
  // For a 200×50 source and a 100×100 target the factors are 0.5 and 2: fill takes 2 and gives
  // 400×100, fit takes 0.5 and gives 100×25.
  return mode == ScalingMode::aspectFill ? std::max(rw, rh) : std::min(rw, rh);
}

Size scaledSize(const Size& source, const Size& target, ScalingMode mode) {
  const double f = aspectRatio(mode, target, source);
  return Size{source.width * f, source.height * f};
}

ImagePtr scaledImage(const Image& image, const Size& target, ScalingMode mode) {
  const Size s = scaledSize(Size{double(image.width()), double(image.height())}, target, mode);
  auto toPixels = [](double v) {
    // The finite test comes before lround, which has no valid result for infinity or NaN. Such
    // values and those below 1 become 1, 2.5 becomes 3, and the upper limit is 1000000.
    if (!std::isfinite(v) || v < 1) return 1;
    return v > 1e6 ? 1000000 : int(std::lround(v));
  };
  return image.scaled(toPixels(s.width), toPixels(s.height));
}

std::vector<uint8_t> scaledJpeg(const Image& image, std::optional<Size> size, ScalingMode mode, int quality) {
  // Refused before scaling, which divides by the image's width and height.
  if (image.width() <= 0 || image.height() <= 0)
    throw EngineError::unspecified("Could not rescale jpeg image");
  ImagePtr scaled;
  if (size) scaled = scaledImage(image, *size, mode);
  const Image& toEncode = scaled ? *scaled : image;
  std::vector<uint8_t> bytes;
  // A platform exception from the encoder is turned into an empty result, so both kinds of failure
  // end in the same error below.
  try {
    bytes = toEncode.encodeJpeg(std::clamp(quality, 0, 100));
  } catch (const PlatformException&) {
    bytes.clear();
  }
  if (bytes.empty())
    throw EngineError::unspecified("rep.representation(using: storageType, properties: [:])");
  return bytes;
}

void saveScaledJpeg(const Image& image, const std::string& path, std::optional<Size> size, ScalingMode mode,
                    int quality) {
  BLOG_INFO("url %s", path.c_str());
  const auto bytes = scaledJpeg(image, size, mode, quality);
  BLOG_INFO("write %s", path.c_str());
  writePieces(path, {{bytes.data(), bytes.size()}});
}

void saveScaledJPEGWithAspectRatio(const Image& image, const std::string& path, std::optional<Size> size,
                                   int quality) {
  BLOG_INFO("url %s", path.c_str());
  saveScaledJpeg(image, path, size, ScalingMode::aspectFill, quality);
}

Promise<void> saveScaledJPEGWithAspectRatioPromised(const Image& image, const std::string& path,
                                                    std::optional<Size> size, int quality) {
  BLOG_INFO("url %s", path.c_str());
  // Capturing by reference works because the block runs before this function returns. The promise
  // is fulfilled after the save has returned without throwing.
  return promise_execute_safe<void>([&](auto resolver) {
    saveScaledJPEGWithAspectRatio(image, path, size, quality);
    resolver.fulfill();
  });
}

void saveSample(const SampleBuffer& sample, const std::string& path) {
  const BlockBufferPtr& data = sample.dataBuffer();
  if (!data) throw EngineError::unspecified("CMSampleBufferGetDataBuffer");
  size_t total = 0;
  const uint8_t* pointer = nullptr;
  // An empty buffer has no byte at offset 0: the status says so.
  const int32_t status = data->getDataPointer(0, nullptr, &total, &pointer);
  if (status != 0) throw EngineError::osError("CMBlockBufferGetDataPointer", status);
  // All pieces in order, so a buffer in several pieces is written whole.
  std::vector<std::pair<const uint8_t*, size_t>> pieces;
  // The pieces point into the sample's buffer without copying; the caller's sample must stay alive
  // until writePieces is done.
  for (size_t i = 0; i < data->pieceCount(); ++i) pieces.emplace_back(data->pieceData(i), data->pieceSize(i));
  writePieces(path, pieces);
}

}  // namespace brevant
