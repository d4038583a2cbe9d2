// Promise templates; included by Promise.h only (the contract is there).
//
// A promise's state is shared by its copies and its resolvers, guarded by a mutex and settled once.
// Callbacks registered before settlement run on the settling thread right after it; they never run user
// code themselves but post it to the queue given to then/catchError/ensure.
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Error.h"

namespace brevant {

namespace detail {

// The error a promise is rejected with for the exception being handled (call inside a catch block):
// Error as-is; PlatformException -> NSCocoaErrorDomain -1; other exceptions -> PromiseErrorDomain 2.
Error errorFromCurrentException() noexcept;
// Reports on stderr an error that a step cannot pass on (a catch handler or an ensure body threw).
void reportDroppedError(const char* where, const Error& error) noexcept;
// Releases `held` once no other release runs on this thread: a pending state's callbacks hold the next
// step's state, so destroying a long pending chain in place would recurse once per step.
void releaseIteratively(std::shared_ptr<void> held) noexcept;

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// How a promise settled: exactly one of the two is set.
template <class T>
struct Outcome {
  std::optional<Stored<T>> value;
  std::optional<Error> error;
};

// The shared state of a promise; any thread may settle it or subscribe to it.
template <class T>
class State {
 public:
  using OutcomePtr = std::shared_ptr<const Outcome<T>>;
  using Callback = std::function<void(const OutcomePtr&)>;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (_callbacks.empty()) return;
    try {
      releaseIteratively(std::make_shared<std::vector<Callback>>(std::move(_callbacks)));
    } catch (...) {
      // Out of memory: the callbacks go in place.
    }
  }

  // Returns false when already settled (the first settlement wins).
  bool settle(OutcomePtr outcome) {
    std::vector<Callback> callbacks;
    {
      std::lock_guard lock(_mutex);
      if (_outcome) return false;
      _outcome = outcome;
      callbacks.swap(_callbacks);
    }
    _cv.notify_all();
    for (auto& cb : callbacks) cb(outcome);
    return true;
  }

  // Runs cb with the outcome once settled: at once on this thread when already settled.
  void subscribe(Callback cb) {
    OutcomePtr outcome;
    {
      std::lock_guard lock(_mutex);
      if (!_outcome) {
        _callbacks.push_back(std::move(cb));
        return;
      }
      outcome = _outcome;
    }
    cb(outcome);
  }

  OutcomePtr outcome() const {
    std::lock_guard lock(_mutex);
    return _outcome;
  }

  OutcomePtr wait() const {
    std::unique_lock lock(_mutex);
    _cv.wait(lock, [&] { return _outcome != nullptr; });
    return _outcome;
  }

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _cv;
  OutcomePtr _outcome;
  std::vector<Callback> _callbacks;
};

template <class T>
std::shared_ptr<const Outcome<T>> makeRejection(Error error) {
  auto o = std::make_shared<Outcome<T>>();
  o->error = std::move(error);
  return o;
}

template <class T, class... V>
std::shared_ptr<const Outcome<T>> makeFulfilment(V&&... v) {
  auto o = std::make_shared<Outcome<T>>();
  o->value.emplace(std::forward<V>(v)...);
  return o;
}

// What a then() body returns, given the receiver's value type (a returned reference is copied).
template <class T, class Body>
struct BodyResult {
  using type = std::remove_cvref_t<std::invoke_result_t<Body&, const T&>>;
};
template <class Body>
struct BodyResult<void, Body> {
  using type = std::remove_cvref_t<std::invoke_result_t<Body&>>;
};

template <class R>
struct Unwrapped {
  using type = R;
};
template <class U>
struct Unwrapped<Promise<U>> {
  using type = U;
};

inline DispatchQueuePtr orMain(DispatchQueuePtr queue) {
  return queue ? std::move(queue) : DispatchQueue::main();
}

}  // namespace detail

// Settles its promise. Copies share one state; usable from any thread. A resolver dropped without
// settling leaves the promise pending for good (whoever waits on it waits forever).
template <class T>
class Resolver {
 public:
  template <class U = T>
  requires(!std::is_void_v<U>) void fulfill(std::type_identity_t<U> value) const {
    _state->settle(detail::makeFulfilment<T>(std::move(value)));
  }
  template <class U = T>
  requires std::is_void_v<U>
  void fulfill() const { _state->settle(detail::makeFulfilment<T>()); }
  void reject(Error error) const { _state->settle(detail::makeRejection<T>(std::move(error))); }
  // Settles as `other` does once it settles.
  void resolve(const Promise<T>& other) const;
  // Rejects with the error of the exception being handled (call inside a catch block).
  void rejectWithCurrentException() const { reject(detail::errorFromCurrentException()); }

