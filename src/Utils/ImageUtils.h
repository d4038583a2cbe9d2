// Image helpers: scaling by an aspect mode, JPEG bytes and files, and writing a sample's data (an encoded
// JPEG frame) to a file. Stateless; everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Media/Image.h"
#include "Platform/Media/SampleBuffer.h"
#include "Platform/Promise/Promise.h"

namespace brevant {

enum class ScalingMode { aspectFill = 0, aspectFit = 1 };

// A size in pixels as doubles; never rounded in the size arithmetic.
struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

// The JPEG quality (0..100) used when a caller gives none.
inline constexpr int kDefaultJpegQuality = 90;

// target/source per axis: the larger factor for aspectFill, the smaller for aspectFit.
double aspectRatio(ScalingMode mode, const Size& target, const Size& source);
// The source size times aspectRatio(mode, target, source), fractions kept.
Size scaledSize(const Size& source, const Size& target, ScalingMode mode = ScalingMode::aspectFill);

// The image redrawn at scaledSize (rounded to whole pixels only here, at least 1×1).
ImagePtr scaledImage(const Image& image, const Size& target, ScalingMode mode = ScalingMode::aspectFill);

// JPEG bytes of the image, scaled to `size` by `mode` when a size is given, else at its own size.
// Errors: "Could not rescale jpeg image" (an empty image), "rep.representation(using: storageType,
// properties: [:])" (the encoder gave no bytes).
std::vector<uint8_t> scaledJpeg(const Image& image, std::optional<Size> size = std::nullopt,
                                ScalingMode mode = ScalingMode::aspectFill,
                                int quality = kDefaultJpegQuality);

// scaledJpeg written to `path` in one plain write (an existing file is replaced); logs "url <path>" and
// "write <path>". A write failure is thrown as the system's error.
void saveScaledJpeg(const Image& image, const std::string& path, std::optional<Size> size = std::nullopt,
                    ScalingMode mode = ScalingMode::aspectFill, int quality = kDefaultJpegQuality);

// The image as a JPEG file, covering `size` (aspectFill) when given, else at its own pixel size.
void saveScaledJPEGWithAspectRatio(const Image& image, const std::string& path,
                                   std::optional<Size> size = std::nullopt,
                                   int quality = kDefaultJpegQuality);
// The same as a promise; the work runs at once on the calling thread.
Promise<void> saveScaledJPEGWithAspectRatioPromised(const Image& image, const std::string& path,
                                                    std::optional<Size> size = std::nullopt,
                                                    int quality = kDefaultJpegQuality);

// Writes every byte of the sample's data buffer, piece after piece, to `path` (replacing a file).
// Errors: "CMSampleBufferGetDataBuffer" (no data buffer), the osError "CMBlockBufferGetDataPointer",
// or the system's write error.
void saveSample(const SampleBuffer& sample, const std::string& path);

}  // namespace brevant
