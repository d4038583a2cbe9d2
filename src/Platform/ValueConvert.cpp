#include "Platform/ValueConvert.h"

#include <cmath>
#include <limits>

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

}  // namespace brevant
