#include "Platform/Window/HostWindows.h"

#include <fcntl.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "Platform/Display/XConnection.h"
#include "Platform/LogSink.h"

namespace brevant {

namespace {

// Motif window-manager hints (_MOTIF_WM_HINTS): five CARDINALs.
constexpr uint32_t MwmHintsFunctions = 1, MwmHintsDecorations = 2;
constexpr uint32_t MwmFuncAll = 1, MwmFuncResize = 2, MwmFuncMove = 4, MwmFuncMinimize = 8,
                   MwmFuncMaximize = 16, MwmFuncClose = 32;
constexpr uint32_t MwmDecorAll = 1, MwmDecorBorder = 2, MwmDecorResizeH = 4, MwmDecorTitle = 8,
                   MwmDecorMenu = 16, MwmDecorMinimize = 32, MwmDecorMaximize = 64;

constexpr const char* kLevelProperty = "_BREVANT_WINDOW_LEVEL";

// _NET_WM_STATE client message actions.
constexpr uint32_t NetWmStateRemove = 0, NetWmStateAdd = 1;

std::array<uint32_t, 5> motifHintsFor(uint32_t mask) {
  uint32_t functions = MwmFuncMove, decorations = MwmDecorBorder;
  const bool titled = mask & WindowStyleTitled;
  if (titled) decorations |= MwmDecorTitle | MwmDecorMenu;
  if (mask & WindowStyleClosable) functions |= MwmFuncClose;
  if (mask & WindowStyleMiniaturizable) {
    functions |= MwmFuncMinimize;
    if (titled) decorations |= MwmDecorMinimize;
  }
  if (mask & WindowStyleResizable) {
    functions |= MwmFuncResize | MwmFuncMaximize;
    // Window managers keep the title bar of a window that asks for resize handles without one (they
    // drop decorations only when neither is asked for); an untitled window stays resizable by its
    // functions and border.
    if (titled) decorations |= MwmDecorResizeH | MwmDecorMaximize;
  }
  return {MwmHintsFunctions | MwmHintsDecorations, functions, decorations, 0, 0};
}

uint32_t maskFromMotifHints(const uint32_t* h, size_t n) {
  const uint32_t flags = n > 0 ? h[0] : 0;
  const uint32_t functions = (flags & MwmHintsFunctions) && n > 1 ? h[1] : MwmFuncAll;
  const uint32_t decorations = (flags & MwmHintsDecorations) && n > 2 ? h[2] : MwmDecorAll;
  // With the "all" bit set, the other bits name what is taken away.
  auto has = [](uint32_t bits, uint32_t all, uint32_t bit) {
    return (bits & all) ? (bits & bit) == 0 : (bits & bit) != 0;
  };
  uint32_t mask = 0;
  if (has(decorations, MwmDecorAll, MwmDecorTitle)) mask |= WindowStyleTitled;
  if (has(functions, MwmFuncAll, MwmFuncClose)) mask |= WindowStyleClosable;
  if (has(functions, MwmFuncAll, MwmFuncMinimize)) mask |= WindowStyleMiniaturizable;
  if (has(functions, MwmFuncAll, MwmFuncResize)) mask |= WindowStyleResizable;
  return mask;
}

uint32_t internAtom(XConnection& x, const char* name) {
  auto r =
      takeReply(xcb_intern_atom_reply(x.get(), xcb_intern_atom(x.get(), 0, strlen(name), name), nullptr));
  return r ? r->atom : uint32_t(XCB_ATOM_NONE);
}

std::optional<uint32_t> readCardinal(XConnection& x, uint32_t window, uint32_t property, uint32_t type) {
  xcb_generic_error_t* e = nullptr;
  auto r = takeReply(
      xcb_get_property_reply(x.get(), xcb_get_property(x.get(), 0, window, property, type, 0, 1), &e));
  free(e);
  if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
  uint32_t v;
  memcpy(&v, xcb_get_property_value(r.get()), 4);
  return v;
}

// The 32-bit values of a property reply (none for an absent property or another format).
std::vector<uint32_t> values32(const xcb_get_property_reply_t* r) {
  if (!r || r->format != 32) return {};
  const auto* p = static_cast<const uint32_t*>(xcb_get_property_value(r));
  return {p, p + xcb_get_property_value_length(r) / 4};
}

void sendRootMessage(XConnection& x, uint32_t window, uint32_t type, std::array<uint32_t, 5> data) {
  xcb_client_message_event_t msg{};
  msg.response_type = XCB_CLIENT_MESSAGE;
  msg.format = 32;
  msg.window = window;
  msg.type = type;
  std::copy(data.begin(), data.end(), msg.data.data32);
  xcb_send_event(x.get(), 0, x.root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&msg));
}

bool windowManagerRuns(XConnection& x) {
  // The manager's check window names itself (a stale property of a manager gone names no window).
  const uint32_t check = internAtom(x, "_NET_SUPPORTING_WM_CHECK");
  auto w = readCardinal(x, x.root(), check, XCB_ATOM_WINDOW);
  return w && readCardinal(x, *w, check, XCB_ATOM_WINDOW) == w;
}

// See HostWindows::waitForWindowManager. The connection's other events meanwhile go to `other`, which
// must not free them.
bool awaitWindowManager(XConnection& x, const std::function<void(xcb_generic_event_t*)>& other) {
  if (!windowManagerRuns(x)) return false;
  const uint32_t extents = internAtom(x, "_NET_FRAME_EXTENTS");
  const xcb_window_t probe = xcb_generate_id(x.get());
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(x.get(), XCB_COPY_FROM_PARENT, probe, x.root(), -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  sendRootMessage(x, probe, internAtom(x, "_NET_REQUEST_FRAME_EXTENTS"), {0, 0, 0, 0, 0});
  xcb_flush(x.get());
  bool answered = false;
  pollfd fd{xcb_get_file_descriptor(x.get()), POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!x.hasError()) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(x.get())) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && p->window == probe)
        answered |= p->atom == extents;
      else
        other(ev);
      free(ev);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (answered || left.count() <= 0) break;
    poll(&fd, 1, static_cast<int>(left.count()));
  }
  xcb_destroy_window(x.get(), probe);
  xcb_flush(x.get());
  return answered;
}

