/*
 * Moves values between JavaScript and the engine. The way in goes through JSON text: stringify
 * calls the script-visible JSON.stringify, toUtf8 copies the result out, and parseJson turns it
 * into an engine value. The way out needs no text, because toJs builds JavaScript values
 * recursively. Failure travels as an empty optional or a null handle, so callers test each result
 * and return at once, letting a pending exception surface in the script.
 */
#include "Node/NodeConvert.h"

#include <syslog.h>

#include <cstring>

#include "Utils/Log.h"

namespace brevant::node {

// An index past the end reads as undefined, as a missing parameter does in JavaScript, so callers
// may ask for at(0) without checking count().
napi_value CallArgs::at(size_t i) const {
  return i < argv.size() ? argv[i] : undefinedValue(env);
}

std::optional<CallArgs> CallArgs::read(napi_env env, napi_callback_info info) {
  CallArgs a;
  a.env = env;
  size_t argc = 8;
  napi_value argv[8];
  if (napi_get_cb_info(env, info, &argc, argv, &a.self, nullptr) != napi_ok) return std::nullopt;
  // Node-API sets argc to the number of arguments passed, which can exceed the array: with 10
  // arguments argc becomes 10 while only 8 slots were filled. With 3, only 3 are copied, so
  // count() still tells a missing argument from an explicit undefined.
  a.argv.assign(argv, argv + std::min<size_t>(argc, 8));
  if (napi_get_new_target(env, info, &a.newTarget) != napi_ok) a.newTarget = nullptr;
  return a;
}

// Only marks the exception as pending; the C++ code runs on, so the caller must return right
// after. If another exception is already pending, napi_throw refuses and the first one stands.
void ThrowTypeError(napi_env env, const std::string& text) {
  napi_value msg, err;
  if (napi_create_string_utf8(env, text.data(), text.size(), &msg) != napi_ok) return;
  if (napi_create_type_error(env, nullptr, msg, &err) != napi_ok) return;
  napi_throw(env, err);
}

void ThrowError(napi_env env, const std::string& text) {
  napi_value msg, err;
  if (napi_create_string_utf8(env, text.data(), text.size(), &msg) != napi_ok) return;
  if (napi_create_error(env, nullptr, msg, &err) != napi_ok) return;
  napi_throw(env, err);
}

bool exceptionPending(napi_env env) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  return pending;
}

napi_value undefinedValue(napi_env env) {
  napi_value v = nullptr;
  napi_get_undefined(env, &v);
  return v;
}

napi_value makeString(napi_env env, const std::string& text) {
  napi_value v = nullptr;
  if (napi_create_string_utf8(env, text.data(), text.size(), &v) != napi_ok) return nullptr;
  return v;
}

// Depth-first: a child that cannot be made abandons the whole tree, and the loops stop as soon as
// a status is not napi_ok.
napi_value toJs(napi_env env, const Value& value) {
  napi_value out = nullptr;
  napi_status s = napi_ok;
  switch (value.type()) {
    case Value::value_t::object: {
      s = napi_create_object(env, &out);
      for (auto it = value.begin(); s == napi_ok && it != value.end(); ++it) {
        napi_value key = makeString(env, it.key());
        napi_value v = toJs(env, *it);
        if (!key || !v) return nullptr;
        s = napi_set_property(env, out, key, v);
      }
      break;
    }
    case Value::value_t::array: {
      s = napi_create_array_with_length(env, value.size(), &out);
      for (size_t i = 0; s == napi_ok && i < value.size(); ++i) {
        napi_value v = toJs(env, value[i]);
        if (!v) return nullptr;
        s = napi_set_element(env, out, static_cast<uint32_t>(i), v);
      }
      break;
    }
    case Value::value_t::string: {
      const auto& t = value.get_ref<const std::string&>();
      s = napi_create_string_utf8(env, t.data(), t.size(), &out);
      break;
    }
    case Value::value_t::boolean:
      s = napi_get_boolean(env, value.get<bool>(), &out);
      break;
    case Value::value_t::number_integer:
      // JavaScript numbers are doubles, so integers beyond 2^53 are rounded: 9007199254740993
      // arrives as 9007199254740992.
      s = napi_create_double(env, static_cast<double>(value.get<int64_t>()), &out);
      break;
    case Value::value_t::number_unsigned:
      s = napi_create_double(env, static_cast<double>(value.get<uint64_t>()), &out);
      break;
    case Value::value_t::number_float:
      s = napi_create_double(env, value.get<double>(), &out);
      break;
    case Value::value_t::null:
      // This gives a valid handle to JavaScript's null, unlike the nullptr that means failure
      // here.
      s = napi_get_null(env, &out);
      break;
    default:
      return nullptr;
  }
  return s == napi_ok ? out : nullptr;
}

