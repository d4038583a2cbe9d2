// The system calls of a V4L2 camera, behind an interface so that tests can simulate a device: each
// call has the system's contract (-1 or MAP_FAILED with errno set on failure). Implementations may be
// called from several threads at once.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace brevant {

class V4L2Device {
 public:
  virtual ~V4L2Device() = default;
  virtual int open(const char* path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) = 0;
  virtual int munmap(void* addr, size_t length) = 0;
  virtual int poll(struct pollfd* fds, nfds_t count, int timeoutMs) = 0;

  // The machine's own calls.
  static std::shared_ptr<V4L2Device> system();
};
using V4L2DevicePtr = std::shared_ptr<V4L2Device>;

// ioctl that goes on when a signal interrupts it.
int xioctl(V4L2Device& device, int fd, unsigned long request, void* arg);

}  // namespace brevant
