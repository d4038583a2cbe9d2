#include "Platform/System/MouseMonitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/Display/XConnection.h"
#include "Platform/LogSink.h"

namespace brevant {

namespace {
constexpr uint32_t kLeftButton = 1;
}  // namespace

struct MouseMonitor::Subscriber {
  explicit Subscriber(Handler h) : handler(std::move(h)) {}
  const Handler handler;
  std::mutex callMutex;  // held while the handler runs on the monitor's thread
  std::atomic<bool> active{true};
};

// The connection and the subscribers. Only the monitor's thread uses the connection.
struct MouseMonitor::Core {
  Core(std::unique_ptr<XConnection> c, uint8_t opcode)
      : conn(std::move(c)), xiOpcode(opcode), wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Core() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void run() {
    xcb_connection_t* c = conn->get();
    const int xfd = xcb_get_file_descriptor(c);
    readButtonMap();
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        handle(ev);
        free(ev);
      }
      if (conn->hasError()) {
        PLOG_WARN("X connection of the mouse monitor lost: mouse clicks are no longer observed");
        ended = true;
        return;
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        ended = true;
        return;
      }
      if (fds[1].revents) return;
    }
  }

  // Read at the start and again at each MappingNotify of the pointer, which every client is sent.
  void readButtonMap() {
    xcb_connection_t* c = conn->get();
    auto reply = takeReply(xcb_get_pointer_mapping_reply(c, xcb_get_pointer_mapping(c), nullptr));
    if (!reply) return;
    const uint8_t* map = xcb_get_pointer_mapping_map(reply.get());
    buttonMap.assign(map, map + xcb_get_pointer_mapping_map_length(reply.get()));
  }

  // Raw events carry the physical button; the one the user means is that after the pointer mapping.
  uint32_t logicalButton(uint32_t physical) const {
    return physical >= 1 && physical <= buttonMap.size() ? buttonMap[physical - 1] : physical;
  }

  void handle(const xcb_generic_event_t* ev) {
    const uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
      if (reinterpret_cast<const xcb_mapping_notify_event_t*>(ev)->request == XCB_MAPPING_POINTER)
        readButtonMap();
      return;
    }
    if (type != XCB_GE_GENERIC) return;
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
    if (ge->extension != xiOpcode || ge->event_type != XCB_INPUT_RAW_BUTTON_RELEASE) return;
    const auto* raw = reinterpret_cast<const xcb_input_raw_button_release_event_t*>(ev);
    if (logicalButton(raw->detail) != kLeftButton) return;
    xcb_connection_t* c = conn->get();
    auto pointer = takeReply(xcb_query_pointer_reply(c, xcb_query_pointer(c, conn->root()), nullptr));
    if (!pointer) return;
    double ox = 0, oy = 0;
    mainOrigin(ox, oy);
    const double x = double(pointer->root_x) - ox, y = double(pointer->root_y) - oy;
    std::vector<std::shared_ptr<Subscriber>> now;
    {
      std::lock_guard<std::mutex> lock(mutex);
      now = subscribers;
    }
    for (const auto& s : now) {
      std::lock_guard<std::mutex> lock(s->callMutex);
      if (s->active.load()) s->handler(x, y);
    }
  }

  // The main display's top-left in root pixels, by the display registry's rule; (0, 0) without monitors.
  void mainOrigin(double& x, double& y) {
    xcb_connection_t* c = conn->get();
    auto mons =
        takeReply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn->root(), 1), nullptr));
    if (!mons) return;
    const xcb_randr_monitor_info_t* first = nullptr;
    const xcb_randr_monitor_info_t* automatic = nullptr;
    const xcb_randr_monitor_info_t* primary = nullptr;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
      if (!first) first = it.data;
      if (!automatic && it.data->automatic) automatic = it.data;
      if (!primary && it.data->primary) primary = it.data;
    }
    const xcb_randr_monitor_info_t* main = primary ? primary : automatic ? automatic : first;
    if (main) {
      x = main->x;
      y = main->y;
    }
  }

  const std::unique_ptr<XConnection> conn;
  const uint8_t xiOpcode;
  std::vector<uint8_t> buttonMap;  // the pointer mapping, by physical button less one; the thread's own
  const int wakeFd;                // written once: the thread ends
  std::atomic<bool> ended{false};  // the thread ended by itself
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Subscriber>> subscribers;  // guarded by mutex
};