std::optional<std::string> toUtf8(napi_env env, napi_value value) {
  napi_value str;
  if (napi_coerce_to_string(env, value, &str) != napi_ok) return std::nullopt;
  size_t len = 0;
  // Without a buffer the call only measures: len becomes the UTF-8 byte count, excluding the
  // terminator.
  if (napi_get_value_string_utf8(env, str, nullptr, 0, &len) != napi_ok) return std::nullopt;
  std::string out(len, '\0');
  // The size passed must count the terminator, or the last character would be cut off. For "é",
  // len is 2 and the size 3; the extra zero lands on the string's own terminator.
  if (napi_get_value_string_utf8(env, str, out.data(), len + 1, &len) != napi_ok) return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<std::string> stringify(napi_env env, napi_value value) {
  napi_value global, json, fn, result;
  if (napi_get_global(env, &global) != napi_ok) return std::nullopt;
  if (napi_get_named_property(env, global, "JSON", &json) != napi_ok) return std::nullopt;
  if (napi_get_named_property(env, json, "stringify", &fn) != napi_ok) return std::nullopt;
  napi_valuetype t;
  // A script can replace JSON or its stringify member, so the type is checked before the call.
  if (napi_typeof(env, fn, &t) != napi_ok || t != napi_function) {
    if (!exceptionPending(env)) ThrowTypeError(env, "JSON.stringify is not a function");
    return std::nullopt;
  }
  if (napi_call_function(env, json, fn, 1, &value, &result) != napi_ok) return std::nullopt;
  if (napi_typeof(env, result, &t) != napi_ok) return std::nullopt;
  // JSON.stringify returns the value undefined, not text, for a plain function. The word returned
  // instead is not JSON, so a later parse rejects it.
  if (t == napi_undefined) return std::string("undefined");
  return toUtf8(env, result);
}

static std::optional<Value> parseJson(napi_env env, const std::string& text, const std::string& prefix) {
  // The parser reports errors by C++ exception, which must not unwind into Node's callback frames,
  // so it becomes a JavaScript one here.
  try {
    return Value::parse(text);
  } catch (const std::exception& e) {
    ThrowTypeError(env, prefix + e.what());
    return std::nullopt;
  }
}

std::optional<Value> JSObjectToDict(napi_env env, napi_value value, const std::string& location) {
  napi_valuetype t;
  if (napi_typeof(env, value, &t) != napi_ok) return std::nullopt;
  // Null has its own type in napi_typeof and fails here, while arrays count as objects and pass.
  if (t != napi_object && t != napi_function) {
    ThrowTypeError(env, location + "v8::Object expected");
    return std::nullopt;
  }
  auto text = stringify(env, value);
  if (!text) return std::nullopt;
  BLOG_DEBUG("DictFromArg %s", text->c_str());
  return parseJson(env, *text, location);
}

std::optional<std::string> objectText(napi_env env, napi_value value) {
  napi_value obj;
  // Boxing lets primitives through as JSON: 5 yields the text 5, which setConfiguration rejects
  // only after parsing.
  if (napi_coerce_to_object(env, value, &obj) != napi_ok) return std::nullopt;
  return stringify(env, obj);
}

// `window` is written only when the result is ok. Lengths of 4 to 7 use the first 4 bytes, longer
// buffers the first 8, in the machine's byte order.
HandleResult windowHandle(napi_env env, napi_value value, uint64_t& window) {
  bool isBuffer = false;
  if (napi_is_buffer(env, value, &isBuffer) != napi_ok || !isBuffer) return HandleResult::notBuffer;
  void* data = nullptr;
  size_t len = 0;
  if (napi_get_buffer_info(env, value, &data, &len) != napi_ok || len < 4) return HandleResult::notBuffer;
  if (len >= 8) {
    uint64_t v;
    // Copied rather than read through a cast pointer, because the buffer's data need not be
    // aligned for a uint64_t.
    memcpy(&v, data, 8);
    // For example 0x3a00007 is kept, while 0x100000001 has a nonzero upper half and becomes 0.
    window = (v >> 32) ? 0 : v;
  } else {
    uint32_t v;
    memcpy(&v, data, 4);
    window = v;
  }
  return HandleResult::ok;
}

napi_value generateErrorValue(napi_env env, const std::string& code, const std::string& description) {
  return toJs(env, Value{{"code", code}, {"description", description}});
}

void systemLog(const std::string& line) {
  // The fixed format keeps percent signs in the text from being read as directives.
  syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
}

}  // namespace brevant::node
