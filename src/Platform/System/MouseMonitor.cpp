#include "Platform/System/MouseMonitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xinput.h>

#include <cerrno>

#include "Platform/Display/XConnection.h"
#include "Platform/LogSink.h"
#include "Platform/System/OwnThread.h"

namespace brevant {

namespace {

constexpr uint32_t kLeftButton = 1;

// Lives on its own thread, which alone uses the connection; the destructor wakes and joins it.
class XInputMouseMonitor : public MouseMonitor {
 public:
  XInputMouseMonitor(std::unique_ptr<XConnection> conn, uint8_t xiOpcode, Handler handler)
      : _conn(std::move(conn)), _xiOpcode(xiOpcode), _handler(std::move(handler)) {
    _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    _thread.start("brevant.mouse", [this] { run(); });
  }
  ~XInputMouseMonitor() override {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(_wakeFd, &one, sizeof one);
    _thread.waitForEnd();
    ::close(_wakeFd);
  }

 private:
  void run() {
    xcb_connection_t* c = _conn->get();
    const int xfd = xcb_get_file_descriptor(c);
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        handle(ev);
        free(ev);
      }
      if (_conn->hasError()) {
        PLOG_WARN("X connection of the mouse monitor lost: mouse clicks are no longer observed");
        return;
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {_wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
    }
  }

  void handle(const xcb_generic_event_t* ev) {
    if ((ev->response_type & 0x7f) != XCB_GE_GENERIC) return;
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
    if (ge->extension != _xiOpcode || ge->event_type != XCB_INPUT_RAW_BUTTON_RELEASE) return;
    const auto* raw = reinterpret_cast<const xcb_input_raw_button_release_event_t*>(ev);
    if (raw->detail != kLeftButton) return;
    xcb_connection_t* c = _conn->get();
    auto pointer = takeReply(xcb_query_pointer_reply(c, xcb_query_pointer(c, _conn->root()), nullptr));
    if (!pointer) return;
    double ox = 0, oy = 0;
    mainOrigin(ox, oy);
    _handler(double(pointer->root_x) - ox, double(pointer->root_y) - oy);
  }

  // The main display's top-left in root pixels, by the display registry's rule; (0, 0) without monitors.
  void mainOrigin(double& x, double& y) {
    xcb_connection_t* c = _conn->get();
    auto mons =
        takeReply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, _conn->root(), 1), nullptr));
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

  std::unique_ptr<XConnection> _conn;
  const uint8_t _xiOpcode;
  const Handler _handler;
  int _wakeFd = -1;
  OwnThread _thread;
};

}  // namespace

std::unique_ptr<MouseMonitor> MouseMonitor::startLeftMouseUp(Handler handler,
                                                             const std::string& displayName) {
  auto conn = XConnection::open(displayName.empty() ? nullptr : displayName.c_str());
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
  return std::make_unique<XInputMouseMonitor>(std::move(conn), xi->major_opcode, std::move(handler));
}

}  // namespace brevant