// The child of the root that holds `window`: a reparenting window manager's frame, or the window itself.
std::optional<uint32_t> frameOf(XConnection& x, uint32_t window) {
  uint32_t w = window;
  for (int depth = 0; depth < 64; ++depth) {
    xcb_generic_error_t* e = nullptr;
    auto r = takeReply(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), w), &e));
    free(e);
    if (!r) return std::nullopt;
    if (r->parent == r->root || r->parent == XCB_WINDOW_NONE) return w;
    w = r->parent;
  }
  return std::nullopt;
}

// The root's children, back-most first.
std::vector<uint32_t> rootStacking(XConnection& x) {
  auto tree = takeReply(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr));
  if (!tree) return {};
  const xcb_window_t* c = xcb_query_tree_children(tree.get());
  return {c, c + xcb_query_tree_children_length(tree.get())};
}

void raiseWindow(XConnection& x, uint32_t window) {
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(x.get(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
}

// A window with a level above 0; `position` among the root's children, -1 when it is not viewable.
struct LevelledWindow {
  uint32_t id;
  int level;
  int position;
};

// Those of `windows` whose level property is above 0, back-most first (the ones not viewable first);
// with `aboveState`, only those the window manager keeps in its above layer (_NET_WM_STATE_ABOVE).
// `gone` receives the ids that name no window any more.
std::vector<LevelledWindow> levelledStacking(XConnection& x, const std::vector<uint32_t>& windows,
                                             bool aboveState, std::vector<uint32_t>* gone = nullptr) {
  const uint32_t levelAtom = internAtom(x, kLevelProperty), stateAtom = internAtom(x, "_NET_WM_STATE"),
                 aboveAtom = internAtom(x, "_NET_WM_STATE_ABOVE");
  struct Cookies {
    xcb_get_property_cookie_t level, state;
    xcb_get_window_attributes_cookie_t attrs;
  };
  std::vector<Cookies> cookies;
  for (uint32_t w : windows)
    cookies.push_back({xcb_get_property(x.get(), 0, w, levelAtom, XCB_ATOM_CARDINAL, 0, 1),
                       xcb_get_property(x.get(), 0, w, stateAtom, XCB_ATOM_ATOM, 0, 64),
                       xcb_get_window_attributes(x.get(), w)});
  std::vector<LevelledWindow> out;
  std::vector<uint32_t> frames;
  for (size_t i = 0; i < windows.size(); ++i) {
    xcb_generic_error_t* e = nullptr;
    auto level = takeReply(xcb_get_property_reply(x.get(), cookies[i].level, &e));
    free(std::exchange(e, nullptr));
    auto state = takeReply(xcb_get_property_reply(x.get(), cookies[i].state, &e));
    free(std::exchange(e, nullptr));
    auto attrs = takeReply(xcb_get_window_attributes_reply(x.get(), cookies[i].attrs, &e));
    free(e);
    if (!attrs) {
      if (gone) gone->push_back(windows[i]);
      continue;
    }
    int32_t v = 0;
    if (level && level->format == 32 && xcb_get_property_value_length(level.get()) >= 4)
      memcpy(&v, xcb_get_property_value(level.get()), 4);
    if (v <= 0) continue;
    if (aboveState) {
      const auto states = values32(state.get());
      if (std::find(states.begin(), states.end(), aboveAtom) == states.end()) continue;
    }
    std::optional<uint32_t> frame;
    if (attrs->map_state == XCB_MAP_STATE_VIEWABLE) frame = frameOf(x, windows[i]);
    out.push_back({windows[i], v, -1});
    frames.push_back(frame.value_or(XCB_WINDOW_NONE));
  }
  const auto stacking = rootStacking(x);
  for (size_t i = 0; i < out.size(); ++i) {
    auto it = std::find(stacking.begin(), stacking.end(), frames[i]);
    if (frames[i] != XCB_WINDOW_NONE && it != stacking.end()) out[i].position = int(it - stacking.begin());
  }
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.position < b.position; });
  return out;
}

