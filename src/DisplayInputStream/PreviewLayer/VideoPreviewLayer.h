// The contents layer: shows the latest frame, fitted into the layer with its aspect ratio kept. Lives on
// the main queue.
#pragma once

#include <string>

#include "DisplayInputStream/PreviewLayer/PreviewLayer.h"
#include "Platform/Media/Image.h"
#include "Platform/Media/PixelBuffer.h"

namespace brevant {

class VideoPreviewLayer : public PreviewLayer {
 public:
  explicit VideoPreviewLayer(const std::string& name);
  ~VideoPreviewLayer() override;

  void render(const SampleBufferPtr& sample) override;

  const std::string& name() const { return _name; }
  const std::string& contentsGravity() const { return _contentsGravity; }
  bool shouldRasterize() const { return _shouldRasterize; }
  bool drawsAsynchronously() const { return _drawsAsynchronously; }
  // What the layer shows: a BGRA pixel buffer as it came, or an image converted from another format.
  bool hasContents() const { return _contentsBuffer || _contentsImage; }

 protected:
  void display() override;

 private:
  const std::string _name;
  bool _shouldRasterize = false;
  bool _drawsAsynchronously = false;
  std::string _contentsGravity;
  PixelBufferPtr _contentsBuffer;
  std::shared_ptr<Image> _contentsImage;
};

}  // namespace brevant
