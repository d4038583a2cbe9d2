/*
 * Opens and owns an xcb connection together with its screen, and turns request errors into values.
 * open() yields a complete object or null, and the destructor disconnects. Connecting goes through
 * one process-wide lock.
 */
#include "Platform/Display/XConnection.h"

#include <cstdlib>

namespace brevant {

std::string XErrorInfo::text() const {
  // Code 0 is what check() returns for a lost connection.
  if (code == 0) return "X connection lost";
  return "X error " + std::to_string(code) + " (request " + std::to_string(majorOpcode) + "." +
         std::to_string(minorOpcode) + ", resource 0x" + [](uint32_t v) {
           char b[16];
           snprintf(b, sizeof b, "%x", v);
           return std::string(b);
         }(resourceId) + ")";
}

std::unique_lock<std::mutex> lockXConnect() {
  static std::mutex* m = new std::mutex();  // never destroyed: threads may connect during exit
  return std::unique_lock<std::mutex>(*m);
}

xcb_connection_t* xcbConnect(const char* displayName, int* screenNumber) {
  // Held until xcb_connect has returned.
  auto lock = lockXConnect();
  return xcb_connect(displayName, screenNumber);
}

std::unique_ptr<XConnection> XConnection::open(const char* displayName) {
  int screenNumber = 0;
  xcb_connection_t* c = xcbConnect(displayName, &screenNumber);
  if (!c || xcb_connection_has_error(c)) {
    // xcb returns an object even for a failed connection, and it has to be released.
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  // The screen number lies beyond the server's screens.
  if (!it.rem) {
    xcb_disconnect(c);
    return nullptr;
  }
  std::unique_ptr<XConnection> x(new XConnection());
  x->_conn = c;
  x->_screen = it.data;
  const char* name = displayName ? displayName : getenv("DISPLAY");
  x->_displayName = name ? name : "";
  return x;
}

XConnection::~XConnection() {
  if (_conn) xcb_disconnect(_conn);
}

// Waits for the server's answer; the cookie must come from a `_checked` request.
std::optional<XErrorInfo> XConnection::check(xcb_void_cookie_t cookie) {
  xcb_generic_error_t* e = xcb_request_check(_conn, cookie);
  if (!e) {
    if (hasError()) return XErrorInfo{};
    return std::nullopt;
  }
  XErrorInfo info{e->error_code, e->major_code, e->minor_code, e->resource_id};
  free(e);
  return info;
}

bool XConnection::hasExtension(xcb_extension_t* ext) {
  // xcb caches and owns this reply, so it is not freed.
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(_conn, ext);
  return r && r->present;
}

}  // namespace brevant
