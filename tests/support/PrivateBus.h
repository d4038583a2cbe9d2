// A D-Bus daemon of a test's own (session configuration), so that tests which own well-known names on
// it run in parallel without meeting. Torn down by its process id when the object goes. Test thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace brevant::testing {

class PrivateBus {
 public:
  // Null when dbus-daemon cannot be started.
  static std::unique_ptr<PrivateBus> start();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return _address; }

 private:
  PrivateBus() = default;
  pid_t _pid = -1;
  std::string _address;
};

}  // namespace brevant::testing
