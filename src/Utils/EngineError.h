// The engine's error values: one domain, a code per case, a failure-reason name, a message, the origin
// that made the error and, when there is one, the error that caused it. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "Platform/Error.h"

namespace brevant {

class EngineError {
 public:
  enum class Values : int64_t {
    noError = 0,
    unspecified = 1,
    recordingDirDoesNotExist = 2,
    recordingFileDoesNotExist = 3,
    failedToCloseRecordingFile = 4,
  };

  EngineError() = delete;

  // "com.tesmora.brevant.EngineError".
  static const std::string& domain();

  static std::optional<Values> valuesFromRaw(int64_t raw);
  static const char* failureReasonName(Values value);
  static const char* defaultMessage(Values value);

  using Where = std::source_location;

  static Error noError(std::string_view message = "No error", const Where& where = Where::current());
  static Error unspecified(std::string_view message = "Unspecified engine error",
                           std::optional<Error> cause = std::nullopt, const Where& where = Where::current());
  // Cause: an error of NSOSStatusErrorDomain whose code is the status.
  static Error osError(std::string_view message, int32_t status, const Where& where = Where::current());
  static Error osError(int32_t status, const Where& where = Where::current());
  static Error recordingDirDoesNotExist(std::string_view message = "Recording directory does not exist",
                                        std::optional<Error> cause = std::nullopt,
                                        const Where& where = Where::current());
  static Error recordingFileDoesNotExist(std::string_view message = "Recording file does not exist",
                                         std::optional<Error> cause = std::nullopt,
                                         const Where& where = Where::current());
  static Error failedToCloseRecordingFile(std::string_view message = "Failed to close recording file",
                                          std::optional<Error> cause = std::nullopt,
                                          const Where& where = Where::current());

  // The same with the originating function named by the caller (file and line still from the site).
  static Error unspecified(std::string_view message, std::string_view function,
                           std::optional<Error> cause = std::nullopt, const Where& where = Where::current());
  static Error osError(std::string_view message, int32_t status, std::string_view function,
                       const Where& where = Where::current());
  static Error recordingDirDoesNotExist(std::string_view message, std::string_view function,
                                        std::optional<Error> cause = std::nullopt,
                                        const Where& where = Where::current());

  // The common builder, for callers that name their origin themselves: "OriginatingFile" is the last
  // path component of `file`, "OriginatingFunction" is `function` as given.
  static Error generate(Values value, std::string_view message, std::string_view file, int64_t line,
                        std::string_view function, const Error* cause = nullptr);
  // Origin from a source location; the function is funcName of the location's signature.
  static Error generate(Values value, std::string_view message, const Where& where,
                        const Error* cause = nullptr);
};

}  // namespace brevant
