/*
 * Helpers for the promise templates that need no type parameter: they turn a caught exception into
 * an Error, report errors that cannot be passed on, and flatten the destruction of long pending
 * chains. All are noexcept, since they run in catch blocks and destructors.
 */
#include "Platform/Promise/Promise.h"

#include <vector>

#include "Platform/Dispatch/DispatchInternal.h"

namespace brevant::detail {

Error errorFromCurrentException() noexcept {
  try {
    // The outer try catches what the inner handlers throw while building an Error.
    try {
      throw;
    } catch (const Error& e) {
      return e;
    } catch (const PlatformException& e) {
      return Error(NSCocoaErrorDomain, -1, Value{{NSLocalizedDescriptionKey, e.description()}});
    } catch (const std::exception& e) {
      return Error(PromiseErrorDomain, 2, Value{{NSLocalizedDescriptionKey, std::string(e.what())}});
    } catch (...) {
      return Error(PromiseErrorDomain, 2,
                   Value{{NSLocalizedDescriptionKey, "An unknown exception was thrown."}});
    }
  } catch (...) {
    // Building the error itself failed (out of memory): an error without user information.
    return Error(PromiseErrorDomain, 2, Value());
  }
}

void releaseIteratively(std::shared_ptr<void> held) noexcept {
  thread_local bool releasing = false;
  thread_local std::vector<std::shared_ptr<void>> waiting;
  if (releasing) {
    try {
      waiting.push_back(std::move(held));
      return;
    } catch (...) {
      held.reset();  // out of memory: in place after all
      return;
    }
  }
  // Set before the reset, so that releases nested in it queue up instead of recursing.
  releasing = true;
  held.reset();
  while (!waiting.empty()) {
    // Taken out first, because releasing it may push onto the vector.
    auto next = std::move(waiting.back());
    waiting.pop_back();
    next.reset();
  }
  releasing = false;
}

void reportDroppedError(const char* where, const Error& error) noexcept {
  reportDropped(where, error.what());
}

}  // namespace brevant::detail
