/*
 * Presents the monitors of an X server as displays with lasting ids and reports each change to
 * listeners. A watcher thread drains X events, compares the monitor list with its last copy and
 * calls refresh(), which queries the server, matches monitors to known displays by UUID and works
 * out the main display, bounds, mirroring and change flags. The getters answer from that stored
 * state under _mutex and send no X requests. The factory runs refresh() once before it starts the
 * thread, so callers need not wait for the first round.
 */
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/Display/X11Display.h"
#include "Platform/Error.h"
#include "Platform/Media/FourCC.h"
#include "Platform/Uuid.h"
#include "Platform/LogSink.h"

namespace brevant {

namespace {

// Display ids are unique in the process, across backends, so that a cached stream of one server is never
// taken for a display of another.
std::atomic<DisplayId> g_nextDisplayId{1};

// Monitor changes made with `xrandr --setmonitor` raise no event: the list is re-read this often (each
// round is a wake-up and a round trip for as long as the engine runs).
constexpr int kPollMilliseconds = 300;

// The name in the reply has no terminating NUL, so the string is built from its length. A failed
// request gives an empty name.
std::string atomName(xcb_connection_t* c, xcb_atom_t atom) {
  auto r = takeReply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.get()), size_t(xcb_get_atom_name_name_length(r.get())));
}

// High nibble first, two lower-case digits a byte: 0xA5 becomes "a5".
std::string hexOf(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

}  // namespace

// An empty name is passed on as null, which makes xcb use DISPLAY. Throws when there is no
// connection or RANDR is too old, so a returned backend can use the monitor requests.
DisplayBackendPtr makeX11DisplayBackend(const std::string& displayName) {
  auto conn = XConnection::open(displayName.empty() ? nullptr : displayName.c_str());
  if (!conn) throw PlatformException("cannot connect to X display '" + displayName + "'");
  xcb_connection_t* c = conn->get();
  if (!conn->hasExtension(&xcb_randr_id)) throw PlatformException("X server has no RANDR");
  auto v = takeReply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  // Monitors came with RANDR 1.5: 1.4 is refused, 1.5 and 2.0 pass.
  if (!v || (v->major_version == 1 && v->minor_version < 5))
    throw PlatformException("X server has RANDR older than 1.5");
  auto backend = std::make_shared<X11DisplayBackend>(std::move(conn));
  backend->refresh();
  backend->startWatching();
  return backend;
}

X11DisplayBackend::X11DisplayBackend(std::unique_ptr<XConnection> conn) : _conn(std::move(conn)) {
  _displayName = _conn->displayName();
  // If this fails, _wakeFd is -1, which poll() ignores; the thread then notices _stop only when
  // its poll times out.
  _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  xcb_connection_t* c = _conn->get();
  // Events are selected before the first refresh(), so a change between that query and the start
  // of the thread waits in the connection for the first round of watch().
  xcb_randr_select_input(c, _conn->root(),
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY);
  // Other clients (window managers) may own other bits of the root's mask; ours are added by a
  // change of our own client's mask only.
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, _conn->root(), XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
}

X11DisplayBackend::~X11DisplayBackend() {
  // Set before the write, so that the thread finds it true when the eventfd wakes it.
  _stop = true;
  if (_wakeFd >= 0) {
    uint64_t one = 1;
    (void)!write(_wakeFd, &one, sizeof one);
  }
  if (_thread.joinable()) {
    if (_thread.get_id() == std::this_thread::get_id())
      _thread.detach();  // the last owner let go from a callback on the event thread
    else
      _thread.join();
  }
  if (_wakeFd >= 0) close(_wakeFd);
}

void X11DisplayBackend::startWatching() {
  _thread = std::thread([this] { watch(); });
}

