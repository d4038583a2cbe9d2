/*
 * Reads a camera's privacy control once, or follows it on a thread that polls for control events
 * and reports each change of value. start() opens the node, checks for the control, subscribes and
 * reads the first value before it makes the object, which then owns the descriptor. The thread and
 * the owner share two atomics: the current value and the stop flag.
 */
#include "Platform/Capture/V4L2PrivacyWatch.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "Platform/LogSink.h"

namespace brevant {

namespace {
// Also bounds how long the destructor waits for an idle thread.
constexpr int kPollMs = 100;  // how soon the thread sees its end
}  // namespace

// A control that exists but is flagged as disabled counts as absent, and so does one whose value
// cannot be read.
std::optional<bool> readV4L2Privacy(V4L2Device& device, int fd) {
  v4l2_queryctrl query{};
  query.id = V4L2_CID_PRIVACY;
  if (xioctl(device, fd, VIDIOC_QUERYCTRL, &query) < 0 || (query.flags & V4L2_CTRL_FLAG_DISABLED))
    return std::nullopt;
  v4l2_control control{};
  control.id = V4L2_CID_PRIVACY;
  if (xioctl(device, fd, VIDIOC_G_CTRL, &control) < 0) return std::nullopt;
  return control.value != 0;
}

std::unique_ptr<V4L2PrivacyWatch> V4L2PrivacyWatch::start(V4L2DevicePtr device, const std::string& path,
                                                          std::function<void(bool on)> onChange) {
  const int fd = device->open(path.c_str(), O_RDWR | O_NONBLOCK);
  if (fd < 0) return nullptr;
  v4l2_queryctrl query{};
  query.id = V4L2_CID_PRIVACY;
  if (xioctl(*device, fd, VIDIOC_QUERYCTRL, &query) < 0 || (query.flags & V4L2_CTRL_FLAG_DISABLED)) {
    device->close(fd);
    return nullptr;
  }
  // Subscribed before the value is read, so that a change in between is an event still to come.
  v4l2_event_subscription sub{};
  sub.type = V4L2_EVENT_CTRL;
  sub.id = V4L2_CID_PRIVACY;
  if (xioctl(*device, fd, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0) {
    PLOG_WARN("V4L2: %s sends no events of its privacy control (%s): its suspension is not followed",
              path.c_str(), std::strerror(errno));
    device->close(fd);
    return nullptr;
  }
  const std::optional<bool> on = readV4L2Privacy(*device, fd);
  if (!on) {
    device->close(fd);
    return nullptr;
  }
  // Up to here each failure closes the descriptor itself; from here the destructor does.
  return std::make_unique<V4L2PrivacyWatch>(Passkey{}, std::move(device), fd, *on, std::move(onChange));
}

V4L2PrivacyWatch::V4L2PrivacyWatch(Passkey, V4L2DevicePtr device, int fd, bool on,
                                   std::function<void(bool)> onChange)
    : _device(std::move(device)), _fd(fd), _onChange(std::move(onChange)), _on(on) {
  // Started in the body, once the members run() reads are set.
  _thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "v4l2-privacy");
    run();
  });
}

V4L2PrivacyWatch::~V4L2PrivacyWatch() {
  _stop = true;
  // Joined before the close, since the thread may still be polling the descriptor.
  if (_thread.joinable()) _thread.join();
  _device->close(_fd);
}

void V4L2PrivacyWatch::run() {
  while (!_stop.load()) {
    // Only POLLPRI: asking for POLLIN on a node that does not stream is an error.
    pollfd p{_fd, POLLPRI, 0};
    const int r = _device->poll(&p, 1, kPollMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p.revents & (POLLERR | POLLNVAL | POLLHUP))) return;  // the node is gone; a scan drops it
    if (r == 0 || !(p.revents & POLLPRI)) continue;
    v4l2_event event{};
    // Takes all queued events. The node was opened with O_NONBLOCK, so the call fails on an empty
    // queue and ends the loop instead of blocking the thread.
    while (!_stop.load() && xioctl(*_device, _fd, VIDIOC_DQEVENT, &event) == 0) {
      if (event.type != V4L2_EVENT_CTRL || event.id != V4L2_CID_PRIVACY ||
          !(event.u.ctrl.changes & V4L2_EVENT_CTRL_CH_VALUE))
        continue;
      const bool on = event.u.ctrl.value != 0;
      // A change between subscribing and the first read shows up in both, so its event repeats a
      // known value and is dropped.
      if (on == _on.load()) continue;
      _on = on;
      _onChange(on);
    }
  }
}

}  // namespace brevant
