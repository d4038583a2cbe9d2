// The process-wide settings: an immutable dictionary replaced whole by each configuration. Readers on
// any thread get a consistent snapshot; the reference is exchanged under a short lock.
//
// The conversion rule of every reader is that of Platform/ValueConvert.h: a value that the expected kind
// does not hold exactly counts as absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Value.h"
#include "Platform/ValueConvert.h"

namespace brevant {

// The same conversions under the names the settings readers use.
inline std::optional<int32_t> settingAsInt32(const Value& v) {
  return asInt32(v);
}
inline std::optional<uint32_t> settingAsUInt32(const Value& v) {
  return asUInt32(v);
}
inline std::optional<int64_t> settingAsInt64(const Value& v) {
  return asInt64(v);
}
inline std::optional<uint64_t> settingAsUInt64(const Value& v) {
  return asUInt64(v);
}
inline std::optional<double> settingAsDouble(const Value& v) {
  return asDouble(v);
}
inline std::optional<bool> settingAsBool(const Value& v) {
  return asBool(v);
}
inline std::optional<std::string> settingAsString(const Value& v) {
  return asString(v);
}

class GlobalSettings {
 public:
  GlobalSettings() = delete;

  // The current snapshot: an object, empty until the first setInstance.
  static std::shared_ptr<const Value> instance();
  // Replaces the whole dictionary (a non-object counts as an empty one).
  static void setInstance(Value dict);

  // The value under `key` in the current snapshot, or null.
  static Value get(std::string_view key);
  static std::optional<int32_t> getInt32(std::string_view key);
  static std::optional<uint32_t> getUInt32(std::string_view key);
  static std::optional<int64_t> getInt64(std::string_view key);
  static std::optional<uint64_t> getUInt64(std::string_view key);
  static std::optional<double> getDouble(std::string_view key);
  static std::optional<bool> getBool(std::string_view key);
  static std::optional<std::string> getString(std::string_view key);
  static std::optional<std::vector<std::string>> getStringArray(std::string_view key);
  static std::optional<Value> getDict(std::string_view key);
};

}  // namespace brevant
