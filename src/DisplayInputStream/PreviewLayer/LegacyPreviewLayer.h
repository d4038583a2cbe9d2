// The OpenGL layer: keeps the latest frame and draws it, centred and aspect-fitted, as a textured quad
// whenever it is asked to draw. Its drawing target is an offscreen GL framebuffer of the layer's size
// whose pixels are shown in the layer's window.
//
// Threads: render() and the drawing run on the main queue; the stored frame is guarded anyway, since a
// drawing may be asked for from elsewhere.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "DisplayInputStream/PreviewLayer/PreviewLayer.h"
#include "Platform/Media/PixelBuffer.h"

namespace brevant {

class GlCanvas;

// Turns a pending OpenGL error into an engine error whose message names the caller's place.
void checkGLError(const char* file, int line, const char* function);

class LegacyVideoPreviewLayer : public PreviewLayer {
 public:
  explicit LegacyVideoPreviewLayer(const std::string& name);
  ~LegacyVideoPreviewLayer() override;

  void render(const SampleBufferPtr& sample) override;
  // The drawing entry: with a GL context current and its framebuffer bound, draws the stored frame, or
  // lets the base drawing clear the layer. Never throws.
  void draw();

  const std::string& name() const { return _name; }
  PixelBufferPtr pixelBuffer() const;

 protected:
  void display() override;

 private:
  void renderTexture(uint32_t target, uint32_t texture, float width, float height);
  void drawBase();

  mutable std::mutex _mutex;  // pixelBuffer_
  PixelBufferPtr pixelBuffer_;
  const std::string _name;
  bool _shouldRasterize = false;
  bool _drawsAsynchronously = false;
  std::string _contentsGravity;
  std::unique_ptr<GlCanvas> _canvas;
};

}  // namespace brevant
