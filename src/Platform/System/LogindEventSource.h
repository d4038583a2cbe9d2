// Sleep, wake and screen lock from logind (org.freedesktop.login1) over sd-bus. One thread of its own
// connects, owns the bus connection and runs every handler; observers are called on it.
//
// Sleep: PrepareForSleep of the manager, with a "sleep" delay inhibitor held while awake, so that the
// observers have run before the machine sleeps; it is let go once they returned and taken again on wake.
// Screen lock: one flag fed by this process's session's LockedHint and its Lock/Unlock signals, reported
// only when it changes. A signal counts only when its sender is the current owner of
// org.freedesktop.login1 (a name watched through NameOwnerChanged).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/System/OwnThread.h"
#include "Platform/System/SystemEvents.h"

namespace brevant {

class LogindEventSource : public SystemEventSource {
 public:
  // `address`: a D-Bus address; empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Returns at
  // once; the connection is made on the source's thread. A bus that cannot be reached is one warning
  // in the log and no events.
  explicit LogindEventSource(std::string address = {});
  ~LogindEventSource() override;

  uint64_t addScreenLockObserver(std::function<void(bool locked)> observer) override;
  uint64_t addSleepObserver(std::function<void(bool sleeping)> observer) override;
  void removeObserver(uint64_t token) override;

  // What the source has found so far (any thread; tests and diagnostics).
  struct Status {
    bool connected = false;       // the bus was reached
    bool ownerKnown = false;      // org.freedesktop.login1 has an owner
    bool inhibiting = false;      // a sleep delay inhibitor is held
    bool sessionWatched = false;  // this process's session was found and is observed
    bool locked = false;
  };
  Status status() const;

  struct Bus;  // the thread's own state (sd-bus objects)

 private:
  enum class Kind { screenLock, sleep };
  uint64_t add(Kind kind, std::function<void(bool)> observer);
  void run();
  friend struct Bus;
  void notify(Kind kind, bool value);

  const std::string _address;
  mutable std::mutex _mutex;  // guards the observers and the status
  std::map<uint64_t, std::pair<Kind, std::function<void(bool)>>> _observers;
  uint64_t _nextToken = 1;
  Status _status;
  // Held while observers are called, so that removeObserver waits for a call in progress; recursive so
  // that an observer may remove itself.
  std::recursive_mutex _callMutex;
  int _wakeFd = -1;
  OwnThread _thread;
};

}  // namespace brevant
