// A private X server for tests that change the screen layout (monitors, modes): Xvfb on a free display
// number, with RANDR, torn down by its process id when the object goes. Used from the test's thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace brevant::test {

class XvfbServer {
 public:
  // Null when Xvfb cannot be started (then `why` says so).
  static std::unique_ptr<XvfbServer> start(int width = 1920, int height = 1080, std::string* why = nullptr);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N".
  const std::string& display() const { return _display; }
  // Runs a program (no shell) with DISPLAY set to this server; returns its exit status (-1 when it could
  // not run). Its output goes to `output` when given, else to the test's stderr.
  int run(const std::vector<std::string>& argv, std::string* output = nullptr) const;

 private:
  XvfbServer() = default;
  pid_t _pid = -1;
  std::string _display;
};

// Runs a program with DISPLAY set to `display`; its exit status, or -1.
int runWithDisplay(const std::string& display, const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace brevant::test