// What to raise, in turn, so that among the viewable windows of `stacking` (back-most first) a higher
// level is in front of every lower one and windows of one level keep their order: in level order, from
// the first window that has one of a lower level in front of it on.
std::vector<uint32_t> raisesForLevelOrder(const std::vector<LevelledWindow>& stacking) {
  std::vector<LevelledWindow> shown;
  std::copy_if(stacking.begin(), stacking.end(), std::back_inserter(shown),
               [](auto& w) { return w.position >= 0; });
  auto byLevel = shown;
  std::stable_sort(byLevel.begin(), byLevel.end(), [](auto& a, auto& b) { return a.level < b.level; });
  std::vector<uint32_t> raises;
  for (const auto& w : byLevel) {
    const bool covered = std::any_of(shown.begin(), shown.end(),
                                     [&](auto& o) { return o.level < w.level && o.position > w.position; });
    if (covered || !raises.empty()) raises.push_back(w.id);
  }
  return raises;
}

}  // namespace

// Owns a connection of its own and one thread. The thread waits for DestroyNotify of the watched windows
// and keeps the windows given a level above 0 in their level order: while they have more than one level,
// it looks at every change of the root's stacking and raises again, lower levels first, the windows that
// went behind one of a lower level. A restacking and its handling by the window manager are done under
// one lock, so that it never acts on a stacking still in flight from the owner's orderFront.
//
// A window manager erases the state of a window that is withdrawn (hidden) and reads it again when the
// window is mapped. So a window whose state or WM_STATE it deleted gets its above state back while its
// level is above 0: written onto the withdrawn window, so that it is mapped straight into the above layer,
// and once it is managed again asked of the manager, in case the manager read the state before the write.
class HostWindows::Watcher {
 public:
  static std::shared_ptr<Watcher> start(const std::string& displayName) {
    auto x = XConnection::open(displayName.empty() ? nullptr : displayName.c_str());
    if (!x) return nullptr;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    auto w = std::shared_ptr<Watcher>(new Watcher(std::move(x), fds[0], fds[1]));
    w->_thread = std::thread([raw = w.get()] { raw->run(); });
    return w;
  }

  ~Watcher() {
    _stop = true;
    wake();
    if (_thread.joinable()) _thread.join();
    close(_wakeRead);
    close(_wakeWrite);
  }

