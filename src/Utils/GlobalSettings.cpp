/*
 * Holds one shared pointer to an immutable dictionary. setInstance swaps in a new one, instance()
 * copies the pointer under the same mutex, and the typed getters convert what get() finds in such
 * a snapshot. Two getter calls may see different snapshots, so values that belong together should
 * be read from one instance().
 */
#include "Utils/GlobalSettings.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace brevant {

namespace {

// Never destroyed: queues (the logger's writer among them) may still read the settings while the
// process exits.
std::mutex& instanceMutex() {
  static std::mutex* const m = new std::mutex();
  return *m;
}

// Callers must hold instanceMutex. The slot starts with an empty object and setInstance stores an
// object too, so the pointer is never null.
std::shared_ptr<const Value>& instanceSlot() {
  static auto* const slot = new std::shared_ptr<const Value>(std::make_shared<const Value>(Value::object()));
  return *slot;
}

}  // namespace


std::shared_ptr<const Value> GlobalSettings::instance() {
  std::lock_guard<std::mutex> lock(instanceMutex());
  return instanceSlot();
}

void GlobalSettings::setInstance(Value dict) {
  // Built before locking, so the lock covers just the pointer exchange.
  auto next = std::make_shared<const Value>(dict.is_object() ? std::move(dict) : Value::object());
  std::shared_ptr<const Value> old;
  {
    std::lock_guard<std::mutex> lock(instanceMutex());
    old = std::exchange(instanceSlot(), std::move(next));
  }
  // The old snapshot is released outside the lock (readers may still hold it).
}

Value GlobalSettings::get(std::string_view key) {
  // The local pointer keeps the dictionary alive while `it` is used, even if setInstance replaces
  // it meanwhile.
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
