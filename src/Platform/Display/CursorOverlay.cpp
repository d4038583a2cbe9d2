/*
 * Keeps the X server's cursor image and position and blends the cursor into a frame. Events set
 * flags in handle(); request() then sends the queries those flags call for, and receive() collects
 * the replies and returns the rectangles the cursor left and entered. start() comes first, and
 * each request() is paired with one receive() before draw() uses the stored state.
 */
#include "Platform/Display/CursorOverlay.h"

#include <xcb/xinput.h>

#include <cstdlib>

#include "Platform/Display/FramePixels.h"
#include "Platform/LogSink.h"

namespace brevant::x11 {

// Keeps reads within the reply: a 32x32 cursor needs a length of at least 1024. The size_t casts
// keep the product of two 16-bit sizes from overflowing int.
bool cursorImageIsWhole(const xcb_xfixes_get_cursor_image_reply_t& reply) {
  // The pixels follow the 32 bytes of the reply; `length` counts the 4-byte words after those.
  return size_t(reply.width) * size_t(reply.height) <= size_t(reply.length);
}

void CursorOverlay::start(XConnection& conn) {
  xcb_connection_t* c = conn.get();
  free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));  // before any use
  // The server assigns extension event codes at run time, so the offset is added to its base.
  _event = uint8_t(xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY);
  xcb_xfixes_select_cursor_input(c, conn.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  // Raw motion of the master pointers, wherever the pointer is (on the root, events of every window).
  _xiOpcode = 0;
  if (conn.hasExtension(&xcb_input_id)) {
    auto v = takeReply(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    if (v && v->major_version >= 2) {
      // The mask bits must directly follow the header in memory; its length of 1 counts 32-bit
      // words.
      struct {
        xcb_input_event_mask_t head;
        uint32_t bits;
      } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
      if (!conn.check(xcb_input_xi_select_events_checked(c, conn.root(), 1, &mask.head)))
        _xiOpcode = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
    }
  }
  _image.reset();
  _shapeChanged = true;
  _moved = false;
  _lastX = _lastY = -1;
  _lastSerial = 0;
  _lastRect = Rect{};
}

bool CursorOverlay::handle(const xcb_generic_event_t* event) {
  // The top bit only marks events sent by another client.
  const uint8_t type = event->response_type & 0x7F;
  if (type == _event) {
    _shapeChanged = true;
    return true;
  }
  // Extensions share this event type, so the opcode tells them apart; 0 means raw motion is not
  // selected.
  if (type == XCB_GE_GENERIC && _xiOpcode) {
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (ge->extension == _xiOpcode && ge->event_type == XCB_INPUT_RAW_MOTION) {
      _moved = true;
      return true;
    }
  }
  return false;
}

void CursorOverlay::request(XConnection& conn) {
  xcb_connection_t* c = conn.get();
  _imageAsked = _shapeChanged || !_image;
  if (_imageAsked) {
    _imageCookie = xcb_xfixes_get_cursor_image(c);
    // Cleared on sending, so a change reported before the reply arrives causes another fetch.
    _shapeChanged = false;
  }
  _moved = false;
  _pointerCookie = xcb_query_pointer(c, conn.root());
}

std::vector<Rect> CursorOverlay::receive(XConnection& conn) {
  xcb_connection_t* c = conn.get();
  if (_imageAsked) {
    if (auto image = takeReply(xcb_xfixes_get_cursor_image_reply(c, _imageCookie, nullptr))) {
      if (cursorImageIsWhole(*image))
        _image = std::move(image);
      else
        PLOG_WARN("cursor image of %ux%u with %u pixels ignored", unsigned(image->width), unsigned(image->height),
                  unsigned(image->length));
    }
    _imageAsked = false;
  }
  // Taken before the image check, so the reply is consumed even without an image.
  auto pointer = takeReply(xcb_query_pointer_reply(c, _pointerCookie, nullptr));
  if (!_image) return {};
  _x = pointer ? pointer->root_x : _image->x;
  _y = pointer ? pointer->root_y : _image->y;
  // A pointer at x 100 with hotspot 4 puts the left edge at 96.
  const Rect now{double(_x - _image->xhot), double(_y - _image->yhot), double(_image->width), double(_image->height)};
  std::vector<Rect> changed;
  // The serial catches a new shape at an unchanged position.
  if (_x != _lastX || _y != _lastY || _image->cursor_serial != _lastSerial) changed = {now, _lastRect};
  _lastX = _x;
  _lastY = _y;
  _lastSerial = _image->cursor_serial;
  _lastRect = now;
  return changed;
}

void CursorOverlay::draw(Surface& frame, const std::vector<Rect>& written, const Rect& display, double scaleX,
                         double scaleY, double offsetX, double offsetY) const {
  if (!visible()) return;
  // With offset 10, scale 0.5, pointer 100, hotspot 4 and display.x 20, left is 10 + 76 * 0.5 =
  // 48.
  const int left = int(offsetX + double(_x - _image->xhot - int(display.x)) * scaleX);
  const int top = int(offsetY + double(_y - _image->yhot - int(display.y)) * scaleY);
  blendCursor(frame.baseAddress(), frame.bytesPerRow(), frame.width(), frame.height(), written,
              xcb_xfixes_get_cursor_image_cursor_image(_image.get()), _image->width, _image->height, left, top);
}

}  // namespace brevant::x11
