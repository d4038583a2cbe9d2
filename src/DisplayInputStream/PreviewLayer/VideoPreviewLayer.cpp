/*
 * Holds the latest frame and draws it into the layer's window. A BGRA frame is kept as its pixel
 * buffer and other formats are converted to an image; setting one clears the other, so display()
 * finds a single source to draw.
 */
#include "DisplayInputStream/PreviewLayer/VideoPreviewLayer.h"

#include "DisplayInputStream/ScreenLog.h"
#include "Platform/Error.h"
#include "Platform/Media/FourCC.h"

namespace brevant {

VideoPreviewLayer::VideoPreviewLayer(const std::string& name) : _name(name) {
  SLOG_INFO("init(for:)", "%s", name.c_str());
  _shouldRasterize = true;
  _drawsAsynchronously = true;
  _contentsGravity = "resizeAspect";
}

VideoPreviewLayer::~VideoPreviewLayer() { SLOG_INFO("deinit", "%s", _name.c_str()); }

void VideoPreviewLayer::render(const SampleBufferPtr& sample) {
  // A null sample, or one without an image buffer, leaves the previous contents in place.
  const PixelBufferPtr image = sample ? sample->imageBuffer() : nullptr;
  if (!image) return;
  if (image->pixelFormat() == kCVPixelFormatType_32BGRA) {
    // Shown as it is: no conversion, no copy of the pixels.
    _contentsBuffer = image;
    _contentsImage = nullptr;
  } else {
    std::shared_ptr<Image> converted;
    try {
      converted = Image::fromPixelBuffer(*image);
    } catch (const PlatformException&) {
      converted = nullptr;
    }
    // Both members change only after this check, so a failed conversion keeps the earlier frame on
    // show.
    if (!converted) {
      SLOG_WARN("render(_:)", "VTCreateCGImageFromCVPixelBuffer failed");
      return;
    }
    _contentsImage = std::move(converted);
    _contentsBuffer = nullptr;
  }
  display();
}

void VideoPreviewLayer::display() {
  PreviewWindow* w = window();
  // Without a window the contents stay stored for a later display().
  if (!w) return;
  if (_contentsBuffer)
    w->showFitted(_contentsBuffer->baseAddress(), _contentsBuffer->width(), _contentsBuffer->height(),
                  _contentsBuffer->bytesPerRow());
  else if (_contentsImage)
    w->showFitted(_contentsImage->data(), _contentsImage->width(), _contentsImage->height(),
                  _contentsImage->bytesPerRow());
}

}  // namespace brevant