// Runs until _stop is set, the connection is lost or poll() fails. The first round compares with
// an empty list, so it calls refresh() once a monitor reply arrives.
void X11DisplayBackend::watch() {
  pthread_setname_np(pthread_self(), "brevant.display");
  xcb_connection_t* c = _conn->get();
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {_wakeFd, POLLIN, 0}};
  std::vector<uint8_t> lastMonitors;
  while (!_stop) {
    // RandR notifications and ConfigureNotify of the root say that something changed; monitors set by
    // hand say nothing, so their list is compared with the last one on every round.
    bool changed = false;
    // The kind of event does not matter, since refresh() reads everything anew; a burst of events
    // costs one refresh.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      changed = true;
      free(e);
    }
    if (_conn->hasError()) {
      PLOG_ERROR("X connection to %s lost; display changes are no longer followed", _displayName.c_str());
      return;
    }
    auto mons = takeReply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, _conn->root(), 1), nullptr));
    if (mons) {
      // The reply less its sequence number and length: the monitors, their geometry and outputs.
      const size_t size = 32 + size_t(mons->length) * 4;
      const auto* bytes = reinterpret_cast<const uint8_t*>(mons.get());
      std::vector<uint8_t> now(bytes + 8, bytes + size);
      if (now != lastMonitors) changed = true;
      lastMonitors = std::move(now);
    }
    if (changed) refresh();
    if (_stop) break;
    // The timeout also limits how long an event can go unseen that was read off the socket along
    // with a reply: it sits in xcb's queue, where poll() does not see it.
    int r = poll(fds, 2, kPollMilliseconds);
    if (r < 0 && errno != EINTR) return;
  }
}

// Asks the server only and touches no stored state, so refresh() can call it without holding
// _mutex during the round trips. An empty result can mean a failed request as well as no monitors.
std::vector<X11DisplayBackend::Monitor> X11DisplayBackend::queryMonitors() {
  xcb_connection_t* c = _conn->get();
  std::vector<Monitor> out;
  auto geo = takeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, _conn->root()), nullptr));
  if (!geo) return out;
  const Rect rootRect{0, 0, double(geo->width), double(geo->height)};
  auto res = takeReply(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, _conn->root()), nullptr));
  auto mons = takeReply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, _conn->root(), 1), nullptr));
  if (!mons) return out;
  // The 1 asks for the atom only if it exists already; otherwise the reply holds XCB_ATOM_NONE and
  // the property is not queried below.
  auto edidAtom = takeReply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, 4, "EDID"), nullptr));
  for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    Monitor mon;
    mon.primary = m->primary != 0;
    mon.automatic = m->automatic != 0;
    // Clipped to the root, as there are no pixels outside it: a monitor 1920 wide at x = 1000 on a
    // root 1920 wide keeps a width of 920.
    mon.root = Rect{double(m->x), double(m->y), double(m->width), double(m->height)}.intersection(rootRect);
    if (mon.root.isNull()) mon.root = Rect{};
    const std::string name = atomName(c, m->name);
    std::string outputsKey;
    std::string edid;
    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(m);
    const int nOutputs = xcb_randr_monitor_info_outputs_length(m);
    bool refreshFound = false;
    for (int i = 0; i < nOutputs; ++i) {
      auto oi = takeReply(xcb_randr_get_output_info_reply(
          c, xcb_randr_get_output_info(c, outputs[i], XCB_CURRENT_TIME), nullptr));
      if (!oi) continue;
      // Output names are joined in the server's order, such as "DP-1+DP-2". They count for the
      // identity only when no output has an EDID.
      outputsKey += (outputsKey.empty() ? "" : "+") +
                    std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(oi.get())),
                                size_t(xcb_randr_get_output_info_name_length(oi.get())));
      // The first output that has an EDID names the monitor. The length of 64 is in units of 4
      // bytes, so at most 256 bytes are read, or 512 hex digits.
      if (edid.empty() && edidAtom && edidAtom->atom != XCB_ATOM_NONE) {
        auto prop = takeReply(xcb_randr_get_output_property_reply(
            c, xcb_randr_get_output_property(c, outputs[i], edidAtom->atom, XCB_ATOM_ANY, 0, 64, 0, 0),
            nullptr));
        if (prop && prop->num_items > 0)
          edid = hexOf(xcb_randr_get_output_property_data(prop.get()),
                       size_t(xcb_randr_get_output_property_data_length(prop.get())));
      }
      // The rate comes from the first output whose CRTC runs a listed mode; further outputs of the
      // same monitor do not change it.
      if (!refreshFound && oi->crtc != XCB_NONE && res) {
        auto ci = takeReply(xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, oi->crtc, XCB_CURRENT_TIME), nullptr));
        if (ci) {
          const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res.get());
          const int nModes = xcb_randr_get_screen_resources_current_modes_length(res.get());
          for (int k = 0; k < nModes; ++k) {
            if (modes[k].id != ci->mode) continue;
            // Pixels per second over pixels per full scan, blanking included: 148500000 / (2200 *
            // 1125) = 60 Hz.
            const double total = double(modes[k].htotal) * double(modes[k].vtotal);
            if (modes[k].dot_clock > 0 && total > 0) mon.refresh = double(modes[k].dot_clock) / total;
            refreshFound = true;
          }
        }
      }
    }
    // Whatever is not a positive finite number becomes 60, so that users of the rate can divide by
    // it.
    if (!(mon.refresh > 0) || !std::isfinite(mon.refresh)) mon.refresh = 60.0;
    // The key decides which display this is: refresh() matches by the UUID made from it, so a
    // changed key means a new display id. The monitor's name is part of both forms, which keeps
    // two panels with equal EDIDs apart.
    mon.key = edid.empty() ? "brevant-display:output=" + outputsKey + ";monitor=" + name
                           : "brevant-display:edid=" + edid + ";monitor=" + name;
    mon.uuid = makeNameUuidString(mon.key);
    out.push_back(std::move(mon));
  }
  return out;
}

