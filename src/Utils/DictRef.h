// A settings dictionary shared by reference between the recording writer, its encoders and the sink;
// a change through one holder is seen by all. No lock: writes and reads from different threads at the
// same time are not supported.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Value.h"

namespace brevant {

class DictRef {
 public:
  DictRef() = default;
  explicit DictRef(Value dict) : m_dict(dict.is_object() ? std::move(dict) : Value::object()) {}

  // The value under the key, or null when absent (the subscript read).
  Value get(std::string_view key) const {
    auto it = m_dict.find(key);
    return it == m_dict.end() ? Value() : *it;
  }
  bool contains(std::string_view key) const { return m_dict.contains(key); }
  // Stores the value under the key, replacing an earlier one; a null value removes the key.
  void set(const std::string& key, Value value) {
    if (value.is_null())
      m_dict.erase(key);
    else
      m_dict[key] = std::move(value);
  }
  void updateValue(Value value, const std::string& key) { set(key, std::move(value)); }
  // The key-value lookup of the sink: the same as get(); an unknown key gives null and never throws.
  Value valueForKey(std::string_view key) const { return get(key); }

  // Objects that are not JSON values (a capture format, for instance), by key and type.
  template <class T>
  void setObject(const std::string& key, std::shared_ptr<T> object) {
    if (object)
      _objects[key] = std::move(object);
    else
      _objects.erase(key);
  }
  // The object under the key when it was stored with this type, else null.
  template <class T>
  std::shared_ptr<T> object(const std::string& key) const {
    auto it = _objects.find(key);
    if (it == _objects.end()) return nullptr;
    if (auto* p = std::any_cast<std::shared_ptr<T>>(&it->second)) return *p;
    return nullptr;
  }

  Value m_dict = Value::object();

 private:
  std::map<std::string, std::any, std::less<>> _objects;
};
using DictRefPtr = std::shared_ptr<DictRef>;

}  // namespace brevant
