// Surfaces (the stand-in for IOSurface): a frame of pixels in shared memory (a memfd that an X server can
// map too), with a use count that marks it as in use by readers and a reader/writer lock. The memory and
// the counters may be used from any thread; the pixels are guarded by the lock, not by the surface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>

namespace brevant {

class Surface;
using SurfacePtr = std::shared_ptr<Surface>;

class Surface {
 public:
  enum LockOptions : uint32_t { kLockReadOnly = 1 };

  // A new zero-filled surface; rows are `bytesPerRow` long (0: width × bytesPerElement rounded up to 64
  // bytes). Returns null when the size is not positive or memory cannot be had.
  static SurfacePtr make(int width, int height, int bytesPerElement, uint32_t pixelFormat,
                         size_t bytesPerRow = 0);
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  uint32_t id() const { return _id; }
  int width() const { return _width; }
  int height() const { return _height; }
  int bytesPerElement() const { return _bytesPerElement; }
  size_t bytesPerRow() const { return _bytesPerRow; }
  uint32_t pixelFormat() const { return _pixelFormat; }
  size_t allocationSize() const { return _size; }
  uint8_t* baseAddress() const { return _base; }
  // The memfd behind the memory (for MIT-SHM); owned by the surface.
  int fd() const { return _fd; }

  // Raised by every writer of new contents.
  uint32_t seed() const { return _seed.load(); }
  void bumpSeed() { _seed.fetch_add(1); }

  // A surface whose use count is above 0 is in use: its producer does not draw into it again.
  int32_t useCount() const { return _useCount.load(); }
  bool isInUse() const { return useCount() > 0; }
  void incrementUseCount() { _useCount.fetch_add(1); }
  void decrementUseCount();

  // 0 on success. A read-only lock is shared; a writing lock is exclusive.
  int lock(uint32_t options);
  int unlock(uint32_t options);

 private:
  Surface() = default;
  uint32_t _id = 0;
  int _width = 0;
  int _height = 0;
  int _bytesPerElement = 0;
  size_t _bytesPerRow = 0;
  uint32_t _pixelFormat = 0;
  size_t _size = 0;
  uint8_t* _base = nullptr;
  int _fd = -1;
  std::atomic<uint32_t> _seed{0};
  std::atomic<int32_t> _useCount{0};
  std::shared_mutex _lock;
};

// Holds one use of a surface for its own lifetime (raised at construction, dropped at destruction).
class SurfaceUse {
 public:
  explicit SurfaceUse(SurfacePtr surface) : _surface(std::move(surface)) {
    if (_surface) _surface->incrementUseCount();
  }
  ~SurfaceUse() {
    if (_surface) _surface->decrementUseCount();
  }
  SurfaceUse(const SurfaceUse&) = delete;
  SurfaceUse& operator=(const SurfaceUse&) = delete;
  const SurfacePtr& surface() const { return _surface; }

 private:
  SurfacePtr _surface;
};

}  // namespace brevant
