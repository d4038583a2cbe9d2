// The X11 display stream's damage tracker (internal to the display layer; used on the grab thread).
#pragma once

#include <xcb/damage.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Display/Geometry.h"
#include "Platform/Display/XConnection.h"

namespace brevant::x11 {

// XDamage on the root window: every drawing comes as an event with its rectangle, so what changed is
// known without asking.
class DamageTracker {
 public:
  // Announces the extension's version and creates the damage object; false (and `why`) when the server
  // refuses.
  bool start(XConnection& conn, std::string* why);
  void stop(XConnection& conn);
  // Takes an event of the connection; false when it is not a damage report.
  bool handle(const xcb_generic_event_t* event);
  bool pending() const { return !_reported.empty(); }
  // The rectangles reported since the last call (root pixels).
  std::vector<Rect> take() { return std::move(_reported); }

 private:
  xcb_damage_damage_t _damage = 0;
  uint8_t _event = 0;
  std::vector<Rect> _reported;
};

}  // namespace brevant::x11
