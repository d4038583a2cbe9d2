#include "Platform/Promise/Promise.h"

#include "Platform/Dispatch/DispatchInternal.h"

namespace brevant::detail {

Error errorFromCurrentException() noexcept {
  try {
    try {
      throw;
    } catch (const Error& e) {
      return e;
    } catch (const PlatformException& e) {
      return Error(NSCocoaErrorDomain, -1, Value{{NSLocalizedDescriptionKey, e.description()}});
    } catch (const std::exception& e) {
      return Error(PromiseErrorDomain, 2, Value{{NSLocalizedDescriptionKey, std::string(e.what())}});
    } catch (...) {
      return Error(PromiseErrorDomain, 2, Value{{NSLocalizedDescriptionKey, "An unknown exception was thrown."}});
    }
  } catch (...) {
    // Building the error itself failed (out of memory): an error without user information.
    return Error(PromiseErrorDomain, 2, Value());
  }
}

void reportDroppedError(const char* where, const Error& error) noexcept {
  reportDropped(where, error.what());
}

}  // namespace brevant::detail
