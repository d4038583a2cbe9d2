#include "Utils/GlobalSettings.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace brevant {

namespace {

// The number as an integer of type I when I holds it exactly.
template <class I>
std::optional<I> exactInteger(const Value& v) {
  using L = std::numeric_limits<I>;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(L::max())) return std::nullopt;
    return I(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if constexpr (L::is_signed) {
      if (i < int64_t(L::min()) || i > int64_t(L::max())) return std::nullopt;
    } else {
      if (i < 0 || uint64_t(i) > uint64_t(L::max())) return std::nullopt;
    }
    return I(i);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // Bounds as powers of two, which doubles hold exactly: [min, max + 1).
    const double lo = L::is_signed ? -std::ldexp(1.0, L::digits) : 0.0;
    const double hi = std::ldexp(1.0, L::digits);
    if (d < lo || d >= hi) return std::nullopt;
    return I(d);
  }
  return std::nullopt;
}

// Never destroyed: queues (the logger's writer among them) may still read the settings while the
// process exits.
std::mutex& instanceMutex() {
  static std::mutex* const m = new std::mutex();
  return *m;
}

std::shared_ptr<const Value>& instanceSlot() {
  static auto* const slot = new std::shared_ptr<const Value>(std::make_shared<const Value>(Value::object()));
  return *slot;
}

}  // namespace

std::optional<int32_t> asInt32(const Value& v) {
  return exactInteger<int32_t>(v);
}
std::optional<uint32_t> asUInt32(const Value& v) {
  return exactInteger<uint32_t>(v);
}
std::optional<int64_t> asInt64(const Value& v) {
  return exactInteger<int64_t>(v);
}
std::optional<uint64_t> asUInt64(const Value& v) {
  return exactInteger<uint64_t>(v);
}

std::optional<double> asDouble(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<bool> asBool(const Value& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::string> asString(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::vector<std::string>> asStringArray(const Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<Value> asDict(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  return v;
}

std::shared_ptr<const Value> GlobalSettings::instance() {
  std::lock_guard<std::mutex> lock(instanceMutex());
  return instanceSlot();
}

void GlobalSettings::setInstance(Value dict) {
  auto next = std::make_shared<const Value>(dict.is_object() ? std::move(dict) : Value::object());
  std::shared_ptr<const Value> old;
  {
    std::lock_guard<std::mutex> lock(instanceMutex());
    old = std::exchange(instanceSlot(), std::move(next));
  }
  // The old snapshot is released outside the lock (readers may still hold it).
}

Value GlobalSettings::get(std::string_view key) {
  auto snapshot = instance();
  auto it = snapshot->find(key);
  return it == snapshot->end() ? Value() : *it;
}

std::optional<int32_t> GlobalSettings::getInt32(std::string_view key) {
  return asInt32(get(key));
}
std::optional<uint32_t> GlobalSettings::getUInt32(std::string_view key) {
  return asUInt32(get(key));
}
std::optional<int64_t> GlobalSettings::getInt64(std::string_view key) {
  return asInt64(get(key));
}
std::optional<uint64_t> GlobalSettings::getUInt64(std::string_view key) {
  return asUInt64(get(key));
}
std::optional<double> GlobalSettings::getDouble(std::string_view key) {
  return asDouble(get(key));
}
std::optional<bool> GlobalSettings::getBool(std::string_view key) {
  return asBool(get(key));
}
std::optional<std::string> GlobalSettings::getString(std::string_view key) {
  return asString(get(key));
}
std::optional<std::vector<std::string>> GlobalSettings::getStringArray(std::string_view key) {
  return asStringArray(get(key));
}
std::optional<Value> GlobalSettings::getDict(std::string_view key) {
  return asDict(get(key));
}

}  // namespace brevant
