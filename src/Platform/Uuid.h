#pragma once

#include <string>

namespace brevant {

// A new random UUID in its canonical text form: 36 upper-case characters, groups of 8-4-4-4-12.
std::string makeUuidString();

// A name-based (SHA-1, version 5) UUID in the same text form, stable for the same name.
std::string makeNameUuidString(const std::string& name);

}  // namespace brevant
