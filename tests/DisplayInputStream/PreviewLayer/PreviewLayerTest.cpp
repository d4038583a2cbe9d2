// Preview layers inside a host window of a private Xvfb, read back with xwd: the captured frame is what
// the window shows, fitted with its aspect ratio, by the contents layer and the OpenGL layer alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "../ScreenTestSupport.h"
#include "DisplayInputStream/PreviewLayer/LegacyPreviewLayer.h"
#include "DisplayInputStream/PreviewLayer/VideoPreviewLayer.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace brevant::test {
namespace {

// A window's pixels as xwd writes them: 0x00RRGGBB per pixel, row after row.
struct WindowImage {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  // x and y must lie inside the image; nothing checks them here.
  uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// Has the xwd tool dump the window to a temporary file and decodes that. Returns nullopt if the
// tool fails, the dump is too short or its pixels are not 32 bits wide.
std::optional<WindowImage> xwdWindow(const XvfbServer& server, uint32_t window) {
  char path[] = "/tmp/brevant-xwd-XXXXXX";
  // mkstemp creates the file and writes its unique name into path; the descriptor is closed
  // because xwd opens the file by name.
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  close(fd);
  std::string out;
  const int rc = server.run({"xwd", "-silent", "-id", std::to_string(window), "-out", path}, &out);
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Removed before the checks, so the early returns below leave no file behind.
  unlink(path);
  // 100 bytes are the 25 fixed header words, so the be32 reads below stay inside the buffer.
  if (rc != 0 || bytes.size() < 100) return std::nullopt;
  // The header is stored most significant byte first, whatever the order of the pixels. The index
  // counts 32-bit words, not bytes.
  auto be32 = [&](size_t i) {
    return uint32_t(bytes[i * 4]) << 24 | uint32_t(bytes[i * 4 + 1]) << 16 | uint32_t(bytes[i * 4 + 2]) << 8 |
           uint32_t(bytes[i * 4 + 3]);
  };
  const uint32_t headerSize = be32(0), width = be32(4), height = be32(5), byteOrder = be32(7), bpp = be32(11),
                 bytesPerLine = be32(12), ncolors = be32(19);
  if (bpp != 32) return std::nullopt;
  // The pixels follow the header and a colour table of 12-byte entries. A 107-byte header with 256
  // colours puts them at 107 + 3072 = 3179.
  const size_t data = headerSize + size_t(ncolors) * 12;
  if (bytes.size() < data + size_t(bytesPerLine) * height) return std::nullopt;
  WindowImage img{int(width), int(height), {}};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = bytes.data() + data + size_t(y) * bytesPerLine + size_t(x) * 4;
      // Byte order 0 is least significant first. The bytes 33 22 11 00 in that order, or 00 11 22
      // 33 in the other, both give 0x112233.
      const uint32_t v = byteOrder == 0 ? (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16)
                                        : (uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16);
      img.pixels.push_back(v & 0xFFFFFF);
    }
  return img;
}

bool near(uint32_t a, uint32_t b, int tolerance) {
  // Channels are compared separately, since a red step of 1 changes the whole number by 65536. The
  // tolerance is inclusive: 0x102030 and 0x122030 are near at 2.
  for (int s = 0; s < 24; s += 8)
    if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > tolerance) return false;
  return true;
}

TEST(PreviewLayerFactoryTest, TheSystemVersionChoosesTheLayer) {
  // The major number has to be compared first: 11.0 has a smaller minor than 10.12 yet gets the
  // same layer.
  EXPECT_TRUE(std::dynamic_pointer_cast<VideoPreviewLayer>(PreviewLayerFactory::createInstance("a", {10, 12, 0})));
  EXPECT_TRUE(std::dynamic_pointer_cast<VideoPreviewLayer>(PreviewLayerFactory::createInstance("a", {11, 0, 0})));
  EXPECT_TRUE(std::dynamic_pointer_cast<LegacyVideoPreviewLayer>(PreviewLayerFactory::createInstance("a", {10, 11, 6})));
  EXPECT_TRUE(std::dynamic_pointer_cast<VideoPreviewLayer>(PreviewLayerFactory::createInstance("a")));
}

