// Preview windows inside host windows of a private Xvfb: ids that name no window, and a host that goes
// away under a preview, are errors as values, never a crash.
#include <gtest/gtest.h>

#include <vector>

#include "Platform/Error.h"
#include "Platform/Window/PreviewWindow.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace brevant::test {
namespace {

class PreviewWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = XvfbServer::start(640, 480, &why);
    ASSERT_TRUE(server) << why;
    x = std::make_unique<XTestClient>(server->display());
    ASSERT_TRUE(x->ok());
  }
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<XTestClient> x;
};

TEST_F(PreviewWindowTest, IdsThatNameNoWindowAreRefused) {
  for (uint64_t id : {uint64_t(0), uint64_t(0x7ffff0), uint64_t(1) << 40}) {
    try {
      PreviewWindow::createX11(id, {0, 0, 10, 10}, server->display());
      FAIL() << id;
    } catch (const PlatformException& e) {
      EXPECT_EQ(e.description(), "no window") << id;
    }
  }
}

TEST_F(PreviewWindowTest, AHostThatGoesAwayMakesDrawingFailQuietly) {
  const uint32_t host = x->createWindow(10, 10, 200, 100);
  auto preview = PreviewWindow::createX11(host, {5, 5, 100, 50}, server->display());
  ASSERT_TRUE(preview);
  std::vector<uint32_t> pixels(64 * 32, 0xFF00FF00u);
  EXPECT_TRUE(preview->showFitted(reinterpret_cast<const uint8_t*>(pixels.data()), 64, 32, 64 * 4));
  xcb_destroy_window(x->conn(), host);  // its children go with it
  x->sync();
  EXPECT_FALSE(preview->showFitted(reinterpret_cast<const uint8_t*>(pixels.data()), 64, 32, 64 * 4));
  EXPECT_FALSE(preview->showExact(reinterpret_cast<const uint8_t*>(pixels.data()), 64, 32, 64 * 4));
  preview.reset();  // destroying a window that is already gone is no crash either
}

}  // namespace
}  // namespace brevant::test
