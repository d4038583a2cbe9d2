/*
 * Creates and frees pixel memory backed by a memfd, and keeps its use count and lock. make() hands
 * out a surface only when the file, its size and the mapping have all succeeded; the destructor
 * then releases both mapping and descriptor.
 */
#include "Platform/Display/Surface.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace brevant {

namespace {
std::atomic<uint32_t> g_nextSurfaceId{1};
}

SurfacePtr Surface::make(int width, int height, int bytesPerElement, uint32_t pixelFormat,
                         size_t bytesPerRow) {
  if (width <= 0 || height <= 0 || bytesPerElement <= 0) return nullptr;
  const size_t minRow = size_t(width) * size_t(bytesPerElement);
  // Rounds up to a multiple of 64: 100 pixels of 4 bytes are 400 bytes and become 448.
  if (bytesPerRow == 0) bytesPerRow = (minRow + 63) & ~size_t(63);
  if (bytesPerRow < minRow) return nullptr;
  const size_t size = bytesPerRow * size_t(height);
  const int fd = memfd_create("brevant-surface", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, off_t(size)) != 0) {
    close(fd);
    return nullptr;
  }
  // MAP_SHARED lets another process that maps the descriptor see the same pixels.
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  SurfacePtr s(new Surface());
  s->_id = g_nextSurfaceId.fetch_add(1);
  s->_width = width;
  s->_height = height;
  s->_bytesPerElement = bytesPerElement;
  s->_bytesPerRow = bytesPerRow;
  s->_pixelFormat = pixelFormat;
  s->_size = size;
  s->_base = static_cast<uint8_t*>(base);
  s->_fd = fd;
  return s;
}

Surface::~Surface() {
  if (_base) munmap(_base, _size);
  if (_fd >= 0) close(_fd);
}

void Surface::decrementUseCount() {
  // Never below 0: an unbalanced decrement is a caller's bug, not a reason to corrupt the pool.
  int32_t c = _useCount.load();
  // A failed exchange reloads c, so the test against 0 is repeated with the current count.
  while (c > 0 && !_useCount.compare_exchange_weak(c, c - 1)) {
  }
}

// unlock() must get the same read-only bit, since it chooses between shared and exclusive release.
int Surface::lock(uint32_t options) {
  if (options & kLockReadOnly)
    _lock.lock_shared();
  else
    _lock.lock();
  return 0;
}

int Surface::unlock(uint32_t options) {
  if (options & kLockReadOnly)
    _lock.unlock_shared();
  else
    _lock.unlock();
  return 0;
}

}  // namespace brevant