// _refreshMutex is held to the end, callbacks included, so that reports of two refreshes do not
// mix. _mutex covers only the update of the state: callbacks may use the getters, but must not
// call refresh(), which would lock _refreshMutex again.
void X11DisplayBackend::refresh() {
  std::lock_guard<std::mutex> refreshLock(_refreshMutex);
  std::vector<Monitor> mons = queryMonitors();
  // With the connection lost the list is worthless; the last known state stays rather than every
  // display being reported as removed.
  if (_conn->hasError()) return;

  std::vector<std::pair<DisplayId, uint32_t>> reports;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // The old state is copied whole, for the comparison that yields the flags below.
    std::map<DisplayId, Known> before = _known;
    std::map<std::string, DisplayId> byUuid;
    // Displays that are offline are included, so a monitor that comes back gets its former id.
    for (auto& [id, k] : _known) byUuid[k.uuid] = id;

    std::vector<DisplayId> order;
    for (Monitor& m : mons) {
      auto f = byUuid.find(m.uuid);
      DisplayId id;
      if (f == byUuid.end()) {
        id = g_nextDisplayId.fetch_add(1);
        // Starts offline; the loop after this one sets `online` for all displays at once.
        _known[id] = Known{id, m.uuid, false, {}, kNullDisplayId, {}};
        byUuid[m.uuid] = id;
      } else {
        id = f->second;
      }
      if (std::find(order.begin(), order.end(), id) != order.end()) continue;  // two monitors, one name
      order.push_back(id);
      _known[id].monitor = m;
    }
    // Nothing is erased from _known: a display that went away keeps its id, UUID and last monitor.
    for (auto& [id, k] : _known) k.online = std::find(order.begin(), order.end(), id) != order.end();

    // The main display: the primary monitor, else the first monitor of an output, else the first one.
    DisplayId main = order.empty() ? kNullDisplayId : order.front();
    for (DisplayId id : order)
      if (_known[id].monitor.automatic) {
        main = id;
        break;
      }
    for (DisplayId id : order)
      if (_known[id].monitor.primary) {
        main = id;
        break;
      }
    _main = main;
    // Bounds are relative to the main display, which is therefore at 0,0. With the main display at
    // root x = 1920, one at root x = 0 gets x = -1920. monitor.root stays in root pixels for
    // grabbing.
    const Rect origin = main ? _known[main].monitor.root : Rect{};
    // Mirroring: displays of the same geometry show the same pixels; the main display (else the first of
    // them) is the one the others mirror.
    std::vector<DisplayId> priority{main};
    for (DisplayId id : order)
      if (id != main) priority.push_back(id);
    for (DisplayId id : order) {
      Known& k = _known[id];
      k.bounds = k.monitor.root.offsetBy(-origin.x, -origin.y);
      k.mirrorOf = kNullDisplayId;
      // Empty rectangles would equal each other and pass for mirrors.
      if (k.monitor.root.isEmpty()) continue;
      for (DisplayId p : priority) {
        if (p == id) break;  // nothing before it has its geometry: it is a master itself
        // The first match in priority order wins, so there are no chains: of A, B and C with one
        // geometry and A the main display, both B and C mirror A.
        if (_known[p].monitor.root == k.monitor.root) {
          k.mirrorOf = p;
          break;
        }
      }
    }
    // mirrorsDisplay() does not look at `online`, so the old value has to go here.
    for (auto& [id, k] : _known)
      if (!k.online) k.mirrorOf = kNullDisplayId;
    _order = order;

    for (auto& [id, k] : _known) {
      auto b = before.find(id);
      const bool wasOnline = b != before.end() && b->second.online;
      uint32_t flags = 0;
      if (k.online && !wasOnline) flags |= DisplayChange::add;
      if (!k.online && wasOnline) flags |= DisplayChange::remove;
      if (k.online && wasOnline) {
        const Known& o = b->second;
        // As the origin is the main display, a new main display can report others as moved
        // although their place on the root is the same.
        if (o.bounds.x != k.bounds.x || o.bounds.y != k.bounds.y) flags |= DisplayChange::moved;
        if (o.bounds.width != k.bounds.width || o.bounds.height != k.bounds.height)
          flags |= DisplayChange::setMode | DisplayChange::desktopShapeChanged;
        if (!o.mirrorOf && k.mirrorOf) flags |= DisplayChange::mirror;
        if (o.mirrorOf && !k.mirrorOf) flags |= DisplayChange::unMirror;
        if (o.monitor.primary != k.monitor.primary) flags |= DisplayChange::setMain;
      } else if (k.online && k.mirrorOf) {
        // A display that has just come online as a mirror reports add and mirror together.
        flags |= DisplayChange::mirror;
      }
      if (flags) reports.emplace_back(id, flags);
    }
  }
  if (reports.empty()) return;
  // Every changed display gets beginConfiguration before the first real change is reported. The
  // state is already the new one by then, so a getter called from the begin callback returns new
  // values.
  for (auto& [id, flags] : reports) {
    PLOG_DEBUG("display %u changes: 0x%X", id, flags);
    DisplayBackend::notifyReconfiguration(this, id, DisplayChange::beginConfiguration);
  }
  for (auto& [id, flags] : reports) DisplayBackend::notifyReconfiguration(this, id, flags);
}

