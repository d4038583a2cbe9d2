// The host-window layer on a private Xvfb: style bits from Motif hints read back, ids that name no window
// are refused without an X error reaching anyone, and close handlers run once and are dropped. With
// BREVANT_TEST_WM set (tests/env/with-desktop starts that window manager) the tests run on the desktop's
// display instead, and the window manager's own account of levels, raising and style is checked.
#include "Platform/Window/HostWindows.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/Eventually.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace brevant::test {
namespace {

class HostWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* wm = std::getenv("BREVANT_TEST_WM");
    const char* desktop = std::getenv("DISPLAY");
    if (wm && *wm) {
      ASSERT_TRUE(desktop && *desktop) << "BREVANT_TEST_WM needs the test desktop (tests/env/with-desktop)";
      display = desktop;
    } else {
      std::string why;
      server = XvfbServer::start(640, 480, &why);
      ASSERT_TRUE(server) << why;
      display = server->display();
    }
    x = std::make_unique<XTestClient>(display);
    ASSERT_TRUE(x->ok());
  }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(x->conn(), xcb_intern_atom(x->conn(), 0, strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return a;
  }
  std::vector<uint32_t> property(xcb_window_t w, const char* name) {
    auto* r = xcb_get_property_reply(
        x->conn(), xcb_get_property(x->conn(), 0, w, atom(name), XCB_ATOM_ANY, 0, 1024), nullptr);
    std::vector<uint32_t> out;
    if (r && r->format == 32) {
      const auto* p = static_cast<const uint32_t*>(xcb_get_property_value(r));
      out.assign(p, p + xcb_get_property_value_length(r) / 4);
    }
    free(r);
    return out;
  }
  // A window for the window manager to manage, owned by this process; waits until it is framed.
  xcb_window_t managedWindow(int left) {
    const xcb_window_t w = xcb_generate_id(x->conn());
    xcb_create_window(x->conn(), XCB_COPY_FROM_PARENT, w, x->root(), int16_t(left), 40, 160, 120, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    const uint32_t pid = uint32_t(getpid());
    xcb_change_property(x->conn(), XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
    xcb_map_window(x->conn(), w);
    x->sync();
    EXPECT_TRUE(eventually([&] { return !property(w, "WM_STATE").empty() && frameOf(w) != w; }))
        << "never managed";
    return w;
  }
  // A top-level window: managed by the window manager when one runs, else a plain one.
  xcb_window_t topWindow(int left) {
    return server ? x->createWindow(left, 40, 160, 120) : managedWindow(left);
  }
  // Waits until the window manager has handled what every client asked before (no manager: at once).
  void settle() { HostWindows(display).waitForWindowManager(); }
  uint32_t rootEventsSelected() {
    auto* a =
        xcb_get_window_attributes_reply(x->conn(), xcb_get_window_attributes(x->conn(), x->root()), nullptr);
    const uint32_t all = a ? a->all_event_masks : 0;
    free(a);
    return all;
  }
  void sendToRoot(xcb_window_t w, const char* type, std::array<uint32_t, 5> data) {
    xcb_client_message_event_t msg{};
    msg.response_type = XCB_CLIENT_MESSAGE;
    msg.format = 32;
    msg.window = w;
    msg.type = atom(type);
    std::copy(data.begin(), data.end(), msg.data.data32);
    xcb_send_event(x->conn(), 0, x->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&msg));
    x->sync();
  }
  // The child of the root that holds `w`.
  xcb_window_t frameOf(xcb_window_t w) {
    for (;;) {
      auto* t = xcb_query_tree_reply(x->conn(), xcb_query_tree(x->conn(), w), nullptr);
      if (!t) return XCB_WINDOW_NONE;
      const xcb_window_t parent = t->parent;
      free(t);
      if (parent == x->root()) return w;
      w = parent;
    }
  }
  // Position among the root's children, 0 the back-most.
  int stackPosition(xcb_window_t w) {
    const xcb_window_t f = frameOf(w);
    auto* t = xcb_query_tree_reply(x->conn(), xcb_query_tree(x->conn(), x->root()), nullptr);
    const xcb_window_t* c = xcb_query_tree_children(t);
    const int n = xcb_query_tree_children_length(t);
    const int pos = int(std::find(c, c + n, f) - c);
    free(t);
    return pos == n ? -1 : pos;
  }
  std::string display;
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
  HostWindows windows(display);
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
  HostWindows windows(display);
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
  EXPECT_FALSE(windows.waitForWindowManager());
  if (server) EXPECT_FALSE(HostWindows(server->display()).waitForWindowManager()) << "no manager runs there";
}

TEST_F(HostWindowsTest, CloseHandlersRunOnceEachAndAreDropped) {
  HostWindows windows(display);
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

// What the window manager reports after each request: the state it keeps on the client window, the
// stacking of its frames and of its client list, and the frame and actions the style asks for.
TEST_F(HostWindowsTest, UnderAWindowManagerItsAccountFollowsTheRequests) {
  if (server) GTEST_SKIP() << "needs a window manager: BREVANT_TEST_WM=openbox tests/env/with-desktop";
  HostWindows windows(display);
  const xcb_window_t a = managedWindow(0), b = managedWindow(300);
  ASSERT_TRUE(windows.waitForWindowManager());
  const uint32_t above = atom("_NET_WM_STATE_ABOVE");
  auto clientStacking = [&] {
    auto all = property(x->root(), "_NET_CLIENT_LIST_STACKING");
    all.erase(std::remove_if(all.begin(), all.end(), [&](uint32_t w) { return w != a && w != b; }),
              all.end());
    return all;
  };

  // Raising: once the manager has handled it, a's frame and its client-list place are in front.
  ASSERT_TRUE(windows.orderFront(b));
  ASSERT_TRUE(windows.waitForWindowManager());
  ASSERT_LT(stackPosition(a), stackPosition(b));
  ASSERT_TRUE(windows.orderFront(a));
  ASSERT_TRUE(windows.waitForWindowManager());
  EXPECT_GT(stackPosition(a), stackPosition(b));
  EXPECT_EQ(clientStacking(), (std::vector<uint32_t>{b, a}));

  // Levels: the manager keeps a above (also in front of b raised after it), then lets it go.
  for (int level : {23, 24}) {
    ASSERT_TRUE(windows.setLevel(a, level));
    ASSERT_TRUE(windows.orderFront(b));
    ASSERT_TRUE(windows.waitForWindowManager());
    EXPECT_EQ(property(a, "_NET_WM_STATE"), std::vector<uint32_t>{above}) << level;
    EXPECT_EQ(windows.level(a), level);
    EXPECT_GT(stackPosition(a), stackPosition(b)) << level;
  }
  ASSERT_TRUE(windows.setLevel(a, 0));
  ASSERT_TRUE(windows.orderFront(b));
  ASSERT_TRUE(windows.waitForWindowManager());
  EXPECT_TRUE(property(a, "_NET_WM_STATE").empty());
  EXPECT_LT(stackPosition(a), stackPosition(b));
  EXPECT_EQ(clientStacking(), (std::vector<uint32_t>{a, b}));

  // Style: the title bar (the top frame extent) goes and comes back; resizing follows the resizable bit.
  auto top = [&] {
    auto e = property(a, "_NET_FRAME_EXTENTS");
    return e.size() == 4 ? int(e[2]) : -1;
  };
  auto allows = [&](const char* action) {
    auto actions = property(a, "_NET_WM_ALLOWED_ACTIONS");
    return std::find(actions.begin(), actions.end(), atom(action)) != actions.end();
  };
  const int titled = top();
  ASSERT_GT(titled, 0);
  ASSERT_TRUE(windows.setStyleMask(a, 14));
  EXPECT_TRUE(eventually([&] { return top() >= 0 && top() < titled; })) << "title bar kept: " << top();
  EXPECT_TRUE(allows("_NET_WM_ACTION_RESIZE"));
  EXPECT_TRUE(allows("_NET_WM_ACTION_CLOSE"));
  ASSERT_TRUE(windows.setStyleMask(a, 263));
  EXPECT_TRUE(eventually([&] { return top() == titled && !allows("_NET_WM_ACTION_RESIZE"); }));
  EXPECT_TRUE(allows("_NET_WM_ACTION_MINIMIZE"));
  EXPECT_EQ(windows.styleMask(a), 263u);
  xcb_destroy_window(x->conn(), a);
  xcb_destroy_window(x->conn(), b);
  x->sync();
}

// Levels above 0 as the host has them: a higher level in front of a lower one, kept so when the lower one is
// raised by someone else (what a click on it does) or activated; both in front of other windows under a
// window manager. The watch of the stacking ends once a single level is left.
TEST_F(HostWindowsTest, AHigherLevelStaysInFrontOfALowerOne) {
  HostWindows windows(display);
  const xcb_window_t stranger = topWindow(0), low = topWindow(150), high1 = topWindow(300),
                     high2 = topWindow(450);
  for (auto [w, level] : {std::pair{low, 23}, {high1, 24}, {high2, 24}})
    ASSERT_TRUE(windows.setLevel(w, level));
  auto inLevelOrder = [&] {
    return stackPosition(low) < stackPosition(high1) && stackPosition(high1) < stackPosition(high2);
  };
  auto order = [&] {
    return std::to_string(stackPosition(low)) + " " + std::to_string(stackPosition(high1)) + " " +
           std::to_string(stackPosition(high2));
  };

  // Ordered to the front last, the lower level is still behind the higher ones when the call returns.
  ASSERT_TRUE(windows.orderFront(high1));
  ASSERT_TRUE(windows.orderFront(high2));
  ASSERT_TRUE(windows.orderFront(low));
  EXPECT_TRUE(inLevelOrder()) << order();

  // Raised by another client, then activated (under a window manager): in level order again soon.
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(x->conn(), low, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  x->sync();
  settle();
  EXPECT_TRUE(eventually(inLevelOrder)) << "after a raise: " << order();
  if (!server) {
    sendToRoot(low, "_NET_ACTIVE_WINDOW", {2 /* a pager, what a click is */, 0, 0, 0, 0});
    settle();
    auto active = [&](xcb_window_t w) {
      return eventually(
          [&] { return property(x->root(), "_NET_ACTIVE_WINDOW") == std::vector<uint32_t>{w}; });
    };
    EXPECT_TRUE(active(low)) << "not activated";
    EXPECT_TRUE(eventually(inLevelOrder)) << "after an activation: " << order();
    // It keeps the focus that the activation gave it (the second wait lets the manager see a focus change).
    settle();
    settle();
    EXPECT_EQ(property(x->root(), "_NET_ACTIVE_WINDOW"), std::vector<uint32_t>{low});
    // Another window raised and activated stays behind them all.
    xcb_configure_window(x->conn(), stranger, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    sendToRoot(stranger, "_NET_ACTIVE_WINDOW", {2, 0, 0, 0, 0});
    settle();
    EXPECT_TRUE(active(stranger));
    EXPECT_LT(stackPosition(stranger), stackPosition(low));
    EXPECT_TRUE(inLevelOrder()) << order();
  }

  // Without a window manager nothing else watches the root: the watch is seen there, and it ends once the
  // lower level is gone.
  if (server)
    EXPECT_TRUE(eventually([&] { return (rootEventsSelected() & XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY) != 0; }));
  xcb_destroy_window(x->conn(), low);
  x->sync();
  if (server)
    EXPECT_TRUE(eventually([&] { return (rootEventsSelected() & XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY) == 0; }));
  for (xcb_window_t w : {stranger, high1, high2}) xcb_destroy_window(x->conn(), w);
  x->sync();
}

// A window manager forgets the state of a window that is withdrawn (hidden) and shown again: a level above
// 0 comes back with the window, in the above layer and in level order; a window put back to level 0
// comes back normal. Shown again once the manager has let it go, or at once, before it has.
TEST_F(HostWindowsTest, ALevelSurvivesHidingAndShowing) {
  if (server) GTEST_SKIP() << "needs a window manager: BREVANT_TEST_WM=openbox tests/env/with-desktop";
  const uint32_t aboveAtom = atom("_NET_WM_STATE_ABOVE");
  auto keptAbove = [&](xcb_window_t w) {
    auto s = property(w, "_NET_WM_STATE");
    return std::find(s.begin(), s.end(), aboveAtom) != s.end();
  };
  auto managed = [&](xcb_window_t w) { return !property(w, "WM_STATE").empty() && frameOf(w) != w; };
  for (bool waitForRelease : {true, false}) {
    SCOPED_TRACE(waitForRelease ? "shown once let go" : "shown at once");
    HostWindows windows(display);
    const xcb_window_t stranger = managedWindow(0), low = managedWindow(150), high = managedWindow(300),
                       restored = managedWindow(450);
    for (auto [w, level] : {std::pair{low, 23}, {high, 24}, {restored, 23}})
      ASSERT_TRUE(windows.setLevel(w, level));
    ASSERT_TRUE(windows.setLevel(restored, 0));
    for (xcb_window_t w : {restored, low, high}) ASSERT_TRUE(windows.orderFront(w));
    settle();
    ASSERT_TRUE(keptAbove(high) && keptAbove(low) && !keptAbove(restored));

    // Hidden and shown by the application (another connection than the watcher's), the level-0 window first.
    for (xcb_window_t w : {restored, high}) {
      xcb_unmap_window(x->conn(), w);
      x->sync();
      if (waitForRelease) {
        ASSERT_TRUE(eventually([&] { return !managed(w); })) << "never let go";
        // The manager reads the state of a window that is mapped: a withdrawn one carries it for that.
        if (w == high) {
          EXPECT_TRUE(eventually([&] { return keptAbove(w); })) << "withdrawn without its state";
        }
      }
      xcb_map_window(x->conn(), w);
      x->sync();
      ASSERT_TRUE(eventually([&] { return managed(w); })) << "never managed again";
    }
    EXPECT_TRUE(eventually([&] { return keptAbove(high); })) << "above state lost";
    settle();
    EXPECT_FALSE(keptAbove(restored)) << "a window at level 0 put above";
    // Another program's window raised (what a click on it does) stays behind the level-24 window and in
    // front of the one at level 0; the level order is kept.
    const uint32_t front = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(x->conn(), stranger, XCB_CONFIG_WINDOW_STACK_MODE, &front);
    xcb_configure_window(x->conn(), low, XCB_CONFIG_WINDOW_STACK_MODE, &front);
    x->sync();
    settle();
    EXPECT_TRUE(eventually([&] {
      return stackPosition(restored) < stackPosition(stranger) &&
             stackPosition(stranger) < stackPosition(low) && stackPosition(low) < stackPosition(high);
    })) << "restored "
        << stackPosition(restored) << ", stranger " << stackPosition(stranger) << ", low "
        << stackPosition(low) << ", high " << stackPosition(high);
    for (xcb_window_t w : {stranger, low, high, restored}) xcb_destroy_window(x->conn(), w);
    x->sync();
  }
}

}  // namespace
}  // namespace brevant::test