  bool watch(uint32_t window, std::function<void()> handler) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _handlers[window].push_back(std::move(handler));
    }
    auto err = _x->check(selectStructure(window));
    // The check may have read the watcher's events off the socket: let the thread look again.
    wake();
    if (err) {
      std::lock_guard<std::mutex> lock(_mutex);
      auto it = _handlers.find(window);
      if (it != _handlers.end() && !it->second.empty()) it->second.pop_back();
      if (it != _handlers.end() && it->second.empty()) _handlers.erase(it);
      return false;
    }
    return true;
  }

  // The level of `window` was set: it is kept in order from now on, until it is destroyed, and the order
  // is looked at again.
  void levelChanged(uint32_t window) {
    bool added;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      added = _levelled.insert(window).second;
      _levelsChanged = true;
    }
    if (added) _x->check(selectStructure(window));
    wake();
  }

  std::vector<uint32_t> levelled() {
    std::lock_guard<std::mutex> lock(_mutex);
    return {_levelled.begin(), _levelled.end()};
  }

  // Held while a stacking is changed and the window manager handles it.
  std::unique_lock<std::mutex> lockRestacking() { return std::unique_lock<std::mutex>(_restacking); }

 private:
  Watcher(std::unique_ptr<XConnection> x, int r, int w)
      : _x(std::move(x)),
        _wakeRead(r),
        _wakeWrite(w),
        _stackingAtom(internAtom(*_x, "_NET_CLIENT_LIST_STACKING")),
        _netStateAtom(internAtom(*_x, "_NET_WM_STATE")),
        _wmStateAtom(internAtom(*_x, "WM_STATE")),
        _aboveAtom(internAtom(*_x, "_NET_WM_STATE_ABOVE")),
        _levelAtom(internAtom(*_x, kLevelProperty)) {}

  // Destruction, and the states a window manager keeps on a window while it manages it.
  xcb_void_cookie_t selectStructure(uint32_t window) {
    const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    return xcb_change_window_attributes_checked(_x->get(), window, XCB_CW_EVENT_MASK, &events);
  }

  void wake() {
    const char c = 1;
    [[maybe_unused]] auto n = write(_wakeWrite, &c, 1);
  }

  // Notes what an event asks for; closes are run later, outside the restacking lock.
  void note(xcb_generic_event_t* ev) {
    switch (ev->response_type & 0x7f) {
      case XCB_DESTROY_NOTIFY: {
        auto* d = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
        if (d->window == d->event) _destroyed.push_back(d->window);
        break;
      }
      // Changes among the root's children (the watched windows' own notices come too).
      case XCB_CONFIGURE_NOTIFY:
        _restacked |= reinterpret_cast<xcb_configure_notify_event_t*>(ev)->event == _x->root();
        break;
      case XCB_MAP_NOTIFY:
        _restacked |= reinterpret_cast<xcb_map_notify_event_t*>(ev)->event == _x->root();
        break;
      case XCB_REPARENT_NOTIFY:
        _restacked |= reinterpret_cast<xcb_reparent_notify_event_t*>(ev)->event == _x->root();
        break;
      case XCB_CIRCULATE_NOTIFY:
        _restacked |= reinterpret_cast<xcb_circulate_notify_event_t*>(ev)->event == _x->root();
        break;
      case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (p->window == _x->root()) {
          _restacked |= p->atom == _stackingAtom;
        } else if (p->atom == _netStateAtom || p->atom == _wmStateAtom) {
          // A change of state may take a window into or out of the above layer.
          _restacked |= p->atom == _netStateAtom;
          _statesChanged = true;
          if (p->state == XCB_PROPERTY_DELETE) _withdrawn.insert(p->window);
        }
        break;
      }
    }
  }

  void run() {
    pollfd fds[2] = {{xcb_get_file_descriptor(_x->get()), POLLIN, 0}, {_wakeRead, POLLIN, 0}};
    while (!_stop) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(_x->get())) {
        note(ev);
        free(ev);
      }
      for (uint32_t w : std::exchange(_destroyed, {})) closed(w);
      if (_x->hasError()) {
        PLOG_ERROR("X connection of the window watcher lost");
        return;
      }
      {
        std::lock_guard<std::mutex> lock(_mutex);
        _restacked |= std::exchange(_levelsChanged, false);
      }
      if (std::exchange(_statesChanged, false) && !_withdrawn.empty()) restoreAboveStates();
      if (std::exchange(_restacked, false)) {
        // Its replies may have read further events off the socket: look at them before waiting.
        keepLevelOrder();
        continue;
      }
      poll(fds, 2, -1);
      char buf[64];
      while (read(_wakeRead, buf, sizeof buf) > 0) {
      }
    }
  }

  void keepLevelOrder() {
    auto lock = lockRestacking();
    std::vector<uint32_t> gone;
    const auto stacking = levelledStacking(*_x, levelled(), true, &gone);
    if (!gone.empty()) {
      std::lock_guard<std::mutex> l(_mutex);
      for (uint32_t w : gone) _levelled.erase(w);
    }
    auto raises = raisesForLevelOrder(stacking);
    // A window manager that does not follow (another client stacking against us) is not fought.
    if (!raises.empty() && raises == _lastRaises) {
      if (++_repeats == kMaxRepeats)
        PLOG_ERROR("window levels: the window manager keeps a lower level in front");
    } else {
      _repeats = 0;
    }
    _lastRaises = raises;
    if (_repeats < kMaxRepeats)
      for (uint32_t w : raises) raiseWindow(*_x, w);
    // The root's stacking matters only while there is an order to keep.
    const bool severalLevels = std::any_of(stacking.begin(), stacking.end(),
                                           [&](auto& w) { return w.level != stacking.front().level; });
    if (severalLevels != _watchingRoot) {
      const uint32_t events =
          severalLevels ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE : 0;
      xcb_change_window_attributes(_x->get(), _x->root(), XCB_CW_EVENT_MASK, &events);
      _watchingRoot = severalLevels;
    }
    xcb_flush(_x->get());
    if (!raises.empty()) awaitWindowManager(*_x, [this](xcb_generic_event_t* ev) { note(ev); });
  }

  // For the windows in `_withdrawn`: see the class comment. The states are read and written under a grab
  // of the server, so that neither a level set meanwhile on another connection nor the manager's reading
  // of the state falls between. A window stays in `_withdrawn` until it is managed again.
  void restoreAboveStates() {
    const bool manager = windowManagerRuns(*_x);
    auto lock = lockRestacking();
    xcb_grab_server(_x->get());
    struct Cookies {
      uint32_t window;
      xcb_get_property_cookie_t level, netState, wmState;
      xcb_get_window_attributes_cookie_t attrs;
    };
    std::vector<Cookies> cookies;
    for (uint32_t w : _withdrawn)
      cookies.push_back({w, xcb_get_property(_x->get(), 0, w, _levelAtom, XCB_ATOM_CARDINAL, 0, 1),
                         xcb_get_property(_x->get(), 0, w, _netStateAtom, XCB_ATOM_ATOM, 0, 64),
                         xcb_get_property(_x->get(), 0, w, _wmStateAtom, _wmStateAtom, 0, 1),
                         xcb_get_window_attributes(_x->get(), w)});
    bool asked = false;
    for (const auto& c : cookies) {
      xcb_generic_error_t* e = nullptr;
      auto level = takeReply(xcb_get_property_reply(_x->get(), c.level, &e));
      free(std::exchange(e, nullptr));
      auto netState = takeReply(xcb_get_property_reply(_x->get(), c.netState, &e));
      free(std::exchange(e, nullptr));
      auto wmState = takeReply(xcb_get_property_reply(_x->get(), c.wmState, &e));
      free(std::exchange(e, nullptr));
      auto attrs = takeReply(xcb_get_window_attributes_reply(_x->get(), c.attrs, &e));
      free(e);
      const auto levels = values32(level.get());
      if (!attrs || levels.empty() || static_cast<int32_t>(levels[0]) <= 0) {
        _withdrawn.erase(c.window);
        continue;
      }
      auto states = values32(netState.get());
      const auto wm = values32(wmState.get());
      if (manager && !wm.empty() && wm[0] != 0 /* WithdrawnState */) {
        sendRootMessage(*_x, c.window, _netStateAtom,
                        {NetWmStateAdd, _aboveAtom, 0, 1 /* an application */, 0});
        asked = true;
        _withdrawn.erase(c.window);
      } else if (std::find(states.begin(), states.end(), _aboveAtom) == states.end()) {
        states.push_back(_aboveAtom);
        xcb_change_property(_x->get(), XCB_PROP_MODE_REPLACE, c.window, _netStateAtom, XCB_ATOM_ATOM, 32,
                            states.size(), states.data());
      }
    }
    xcb_ungrab_server(_x->get());
    xcb_flush(_x->get());
    if (asked) awaitWindowManager(*_x, [this](xcb_generic_event_t* ev) { note(ev); });
  }

  void closed(uint32_t window) {
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_levelled.erase(window)) _levelsChanged = true;
      _withdrawn.erase(window);
      auto it = _handlers.find(window);
      if (it == _handlers.end()) return;
      handlers = std::move(it->second);
      _handlers.erase(it);
    }
    for (auto& h : handlers) h();
  }

  static constexpr int kMaxRepeats = 3;
  std::unique_ptr<XConnection> _x;
  int _wakeRead, _wakeWrite;
  const uint32_t _stackingAtom, _netStateAtom, _wmStateAtom, _aboveAtom, _levelAtom;
  std::atomic<bool> _stop{false};
  std::mutex _restacking;
  std::mutex _mutex;
  std::map<uint32_t, std::vector<std::function<void()>>> _handlers;
  std::set<uint32_t> _levelled;
  bool _levelsChanged = false;
  // The thread's own.
  bool _restacked = false;
  bool _statesChanged = false;
  std::set<uint32_t> _withdrawn;
  std::vector<uint32_t> _destroyed;
  bool _watchingRoot = false;
  std::vector<uint32_t> _lastRaises;
  int _repeats = 0;
  std::thread _thread;
};