  bool isSettled() const { return _state->outcome() != nullptr; }

 private:
  friend class Promise<T>;
  explicit Resolver(std::shared_ptr<detail::State<T>> state) : _state(std::move(state)) {}
  void settle(const std::shared_ptr<const detail::Outcome<T>>& outcome) const { _state->settle(outcome); }

  std::shared_ptr<detail::State<T>> _state;
};

// A value or an error that arrives later. Copies share one state; usable from any thread.
template <class T>
class Promise {
 public:
  using ValueType = T;

  // A pending promise that nobody can settle; assign a real one over it.
  Promise() : _state(std::make_shared<detail::State<T>>()) {}

  // Runs body(resolver) at once; an exception from the body rejects the promise.
  template <class Body>
  requires std::invocable<Body&, Resolver<T>>
  explicit Promise(Body&& body) : Promise() {
    Resolver<T> resolver(_state);
    try {
      body(resolver);
    } catch (...) {
      resolver.reject(detail::errorFromCurrentException());
    }
  }

  template <class U = T>
  requires(!std::is_void_v<U>) static Promise fulfilled(std::type_identity_t<U> value) {
    Promise p;
    p._state->settle(detail::makeFulfilment<T>(std::move(value)));
    return p;
  }
  template <class U = T>
  requires std::is_void_v<U>
  static Promise fulfilled() {
    Promise p;
    p._state->settle(detail::makeFulfilment<T>());
    return p;
  }
  static Promise rejected(Error error) {
    Promise p;
    p._state->settle(detail::makeRejection<T>(std::move(error)));
    return p;
  }
  static std::pair<Promise, Resolver<T>> pending() {
    Promise p;
    Resolver<T> r(p._state);
    return {std::move(p), std::move(r)};
  }

  // body(value) (body() for Promise<void>) on `queue` once fulfilled, always through queue->async. A
  // null queue means the main queue. Returns Promise<U> for a body returning U, void or Promise<U>.
  template <class Body>
  auto then(DispatchQueuePtr queue, Body body) const {
    using R = typename detail::BodyResult<T, Body>::type;
    using U = typename detail::Unwrapped<R>::type;
    auto pair = Promise<U>::pending();
    auto next = std::move(pair.first);
    auto resolver = std::move(pair.second);
    auto shared = std::make_shared<Body>(std::move(body));  // bodies may be move-only
    _state->subscribe([queue = detail::orMain(std::move(queue)), shared, resolver](const OutcomePtr& o) {
      // A rejection passes on through the queue as well: passing it on here would recurse once per
      // step of a long chain.
      queue->async([shared, resolver, o] {
        if (o->error) {
          resolver.reject(*o->error);
          return;
        }
        try {
          if constexpr (IsPromise<R>::value) {
            if constexpr (std::is_void_v<T>) {
              resolver.resolve((*shared)());
            } else {
              resolver.resolve((*shared)(*o->value));
            }
          } else if constexpr (std::is_void_v<R>) {
            if constexpr (std::is_void_v<T>) {
              (*shared)();
            } else {
              (*shared)(*o->value);
            }
            resolver.fulfill();
          } else {
            if constexpr (std::is_void_v<T>) {
              resolver.fulfill((*shared)());
            } else {
              resolver.fulfill((*shared)(*o->value));
            }
          }
        } catch (...) {
          resolver.reject(detail::errorFromCurrentException());
        }
      });
    });
    return next;
  }

  // handler(error) on `queue` when rejected with an error the policy admits. The returned promise is
  // fulfilled on `queue` once the receiver settled and the handler (if run) returned; never rejected.
  template <class Handler>
  requires std::invocable<Handler&, const Error&> Promise<void> catchError(DispatchQueuePtr queue,
                                                                           CatchPolicy policy,
                                                                           Handler handler)
  const {
    auto pair = Promise<void>::pending();
    auto next = std::move(pair.first);
    auto resolver = std::move(pair.second);
    auto shared = std::make_shared<Handler>(std::move(handler));
    _state->subscribe(
        [queue = detail::orMain(std::move(queue)), policy, shared, resolver](const OutcomePtr& o) {
          queue->async([policy, shared, resolver, o] {
            bool admitted = o->error && (policy == CatchPolicy::allErrors || !o->error->isCancellation());
            if (admitted) {
              try {
                (*shared)(*o->error);
              } catch (...) {
                detail::reportDroppedError("a catch handler", detail::errorFromCurrentException());
              }
            }
            resolver.fulfill();
          });
        });
    return next;
  }
  // The usual policy: cancellations are not errors to handle.
  template <class Handler>
  requires std::invocable<Handler&, const Error&> Promise<void> catchError(DispatchQueuePtr queue,
                                                                           Handler handler)
  const { return catchError(std::move(queue), CatchPolicy::allErrorsExceptCancellation, std::move(handler)); }

