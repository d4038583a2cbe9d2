// The JSON-like value of the engine: dictionaries, arrays, texts, numbers and Booleans, with signed
// integers, unsigned integers, doubles and Booleans kept apart (nlohmann's number kinds).
#pragma once

#include <nlohmann/json.hpp>

namespace brevant {

// Insertion order of keys is kept, so that a dictionary written back as JSON reads as it was given.
using Value = nlohmann::ordered_json;

}  // namespace brevant