HostWindows::HostWindows(std::string displayName, pid_t pid)
    : _displayName(std::move(displayName)), _pid(pid) {}

HostWindows::~HostWindows() = default;

XConnection* HostWindows::connection() {
  if (_x && _x->hasError()) _x.reset();
  if (!_x && !_triedConnect) {
    _x = XConnection::open(_displayName.empty() ? nullptr : _displayName.c_str());
    if (!_x) PLOG_ERROR("cannot reach the X server for the host's windows");
    // A lost connection is tried again at the next use, a server that never answered is not.
    _triedConnect = !_x;
  }
  return _x.get();
}

uint32_t HostWindows::atom(const char* name) {
  auto* x = connection();
  return x ? internAtom(*x, name) : uint32_t(XCB_ATOM_NONE);
}

bool HostWindows::exists(uint32_t window) {
  auto* x = connection();
  if (!x || window == 0) return false;
  xcb_generic_error_t* e = nullptr;
  auto r =
      takeReply(xcb_get_window_attributes_reply(x->get(), xcb_get_window_attributes(x->get(), window), &e));
  free(e);
  return r != nullptr;
}

std::optional<uint32_t> HostWindows::cardinal(uint32_t window, uint32_t property, uint32_t type) {
  auto* x = connection();
  return x ? readCardinal(*x, window, property, type) : std::nullopt;
}

