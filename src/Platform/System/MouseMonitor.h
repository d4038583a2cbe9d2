// The global release of the left mouse button, wherever the pointer is: XInput2 raw button releases on
// the root window for the master devices (version 2.1 or later announced, so that they come also while
// another client holds a grab), of the physical button that the X pointer mapping makes the left one. One
// monitor per X server in the process, with one X connection and one thread, shared by all its subscribers;
// the handlers run on that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/System/OwnThread.h"

namespace brevant {

class MouseMonitor : public std::enable_shared_from_this<MouseMonitor> {
  struct Core;
  struct Subscriber;
  struct Passkey {};

 public:
  // The pointer position at the release, in the global display space: root-window pixels less the main
  // display's origin (the primary monitor, else the first monitor of an output, else the first one).
  using Handler = std::function<void(double x, double y)>;

  // A handler's place in the monitor: the handler is called for every release until the subscription is
  // destroyed, and holds the monitor meanwhile. Any thread.
  class Subscription {
   public:
    Subscription(Passkey, std::shared_ptr<MouseMonitor> monitor, std::shared_ptr<Subscriber> subscriber);
    // No call of the handler starts after it returns, and one running on another thread is waited for.
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    const std::shared_ptr<MouseMonitor> _monitor;
    const std::shared_ptr<Subscriber> _subscriber;
  };

  // The process's monitor of the X server `displayName` ("": $DISPLAY): made on first use, then shared
  // by every caller for as long as anyone holds it. Null, with a warning in the log, when the server
  // cannot be reached or lacks XInput 2.1 (the next call tries again).
  static std::shared_ptr<MouseMonitor> forDisplay(const std::string& displayName = {});

  MouseMonitor(Passkey, std::shared_ptr<Core> core);
  ~MouseMonitor();  // closes the connection; its thread ends
  MouseMonitor(const MouseMonitor&) = delete;
  MouseMonitor& operator=(const MouseMonitor&) = delete;

  std::unique_ptr<Subscription> subscribe(Handler handler);
  // The subscriptions that are not destroyed yet.
  size_t subscriptionCount() const;

 private:
  const std::shared_ptr<Core> _core;  // shared with the thread, which may outlive the monitor briefly
  OwnThread _thread;
};
using MouseMonitorPtr = std::shared_ptr<MouseMonitor>;

}  // namespace brevant
