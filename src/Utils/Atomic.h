// A box whose whole value is read and written atomically from any thread. A read followed by a write is
// two atomic steps, not one.
#pragma once

#include <mutex>
#include <utility>

namespace brevant {

template <class T>
class Atomic {
 public:
  explicit Atomic(T value) : _value(std::move(value)) {}
  Atomic(const Atomic&) = delete;
  Atomic& operator=(const Atomic&) = delete;

  T value() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _value;
  }
  void setValue(T value) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      std::swap(_value, value);
    }
    // `value` now holds the old value, released here outside the lock.
  }

 private:
  mutable std::mutex _mutex;
  T _value;
};

}  // namespace brevant
