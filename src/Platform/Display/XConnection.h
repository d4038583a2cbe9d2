// One connection to an X server through xcb. X protocol errors come back as values from the checked
// helpers below; nothing goes to a default error handler. A connection is used by one thread at a time
// (its owner's); xcb itself is thread-safe, the bookkeeping here is not.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brevant {

// Opening an X connection is not thread-safe: xcb_connect reads the X authority file through libXau,
// whose XauFileName keeps one static buffer that it reallocates. Every X connection of the process is
// therefore opened under one process-wide lock: through XConnection::open or xcbConnect below, or, for
// a library that connects by itself (Xlib's XOpenDisplay, which connects through xcb; EGL or GLX on an
// X display), with the lock of lockXConnect() held around that call. Use of an open connection and
// xcb_disconnect need no lock.
std::unique_lock<std::mutex> lockXConnect();
// xcb_connect under that lock. Never null (a failed connection has an error, as xcb's own).
xcb_connection_t* xcbConnect(const char* displayName, int* screenNumber = nullptr);

struct XErrorInfo {
  uint8_t code = 0;  // X error code (3 BadWindow, 8 BadMatch, ...), 0 for a lost connection
  uint8_t majorOpcode = 0;
  uint16_t minorOpcode = 0;
  uint32_t resourceId = 0;
  std::string text() const;
};

class XConnection {
 public:
  // Connects to `displayName` (null: $DISPLAY). Returns null when the server cannot be reached.
  static std::unique_ptr<XConnection> open(const char* displayName = nullptr);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  xcb_connection_t* get() const { return _conn; }
  xcb_screen_t* screen() const { return _screen; }
  xcb_window_t root() const { return _screen->root; }
  bool hasError() const { return xcb_connection_has_error(_conn) != 0; }
  const std::string& displayName() const { return _displayName; }

  // Waits for a checked void request and gives its error, if any.
  std::optional<XErrorInfo> check(xcb_void_cookie_t cookie);
  // Whether an extension is present on the server (its query reply).
  bool hasExtension(xcb_extension_t* ext);

 private:
  XConnection() = default;
  xcb_connection_t* _conn = nullptr;
  xcb_screen_t* _screen = nullptr;
  std::string _displayName;
};

// Owns one reply of xcb (malloc'd).
template <class T>
struct XReply {
  struct Free {
    void operator()(T* p) const { free(p); }
  };
  using Ptr = std::unique_ptr<T, Free>;
};
template <class T>
typename XReply<T>::Ptr takeReply(T* p) {
  return typename XReply<T>::Ptr(p);
}

}  // namespace brevant