std::optional<uint32_t> HostWindows::styleMask(uint32_t window) {
  if (!exists(window)) return std::nullopt;
  if (auto own = cardinal(window, atom("_BREVANT_STYLE_MASK"))) return own;
  auto* x = connection();
  const uint32_t motif = atom("_MOTIF_WM_HINTS");
  xcb_generic_error_t* e = nullptr;
  auto r = takeReply(
      xcb_get_property_reply(x->get(), xcb_get_property(x->get(), 0, window, motif, motif, 0, 5), &e));
  free(e);
  if (r && r->format == 32 && xcb_get_property_value_length(r.get()) >= 4) {
    const size_t n = xcb_get_property_value_length(r.get()) / 4;
    return maskFromMotifHints(static_cast<const uint32_t*>(xcb_get_property_value(r.get())), n);
  }
  return kDefaultWindowStyle;
}

bool HostWindows::setStyleMask(uint32_t window, uint32_t mask) {
  if (!exists(window)) return false;
  auto* x = connection();
  const uint32_t motif = atom("_MOTIF_WM_HINTS");
  const auto hints = motifHintsFor(mask);
  xcb_change_property(x->get(), XCB_PROP_MODE_REPLACE, window, motif, motif, 32, hints.size(), hints.data());
  auto err = x->check(xcb_change_property_checked(
      x->get(), XCB_PROP_MODE_REPLACE, window, atom("_BREVANT_STYLE_MASK"), XCB_ATOM_CARDINAL, 32, 1, &mask));
  if (err) PLOG_ERROR("setting the style of window 0x%x failed: %s", window, err->text().c_str());
  return !err;
}