MouseMonitor::MouseMonitor(Passkey, std::shared_ptr<Core> core) : _core(std::move(core)) {
  _thread.start("brevant.mouse", [core = _core] { core->run(); });
}

MouseMonitor::~MouseMonitor() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(_core->wakeFd, &one, sizeof one);
  // At once when the last holder lets go inside a handler: the thread then ends after the handler.
  _thread.waitForEnd();
}

std::unique_ptr<MouseMonitor::Subscription> MouseMonitor::subscribe(Handler handler) {
  auto subscriber = std::make_shared<Subscriber>(std::move(handler));
  {
    std::lock_guard<std::mutex> lock(_core->mutex);
    _core->subscribers.push_back(subscriber);
  }
  return std::make_unique<Subscription>(Passkey{}, shared_from_this(), std::move(subscriber));
}

size_t MouseMonitor::subscriptionCount() const {
  std::lock_guard<std::mutex> lock(_core->mutex);
  return _core->subscribers.size();
}

MouseMonitor::Subscription::Subscription(Passkey, std::shared_ptr<MouseMonitor> monitor,
                                         std::shared_ptr<Subscriber> subscriber)
    : _monitor(std::move(monitor)), _subscriber(std::move(subscriber)) {}

MouseMonitor::Subscription::~Subscription() {
  {
    std::lock_guard<std::mutex> lock(_monitor->_core->mutex);
    auto& list = _monitor->_core->subscribers;
    list.erase(std::remove(list.begin(), list.end(), _subscriber), list.end());
  }
  if (_monitor->_thread.isCurrent()) {
    // Inside a handler (maybe this one): no other call can be running, and none starts.
    _subscriber->active = false;
    return;
  }
  std::lock_guard<std::mutex> lock(_subscriber->callMutex);  // waits for a running call
  _subscriber->active = false;
}

std::shared_ptr<MouseMonitor> MouseMonitor::forDisplay(const std::string& displayName) {
  const char* env = getenv("DISPLAY");
  const std::string key = !displayName.empty() ? displayName : env ? env : "";
  // Never destroyed: monitors may be let go while the process exits.
  static auto* mutex = new std::mutex();
  static auto* monitors = new std::map<std::string, std::weak_ptr<MouseMonitor>>();
  std::lock_guard<std::mutex> lock(*mutex);
  std::erase_if(*monitors, [](const auto& entry) { return entry.second.expired(); });
  if (auto known = (*monitors)[key].lock(); known && !known->_core->ended.load()) return known;

  auto conn = XConnection::open(key.empty() ? nullptr : key.c_str());
  if (!conn) {
    PLOG_WARN("no X server: mouse clicks are not observed");
    return nullptr;
  }
  xcb_connection_t* c = conn->get();
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
  if (!xi || !xi->present) {
    PLOG_WARN("the X server has no XInput extension: mouse clicks are not observed");
    return nullptr;
  }
  const uint8_t opcode = xi->major_opcode;
  auto version = takeReply(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 1)) {
    PLOG_WARN("the X server lacks XInput 2.1: mouse clicks are not observed");
    return nullptr;
  }
  struct {
    xcb_input_event_mask_t head;
    uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
  if (auto err = conn->check(xcb_input_xi_select_events_checked(c, conn->root(), 1, &mask.head))) {
    PLOG_WARN("raw button events cannot be selected (%s): mouse clicks are not observed",
              err->text().c_str());
    return nullptr;
  }
  auto core = std::make_shared<Core>(std::move(conn), opcode);
  if (core->wakeFd < 0) {
    PLOG_WARN("the mouse monitor cannot make its wake-up descriptor: mouse clicks are not observed");
    return nullptr;
  }
  auto monitor = std::make_shared<MouseMonitor>(Passkey{}, std::move(core));
  (*monitors)[key] = monitor;
  return monitor;
}

}  // namespace brevant
