// Test windows for the window utilities: one mapped top-level window per title, owned by the given
// process id (_NET_WM_PID). Prints each window id (decimal) on a line, then "ready"; reads commands on
// standard input: "destroy <id>" (answers "destroyed <id>"), "unmap <id>"; exits at end of input.
// Under a window manager "ready" waits until the manager has mapped every window (in its frame).
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

static xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return a;
}

// Unmaps a window and waits (up to 10 s) until a window manager has let it go: back on the root and off
// its client list. Without one that holds at once.
static void withdraw(xcb_connection_t* c, xcb_window_t root, xcb_window_t w) {
  xcb_unmap_window(c, w);
  const xcb_atom_t clients = intern(c, "_NET_CLIENT_LIST");
  for (int i = 0; i < 1000; ++i) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    const bool onRoot = !tree || tree->parent == root;
    free(tree);
    auto* list =
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, clients, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    bool listed = false;
    if (list && list->format == 32) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
      listed = std::find(ids, ids + xcb_get_property_value_length(list) / 4, w) !=
               ids + xcb_get_property_value_length(list) / 4;
    }
    free(list);
    if (onRoot && !listed) return;
    usleep(10000);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PID TITLE...\n", argv[0]);
    return 2;
  }
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "no X server\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;
  const uint32_t pid = static_cast<uint32_t>(atol(argv[1]));
  const xcb_atom_t netName = intern(c, "_NET_WM_NAME"), utf8 = intern(c, "UTF8_STRING"),
                   netPid = intern(c, "_NET_WM_PID");
  std::vector<xcb_window_t> unmapped;
  for (int i = 2; i < argc; ++i) {
    xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 20 * i, 20 * i, 200, 150, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    unmapped.push_back(w);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netName, utf8, 8, strlen(argv[i]), argv[i]);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, strlen(argv[i]),
                        argv[i]);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netPid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, w);
    printf("%u\n", w);
  }
  // A round trip: every window exists on the server before "ready".
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // Without a window manager the MapNotify events are already here; a window manager maps the windows
  // when it has framed them. A manager that never does leaves them unmapped after 20 s.
  pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
  for (int waited = 0; !unmapped.empty() && waited < 200;) {
    xcb_generic_event_t* ev = xcb_poll_for_event(c);
    if (!ev) {
      if (poll(&fd, 1, 100) == 0) ++waited;
      if (xcb_connection_has_error(c)) return 1;
      continue;
    }
    if ((ev->response_type & 0x7f) == XCB_MAP_NOTIFY) {
      const xcb_window_t w = reinterpret_cast<xcb_map_notify_event_t*>(ev)->window;
      unmapped.erase(std::remove(unmapped.begin(), unmapped.end(), w), unmapped.end());
    }
    free(ev);
  }
  printf("ready\n");
  fflush(stdout);
  std::string cmd;
  uint32_t id;
  while (std::cin >> cmd >> id) {
    if (cmd == "destroy")
      xcb_destroy_window(c, id);
    else if (cmd == "unmap")
      withdraw(c, screen->root, id);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    printf("%s %u\n", cmd == "destroy" ? "destroyed" : "done", id);
    fflush(stdout);
  }
  xcb_disconnect(c);
  return 0;
}
