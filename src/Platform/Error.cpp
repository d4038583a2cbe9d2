/*
 * Builds error values and turns them into text. The localized description is the user
 * information's own string when there is one, else a sentence made from domain and code. The
 * underlying error stays outside the user information and is merged in only on output, where
 * fullDescription and userInfoWithUnderlying recurse down the chain.
 */
#include "Platform/Error.h"

#include <cstring>

namespace brevant {

Error::Error(std::string domain, int64_t code, Value userInfo, std::shared_ptr<const Error> underlying)
    : _domain(std::move(domain)),
      _code(code),
      _userInfo(userInfo.is_object() ? std::move(userInfo) : Value::object()),
      _underlying(std::move(underlying)) {}

std::string Error::localizedDescription() const {
  auto it = _userInfo.find(NSLocalizedDescriptionKey);
  if (it != _userInfo.end() && it->is_string()) return it->get<std::string>();
  return "The operation couldn\u2019t be completed. (" + _domain + " error " + std::to_string(_code) + ".)";
}

std::string Error::failureReason() const {
  auto it = _userInfo.find(NSLocalizedFailureReasonErrorKey);
  if (it != _userInfo.end() && it->is_string()) return it->get<std::string>();
  return {};
}

std::string Error::fullDescription() const {
  std::string s = "Error Domain=" + _domain + " Code=" + std::to_string(_code) + " \"" +
                  localizedDescription() + "\" UserInfo={";
  bool first = true;
  for (auto it = _userInfo.begin(); it != _userInfo.end(); ++it) {
    if (!first) s += ", ";
    first = false;
    // Strings go in raw and other values as JSON text, so nothing here escapes a comma or quote
    // inside a string.
    s += it.key() + "=" + (it->is_string() ? it->get<std::string>() : it->dump());
  }
  // `first` still tells whether an entry was written, so the separator appears only after one.
  if (_underlying) {
    if (!first) s += ", ";
    s += std::string(NSUnderlyingErrorKey) + "=" + _underlying->fullDescription();
  }
  return s + "}";
}

Value Error::userInfoWithUnderlying() const {
  Value info = _userInfo;
  if (_underlying) {
    // Replaces an entry of the same key in the copy; _userInfo itself stays unchanged.
    info[NSUnderlyingErrorKey] = Value{{"code", _underlying->code()},
                                       {"description", _underlying->localizedDescription()},
                                       {"domain", _underlying->domain()},
                                       {"userInfo", _underlying->userInfoWithUnderlying()}};
  }
  return info;
}

bool Error::isCancellation() const { return _domain == PromiseErrorDomain && _code == 1; }

Error Error::cancelled() {
  return Error(PromiseErrorDomain, 1, Value{{NSLocalizedDescriptionKey, "The operation was cancelled."}});
}

Error Error::posix(int err, const std::string& what) {
  return Error(NSPOSIXErrorDomain, err,
               Value{{NSLocalizedDescriptionKey, what + ": " + std::strerror(err)}});
}

const char* Error::what() const noexcept {
  try {
    // The returned pointer must outlive this call, so the text is kept in the member. The next
    // call rebuilds it, which can invalidate a pointer handed out earlier.
    _what = fullDescription();
  } catch (...) {
    // Building the text allocates and may throw; an exception leaving a noexcept function would
    // end the process.
    return "Error";
  }
  return _what.c_str();
}

}  // namespace brevant
