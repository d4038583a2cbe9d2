#include "UtilsTestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"

namespace brevant::test {

LogCapture::LogCapture() {
  Log::setCaptureForTesting([this](const std::string& m) {
    std::lock_guard<std::mutex> lock(_mutex);
    _messages.push_back(m);
  });
}

LogCapture::~LogCapture() {
  Log::setCaptureForTesting(nullptr);
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _messages;
}

std::vector<std::string> LogCapture::matching(const std::string& part) const {
  std::vector<std::string> out;
  for (auto& m : messages())
    if (m.find(part) != std::string::npos) out.push_back(m);
  return out;
}

void drainMainQueue() {
  DispatchQueue::main()->sync([] {});
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

namespace {

// The process's log goes to a temporary folder, opened before any test runs so that tests that replace
// the settings do not move it; the folder is removed at the end.
class LogFolderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("BREVANT_LOG_SCENARIO")) return;  // a logger scenario's child chooses its own folder
    _dir = std::make_unique<TempDir>();
    auto saved = *GlobalSettings::instance();
    GlobalSettings::setInstance(Value{{"logsDir", _dir->path()}});
    Log::info("test run", __FILE__, "SetUp");
    Log::flushForTesting();
    GlobalSettings::setInstance(saved);
  }
  void TearDown() override {
    Log::flushForTesting();
    _dir.reset();
  }

 private:
  std::unique_ptr<TempDir> _dir;
};

const auto* const kLogFolder = ::testing::AddGlobalTestEnvironment(new LogFolderEnvironment);

}  // namespace

}  // namespace brevant::test
