// The reporting interface of the engine's components and their base class, which runs each public
// operation as a promise chain and reports its outcome to the delegate on the main queue.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Error.h"
#include "Platform/Promise/Promise.h"
#include "Platform/Value.h"
#include "Utils/PromiseSafe.h"
#include "Utils/Wallclock.h"

namespace brevant {

// Receives a component's reports; may be called on any thread (components call it on the main queue).
class AppEventsDelegate {
 public:
  virtual ~AppEventsDelegate() = default;
  virtual void onSuccess(std::optional<Value> result) = 0;
  virtual void onError(const Error& error) = 0;
  virtual void onRaiseEvent(const std::string& name, const Value& data) = 0;
  virtual void onShutdown() = 0;
};

// Base of the components driven by the binding. Runners may be called from any thread; bodies run on
// the queue given (exec) or on the calling thread (execnq); every report comes on the main queue.
class AppComponent {
 public:
  AppComponent();
  virtual ~AppComponent() = default;
  AppComponent(const AppComponent&) = delete;
  AppComponent& operator=(const AppComponent&) = delete;

  // A new UUID text (36 upper-case characters) made at construction.
  std::string sessionId;

  // Held weakly: an empty or released delegate reads as null and its reports are skipped.
  std::shared_ptr<AppEventsDelegate> delegate() const { return _delegate->get(); }
  void setDelegate(std::weak_ptr<AppEventsDelegate> delegate) { _delegate->set(std::move(delegate)); }

  // Runs body asynchronously on `queue` (never before returning), then reports on the main queue:
  // onSuccess with the body's value (as a Value), with nothing for a void body, with the promise's value
  // for a body returning a Promise (nothing for Promise<void>); onError with the failure (cancellation
  // reports neither); then onShutdown when `shutdown`. The void and promise forms log an elapsed-time
  // line "exec(on:execute:shutdown:)" when the whole took more than 0.1 s.
  template <class F>
  void exec(const DispatchQueuePtr& queue, F&& body, bool shutdown = false) const;

  // The same, with the body run at once on the calling thread; no elapsed-time line.
  template <class F>
  void execnq(F&& body, bool shutdown = false) const;

 private:
  // Shared with the chains in flight, so that a report reads the delegate of the moment even when the
  // component is gone by then.
  class DelegateSlot {
   public:
    std::shared_ptr<AppEventsDelegate> get() const {
      std::lock_guard<std::mutex> lock(_mutex);
      return _delegate.lock();
    }
    void set(std::weak_ptr<AppEventsDelegate> delegate) {
      std::lock_guard<std::mutex> lock(_mutex);
      _delegate = std::move(delegate);
    }

   private:
    mutable std::mutex _mutex;
    std::weak_ptr<AppEventsDelegate> _delegate;
  };
  using SlotPtr = std::shared_ptr<DelegateSlot>;

  template <class P>
  static void report(const P& started, const SlotPtr& slot, bool shutdown, std::shared_ptr<TimeWatch> watch);

  SlotPtr _delegate = std::make_shared<DelegateSlot>();
};

namespace detail {

template <class T>
std::optional<Value> successValue(const T& value) {
  return std::optional<Value>(Value(value));
}
inline std::optional<Value> successValue() {
  return std::nullopt;
}

}  // namespace detail

template <class P>
void AppComponent::report(const P& started, const SlotPtr& slot, bool shutdown,
                          std::shared_ptr<TimeWatch> watch) {
  auto main = DispatchQueue::main();
  // A failure is reported on the same turn of the main queue after the body settled as a success is, so
  // that operations settling in order report in order whatever their outcome.
  auto reported = std::make_shared<bool>(false);  // onSuccess was called; main queue only
  catch_safe(
      started,
      [slot](const Error& error) {
        if (auto d = slot->get()) d->onError(error);
      },
      main);
  auto succeeded = then_safe(started, main, [slot, reported](const auto&... value) {
    *reported = true;
    if (auto d = slot->get()) d->onSuccess(detail::successValue(value...));
  });
  // What onSuccess itself threw; the body's failure passing through was reported above.
  auto caught = catch_safe(
      succeeded,
      [slot, reported](const Error& error) {
        if (!*reported) return;
        if (auto d = slot->get()) d->onError(error);
      },
      main);
  always_safe(
      caught,
      [slot, shutdown, watch] {
        if (shutdown) {
          if (auto d = slot->get()) d->onShutdown();
        }
        if (watch) watch->print();
      },
      main);
}

template <class F>
void AppComponent::exec(const DispatchQueuePtr& queue, F&& body, bool shutdown) const {
  using R = std::invoke_result_t<F&>;
  std::shared_ptr<TimeWatch> watch;
  if constexpr (std::is_void_v<R> || IsPromise<R>::value)
    watch = std::make_shared<TimeWatch>("exec(on:execute:shutdown:)", 0.1);
  auto started = then_safe(Promise<void>::fulfilled(), queue, std::forward<F>(body));
  report(started, _delegate, shutdown, std::move(watch));
}

template <class F>
void AppComponent::execnq(F&& body, bool shutdown) const {
  using R = std::invoke_result_t<F&>;
  auto started = firstly_safe([&body]() {
    if constexpr (IsPromise<R>::value) {
      return body();
    } else if constexpr (std::is_void_v<R>) {
      body();
      return Promise<void>::fulfilled();
    } else {
      return Promise<R>::fulfilled(body());
    }
  });
  report(started, _delegate, shutdown, nullptr);
}

}  // namespace brevant
