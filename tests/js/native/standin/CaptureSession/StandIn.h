// The stand-in engine of the addon's test build: every operation the binding forwards to answers with
// what it was given, so that the tests see each method's conversions, the queue it ran on and the order.
// Operations run on the main queue (where the binding hands them); reports come as the engine's do.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Utils/AppComponent.h"
#include "Utils/EngineError.h"

namespace brevant {

class StandInComponent : public AppComponent {
 protected:
  // Success with {op, args, onMain, seq}; an argument "fail" makes the operation fail instead.
  void answer(const char* op, Value args) const {
    static std::atomic<int> seq{0};
    const bool onMain = DispatchQueue::current() == DispatchQueue::main().get();
    Value v{{"op", op}, {"args", std::move(args)}, {"onMain", onMain}, {"seq", seq++}};
    const bool fail = v["args"].is_array() && !v["args"].empty() && v["args"][0] == "fail";
    execnq([v, fail]() -> Value {
      if (fail) throw EngineError::unspecified("stand-in failure");
      return v;
    });
  }
  static Value opt(const std::optional<Value>& v) { return v ? *v : Value(); }
  static Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
};

}  // namespace brevant
