// Promises: the stand-in for the promises facility the engine is written against.
//
// CONTRACT (the implementation fills in the bodies; the names and behaviour below are fixed):
// - Promise<T> and Promise<void>; copies share one state. Settled exactly once.
// - Promise(body): runs body(resolver) at once on the calling thread; an exception thrown by the body
//   rejects the promise (see "exceptions" below).
// - Promise<T>::fulfilled(v), Promise<void>::fulfilled(), Promise<T>::rejected(error): already settled.
// - Promise<T>::pending(): {promise, resolver}.
// - then(queue, body): when the receiver is fulfilled, body(value) (body() for void) runs on `queue`,
//   always asynchronously (queue->async), also when the receiver is already fulfilled and when the
//   caller runs on that queue. The body returns U (the step is fulfilled with it), void, or Promise<U>
//   (the step follows it). A rejected receiver skips the body and rejects the step with the same error.
// - catchError(queue, policy, handler): when the receiver is rejected with an error the policy admits,
//   handler(error) runs on `queue`. Returns Promise<void> that is fulfilled once the receiver has
//   settled and, when the handler ran, after it returned; it is never rejected.
// - ensure(queue, body): after the receiver settles either way, body() runs on `queue`; the returned
//   promise then settles exactly as the receiver did.
// - firstly(body): runs body() at once; returns the Promise the body returns, or a promise rejected
//   with what it throws.
// - when(vector<Promise<T>>): fulfilled with all values (in order) once all are; rejected with the first
//   rejection. An empty list is fulfilled at once.
// - Exceptions inside bodies: Error rejects with that very error; PlatformException rejects with
//   Error(NSCocoaErrorDomain, -1, {NSLocalizedDescription: description}); any other std::exception
//   rejects with Error(PromiseErrorDomain, 2, {NSLocalizedDescription: what()}). Nothing escapes into a
//   queue. (The engine's exception-safe steps in Utils/ add the logging of the catcher on top.)
// - Cancellation: Error::cancelled(); CatchPolicy::allErrorsExceptCancellation skips it.
// - wait(): blocks the calling thread until settled; returns the value or throws the error (tests and
//   shut-down paths only; never on the queue that must settle it).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Error.h"

namespace brevant {

enum class CatchPolicy { allErrors, allErrorsExceptCancellation };

template <class T>
class Promise;
template <class T>
class Resolver;

template <class T>
struct IsPromise : std::false_type {};
template <class T>
struct IsPromise<Promise<T>> : std::true_type {
  using Inner = T;
};

}  // namespace brevant

#include "Platform/Promise/PromiseImpl.h"
