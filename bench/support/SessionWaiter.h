// Runs a capture session's operations on the main queue, as the binding does, and waits for each one's
// report. Any thread but the main queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "CaptureSession/AggregateSession.h"

namespace brevant::bench {

class SessionWaiter : public AggregateSessionDelegate {
 public:
  explicit SessionWaiter(std::string program) : _program(std::move(program)) {}

  void onSuccess(std::optional<Value>) override { settle(true, ""); }
  void onError(const Error& e) override { settle(false, e.localizedDescription()); }
  void onRaiseEvent(const std::string&, const Value&) override {}
  void onShutdown() override {}
  void onAudioLevelChanged(const std::vector<float>&) override {}

  // Queues `op` on the main queue and waits up to 30 s for its report; false (with a message) when it
  // failed or none came. `seconds`: the time from queueing to the report.
  bool call(const std::function<void()>& op, double* seconds = nullptr) {
    {
      std::lock_guard<std::mutex> lock(_m);
      _done = false;
    }
    const auto start = std::chrono::steady_clock::now();
    DispatchQueue::main()->async(op);
    std::unique_lock<std::mutex> lock(_m);
    if (!_cv.wait_for(lock, std::chrono::seconds(30), [&] { return _done; })) {
      fprintf(stderr, "%s: no report\n", _program.c_str());
      return false;
    }
    if (seconds) *seconds = std::chrono::duration<double>(_reportedAt - start).count();
    if (!_ok) fprintf(stderr, "%s: %s\n", _program.c_str(), _error.c_str());
    return _ok;
  }

 private:
  void settle(bool ok, const std::string& error) {
    std::lock_guard<std::mutex> lock(_m);
    _reportedAt = std::chrono::steady_clock::now();
    _ok = ok;
    _error = error;
    _done = true;
    _cv.notify_all();
  }
  const std::string _program;
  std::mutex _m;
  std::condition_variable _cv;
  bool _done = false, _ok = false;
  std::string _error;
  std::chrono::steady_clock::time_point _reportedAt;
};

}  // namespace brevant::bench
