// Error values of the engine and of the platform layer (the stand-in for NSError and NSException).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "Platform/Value.h"

namespace brevant {

inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
// The promises' own domain; its code 1 is a cancellation.
inline constexpr const char* PromiseErrorDomain = "com.tesmora.brevant.PromiseError";

inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* NSLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
inline constexpr const char* NSUnderlyingErrorKey = "UnderlyingError";

// An error value: domain, code and user information. It is also the exception type that engine code
// throws and the reason with which promises are rejected. The underlying error (user information
// "UnderlyingError") is held as an error value of its own beside the JSON-like user information.
class Error : public std::exception {
 public:
  Error() = default;
  Error(std::string domain, int64_t code, Value userInfo = Value::object(),
        std::shared_ptr<const Error> underlying = nullptr);

  const std::string& domain() const { return _domain; }
  int64_t code() const { return _code; }
  const Value& userInfo() const { return _userInfo; }
  const std::shared_ptr<const Error>& underlying() const { return _underlying; }

  // userInfo[NSLocalizedDescriptionKey] when present, else the platform's generic sentence
  // "The operation couldn’t be completed. (<domain> error <code>.)".
  std::string localizedDescription() const;
  // userInfo[NSLocalizedFailureReasonErrorKey] when present, else empty.
  std::string failureReason() const;
  // The full description as the platform prints an error object:
  // Error Domain=<domain> Code=<code> "<localized description>" UserInfo={key=value, ...}
  std::string fullDescription() const;
  // The user information with the underlying error included under "UnderlyingError" as a dictionary
  // {code, description, domain, userInfo}.
  Value userInfoWithUnderlying() const;

  bool isCancellation() const;
  static Error cancelled();
  // An errno failure of a system call, domain NSPOSIXErrorDomain.
  static Error posix(int err, const std::string& what);

  const char* what() const noexcept override;

 private:
  std::string _domain;
  int64_t _code = 0;
  Value _userInfo = Value::object();
  std::shared_ptr<const Error> _underlying;
  mutable std::string _what;
};

// The platform's exception (NSException): raised by platform code for failures that the engine
// catches with its exception catcher. Only this type is caught there; everything else passes.
class PlatformException : public std::exception {
 public:
  explicit PlatformException(std::string description, std::string name = "NSGenericException")
      : _description(std::move(description)), _name(std::move(name)) {}
  const std::string& description() const { return _description; }
  const std::string& name() const { return _name; }
  const char* what() const noexcept override { return _description.c_str(); }

 private:
  std::string _description;
  std::string _name;
};

}  // namespace brevant
