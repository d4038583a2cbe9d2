// The exception catcher: the one place where a platform exception (PlatformException) raised inside the
// engine's work is stopped and turned into an error value, and the exception-safe queue submissions
// built on it. Stateless; everything runs on the calling thread or the receiving queue.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Error.h"
#include "Platform/Media/FormatDescription.h"

namespace brevant {

class TryCatch {
 public:
  TryCatch() = delete;

  // Runs fn (returning std::optional<Error>, Error or nothing) on the calling thread. A platform
  // exception becomes Error(NSCocoaErrorDomain, -1, {NSLocalizedDescription: description}), logged at
  // info level; any other exception passes through unchanged.
  template <class F>
  static std::optional<Error> translate(F&& fn) {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        fn();
        return std::nullopt;
      } else {
        return std::optional<Error>(fn());
      }
    } catch (const PlatformException& e) {
      return caught(e);
    }
  }

  // The error value of a caught platform exception; logs its description at info level.
  static Error caught(const PlatformException& e);
  // The same error value without the log line.
  static Error errorFromException(const PlatformException& e);

  // Asks the description for its H.264 parameter set 0 and discards the set; returns the platform's
  // status of the query (0 when the description has that set), which callers may ignore.
  static int32_t testVideoDesc(const FormatDescription& format);
};

// Runs fn on the calling thread and returns its value; an exception that fn throws (an Error included)
// reaches the caller unchanged, except a platform exception, which is thrown as the catcher's Error.
template <class F>
auto interopDoCatch(F&& fn) -> std::invoke_result_t<F&> {
  try {
    return fn();
  } catch (const PlatformException& e) {
    throw TryCatch::caught(e);
  }
}

namespace detail {
void logNoThrowFailure(const std::string& fullDescription);
void logDroppedFailure(const char* where, const std::string& text);
}  // namespace detail

// Runs fn on the calling thread and never throws: a failure is logged as a warning whose message is the
// error's full description, under the function "interopDoCatchNoThrow(_:)".
template <class F>
void interopDoCatchNoThrow(F&& fn) noexcept {
  try {
    try {
      fn();
    } catch (const PlatformException& e) {
      throw TryCatch::caught(e);
    }
  } catch (const Error& e) {
    detail::logNoThrowFailure(e.fullDescription());
  } catch (const std::exception& e) {
    detail::logNoThrowFailure(e.what());
  } catch (...) {
    detail::logNoThrowFailure("unknown exception");
  }
}

// Wraps a block so that nothing escapes it (`where` names it in the log line): a platform exception is logged
// at info level by the catcher and dropped; any other failure is logged at info level (as its description)
// and dropped.
template <class F>
DispatchQueue::Block safeBlock(F&& fn, const char* where = "async(execute_safe:)") {
  return [fn = std::forward<F>(fn), where]() mutable noexcept {
    try {
      fn();
    } catch (const PlatformException& e) {
      (void)TryCatch::caught(e);
    } catch (const Error& e) {
      detail::logDroppedFailure(where, e.fullDescription());
    } catch (const std::exception& e) {
      detail::logDroppedFailure(where, e.what());
    } catch (...) {
      detail::logDroppedFailure(where, "unknown exception");
    }
  };
}

// DispatchQueue.async(execute_safe:) and its two asyncAfter forms.
template <class F>
void asyncSafe(const DispatchQueuePtr& queue, F&& fn) {
  queue->async(safeBlock(std::forward<F>(fn)));
}
template <class F>
void asyncAfterSafe(const DispatchQueuePtr& queue, double secondsFromNow, F&& fn) {
  queue->asyncAfter(secondsFromNow, safeBlock(std::forward<F>(fn)));
}
template <class F>
void asyncAfterWallSafe(const DispatchQueuePtr& queue, double wallSeconds, F&& fn) {
  queue->asyncAfterWall(wallSeconds, safeBlock(std::forward<F>(fn)));
}

}  // namespace brevant
