/*
 * Turns XDamage reports for the root window into a list of rectangles. start() has to run first,
 * since it learns the event code that handle() compares against; handle() then appends one
 * rectangle per report, and they wait there until take() collects them.
 */
#include "Platform/Display/DamageTracker.h"

#include <cstdlib>

namespace brevant::x11 {

bool DamageTracker::start(XConnection& conn, std::string* why) {
  xcb_connection_t* c = conn.get();
  free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));  // before any use
  _damage = xcb_generate_id(c);
  _event = uint8_t(xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY);
  if (auto e = conn.check(xcb_damage_create_checked(c, _damage, conn.root(), XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES))) {
    if (why) *why = "DamageCreate: " + e->text();
    return false;
  }
  return true;
}

void DamageTracker::stop(XConnection& conn) { xcb_damage_destroy(conn.get(), _damage); }

bool DamageTracker::handle(const xcb_generic_event_t* event) {
  // The top bit only marks an event sent by another client through SendEvent, so it is masked off.
  if ((event->response_type & 0x7F) != _event) return false;
  const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
  _reported.push_back(Rect{double(d->area.x), double(d->area.y), double(d->area.width), double(d->area.height)});
  return true;
}

}  // namespace brevant::x11
