// Conversions between JavaScript values and engine values, and the argument helpers of the binding's
// methods. JavaScript thread only. A function that fails leaves a JavaScript exception pending (the
// caller's to hand back) and returns nothing.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"
#include "Platform/Value.h"

namespace brevant::node {

// The arguments of one call.
struct CallArgs {
  napi_env env = nullptr;
  napi_value self = nullptr;
  napi_value newTarget = nullptr;
  std::vector<napi_value> argv;  // as many as the caller gave (capped at 8)
  size_t count() const { return argv.size(); }
  // The argument or undefined.
  napi_value at(size_t i) const;
  static std::optional<CallArgs> read(napi_env env, napi_callback_info info);
};

void ThrowTypeError(napi_env env, const std::string& text);
void ThrowError(napi_env env, const std::string& text);
bool exceptionPending(napi_env env);

napi_value undefinedValue(napi_env env);
napi_value makeString(napi_env env, const std::string& text);

// The JavaScript value of a JSON-like engine value: objects, arrays, texts, numbers, Booleans, null.
// Null (and an exception pending) when a value cannot be made.
napi_value toJs(napi_env env, const Value& value);

// String(value) as UTF-8 text; a Symbol throws.
std::optional<std::string> toUtf8(napi_env env, napi_value value);

// The global JSON.stringify(value): its text, or "undefined" for what JSON cannot express. Nothing when
// it threw (a cyclic object, a BigInt, a throwing getter).
std::optional<std::string> stringify(napi_env env, napi_value value);

// A JavaScript object turned into a dictionary (or an array) through its JSON text. A non-object throws
// TypeError `location` + "v8::Object expected"; unparseable text throws TypeError `location` + the
// reader's error. Nothing after any exception.
std::optional<Value> JSObjectToDict(napi_env env, napi_value value, const std::string& location);

// The text of JSON.stringify(Object(value)); nothing after an exception (undefined and null throw).
std::optional<std::string> objectText(napi_env env, napi_value value);

enum class HandleResult { ok, notBuffer };
// The X11 window id held by a host handle buffer: 4 bytes (uint32) or 8 bytes (uint64 whose upper half
// is 0; a larger value names no window and reads as 0). A buffer shorter than 4 bytes is not a handle.
HandleResult windowHandle(napi_env env, napi_value value, uint64_t& window);

// {code, description} made from two fixed texts.
napi_value generateErrorValue(napi_env env, const std::string& code, const std::string& description);

// A line for the system log (syslog), not the engine's log.
void systemLog(const std::string& line);

}  // namespace brevant::node
