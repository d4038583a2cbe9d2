// Helpers of the foundation's tests: temporary folders, capturing log messages, waiting on the main
// queue.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/TestFiles.h"

namespace brevant::test {

using TempDir = testing::TempDir;

// Collects every composed log message while it lives (tag, origin and text, without the line's head).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> messages() const;
  // Messages that contain `part`.
  std::vector<std::string> matching(const std::string& part) const;

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _messages;
};

// Waits until every block queued on the main queue before the call has run.
void drainMainQueue();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace brevant::test
