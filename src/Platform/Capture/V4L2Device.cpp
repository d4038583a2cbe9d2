/*
 * Passes the V4L2Device interface straight on to the system calls and adds a retry for interrupted
 * ioctls.
 */
#include "Platform/Capture/V4L2Device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace brevant {

namespace {
class SystemV4L2Device : public V4L2Device {
 public:
  // Close-on-exec keeps a child process from inheriting the camera's descriptor.
  int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override {
    return ::mmap(addr, length, prot, flags, fd, offset);
  }
  int munmap(void* addr, size_t length) override { return ::munmap(addr, length); }
  int poll(struct pollfd* fds, nfds_t count, int timeoutMs) override { return ::poll(fds, count, timeoutMs); }
};
}  // namespace

std::shared_ptr<V4L2Device> V4L2Device::system() {
  // One shared object serves all callers; it has no state, and its creation is thread-safe.
  static const auto device = std::make_shared<SystemV4L2Device>();
  return device;
}

int xioctl(V4L2Device& device, int fd, unsigned long request, void* arg) {
  int r;
  // Only EINTR is retried; another failure returns at once with errno still set for the caller.
  do {
    r = device.ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace brevant
