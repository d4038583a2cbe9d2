// What the binding does to engine values before they cross to JavaScript: the error dictionary
// {code, description, domain, userInfo}, the JSON test, and the description text of values that JSON
// cannot carry. Plain functions of their arguments; any thread.
#pragma once

#include <optional>
#include <string>

#include "Platform/Error.h"
#include "Platform/Value.h"

namespace brevant::node {

// {code, description, domain, userInfo}: "code" is the failure reason when the error has one, else the
// integer code as decimal text; "userInfo" holds only texts, numbers, dictionaries and the underlying error
// as {code, domain, userInfo} with a numeric code.
Value errorDictionary(const Error& error);

// A copy of a user-information dictionary with only what JSON carries: texts, numbers, dictionaries.
Value jsonifyDictionary(const Value& dict);

// Whether a value is a JSON document: a dictionary or an array of texts, finite numbers, nulls, Booleans,
// arrays and dictionaries (no binary data, no NaN or infinite numbers).
bool isValidJsonDocument(const Value& value);

// The description text of a value, as the platform prints one: dictionaries as "{\n    key = value;\n}",
// arrays as "(\n    a,\n    b\n)", texts bare (quoted when they hold other than letters, digits, "_", "."
// and "/"), numbers in their shortest form ("nan", "inf"), null as "<null>", data as
// "{length = N, bytes = 0x...}".
std::string describe(const Value& value);

// The pretty-printed JSON text of a value, or "" when it has none.
std::string printableObject(const std::optional<Value>& value);

// The argument-error value: domain "RecordingError_Unknown", code 1, description `location` + "-".
Error argumentError(const std::string& location);

// " <file> (<line>) : " for a source position; the file relative to the source tree.
std::string locationPrefix(const char* file, unsigned line);

}  // namespace brevant::node

#define BREVANT_LOCATION() ::brevant::node::locationPrefix(__FILE__, __LINE__)
