// The window list over X11: the root window's children (bottom to top) reversed, each reduced to its
// client (the window carrying WM_STATE, itself when no window manager runs), viewable ones only. Images
// come from the windows' Composite backing pixmaps where a compositing manager keeps them, so that what
// covers a window is left out; without one, from the screen inside the window. We never redirect windows
// ourselves: a redirect remaps every window on the screen, and programs that stop drawing while unmapped
// (a slide show) stay black. Every request is checked: a window that vanished is an error value, never a
// fatal X error.
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include "Platform/Display/XConnection.h"
#include "Platform/LogSink.h"
#include "Platform/Window/WindowList.h"

namespace brevant {

// `out` is written after all four numbers have been read, so a false return leaves the caller's
// rectangle as it was.
bool rectFromWindowBounds(const Value& b, Rect& out) {
  if (!b.is_object()) return false;
  const char* keys[] = {"X", "Y", "Width", "Height"};
  double v[4];
  for (int i = 0; i < 4; ++i) {
    auto it = b.find(keys[i]);
    if (it == b.end() || !it->is_number()) return false;
    v[i] = it->get<double>();
  }
  out = Rect{v[0], v[1], v[2], v[3]};
  return true;
}

Value windowBoundsValue(const Rect& r) {
  Value v = Value::object();
  v["X"] = r.x;
  v["Y"] = r.y;
  v["Width"] = r.width;
  v["Height"] = r.height;
  return v;
}

namespace {

// Atom numbers are handed out by the server, so these hold for the current connection and
// `connected()` fetches them again after a reconnect. A field left at XCB_NONE makes `property()`
// return null instead of asking.
struct Atoms {
  xcb_atom_t wmState = XCB_NONE, netWmPid = XCB_NONE, netWmName = XCB_NONE, utf8 = XCB_NONE,
             netWmState = XCB_NONE, above = XCB_NONE;
};

// The public methods take `_mutex` and then call `connected()`; the private helpers expect both to
// have been done. The mutex is not recursive, so a helper that called a public method would
// deadlock.
class X11WindowList final : public WindowList {
 public:
  explicit X11WindowList(std::string displayName) : _displayName(std::move(displayName)) {}

