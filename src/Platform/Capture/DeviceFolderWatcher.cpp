/*
 * Reports changes to a folder's entries by reading inotify events on a thread that sleeps in poll.
 * The constructor opens both descriptors before it starts the thread; the destructor wakes the
 * thread through the eventfd, joins it and only then closes them. The callback runs on that
 * thread, so the watcher must not be destroyed from inside it.
 */
#include "Platform/Capture/DeviceFolderWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Error.h"
#include "Platform/LogSink.h"

namespace brevant {

DeviceFolderWatcher::DeviceFolderWatcher(const std::string& folder, std::string prefix,
                                         std::function<void(const std::string&)> onChange)
    : _prefix(std::move(prefix)), _onChange(std::move(onChange)) {
  _inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (_inotify < 0) throw PlatformException(std::string("inotify: ") + std::strerror(errno));
  if (inotify_add_watch(_inotify, folder.c_str(),
                        IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(_inotify);
    throw PlatformException("cannot watch " + folder + ": " + std::strerror(err));
  }
  _wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wake < 0) {
    ::close(_inotify);
    throw PlatformException(std::string("eventfd: ") + std::strerror(errno));
  }
  _thread = std::thread([this] { run(); });
}

DeviceFolderWatcher::~DeviceFolderWatcher() {
  const uint64_t one = 1;
  if (::write(_wake, &one, sizeof(one)) < 0) PLOG_WARN("device watcher: cannot wake: %s", std::strerror(errno));
  if (_thread.joinable()) _thread.join();
  ::close(_wake);
  ::close(_inotify);
}

void DeviceFolderWatcher::run() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{_inotify, POLLIN, 0}, {_wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      PLOG_WARN("device watcher: poll failed: %s", std::strerror(errno));
      return;
    }
    // Tested before reading, so events still pending at shutdown are not reported.
    if (fds[1].revents) return;
    const ssize_t n = ::read(_inotify, buffer, sizeof(buffer));
    if (n <= 0) continue;
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in length: a fixed header, then len bytes of name padded with NULs. Advancing
      // before the tests below lets continue move on to the next record.
      at += ssize_t(sizeof(inotify_event) + e->len);
      if (e->len == 0 || at > n) continue;
      const std::string name(e->name, strnlen(e->name, e->len));
      if (name.compare(0, _prefix.size(), _prefix) == 0) _onChange(name);
    }
  }
}

}  // namespace brevant
