/*
 * The catcher's non-template part: it turns a platform exception into an error value and writes
 * the log lines for failures that the header's templates catch.
 */
#include "Utils/TryCatch.h"

#include "Utils/Log.h"

namespace brevant {

Error TryCatch::errorFromException(const PlatformException& e) {
  return Error(NSCocoaErrorDomain, -1, Value{{NSLocalizedDescriptionKey, e.description()}});
}

Error TryCatch::caught(const PlatformException& e) {
  // With info off the description is not fetched for a log line, but the error is still built.
  if (Log::IsINFOEnabled()) Log::info(e.description(), __FILE__, funcName("+[TryCatch translate:]"));
  return errorFromException(e);
}

int32_t TryCatch::testVideoDesc(const FormatDescription& format) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  return format.h264ParameterSetAtIndex(0, &data, &size);
}

namespace detail {

void logNoThrowFailure(const std::string& fullDescription) {
  if (Log::IsWARNEnabled()) Log::warning(fullDescription, __FILE__, "interopDoCatchNoThrow(_:)");
}

void logDroppedFailure(const char* where, const std::string& text) {
  if (Log::IsINFOEnabled()) Log::info(text, __FILE__, where);
}

}  // namespace detail

}  // namespace brevant
