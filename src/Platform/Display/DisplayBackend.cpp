#include "Platform/Display/DisplayBackend.h"

#include <algorithm>
#include <mutex>

#include "Platform/Error.h"

namespace brevant {

namespace {
struct Registry {
  std::mutex mutex;  // guards the fields below; never held while a backend is made or reports
  DisplayBackendPtr current;
  bool triedDefault = false;
  std::vector<std::pair<DisplayReconfigurationCallback, void*>> callbacks;
  // Held while the default backend is made, so that only one is made. A new backend reports its
  // displays through notifyReconfiguration, which takes `mutex`: this one is a different lock.
  std::mutex makingDefault;
};
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: backends' threads may report at exit
  return *r;
}
}  // namespace

DisplayBackendPtr DisplayBackend::current() {
  Registry& r = registry();
  auto settled = [&r](DisplayBackendPtr& out) {
    std::lock_guard<std::mutex> lock(r.mutex);
    out = r.current;
    return out || r.triedDefault;
  };
  DisplayBackendPtr backend;
  if (settled(backend)) return backend;
  std::lock_guard<std::mutex> making(r.makingDefault);
  if (settled(backend)) return backend;
  DisplayBackendPtr made;
  try {
    made = makeX11DisplayBackend("");
  } catch (const PlatformException&) {
  }
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.current && !r.triedDefault) {
      r.current = made;
      made.reset();
    }
    r.triedDefault = true;
    backend = r.current;
  }
  // A backend set meanwhile wins; the one made here (if any) is released outside the lock.
  return backend;
}

void DisplayBackend::setCurrent(DisplayBackendPtr backend) {
  Registry& r = registry();
  DisplayBackendPtr old;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    old = std::move(r.current);
    r.current = std::move(backend);
    r.triedDefault = true;
  }
  // `old` is released here, outside the lock (its event thread may be reporting).
}

int32_t DisplayBackend::registerReconfigurationCallback(DisplayReconfigurationCallback cb, void* userInfo) {
  if (!cb) return kDisplayErrorIllegalArgument;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.callbacks.emplace_back(cb, userInfo);
  return kDisplaySuccess;
}

int32_t DisplayBackend::removeReconfigurationCallback(DisplayReconfigurationCallback cb, void* userInfo) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = std::find(r.callbacks.begin(), r.callbacks.end(), std::make_pair(cb, userInfo));
  if (it == r.callbacks.end()) return kDisplayErrorIllegalArgument;
  r.callbacks.erase(it);
  return kDisplaySuccess;
}

void DisplayBackend::notifyReconfiguration(const DisplayBackend* from, DisplayId display, uint32_t flags) {
  Registry& r = registry();
  std::vector<std::pair<DisplayReconfigurationCallback, void*>> callbacks;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.current.get() != from) return;
    callbacks = r.callbacks;
  }
  for (auto& [cb, user] : callbacks) cb(display, flags, user);
}

}  // namespace brevant
