// Cost of one log call on the caller's thread (level admitted, file writes going on in the background)
// against formatting the same line with snprintf, measured in the same run.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"

using namespace brevant;

namespace {

using Clock = std::chrono::steady_clock;

double nsPerCall(int n, const auto& body) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) body(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

volatile size_t gSink = 0;

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "brevant-bench-log-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  GlobalSettings::setInstance(
      Value{{"logsDir", dir}, {"logFileMaxSize", 8 * 1024 * 1024}, {"logMaxFileCount", 2}});
  Log::setLevel(5);

  const int n = 200000;
  const char* name = "screen-1";
  // The reference: the same text formatted into a stack buffer.
  auto reference = [&](int i) {
    char buf[256];
    gSink = gSink + size_t(std::snprintf(buf, sizeof buf, "<I> main.cpp:main - %s encoding sample %d %.3f %s",
                                         name, i, i * 0.033, "ok"));
  };
  auto logged = [&](int i) { BLOG_INFO("%s encoding sample %d %.3f %s", name, i, i * 0.033, "ok"); };

  // Warm up both, and let the writer open its file.
  nsPerCall(20000, reference);
  nsPerCall(20000, logged);
  Log::flushForTesting();

  double best = 1e300, bestRef = 1e300;
  for (int round = 0; round < 5; ++round) {
    bestRef = std::min(bestRef, nsPerCall(n, reference));
    best = std::min(best, nsPerCall(n, logged));
    Log::flushForTesting();
  }
  std::printf("snprintf of the line: %.1f ns per call\n", bestRef);
  std::printf("BLOG_INFO on the caller's thread: %.1f ns per call\n", best);
  std::printf("ratio: %.2f (goal: at most 3)\n", best / bestRef);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
