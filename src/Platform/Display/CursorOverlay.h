// The X11 display stream's cursor overlay (internal to the display layer; used on the grab thread).
#pragma once

#include <xcb/xfixes.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "Platform/Display/Geometry.h"
#include "Platform/Display/Surface.h"
#include "Platform/Display/XConnection.h"

namespace brevant::x11 {

// Whether a cursor image reply holds all the pixels its size says (xcb's accessors trust the size).
bool cursorImageIsWhole(const xcb_xfixes_get_cursor_image_reply_t& reply);

// The cursor from XFixes: its shape is fetched only when XFixes reports a change of it. Its position is
// asked for in the round trip of a tick's grabs, and otherwise only when XInput 2 reports motion or,
// for a pointer warped by a program (which raises no motion), every kPointerPoll.
class CursorOverlay {
 public:
  static constexpr std::chrono::milliseconds kPointerPoll{200};
  // Announces the extensions' versions and asks for reports of shape changes and of pointer motion.
  void start(XConnection& conn);
  // Takes an event of the connection; false when it is not a cursor report.
  bool handle(const xcb_generic_event_t* event);
  // Whether the cursor may have changed since the last query (a report came, or none ever was made).
  bool pending() const { return _shapeChanged || _moved || !_image; }
  // Whether motion is reported; without it the position is asked for on every tick.
  bool followsMotion() const { return _xiOpcode != 0; }
  // Sends this tick's queries.
  void request(XConnection& conn);
  // Takes their replies. Returns the rectangles (root pixels) the cursor left and entered when it moved
  // or changed since the last tick, else none.
  std::vector<Rect> receive(XConnection& conn);
  // Whether there is a cursor image to draw.
  bool visible() const { return _image && _image->width && _image->height; }
  // Draws the cursor into `frame`, only on the `written` rectangles (frame pixels). The frame shows the
  // display at `display` (root pixels) scaled by (scaleX, scaleY) and moved by (offsetX, offsetY).
  void draw(Surface& frame, const std::vector<Rect>& written, const Rect& display, double scaleX = 1,
            double scaleY = 1, double offsetX = 0, double offsetY = 0) const;

 private:
  uint8_t _event = 0;
  uint8_t _xiOpcode = 0;  // XInput's major opcode once raw motion is selected
  bool _shapeChanged = true;
  bool _moved = false;
  xcb_xfixes_get_cursor_image_cookie_t _imageCookie{};
  xcb_query_pointer_cookie_t _pointerCookie{};
  bool _imageAsked = false;
  XReply<xcb_xfixes_get_cursor_image_reply_t>::Ptr _image;  // the current shape, with its hot spot
  int16_t _x = 0, _y = 0;  // where the cursor is now (root pixels)
  int16_t _lastX = -1, _lastY = -1;
  uint32_t _lastSerial = 0;
  Rect _lastRect;
};

}  // namespace brevant::x11