  std::vector<Value> onScreenWindows() override {
    std::lock_guard lock(_mutex);
    std::vector<Value> out;
    if (!connected()) return out;
    xcb_connection_t* c = _x->get();
    auto tree = takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, _x->root()), nullptr));
    if (!tree) return out;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());
    // Read once per list, so that the bounds of all windows in one answer share the same origin.
    const Rect primary = primaryOrigin();
    for (int i = n - 1; i >= 0; --i) {  // the tree lists bottom to top
      const xcb_window_t top = kids[i];
      auto attr = takeReply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, top), nullptr));
      // Input-only windows have no pixels to show. The test is on the root's child, before the
      // search for its client costs more round trips.
      if (!attr || attr->map_state != XCB_MAP_STATE_VIEWABLE || attr->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
        continue;
      const xcb_window_t client = clientOf(top);
      Value info;
      // A window that vanishes between the requests is dropped here, and the rest of the list
      // stands.
      if (describe(client, primary, info)) out.push_back(std::move(info));
    }
    // Runs after the list is complete, because the window that knows the process may lie behind
    // the one that lacks it.
    inferOwners(out);
    return out;
  }

  std::vector<Rect> monitors() override {
    std::lock_guard lock(_mutex);
    std::vector<Rect> out;
    if (!connected() || !_x->hasExtension(&xcb_randr_id)) return out;
    xcb_connection_t* c = _x->get();
    const Rect primary = primaryOrigin();
    auto mons = takeReply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, _x->root(), 1), nullptr));
    if (!mons) return out;
    // With the primary monitor at (1920, 0), a second one at root (0, 0) comes out at x = -1920,
    // so negative coordinates are normal here.
    for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem; xcb_randr_monitor_info_next(&it))
      out.push_back(Rect{double(it.data->x) - primary.x, double(it.data->y) - primary.y, double(it.data->width),
                         double(it.data->height)});
    return out;
  }

  Rect fromRootCoordinates(const Rect& root) override {
    std::lock_guard lock(_mutex);
    // Without a server there is no origin to subtract, and the rectangle goes back unchanged.
    if (!connected()) return root;
    const Rect primary = primaryOrigin();
    return root.offsetBy(-primary.x, -primary.y);
  }

  ImagePtr imageOfWindows(const std::vector<uint32_t>& numbers) override {
    std::lock_guard lock(_mutex);
    if (numbers.empty() || !connected()) return nullptr;
    struct Part {
      ImagePtr image;
      int x, y;
    };
    std::vector<Part> parts;
    // Start values that the first window replaces. A 100x50 window at (10, 20) and a 50x50 one at
    // (200, 0) give x0 = 10, y0 = 0, x1 = 250, y1 = 70, hence a 240x70 canvas.
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (uint32_t w : numbers) {
      int rx = 0, ry = 0;
      ImagePtr img = imageOfWindow(w, rx, ry);
      if (!img) {
        PLOG_INFO("no image of window 0x%x", w);
        return nullptr;
      }
      // `rx` and `ry` are the position of the pixels obtained, which for a window partly off the
      // screen may be the clipped corner and not the window's own.
      x0 = std::min(x0, rx);
      y0 = std::min(y0, ry);
      x1 = std::max(x1, rx + img->width());
      y1 = std::max(y1, ry + img->height());
      parts.push_back({std::move(img), rx, ry});
    }
    // Painted bottom to top as the screen stacks them, so that the picture looks like the screen.
    std::vector<uint32_t> stacking = stackingOrder();
    // The rank is the index of the window's root child in the stacking. A window whose root child
    // is not found ranks past the end and is painted last; when the stacking could not be read all
    // ranks are 0 and list order remains.
    auto rank = [&](uint32_t w) {
      auto top = topLevelOf(w);
      auto it = top ? std::find(stacking.begin(), stacking.end(), *top) : stacking.end();
      return it - stacking.begin();
    };
    // Ranks are worked out before the sort: each one costs round trips to the server, and the
    // comparison must not change its answer if windows move meanwhile.
    std::vector<long> ranks;
    for (uint32_t w : numbers) ranks.push_back(long(rank(w)));
    std::vector<size_t> order(parts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable, so that windows under the same root child, which share a rank, keep the order of
    // `numbers`.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranks[a] < ranks[b]; });
    ImagePtr canvas;
    try {
      canvas = Image::make(x1 - x0, y1 - y0);
    } catch (const std::exception&) {
      return nullptr;
    }
    for (size_t i : order) {
      const Part& p = parts[i];
      for (int row = 0; row < p.image->height(); ++row) {
        // The part's corner is moved into canvas coordinates: with x0 = 10, a part at x = 200
        // starts at column 190, byte 760 of the row. The bounds gathered above guarantee that it
        // fits.
        std::memcpy(canvas->data() + size_t(p.y - y0 + row) * canvas->bytesPerRow() + size_t(p.x - x0) * 4,
                    p.image->data() + size_t(row) * p.image->bytesPerRow(), p.image->bytesPerRow());
      }
    }
    uint8_t* px = canvas->data();
    // The fourth byte of a 24-bit window's pixel carries no alpha, so it is set for the whole
    // canvas, gaps between windows included.
    for (size_t i = 0, count = size_t(canvas->width()) * size_t(canvas->height()); i < count; ++i) px[i * 4 + 3] = 0xFF;
    return canvas;
  }

 private:
  bool connected() {
    // A connection that has failed is replaced on the next call, so the list recovers when the
    // server returns.
    if (_x && !_x->hasError()) return true;
    _x = XConnection::open(_displayName.empty() ? nullptr : _displayName.c_str());
    if (!_x) return false;
    xcb_connection_t* c = _x->get();
    auto atom = [&](const char* name) {
      // The 0 lets the server create a name it does not know yet, so XCB_NONE here means that the
      // request itself failed.
      auto r = takeReply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr));
      return r ? r->atom : xcb_atom_t(XCB_NONE);
    };
    _atoms.wmState = atom("WM_STATE");
    _atoms.netWmPid = atom("_NET_WM_PID");
    _atoms.netWmName = atom("_NET_WM_NAME");
    _atoms.utf8 = atom("UTF8_STRING");
    _atoms.netWmState = atom("_NET_WM_STATE");
    _atoms.above = atom("_NET_WM_STATE_ABOVE");
    _composite = false;
    if (_x->hasExtension(&xcb_composite_id)) {
      // The version must be negotiated before other Composite requests. Naming a window's pixmap
      // needs at least 0.2.
      auto v = takeReply(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
      _composite = v && (v->major_version > 0 || v->minor_version >= 2);
    }
    return true;
  }

  // A window without _NET_WM_PID (a full-screen window made by a toolkit that sets it only on its frames)
  // belongs to the process of another window of the same X client: ids of one client share their base.
  void inferOwners(std::vector<Value>& windows) {
    // The mask covers the bits a client chooses itself. With a mask of 0x1fffff, windows 0x2400007
    // and 0x2400123 both reduce to 0x2400000 and so belong to one client.
    const uint32_t mask = xcb_get_setup(_x->get())->resource_id_mask;
    for (Value& w : windows) {
      if (w.contains(kCGWindowOwnerPID)) continue;
      const uint32_t base = w.value(kCGWindowNumber, 0u) & ~mask;
      for (const Value& other : windows) {
        if (!other.contains(kCGWindowOwnerPID) || (other.value(kCGWindowNumber, 0u) & ~mask) != base) continue;
        w[kCGWindowOwnerPID] = other[kCGWindowOwnerPID];
        // A name the window supplied itself is kept; the other window's name fills an empty one.
        if (w.value(kCGWindowOwnerName, std::string()).empty()) w[kCGWindowOwnerName] = other[kCGWindowOwnerName];
        break;
      }
    }
  }

  Rect primaryOrigin() {
    xcb_connection_t* c = _x->get();
    Rect origin{0, 0, 0, 0};
    if (!_x->hasExtension(&xcb_randr_id)) return origin;
    auto mons = takeReply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, _x->root(), 1), nullptr));
    if (!mons) return origin;
    bool first = true;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      // The first monitor serves until one marked primary turns up, so a setup without a primary
      // still has a fixed origin. Without RandR the origin stays (0, 0).
      if (first || it.data->primary) origin = Rect{double(it.data->x), double(it.data->y), 0, 0};
      first = false;
      if (it.data->primary) break;
    }
    return origin;
  }

  xcb_get_property_reply_t* property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint32_t len = 1024) {
    // `len` counts 32-bit units, so the default reads at most 4096 bytes and longer values are
    // cut. The reply is heap memory owned by the caller, which wraps it with `takeReply`.
    if (prop == XCB_NONE) return nullptr;
    xcb_connection_t* c = _x->get();
    return xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, len), nullptr);
  }

  bool hasWmState(xcb_window_t w) {
    auto r = takeReply(property(w, _atoms.wmState, XCB_GET_PROPERTY_TYPE_ANY, 2));
    // For a property that does not exist the server still sends a reply, with type XCB_NONE, so a
    // non-null reply alone proves nothing.
    return r && r->type != XCB_NONE;
  }

  // The client window of a top-level: the top-level itself or the first descendant (two levels deep,
  // as reparenting window managers nest them) that carries WM_STATE; the top-level when none does.
  xcb_window_t clientOf(xcb_window_t top) {
    // Searched level by level, so a child with WM_STATE wins over a grandchild. A branch that
    // vanishes during the search is skipped.
    if (hasWmState(top)) return top;
    xcb_connection_t* c = _x->get();
    std::vector<xcb_window_t> level{top};
    for (int depth = 0; depth < 2; ++depth) {
      std::vector<xcb_window_t> next;
      for (xcb_window_t w : level) {
        auto t = takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
        if (!t) continue;
        const xcb_window_t* k = xcb_query_tree_children(t.get());
        for (int i = 0, n = xcb_query_tree_children_length(t.get()); i < n; ++i) {
          if (hasWmState(k[i])) return k[i];
          next.push_back(k[i]);
        }
      }
      level = std::move(next);
    }
    return top;
  }

  std::string textProperty(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    auto r = takeReply(property(w, prop, type));
    // Format 8 means a string of bytes; other formats hold wider units that cannot be read as
    // text.
    if (!r || r->type == XCB_NONE || r->format != 8) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       size_t(xcb_get_property_value_length(r.get())));
  }

  bool describe(xcb_window_t w, const Rect& primary, Value& info) {
    xcb_connection_t* c = _x->get();
    auto geo = takeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    if (!geo) return false;
    // The geometry's own x and y are relative to the parent, often a window manager's frame, so
    // the root position has to be asked for separately.
    auto pos = takeReply(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, _x->root(), 0, 0), nullptr));
    if (!pos) return false;

    // WM_CLASS holds "instance\0class\0": the class names the application.
    std::string owner;
    const std::string cls = textProperty(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (!cls.empty()) {
      // For "xterm\0XTerm\0" the instance is "xterm" and the class "XTerm", once its closing NUL
      // is removed. The instance is used when the class is empty.
      const size_t nul = cls.find('\0');
      std::string instance = cls.substr(0, nul);
      std::string klass = nul == std::string::npos ? std::string() : cls.substr(nul + 1);
      if (!klass.empty() && klass.back() == '\0') klass.pop_back();
      owner = !klass.empty() ? klass : instance;
    }
    std::optional<uint32_t> pid;
    // Format and length are checked before the value is read as a 32-bit number; otherwise `pid`
    // stays unset.
    if (auto r = takeReply(property(w, _atoms.netWmPid, XCB_ATOM_CARDINAL, 1));
        r && r->format == 32 && xcb_get_property_value_length(r.get()) >= 4) {
      pid = *static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
    }
    if (owner.empty() && pid) {
      // If the process has ended or the file cannot be opened, the owner stays empty and
      // `inferOwners` may still fill it.
      std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
      std::getline(comm, owner);
    }
    int layer = 0;
    if (auto r = takeReply(property(w, _atoms.netWmState, XCB_ATOM_ATOM, 64)); r && r->format == 32) {
      const auto* a = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
      for (int i = 0, n = xcb_get_property_value_length(r.get()) / 4; i < n; ++i)
        if (_atoms.above != XCB_NONE && a[i] == _atoms.above) layer = 3;
    }
    std::string title = textProperty(w, _atoms.netWmName, _atoms.utf8);
    // The older WM_NAME may be stored under several text types, hence any type is accepted.
    if (title.empty()) title = textProperty(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);

    info = Value::object();
    info[kCGWindowNumber] = uint32_t(w);
    info[kCGWindowOwnerName] = owner;
    // Left out when unknown, not set to 0: `inferOwners` looks for the missing key.
    if (pid) info[kCGWindowOwnerPID] = int64_t(*pid);
    info[kCGWindowName] = title;
    info[kCGWindowLayer] = layer;
    info[kCGWindowBounds] = windowBoundsValue(
        Rect{double(pos->dst_x) - primary.x, double(pos->dst_y) - primary.y, double(geo->width), double(geo->height)});
    return true;
  }

  // The root's children, bottom to top.
  std::vector<uint32_t> stackingOrder() {
    xcb_connection_t* c = _x->get();
    auto tree = takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, _x->root()), nullptr));
    if (!tree) return {};
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    return std::vector<uint32_t>(kids, kids + xcb_query_tree_children_length(tree.get()));
  }

  // The root child that holds `w`.
  std::optional<xcb_window_t> topLevelOf(xcb_window_t w) {
    xcb_connection_t* c = _x->get();
    // Climbs parent by parent. The limit ends the walk if the tree keeps changing under it; a
    // window that vanishes on the way also gives no result.
    for (int guard = 0; guard < 64; ++guard) {
      auto t = takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
      if (!t) return std::nullopt;
      if (t->parent == _x->root() || t->parent == XCB_NONE) return w;
      w = t->parent;
    }
    return std::nullopt;
  }

  // One window's pixels (B,G,R,X) and its position in root coordinates.
  ImagePtr imageOfWindow(xcb_window_t w, int& rootX, int& rootY) {
    xcb_connection_t* c = _x->get();
    auto attr = takeReply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    if (!attr || attr->map_state != XCB_MAP_STATE_VIEWABLE) return nullptr;
    auto geo = takeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    if (!geo || geo->width == 0 || geo->height == 0) return nullptr;
    // Both depths are expected at four bytes per pixel, the layout that `getImage` copies.
    if (geo->depth != 24 && geo->depth != 32) {
      PLOG_WARN("window 0x%x has depth %d", w, int(geo->depth));
      return nullptr;
    }
    auto pos = takeReply(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, _x->root(), 0, 0), nullptr));
    if (!pos) return nullptr;
    rootX = pos->dst_x;
    rootY = pos->dst_y;

    int sx = 0, sy = 0;
    xcb_pixmap_t pixmap = XCB_NONE;
    if (_composite) {
      // The backing pixmap belongs to the top-level; the client sits at its offset inside it. Naming it
      // fails (BadMatch) unless a compositing manager redirected the window.
      if (auto top = topLevelOf(w)) {
        auto topPos = takeReply(
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, *top, _x->root(), 0, 0), nullptr));
        pixmap = xcb_generate_id(c);
        // Checked at once, because the outcome decides between the pixmap and the screen below.
        auto nameErr = topPos ? _x->check(xcb_composite_name_window_pixmap_checked(c, *top, pixmap)) : std::nullopt;
        if (topPos && !nameErr) {
          // A client at root (105, 130) in a top-level at (100, 100) is read from (5, 30) of the
          // pixmap.
          sx = rootX - topPos->dst_x;
          sy = rootY - topPos->dst_y;
        } else {
          pixmap = XCB_NONE;
        }
      }
    }
    if (pixmap != XCB_NONE) {
      ImagePtr img = getImage(pixmap, sx, sy, geo->width, geo->height);
      // Each naming makes a new pixmap id that holds the contents until freed, so it is released
      // whether or not the read succeeded.
      xcb_free_pixmap(c, pixmap);
      return img;
    }
    // Not redirected: what the screen shows inside the window (asking the window itself gives undefined
    // contents where its children have another depth, as a toolkit's slide show does: black).
    const int x0 = std::max(0, rootX), y0 = std::max(0, rootY);
    // The server refuses to read the root outside its edges, so the area is clipped. A
    // 300-pixel-wide window at x = -50 on a 1920-pixel-wide screen gives x0 = 0 and x1 = 250.
    const int x1 = std::min(int(_x->screen()->width_in_pixels), rootX + geo->width);
    const int y1 = std::min(int(_x->screen()->height_in_pixels), rootY + geo->height);
    if (x1 <= x0 || y1 <= y0) return nullptr;
    // The caller gets the clipped corner, so that `imageOfWindows` places the remaining pixels
    // where the screen shows them.
    rootX = x0;
    rootY = y0;
    return getImage(_x->root(), x0, y0, x1 - x0, y1 - y0);
  }

  ImagePtr getImage(xcb_drawable_t d, int x, int y, int width, int height) {
    xcb_connection_t* c = _x->get();
    ImagePtr img = Image::make(width, height);
    // Bands keep each reply well below any request-size limit.
    const int band = std::max(1, (4 << 20) / (width * 4));
    // At a width of 1920 a row takes 7680 bytes and a band holds 546 rows, so an image 1080 high
    // is read as 546 and then 534 rows.
    for (int row = 0; row < height; row += band) {
      const int rows = std::min(band, height - row);
      xcb_generic_error_t* err = nullptr;
      auto r = takeReply(xcb_get_image_reply(
          c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, int16_t(x), int16_t(y + row), uint16_t(width), uint16_t(rows), ~0u),
          &err));
      if (err) {
        free(err);
        return nullptr;
      }
      // A reply shorter than the band would make the copy below read past its end.
      if (!r || xcb_get_image_data_length(r.get()) < width * rows * 4) return nullptr;
      // The band is copied in one piece, which relies on image rows of exactly width * 4 bytes
      // without padding.
      std::memcpy(img->data() + size_t(row) * img->bytesPerRow(), xcb_get_image_data(r.get()), size_t(width) * rows * 4);
    }
    return img;
  }

  std::mutex _mutex;
  std::string _displayName;
  // Null until the first query and again after a failed attempt to open.
  std::unique_ptr<XConnection> _x;
  Atoms _atoms;
  bool _composite = false;
};

}  // namespace

// Opens no connection; the first query does, so creation succeeds without a server.
std::shared_ptr<WindowList> WindowList::createX11(const std::string& displayName) {
  return std::make_shared<X11WindowList>(displayName);
}

}  // namespace brevant
