// The process-wide way from screen inputs to the displays: one shared display stream per display id, a
// registry of the live screen inputs by display UUID (to route display reconfigurations to one of them),
// and forgetting the shared streams on wake-up.
//
// Threads: its lists live on its queue "com.tesmora.DisplayInputStreamCache.syncq"; lookups wait for that
// queue, so they must not be called from it. Reconfiguration reports arrive on the display backend's
// thread, wake-ups on the system event source's.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DisplayInputStream/CGDisplayStreamAdaptor.h"
#include "DisplayInputStream/DisplayInputStream.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Promise/Promise.h"
#include "Platform/System/SystemEvents.h"

namespace brevant {

class DisplayInputStreamCache {
 public:
  // Made on first use, never destroyed; it hears of wake-ups from the process's system events.
  static DisplayInputStreamCache& instance();
  // A cache of its own, which hears of wake-ups from `systemEvents` (of none when null). Its destruction
  // waits for a wake-up being handled, not for a display report: end it while the backend reports none.
  explicit DisplayInputStreamCache(SystemEventSourcePtr systemEvents);
  ~DisplayInputStreamCache();
  DisplayInputStreamCache(const DisplayInputStreamCache&) = delete;
  DisplayInputStreamCache& operator=(const DisplayInputStreamCache&) = delete;

  // The cached shared stream of the display, or a new one cached from now on.
  CGDisplayStreamAdaptorPtr createDisplayStreamAdapter(DisplayId displayId);
  Promise<void> registerForChangeNotification(const DisplayInputStreamPtr& stream);
  Promise<void> unregisterForChangeNotification(const DisplayInputStreamPtr& stream);
  // One reconfiguration report: handed to one registered stream, or to none.
  void handleDisplayChange(DisplayId displayId, uint32_t flags);
  // The machine woke up: the cached shared streams are forgotten (streams attached to them keep them).
  void onDidWakeNotification();

  // Observations for tests (they wait for the queue).
  size_t cachedCount();
  DisplayInputStreamPtr registeredStream(const std::string& uuid);

 private:
  void freeCache();
  static void onDisplayChanged(DisplayId displayId, uint32_t flags, void* userInfo);

  std::vector<CGDisplayStreamAdaptorPtr> _cache;  // sync queue
  DispatchQueuePtr _syncQueue;
  std::map<std::string, DisplayInputStreamPtr> _registeredStreams;  // sync queue; upper-case UUID keys
  const SystemEventSourcePtr _systemEvents;
  uint64_t _wakeObserver = 0;
};

}  // namespace brevant
