/*
 * Keeps the process-wide current backend and the list of reconfiguration callbacks in one
 * registry. The default backend is made on the first current() call, unless setCurrent() came
 * before and ruled it out. Backends report through notifyReconfiguration(), which runs the
 * callbacks from a copy of the list with the registry unlocked, so a callback may itself register,
 * remove or ask for the current backend.
 */
#include "Platform/Display/DisplayBackend.h"

#include <algorithm>
#include <mutex>

#include "Platform/Error.h"

namespace brevant {

namespace {
struct Registry {
  std::mutex mutex;
  std::mutex making;  // held while the default backend is made, which reports through `mutex`
  DisplayBackendPtr current;
  bool triedDefault = false;
  std::vector<std::pair<DisplayReconfigurationCallback, void*>> callbacks;
};
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: backends' threads may report at exit
  return *r;
}
}  // namespace

DisplayBackendPtr DisplayBackend::current() {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.current || r.triedDefault) return r.current;
  }
  // Of several threads arriving first, one makes the backend; the others wait here and then find
  // its result in the second check.
  std::lock_guard<std::mutex> making(r.making);
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.current || r.triedDefault) return r.current;
  }
  // Made outside the registry lock: the new backend's first refresh reports a reconfiguration.
  DisplayBackendPtr made;
  try {
    made = makeX11DisplayBackend("");
  } catch (const PlatformException&) {
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  // setCurrent() may have run while the default was being made; its choice then stands, even a
  // null one, and `made` is dropped. A failed attempt counts as tried too, so it is not repeated.
  if (!r.triedDefault) {
    r.triedDefault = true;
    r.current = std::move(made);
  }
  return r.current;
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
  // A pair registered twice is also called twice; a removal takes out one entry.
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
    // Drops reports from a backend that was replaced or is not installed yet.
    if (r.current.get() != from) return;
    callbacks = r.callbacks;
  }
  for (auto& [cb, user] : callbacks) cb(display, flags, user);
}

}  // namespace brevant
