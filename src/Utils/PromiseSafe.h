// Exception-safe promise steps: every body runs inside the exception catcher, so that a platform
// exception rejects the step's promise (as the catcher's Error, logged at info level) or, in a catch or
// always step, is logged and dropped. Stateless; each body runs on the queue its step names.
#pragma once

#include <type_traits>
#include <utility>

#include "Platform/Promise/Promise.h"
#include "Utils/TryCatch.h"

namespace brevant {

// Promise.init(execute_safe:): body(resolver) runs at once on the calling thread; a failure it throws
// rejects the promise.
template <class T, class F>
Promise<T> promise_execute_safe(F&& body) {
  return Promise<T>(
      [body = std::forward<F>(body)](auto resolver) mutable { interopDoCatch([&] { body(resolver); }); });
}

// then on `queue`: body(value) (body() for Promise<void>) returns a value, nothing or a promise.
template <class T, class F>
auto then_safe(const Promise<T>& promise, const DispatchQueuePtr& queue, F&& body) {
  return promise.then(queue, [body = std::forward<F>(body)](auto&&... value) mutable {
    return interopDoCatch([&]() -> decltype(auto) { return body(std::forward<decltype(value)>(value)...); });
  });
}

// The same on the main queue.
template <class T, class F>
requires(!std::is_convertible_v<F, DispatchQueuePtr>) auto then_safe(const Promise<T>& promise, F&& body) {
  return then_safe(promise, DispatchQueue::main(), std::forward<F>(body));
}

// catch on `queue` with `policy`; the handler's own failures are logged and dropped. The returned
// promise is fulfilled once the receiver has settled and the handler (if it ran) has returned.
template <class T, class F>
Promise<void> catch_safe(const Promise<T>& promise, F&& handler,
                         const DispatchQueuePtr& queue = DispatchQueue::main(),
                         CatchPolicy policy = CatchPolicy::allErrorsExceptCancellation) {
  return promise.catchError(queue, policy, [handler = std::forward<F>(handler)](const Error& error) mutable {
    safeBlock([&] { handler(error); }, "catch_safe(on:policy:execute:)")();
  });
}

// ensure on `queue`: body() runs after the receiver settled either way; failures of the body are
// logged and dropped; the returned promise settles exactly as the receiver did.
template <class T, class F>
Promise<T> always_safe(const Promise<T>& promise, F&& body,
                       const DispatchQueuePtr& queue = DispatchQueue::main()) {
  return promise.ensure(queue, [body = std::forward<F>(body)]() mutable {
    safeBlock([&] { body(); }, "always_safe(on:execute:)")();
  });
}

// firstly: body() runs at once on the calling thread and returns a promise; a failure it throws gives a
// rejected promise.
template <class F>
auto firstly_safe(F&& body) {
  return firstly([body = std::forward<F>(body)]() mutable { return interopDoCatch(body); });
}

}  // namespace brevant
