// The host-window layer on a private Xvfb: style bits from Motif hints read back, ids that name no window
// are refused without an X error reaching anyone, and close handlers run once and are dropped.
#include "Platform/Window/HostWindows.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>

#include "support/Eventually.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace brevant::test {
namespace {

class HostWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = XvfbServer::start(640, 480, &why);
    ASSERT_TRUE(server) << why;
    x = std::make_unique<XTestClient>(server->display());
    ASSERT_TRUE(x->ok());
  }
  void setMotifHints(xcb_window_t w, std::array<uint32_t, 5> hints) {
    const char* name = "_MOTIF_WM_HINTS";
    auto* r = xcb_intern_atom_reply(x->conn(), xcb_intern_atom(x->conn(), 0, strlen(name), name), nullptr);
    xcb_change_property(x->conn(), XCB_PROP_MODE_REPLACE, w, r->atom, r->atom, 32, 5, hints.data());
    free(r);
    x->sync();
  }
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<XTestClient> x;
};

TEST_F(HostWindowsTest, StyleBitsReadBackAndComeFromMotifHintsOfOtherClients) {
  HostWindows windows(server->display());
  const xcb_window_t plain = x->createWindow(0, 0, 50, 50);
  const xcb_window_t hinted = x->createWindow(60, 0, 50, 50);
  const xcb_window_t bare = x->createWindow(120, 0, 50, 50);
  // Decorations: border and title only; functions: move and close.
  setMotifHints(hinted, {3, 4 | 32, 2 | 8, 0, 0});
  // "All" with title taken away, functions all but resize.
  setMotifHints(bare, {3, 1 | 2, 1 | 8, 0, 0});

  EXPECT_EQ(windows.styleMask(plain), kDefaultWindowStyle);
  EXPECT_EQ(windows.styleMask(hinted), WindowStyleTitled | WindowStyleClosable);
  EXPECT_EQ(windows.styleMask(bare), WindowStyleClosable | WindowStyleMiniaturizable);
  for (uint32_t mask : {0u, 14u, 263u, 15u}) {
    ASSERT_TRUE(windows.setStyleMask(plain, mask));
    EXPECT_EQ(windows.styleMask(plain), mask);
  }
  EXPECT_EQ(windows.level(plain), 0);
  ASSERT_TRUE(windows.setLevel(plain, -3));
  EXPECT_EQ(windows.level(plain), -3);
}

TEST_F(HostWindowsTest, IdsThatNameNoWindowAreRefused) {
  HostWindows windows(server->display());
  for (uint32_t id : {0u, 0x7ffff0u, 0xffffffffu}) {
    EXPECT_FALSE(windows.exists(id));
    EXPECT_FALSE(windows.styleMask(id));
    EXPECT_FALSE(windows.setStyleMask(id, 1));
    EXPECT_FALSE(windows.setLevel(id, 23));
    EXPECT_FALSE(windows.orderFront(id));
    EXPECT_FALSE(windows.onClose(id, [] {}));
  }
  // The connection is still good afterwards.
  EXPECT_TRUE(windows.exists(x->createWindow(0, 0, 10, 10)));
}

TEST_F(HostWindowsTest, NoServerMeansNoWindow) {
  HostWindows windows(":987654");
  EXPECT_FALSE(windows.exists(1));
  EXPECT_TRUE(windows.applicationWindows().empty());
}

TEST_F(HostWindowsTest, CloseHandlersRunOnceEachAndAreDropped) {
  HostWindows windows(server->display());
  const xcb_window_t a = x->createWindow(0, 0, 50, 50);
  const xcb_window_t b = x->createWindow(60, 0, 50, 50);
  std::atomic<int> ranA{0}, ranB{0};
  ASSERT_TRUE(windows.onClose(a, [&] { ++ranA; }));
  ASSERT_TRUE(windows.onClose(a, [&] { ++ranA; }));
  ASSERT_TRUE(windows.onClose(b, [&] { ++ranB; }));
  xcb_destroy_window(x->conn(), a);
  x->sync();
  ASSERT_TRUE(eventually([&] { return ranA == 2; }));
  EXPECT_EQ(ranB, 0);
  // A window gone before its registration gets none.
  EXPECT_FALSE(windows.onClose(a, [&] { ++ranA; }));
  xcb_destroy_window(x->conn(), b);
  x->sync();
  ASSERT_TRUE(eventually([&] { return ranB == 1; }));
  EXPECT_EQ(ranA, 2);
}

}  // namespace
}  // namespace brevant::test
