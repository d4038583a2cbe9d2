// The stand-in engine of the addon's test build: every operation the binding forwards to answers with
// what it was given, so that the tests see each method's conversions, the queue it ran on and the order.
// Operations run on the main queue (where the binding hands them); reports come as the engine's do.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Promise/Promise.h"
#include "Utils/AppComponent.h"
#include "Utils/EngineError.h"

namespace brevant {

class StandInComponent : public AppComponent {
 public:
  // The next operation to run settles `ms` milliseconds later, as one that waits for the engine's
  // queues does; delays are taken in the order the operations run (the binding's call order). Without
  // one an operation settles at once. Process-wide; any thread.
  static void answerNextAfter(int ms) {
    std::lock_guard<std::mutex> lock(delaysMutex());
    delays().push_back(ms);
  }

 protected:
  // Success with {op, args, onMain, seq}; an argument "fail" makes the operation fail instead.
  void answer(const char* op, Value args) const {
    static std::atomic<int> seq{0};
    const bool onMain = DispatchQueue::current() == DispatchQueue::main().get();
    Value v{{"op", op}, {"args", std::move(args)}, {"onMain", onMain}, {"seq", seq++}};
    const bool fail = v["args"].is_array() && !v["args"].empty() && v["args"][0] == "fail";
    const int delayMs = nextDelay();
    execnq([v, fail, delayMs]() -> Promise<Value> {
      auto [settled, resolver] = Promise<Value>::pending();
      auto settle = [v, fail, resolver] {
        if (fail)
          resolver.reject(EngineError::unspecified("stand-in failure"));
        else
          resolver.fulfill(v);
      };
      if (delayMs)
        DispatchQueue::main()->asyncAfter(delayMs / 1000.0, settle);
      else
        settle();
      return settled;
    });
  }
  static Value opt(const std::optional<Value>& v) { return v ? *v : Value(); }
  static Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

 private:
  static std::mutex& delaysMutex() {
    static std::mutex m;
    return m;
  }
  static std::deque<int>& delays() {
    static std::deque<int> d;
    return d;
  }
  static int nextDelay() {
    std::lock_guard<std::mutex> lock(delaysMutex());
    if (delays().empty()) return 0;
    const int ms = delays().front();
    delays().pop_front();
    return ms;
  }
};

}  // namespace brevant