// The parameter is true for LegacyVideoPreviewLayer and false for VideoPreviewLayer.
class PreviewTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string why;
    server = XvfbServer::start(1920, 1080, &why);
    ASSERT_TRUE(server) << why;
    const std::string display = server->display();
    // Sends the layers' windows to the private server. The display name is captured by value
    // because the factory outlives SetUp.
    PreviewWindow::setFactory([display](uint64_t host, const Rect& frame) {
      return PreviewWindow::createX11(host, frame, display);
    });
    x = std::make_unique<XTestClient>(display);
    ASSERT_TRUE(x->ok());
    // Parks the cursor in the far corner, outside the regions that are compared.
    x->warpPointer(1919, 1079);
  }
  void TearDown() override {
    // The factory and the backend are process-wide, so they are reset for later tests; the client
    // goes before the server it is connected to.
    PreviewWindow::setFactory(nullptr);
    DisplayBackend::setCurrent(nullptr);
    x.reset();
    server.reset();
  }
  std::shared_ptr<PreviewLayer> makeLayer() {
    if (GetParam()) return std::make_shared<LegacyVideoPreviewLayer>("screen-test");
    return std::make_shared<VideoPreviewLayer>("screen-test");
  }
  // Captures a region of the pattern on the screen through the screen input.
  SampleBufferPtr captureRegion(const Rect& region) {
    auto backend = makeX11DisplayBackend(server->display());
    DisplayBackend::setCurrent(backend);
    auto worker = makeQueue("test.preview.worker");
    auto s = DisplayInputStream::make(*backend->uuidFromDisplayId(backend->onlineDisplays().at(0)), nullptr, worker);
    s->setMinFrameDuration(MediaTime::make(1, 30));
    s->setCropRect(region);
    FrameSink sink;
    s->setCallback(sink.callback());
    s->start().wait();
    // ASSERT cannot be used in a function that returns a value. After a timeout the stream is
    // still shut down, and the caller checks the sample.
    EXPECT_TRUE(sink.waitForCount(1));
    auto sample = sink.lastSample();
    s->shutdown().wait();
    return sample;
  }

  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<XTestClient> x;
};

TEST_P(PreviewTest, TheHostWindowShowsTheCapturedFrameFittedIntoTheLayer) {
  x->drawPattern(0, 0, 1200, 700, 11);
  const SampleBufferPtr frame = captureRegion({100, 100, 320, 180});
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->imageBuffer()->width(), 320);
  // The host covers 1250..1909 by 750..1069, clear of both the drawn pattern and the parked
  // cursor.
  const uint32_t host = x->createWindow(1250, 750, 660, 320);
  auto layer = makeLayer();
  // The layer has exactly the frame's size, so nothing is scaled and the pixels can be compared
  // one to one.
  layer->attachToHostWindow(host, {10, 10, 320, 180});
  layer->render(frame);
  const int tolerance = GetParam() ? 2 : 0;  // the GL layer samples its texture linearly
  // This reads the layer's own window, not the host's, so 0,0 is the layer's corner and the offset
  // of 10,10 does not appear.
  auto shown = xwdWindow(*server, layer->windowId());
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->width, 320);
  // Mismatches are counted so that a bad picture gives one failure, not thousands.
  size_t wrong = 0;
  for (int y = 0; y < 180; ++y)
    for (int i = 0; i < 320; ++i)
      if (!near(shown->at(i, y), patternPixel(100 + i, 100 + y, 11), tolerance)) ++wrong;
  EXPECT_EQ(wrong, 0u);

  // Twice as wide as the frame's shape: the frame keeps its aspect, centred between black bars.
  layer->setFrame({10, 10, 640, 180});
  shown = xwdWindow(*server, layer->windowId());
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->width, 640);
  // The height still allows a scale of 1, so the bars are (640 - 320) / 2 = 160 wide: x 40 lies in
  // the left one and 600 in the right.
  EXPECT_EQ(shown->at(40, 90), 0u);
  EXPECT_EQ(shown->at(600, 90), 0u);
  // 50 pixels past the left bar is frame pixel 50,60, which was captured from 150,160 on the
  // screen.
  EXPECT_TRUE(near(shown->at(160 + 50, 60), patternPixel(150, 160, 11), tolerance));

  // A sample without an image leaves the frame on screen.
  layer->render(SampleBuffer::make(nullptr, nullptr, 0, {}));
  shown = xwdWindow(*server, layer->windowId());
  ASSERT_TRUE(shown);
  EXPECT_TRUE(near(shown->at(160 + 50, 60), patternPixel(150, 160, 11), tolerance));
}

TEST_P(PreviewTest, AnIdThatNamesNoWindowIsRefusedCleanly) {
  auto layer = makeLayer();
  try {
    layer->attachToHostWindow(0x7ffff0, {0, 0, 100, 100});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.localizedDescription(), "no window");
  }
  // A failed attach must leave the layer detached, which is what makes the render below do
  // nothing.
  EXPECT_FALSE(layer->isAttached());
  layer->render(SampleBuffer::make(nullptr, nullptr, 0, {}));  // no window: nothing to do, no crash
}

INSTANTIATE_TEST_SUITE_P(Layers, PreviewTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OpenGL" : "Contents"; });

TEST(VideoPreviewLayerTest, AFrameOfAnotherFormatIsConvertedForShowing) {
  // Never attached to a window: the converted image is kept as the layer's contents, so no X
  // server is needed.
  VideoPreviewLayer layer("camera");
  auto nv12 = PixelBuffer::make(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 64, 48);
  auto fmt = FormatDescription::makeVideo(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 64, 48);
  layer.render(SampleBuffer::makeForImage(nv12, fmt, SampleTimingInfo{MediaTime::make(1, 30), MediaTime::zero(), {}}));
  EXPECT_TRUE(layer.hasContents());
  EXPECT_EQ(layer.contentsGravity(), "resizeAspect");
}

}  // namespace
}  // namespace brevant::test