std::optional<int> HostWindows::level(uint32_t window) {
  if (!exists(window)) return std::nullopt;
  auto v = cardinal(window, atom(kLevelProperty));
  return v ? static_cast<int>(static_cast<int32_t>(*v)) : 0;
}

bool HostWindows::windowManagerRunning() {
  auto* x = connection();
  return x && windowManagerRuns(*x);
}

bool HostWindows::managed(uint32_t window) {
  // ICCCM: a window manager keeps WM_STATE (Normal 1 or Iconic 3) on the windows it manages.
  const uint32_t wmState = atom("WM_STATE");
  auto state = cardinal(window, wmState, wmState);
  return state && *state != 0 && windowManagerRunning();
}

void HostWindows::sendToRoot(uint32_t window, uint32_t type, std::array<uint32_t, 5> data) {
  sendRootMessage(*connection(), window, type, data);
}

bool HostWindows::setNetState(uint32_t window, uint32_t stateAtom, bool on) {
  auto* x = connection();
  const uint32_t netState = atom("_NET_WM_STATE");
  // A managed window's state belongs to its window manager, which is asked; an unmanaged one (no window
  // manager, or the window withdrawn) carries it for a manager that maps it later.
  if (managed(window)) {
    sendToRoot(window, netState,
               {on ? NetWmStateAdd : NetWmStateRemove, stateAtom, 0, 1 /* an application */, 0});
    return true;
  }
  xcb_generic_error_t* e = nullptr;
  auto r = takeReply(xcb_get_property_reply(
      x->get(), xcb_get_property(x->get(), 0, window, netState, XCB_ATOM_ATOM, 0, 64), &e));
  free(e);
  auto states = values32(r.get());
  states.erase(std::remove(states.begin(), states.end(), stateAtom), states.end());
  if (on) states.push_back(stateAtom);
  xcb_change_property(x->get(), XCB_PROP_MODE_REPLACE, window, netState, XCB_ATOM_ATOM, 32, states.size(),
                      states.data());
  return true;
}

bool HostWindows::waitForWindowManager() {
  auto* x = connection();
  return x && awaitWindowManager(*x, [](xcb_generic_event_t*) {});
}

bool HostWindows::setLevel(uint32_t window, int level) {
  if (!exists(window)) return false;
  auto* x = connection();
  // The level first: a watcher that sees the state change reads the new level.
  const uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(level));
  auto err = x->check(xcb_change_property_checked(x->get(), XCB_PROP_MODE_REPLACE, window,
                                                  atom(kLevelProperty), XCB_ATOM_CARDINAL, 32, 1, &v));
  if (err) {
    PLOG_ERROR("setting the level of window 0x%x failed: %s", window, err->text().c_str());
    return false;
  }
  setNetState(window, atom("_NET_WM_STATE_ABOVE"), level > 0);
  setNetState(window, atom("_NET_WM_STATE_BELOW"), level < 0);
  if (level > 0 && !_watcher) _watcher = Watcher::start(_displayName);
  if (_watcher) _watcher->levelChanged(window);
  return true;
}

