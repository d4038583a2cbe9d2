// Reading a JSON-like value as one kind. A value that the kind does not hold exactly (a fraction or a
// negative number for an unsigned kind, out of range, another JSON type, null) gives nothing. Stateless;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Value.h"

namespace brevant {

std::optional<int32_t> asInt32(const Value& v);
std::optional<uint32_t> asUInt32(const Value& v);
std::optional<int64_t> asInt64(const Value& v);
std::optional<uint64_t> asUInt64(const Value& v);
// Any number.
std::optional<double> asDouble(const Value& v);
// Only the JSON Booleans.
std::optional<bool> asBool(const Value& v);
std::optional<std::string> asString(const Value& v);
// An array whose every element is a text.
std::optional<std::vector<std::string>> asStringArray(const Value& v);
// A JSON object.
std::optional<Value> asDict(const Value& v);

}  // namespace brevant
