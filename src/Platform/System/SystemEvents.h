// Sleep, wake and screen lock of the machine, as the engine objects observe them. The machine's own source
// is logind on the system bus; tests hand in a fake or a private bus. A signal counts only when its sender
// owns the bus name that sends it. Observers run on the source's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace brevant {

class SystemEventSource {
 public:
  virtual ~SystemEventSource() = default;
  // `locked` true when the screen is being locked, false when it was unlocked; raised only on a change.
  virtual uint64_t addScreenLockObserver(std::function<void(bool locked)> observer) = 0;
  // `sleeping` true before the machine sleeps, false after it woke.
  virtual uint64_t addSleepObserver(std::function<void(bool sleeping)> observer) = 0;
  // No call of that observer starts after it returns.
  virtual void removeObserver(uint64_t token) = 0;

  // logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), shared by every user in the process. No
  // bus means a warning in the log and no events, never a failure.
  static std::shared_ptr<SystemEventSource> system();
};
using SystemEventSourcePtr = std::shared_ptr<SystemEventSource>;

}  // namespace brevant