  // body() on `queue` once settled either way; the returned promise then settles as the receiver did.
  // An exception from the body is reported and does not change the outcome.
  template <class Body>
  requires std::invocable<Body&> Promise<T> ensure(DispatchQueuePtr queue, Body body)
  const {
    auto pair = Promise<T>::pending();
    auto next = std::move(pair.first);
    auto resolver = std::move(pair.second);
    auto shared = std::make_shared<Body>(std::move(body));
    _state->subscribe([queue = detail::orMain(std::move(queue)), shared, resolver](const OutcomePtr& o) {
      queue->async([shared, resolver, o] {
        try {
          (*shared)();
        } catch (...) {
          detail::reportDroppedError("an ensure body", detail::errorFromCurrentException());
        }
        resolver.settle(o);
      });
    });
    return next;
  }

  // Blocks until settled; returns the value or throws the error. Never call it on the queue that has
  // to settle the promise.
  std::conditional_t<std::is_void_v<T>, void, T> wait() const {
    auto o = _state->wait();
    if (o->error) throw *o->error;
    if constexpr (!std::is_void_v<T>) return *o->value;
  }

  bool isPending() const { return _state->outcome() == nullptr; }
  bool isFulfilled() const {
    auto o = _state->outcome();
    return o && !o->error;
  }
  bool isRejected() const {
    auto o = _state->outcome();
    return o && o->error;
  }
  // The error once rejected, else nothing.
  std::optional<Error> error() const {
    auto o = _state->outcome();
    return o ? o->error : std::nullopt;
  }

 private:
  template <class>
  friend class Promise;
  friend class Resolver<T>;
  template <class V>
  friend Promise<std::conditional_t<std::is_void_v<V>, void, std::vector<V>>> when(
      const std::vector<Promise<V>>& promises);

  using OutcomePtr = std::shared_ptr<const detail::Outcome<T>>;

  std::shared_ptr<detail::State<T>> _state;
};

template <class T>
void Resolver<T>::resolve(const Promise<T>& other) const {
  if (other._state == _state) {
    reject(
        Error(PromiseErrorDomain, 2, Value{{NSLocalizedDescriptionKey, "A promise cannot follow itself."}}));
    return;
  }
  auto state = _state;
  other._state->subscribe([state](const std::shared_ptr<const detail::Outcome<T>>& o) { state->settle(o); });
}

template <class Body>
using FirstlyResult = std::remove_cvref_t<std::invoke_result_t<Body&>>;

// Runs body() at once; returns the promise it returns, or one rejected with what it throws.
template <class Body>
requires IsPromise<FirstlyResult<Body>>::value FirstlyResult<Body> firstly(Body&& body) {
  try {
    return body();
  } catch (...) {
    return FirstlyResult<Body>::rejected(detail::errorFromCurrentException());
  }
}

// Fulfilled with all values in order once all are (Promise<void> for a list of Promise<void>); rejected
// with the first rejection. Settles on the thread that settles the last input.
template <class T>
Promise<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> when(
    const std::vector<Promise<T>>& promises) {
  using Out = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;
  auto pair = Promise<Out>::pending();
  auto result = std::move(pair.first);
  auto resolver = std::move(pair.second);
  if (promises.empty()) {
    if constexpr (std::is_void_v<T>) {
      resolver.fulfill();
    } else {
      resolver.fulfill(Out{});
    }
    return result;
  }
  struct Join {
    std::mutex mutex;
    std::vector<std::shared_ptr<const detail::Outcome<T>>> outcomes;
    size_t remaining;
  };
  auto join = std::make_shared<Join>();
  join->outcomes.resize(promises.size());
  join->remaining = promises.size();
  for (size_t i = 0; i < promises.size(); ++i) {
    promises[i]._state->subscribe([join, i, resolver](const std::shared_ptr<const detail::Outcome<T>>& o) {
      if (o->error) {
        resolver.reject(*o->error);
        return;
      }
      {
        std::lock_guard lock(join->mutex);
        join->outcomes[i] = o;
        if (--join->remaining != 0) return;
      }
      // Every input is settled and fulfilled: no other callback touches the outcomes any more.
      if constexpr (std::is_void_v<T>) {
        resolver.fulfill();
      } else {
        Out values;
        values.reserve(join->outcomes.size());
        for (auto& each : join->outcomes) values.push_back(*each->value);
        resolver.fulfill(std::move(values));
      }
    });
  }
  return result;
}

}  // namespace brevant