std::vector<DisplayId> X11DisplayBackend::onlineDisplays() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _order;
}

DisplayId X11DisplayBackend::mainDisplay() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _main;
}

Rect X11DisplayBackend::bounds(DisplayId display) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _known.find(display);
  if (it == _known.end() || !it->second.online) return Rect{};
  return it->second.bounds;
}

// The size is in root pixels, after clipping. No mode is given for a display that is unknown,
// offline or empty.
std::optional<DisplayMode> X11DisplayBackend::currentMode(DisplayId display) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _known.find(display);
  if (it == _known.end() || !it->second.online || it->second.monitor.root.isEmpty()) return std::nullopt;
  const Known& k = it->second;
  return DisplayMode{int(k.monitor.root.width), int(k.monitor.root.height), k.monitor.refresh};
}

DisplayId X11DisplayBackend::mirrorsDisplay(DisplayId display) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _known.find(display);
  return it == _known.end() ? kNullDisplayId : it->second.mirrorOf;
}

// Unlike bounds() and currentMode(), this answers for offline displays too.
std::optional<std::string> X11DisplayBackend::uuidFromDisplayId(DisplayId display) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _known.find(display);
  if (it == _known.end()) return std::nullopt;
  return it->second.uuid;
}

// The argument may be in either case: it is made upper-case and then compared exactly with the
// stored UUIDs. Only online displays are found.
DisplayId X11DisplayBackend::displayIdFromUuid(const std::string& uuid) {
  std::string upper = uuid;
  for (char& ch : upper) ch = char(toupper(static_cast<unsigned char>(ch)));
  std::lock_guard<std::mutex> lock(_mutex);
  for (auto& [id, k] : _known)
    if (k.online && k.uuid == upper) return id;
  return kNullDisplayId;
}

// The place in root pixels, as grabbing needs it, whereas bounds() is relative to the main
// display.
std::optional<Rect> X11DisplayBackend::rootRect(DisplayId display) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _known.find(display);
  if (it == _known.end() || !it->second.online || it->second.monitor.root.isEmpty()) return std::nullopt;
  return it->second.monitor.root;
}

DisplayStreamPtr X11DisplayBackend::createDisplayStream(DisplayId display, int outputWidth, int outputHeight,
                                                        int32_t pixelFormat, const DisplayStreamProperties& props,
                                                        DispatchQueuePtr queue, DisplayStreamFrameHandler handler) {
  if (outputWidth <= 0 || outputHeight <= 0 || !queue || !handler) return nullptr;
  if (uint32_t(pixelFormat) != kCVPixelFormatType_32BGRA) return nullptr;
  // A known display that is offline passes: its stream runs without grabbing until rootRect() has
  // a value again.
  if (!uuidFromDisplayId(display)) return nullptr;
  // The stream gets a shared pointer, so the backend lives at least as long as its streams.
  return makeX11DisplayStream(shared_from_this(), display, outputWidth, outputHeight, props, std::move(queue),
                              std::move(handler));
}

}  // namespace brevant
