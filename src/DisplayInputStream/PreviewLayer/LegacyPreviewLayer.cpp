/*
 * Draws the latest video frame with OpenGL and shows the result in the layer's window. render
 * stores the frame and calls display, which opens the offscreen canvas, lets draw fill it and
 * hands the pixels to the window. draw uploads the frame as a rectangle texture, and renderTexture
 * places it centred at its own aspect ratio. GL errors are thrown as engine errors and end in
 * draw, which logs them and clears the layer instead.
 */
#include "DisplayInputStream/PreviewLayer/LegacyPreviewLayer.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "DisplayInputStream/ScreenLog.h"
#include "Platform/Display/GlFunctions.h"
#include "Platform/Media/FourCC.h"
#include "Platform/Window/GlCanvas.h"
#include "Utils/EngineError.h"

namespace brevant {

namespace {

constexpr const char* kDrawFn = "draw(inCGLContext:pixelFormat:forLayerTime:displayTime:)";

// Clean-ups that run in reverse order of registration on every way out.
class Cleanups {
 public:
  ~Cleanups() {
    for (auto it = _steps.rbegin(); it != _steps.rend(); ++it) (*it)();
  }
  void add(std::function<void()> f) { _steps.push_back(std::move(f)); }

 private:
  std::vector<std::function<void()>> _steps;
};

// These defaults read each pixel as a 32-bit word with blue in the lowest byte, which on a
// little-endian processor is the byte order B, G, R, A.
struct UploadFormat {
  uint32_t format = GL_BGRA;
  uint32_t type = GL_UNSIGNED_INT_8_8_8_8_REV;
  // GL_BGRA is no internal format for this GL; GL_RGBA8 keeps the same texels.
  uint32_t internalFormat = GL_RGBA8;
};

// The OpenGL upload parameters of a pixel format, or none for a format the layer cannot upload.
std::optional<UploadFormat> uploadFormatFor(uint32_t pixelFormat) {
  if (pixelFormat == kCVPixelFormatType_32BGRA) return UploadFormat{};
  return std::nullopt;
}

}  // namespace

void checkGLError(const char* file, int line, const char* function) {
  const gl::Functions* g = gl::functions();
  // Reading the error also resets it, so a later check does not report it again.
  const GLenum e = g ? g->GetError() : GL_NO_ERROR;
  if (e == GL_NO_ERROR) return;
  std::string f = file;
  if (auto slash = f.rfind('/'); slash != std::string::npos) f = f.substr(slash + 1);
  throw EngineError::osError(f + ":" + std::to_string(line) + " " + function, int32_t(e));
}

// A macro, so that file, line and function are those of the place of the check.
#define CHECK_GL() checkGLError(__FILE__, __LINE__, __func__)

LegacyVideoPreviewLayer::LegacyVideoPreviewLayer(const std::string& name) : _name(name) {
  SLOG_INFO("init(for:)", "%s", name.c_str());
  _shouldRasterize = true;
  _drawsAsynchronously = true;
  _contentsGravity = "resizeAspect";
}

LegacyVideoPreviewLayer::~LegacyVideoPreviewLayer() { SLOG_INFO("deinit", "%s", _name.c_str()); }

// Returns a shared reference taken under the lock, so a drawing keeps its frame even if render
// replaces it meanwhile.
PixelBufferPtr LegacyVideoPreviewLayer::pixelBuffer() const {
  std::lock_guard<std::mutex> l(_mutex);
  return pixelBuffer_;
}

void LegacyVideoPreviewLayer::render(const SampleBufferPtr& sample) {
  PixelBufferPtr image = sample ? sample->imageBuffer() : nullptr;
  // A sample without an image leaves the previous frame stored and on screen.
  if (!image) {
    SLOG_WARN("render(_:)", "CMSampleBufferGetImageBuffer returned nil!");
    return;
  }
  {
    // The lock ends before display(), because draw() takes the same non-recursive mutex through
    // pixelBuffer() and would otherwise deadlock.
    std::lock_guard<std::mutex> l(_mutex);
    pixelBuffer_ = std::move(image);
  }
  display();  // setNeedsDisplay: the drawing follows at once here
}

void LegacyVideoPreviewLayer::display() {
  PreviewWindow* w = window();
  // Without a window the frame just stays stored; attaching the layer calls display() again and
  // shows it.
  if (!w) return;
  if (!_canvas) _canvas = GlCanvas::create();
  // A size below one pixel is raised to 1, so the canvas is never asked for an empty framebuffer.
  const int W = std::max(1, int(frame().width)), H = std::max(1, int(frame().height));
  if (!_canvas || !_canvas->begin(W, H)) {
    SLOG_ERROR(kDrawFn, "%s no OpenGL context for the layer", _name.c_str());
    return;
  }
  draw();
  const std::vector<uint8_t> pixels = _canvas->end();
  w->showExact(pixels.data(), W, H, size_t(W) * 4);
}

void LegacyVideoPreviewLayer::drawBase() {
  const gl::Functions& g = *gl::functions();
  g.ClearColor(0, 0, 0, 0);
  g.Clear(GL_COLOR_BUFFER_BIT);
  g.Flush();
}

void LegacyVideoPreviewLayer::draw() {
  SLOG_INFO(kDrawFn, "%s", "");
  const PixelBufferPtr pb = pixelBuffer();
  if (!pb || !gl::functions()) {
    if (gl::functions()) drawBase();
    return;
  }
  const gl::Functions& g = *gl::functions();
  const GLenum target = GL_TEXTURE_RECTANGLE;
  try {
    // Declared inside the try block, so its steps have run before the handler calls drawBase().
    Cleanups cleanups;
    g.Enable(target);
    CHECK_GL();
    const GLsizei width = GLsizei(pb->width()), height = GLsizei(pb->height());
    GLuint texture = 0;
    g.GenTextures(1, &texture);
    CHECK_GL();
    // Registered first and therefore run last: the buffer is unlocked, the texture unbound and
    // only then deleted.
    cleanups.add([&g, texture] { g.DeleteTextures(1, &texture); });
    const std::optional<UploadFormat> fmt = uploadFormatFor(pb->pixelFormat());
    if (!fmt) throw EngineError::unspecified("CVPixelFormatDescriptionCreateWithPixelFormatType");
    g.BindTexture(target, texture);
    CHECK_GL();
    cleanups.add([&g, target] { g.BindTexture(target, 0); });
    // Frames are plain memory here: locked read-only and uploaded with their own row length.
    pb->lock();
    cleanups.add([pb] { pb->unlock(); });
    const uint8_t* base = pb->baseAddress();
    if (!base) throw EngineError::unspecified("CVPixelBufferGetBaseAddress");
    // GL counts the row length in pixels, and the one accepted format has 4 bytes each. A frame
    // 1918 wide with 7680 bytes per row gives 1920, so the 2 padding pixels are skipped.
    g.PixelStorei(GL_UNPACK_ROW_LENGTH, GLint(pb->bytesPerRow() / 4));
    g.TexImage2D(target, 0, GLint(fmt->internalFormat), width, height, 0, fmt->format, fmt->type, base);
    // The setting belongs to the context and would otherwise skew later uploads; 0 means rows as
    // long as the image is wide.
    g.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    renderTexture(target, texture, float(width), float(height));
  } catch (const Error& e) {
    SLOG_ERROR(kDrawFn, "%s", e.fullDescription().c_str());
    drawBase();
  }
}

void LegacyVideoPreviewLayer::renderTexture(uint32_t target, uint32_t texture, float width, float height) {
  const gl::Functions& g = *gl::functions();
  const float bw = float(bounds().width), bh = float(bounds().height);
  // Compares the layer's aspect ratio with the frame's; above 1 the layer is relatively wider. A
  // 100 x 100 frame in an 800 x 400 layer gives r = 2, qw = 200 and offX = 50, so x runs from -50
  // to 150 and the frame fills the middle 400 pixels.
  const float r = (bw / bh) / (width / height);
  float qw = width, qh = height;
  if (r > 1)
    qw = width * r;
  else
    qh = height / r;
  const float offX = std::max(0.0f, (qw - width) / 2), offY = std::max(0.0f, (qh - height) / 2);

  Cleanups cleanups;
  g.Disable(GL_LIGHTING);
  CHECK_GL();
  g.Disable(GL_BLEND);
  CHECK_GL();
  g.MatrixMode(GL_PROJECTION);
  CHECK_GL();
  g.LoadIdentity();
  CHECK_GL();
  g.PushMatrix();
  CHECK_GL();
  // The matrix mode is chosen again first, because PopMatrix acts on the current stack, which is
  // the modelview one by then.
  cleanups.add([&g] {
    g.MatrixMode(GL_PROJECTION);
    g.PopMatrix();
  });
  // y grows downwards: the first row of the frame is at the top of the layer.
  g.Ortho(-offX, double(qw) - offX, double(qh) - offY, -offY, -1, 0);
  CHECK_GL();
  g.MatrixMode(GL_MODELVIEW);
  CHECK_GL();
  g.LoadIdentity();
  CHECK_GL();
  g.PushMatrix();
  CHECK_GL();
  cleanups.add([&g] {
    g.MatrixMode(GL_MODELVIEW);
    g.PopMatrix();
  });
  g.TexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  CHECK_GL();
  g.TexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  CHECK_GL();
  // The texture is multiplied by the current colour under GL's default setting, so white leaves
  // the frame unchanged.
  g.Color3f(1, 1, 1);
  CHECK_GL();
  // Clears the whole layer, including the bars beside the frame that the quad does not cover.
  g.Clear(GL_COLOR_BUFFER_BIT);
  CHECK_GL();
  g.Enable(target);
  CHECK_GL();
  cleanups.add([&g, target] { g.Disable(target); });
  g.BindTexture(target, texture);
  CHECK_GL();
  cleanups.add([&g, target] { g.BindTexture(target, 0); });
  // Rectangle textures are addressed in texels, not from 0 to 1, so each corner has the same
  // numbers as texture coordinate and as vertex. Errors are checked only after End, since GetError
  // is not allowed between Begin and End.
  g.Begin(GL_QUADS);
  g.TexCoord2f(0, 0);
  g.Vertex2f(0, 0);
  g.TexCoord2f(0, height);
  g.Vertex2f(0, height);
  g.TexCoord2f(width, height);
  g.Vertex2f(width, height);
  g.TexCoord2f(width, 0);
  g.Vertex2f(width, 0);
  g.End();
  CHECK_GL();
  g.Flush();
  CHECK_GL();
}

}  // namespace brevant
