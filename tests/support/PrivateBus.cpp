#include "support/PrivateBus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/TestFiles.h"

namespace brevant::testing {

std::unique_ptr<PrivateBus> PrivateBus::start() {
  std::string out;
  if (runCommand("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>/dev/null",
                 &out) != 0)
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
  auto alive = [this] {
    if (::kill(_pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(_pid) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return state != "Z";  // a zombie waits for a reaper that is not us
  };
  for (int i = 0; i < 200 && alive(); ++i) ::usleep(10000);
  ::kill(_pid, SIGKILL);
}

}  // namespace brevant::testing