bool HostWindows::orderFront(uint32_t window) {
  if (!exists(window)) return false;
  auto* x = connection();
  std::unique_lock<std::mutex> restacking;
  if (_watcher) restacking = _watcher->lockRestacking();
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  auto err = x->check(xcb_configure_window_checked(x->get(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above));
  if (err) {
    PLOG_ERROR("raising window 0x%x failed: %s", window, err->text().c_str());
    return false;
  }
  // The windows of higher levels stay in front of it: raised again after it, lower levels first.
  const int own = level(window).value_or(0);
  if (!_watcher || own <= 0) return true;
  auto stacking = levelledStacking(*x, _watcher->levelled(), false);
  std::stable_sort(stacking.begin(), stacking.end(), [](auto& a, auto& b) { return a.level < b.level; });
  for (const auto& w : stacking)
    if (w.level > own && w.position >= 0) raiseWindow(*x, w.id);
  xcb_flush(x->get());
  // The watcher looks at the stacking only once the window manager has made it.
  awaitWindowManager(*x, [](xcb_generic_event_t*) {});
  return true;
}

std::string HostWindows::title(uint32_t window) {
  auto* x = connection();
  for (auto [prop, type] : {std::pair{atom("_NET_WM_NAME"), atom("UTF8_STRING")},
                            std::pair{uint32_t(XCB_ATOM_WM_NAME), uint32_t(XCB_ATOM_STRING)}}) {
    xcb_generic_error_t* e = nullptr;
    auto r = takeReply(
        xcb_get_property_reply(x->get(), xcb_get_property(x->get(), 0, window, prop, type, 0, 1024), &e));
    free(e);
    if (r && r->format == 8 && xcb_get_property_value_length(r.get()) > 0)
      return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                         xcb_get_property_value_length(r.get()));
  }
  return {};
}

std::optional<uint32_t> HostWindows::windowPid(uint32_t window) {
  return cardinal(window, atom("_NET_WM_PID"));
}

std::optional<uint32_t> HostWindows::topLevelOf(uint32_t window) {
  auto* x = connection();
  return x ? frameOf(*x, window) : std::nullopt;
}

std::optional<HostWindowInfo> HostWindows::info(uint32_t window) {
  auto* x = connection();
  if (!x) return std::nullopt;
  xcb_generic_error_t* e = nullptr;
  auto attrs =
      takeReply(xcb_get_window_attributes_reply(x->get(), xcb_get_window_attributes(x->get(), window), &e));
  free(e);
  if (!attrs) return std::nullopt;
  auto top = topLevelOf(window);
  if (!top) return std::nullopt;
  auto tree = takeReply(xcb_query_tree_reply(x->get(), xcb_query_tree(x->get(), x->root()), nullptr));
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  HostWindowInfo i;
  i.id = window;
  i.title = title(window);
  i.level = level(window).value_or(0);
  i.visible = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
  i.stackPosition = static_cast<int>(std::find(children, children + n, *top) - children);
  return i;
}

std::vector<HostWindowInfo> HostWindows::applicationWindows() {
  std::vector<HostWindowInfo> out;
  auto* x = connection();
  if (!x) return out;
  auto tree = takeReply(xcb_query_tree_reply(x->get(), xcb_query_tree(x->get(), x->root()), nullptr));
  if (!tree) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  auto ours = [&](uint32_t w) {
    auto pid = windowPid(w);
    return pid && static_cast<pid_t>(*pid) == _pid;
  };
  for (int i = 0; i < n; ++i) {
    std::vector<uint32_t> candidates;
    if (ours(children[i])) {
      candidates.push_back(children[i]);
    } else {
      // A reparenting window manager puts the client inside a frame of its own.
      auto sub = takeReply(xcb_query_tree_reply(x->get(), xcb_query_tree(x->get(), children[i]), nullptr));
      if (!sub) continue;
      const xcb_window_t* c = xcb_query_tree_children(sub.get());
      for (int j = 0; j < xcb_query_tree_children_length(sub.get()); ++j)
        if (ours(c[j])) candidates.push_back(c[j]);
    }
    for (uint32_t w : candidates) {
      xcb_generic_error_t* e = nullptr;
      auto attrs =
          takeReply(xcb_get_window_attributes_reply(x->get(), xcb_get_window_attributes(x->get(), w), &e));
      free(e);
      if (!attrs) continue;
      HostWindowInfo info;
      info.id = w;
      info.title = title(w);
      info.level = level(w).value_or(0);
      info.visible = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      info.stackPosition = i;
      out.push_back(std::move(info));
    }
  }
  return out;
}

bool HostWindows::onClose(uint32_t window, std::function<void()> handler) {
  if (!exists(window)) return false;
  if (!_watcher) _watcher = Watcher::start(_displayName);
  if (!_watcher) return false;
  return _watcher->watch(window, std::move(handler));
}

}  // namespace brevant
