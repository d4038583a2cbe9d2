#include "support/PrivateBus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "support/TestFiles.h"

namespace brevant::testing {

std::unique_ptr<PrivateBus> PrivateBus::start() {
  std::string out;
  if (runCommand("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>/dev/null", &out) != 0)
    return nullptr;
  std::istringstream lines(out);
  std::string address, pid;
  std::getline(lines, address);
  std::getline(lines, pid);
  if (address.empty() || pid.empty()) return nullptr;
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  bus->_address = address;
  bus->_pid = pid_t(std::stol(pid));
  return bus;
}

PrivateBus::~PrivateBus() {
  if (_pid <= 0) return;
  ::kill(_pid, SIGTERM);
  // Not our child (it forked away): wait until it is gone.
  for (int i = 0; i < 200 && ::kill(_pid, 0) == 0; ++i) ::usleep(10000);
  ::kill(_pid, SIGKILL);
}

}  // namespace brevant::testing
