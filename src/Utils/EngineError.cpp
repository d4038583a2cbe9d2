/*
 * Builds the error values of the engine's domain. The named factories choose a code and pass
 * message, origin and optional cause to one of two generate overloads. The one taking a source
 * location splits it into file, line and function and calls the other, which fills the user-info
 * dictionary and makes the Error. Factories that receive a function name go straight to the
 * second, so that name is kept as the caller wrote it. Nothing but the constant domain string is
 * shared, so the calls need no order.
 */
#include "Utils/EngineError.h"

#include "Utils/Log.h"

namespace brevant {

namespace {

// Trailing slashes go first, so "a/b/" is cut to "a/b" and gives "b". A path of one character is
// returned whole; without that test "/" would give an empty text. The result is a view into the
// caller's text and must be copied if it is to be kept.
std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

const std::string& EngineError::domain() {
  static const std::string* const d = new std::string("com.tesmora.brevant.EngineError");  // outlives exit
  return *d;
}

std::optional<EngineError::Values> EngineError::valuesFromRaw(int64_t raw) {
  // The bounds are the first and last enum values, so -1 and 5 both give nullopt. A new case needs
  // the upper bound raised, or its raw value is refused here.
  if (raw < 0 || raw > 4) return std::nullopt;
  return Values(raw);
}

// The switch has no default, which lets a compiler warn when a new case is left out. The return
// after it serves a value cast from a number outside the enum.
const char* EngineError::failureReasonName(Values value) {
  switch (value) {
    case Values::noError:
      return "EngineError_NoError";
    case Values::unspecified:
      return "EngineError_UnspecifiedError";
    case Values::recordingDirDoesNotExist:
      return "EngineError_RecordingDirDoesNotExist";
    case Values::recordingFileDoesNotExist:
      return "EngineError_RecordingFileDoesNotExist";
    case Values::failedToCloseRecordingFile:
      return "EngineError_FailedToCloseRecordingFile";
  }
  return "EngineError_UnspecifiedError";
}

// The header's default message arguments repeat these texts, so a changed wording has to be
// changed in both places.
const char* EngineError::defaultMessage(Values value) {
  switch (value) {
    case Values::noError:
      return "No error";
    case Values::unspecified:
      return "Unspecified engine error";
    case Values::recordingDirDoesNotExist:
      return "Recording directory does not exist";
    case Values::recordingFileDoesNotExist:
      return "Recording file does not exist";
    case Values::failedToCloseRecordingFile:
      return "Failed to close recording file";
  }
  return "Unspecified engine error";
}

Error EngineError::generate(Values value, std::string_view message, std::string_view file, int64_t line,
                            std::string_view function, const Error* cause) {
  // Message, file and function arrive as views and are copied into strings here, because the error
  // can outlive the caller's buffers. The cause is copied too, so its pointer has to be valid just
  // for the length of this call; null means no cause.
  Value info = Value::object();
  info[NSLocalizedFailureReasonErrorKey] = failureReasonName(value);
  info[NSLocalizedDescriptionKey] = std::string(message);
  info["OriginatingFile"] = std::string(lastPathComponent(file));
  info["OriginatingLine"] = line;
  info["OriginatingFunction"] = std::string(function);
  // The cause is held as an error of its own; userInfoWithUnderlying() shows it as "UnderlyingError".
  return Error(domain(), int64_t(value), std::move(info),
               cause ? std::make_shared<const Error>(*cause) : nullptr);
}

Error EngineError::generate(Values value, std::string_view message, const Where& where, const Error* cause) {
  return generate(value, message, where.file_name(), where.line(), funcName(where.function_name()), cause);
}

Error EngineError::noError(std::string_view message, const Where& where) {
  return generate(Values::noError, message, where);
}

Error EngineError::unspecified(std::string_view message, std::optional<Error> cause, const Where& where) {
  // The pointer leads to the by-value parameter, which lives until generate has made its own copy.
  return generate(Values::unspecified, message, where, cause ? &*cause : nullptr);
}

// The status becomes the code of the cause, not of the error itself: a status of -50 gives an
// error of code 1 whose cause has code -50.
Error EngineError::osError(std::string_view message, int32_t status, const Where& where) {
  const Error cause(NSOSStatusErrorDomain, int64_t(status));
  return generate(Values::unspecified, message, where, &cause);
}

Error EngineError::osError(int32_t status, const Where& where) {
  // Passing `where` on keeps the origin at the caller's line; left to its default, it would name
  // this one.
  return osError(defaultMessage(Values::unspecified), status, where);
}

Error EngineError::unspecified(std::string_view message, std::string_view function,
                               std::optional<Error> cause, const Where& where) {
  return generate(Values::unspecified, message, where.file_name(), where.line(), function,
                  cause ? &*cause : nullptr);
}

Error EngineError::osError(std::string_view message, int32_t status, std::string_view function,
                           const Where& where) {
  const Error cause(NSOSStatusErrorDomain, int64_t(status));
  return generate(Values::unspecified, message, where.file_name(), where.line(), function, &cause);
}

Error EngineError::recordingDirDoesNotExist(std::string_view message, std::string_view function,
                                            std::optional<Error> cause, const Where& where) {
  return generate(Values::recordingDirDoesNotExist, message, where.file_name(), where.line(), function,
                  cause ? &*cause : nullptr);
}

Error EngineError::recordingDirDoesNotExist(std::string_view message, std::optional<Error> cause,
                                            const Where& where) {
  return generate(Values::recordingDirDoesNotExist, message, where, cause ? &*cause : nullptr);
}

Error EngineError::recordingFileDoesNotExist(std::string_view message, std::optional<Error> cause,
                                             const Where& where) {
  return generate(Values::recordingFileDoesNotExist, message, where, cause ? &*cause : nullptr);
}

Error EngineError::failedToCloseRecordingFile(std::string_view message, std::optional<Error> cause,
                                              const Where& where) {
  return generate(Values::failedToCloseRecordingFile, message, where, cause ? &*cause : nullptr);
}

}  // namespace brevant
