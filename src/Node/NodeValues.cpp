/*
 * Turns engine errors and values into dictionaries for the JavaScript callbacks and into text for
 * logs. errorDictionary builds the outer report, filters its user info through jsonifyDictionary
 * and nests underlying errors with errorEntry. Text comes in two forms: describe writes an
 * indented property-list style for any depth of nesting, while printableObject writes JSON and
 * only for documents that pass isValidJsonDocument.
 */
#include "Node/NodeValues.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace brevant::node {

namespace {

// Recurses down the chain of underlying errors. Unlike errorDictionary it keeps the code as the
// error gives it and adds no description.
Value errorEntry(const Error& e) {
  Value d = Value::object();
  d["code"] = e.code();
  d["domain"] = e.domain();
  Value info = jsonifyDictionary(e.userInfo());
  // Set after the filtering, so the converted error replaces any entry the user info had under the
  // same key.
  if (e.underlying()) info[NSUnderlyingErrorKey] = errorEntry(*e.underlying());
  d["userInfo"] = std::move(info);
  return d;
}

std::string numberText(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  const double d = v.get<double>();
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[32];
  // Finds the shortest text that reads back as the same double: 0.1 stops at one digit, 1234.5
  // needs five. Seventeen digits suffice for any finite double, so the loop ends with an exact
  // text.
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (strtod(buf, nullptr) == d) break;
  }
  return buf;
}

// Letters, digits, the marks tested below and bytes from 0x80 up stay bare, so accented words need
// no quotes. An empty string becomes "" and a b becomes "a b".
std::string quoted(const std::string& s) {
  bool bare = !s.empty();
  for (unsigned char c : s)
    if (!(isalnum(c) || c == '_' || c == '.' || c == '/' || c >= 0x80)) bare = false;
  if (bare) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// depth sets the indentation: members sit at 4 * (depth + 1) spaces, the closing bracket at 4 *
// depth. Object entries each end in a semicolon, while array elements are separated by commas with
// none after the last.
void describeInto(const Value& v, int depth, std::string& out) {
  const std::string indent(4 * (depth + 1), ' ');
  const std::string closing(4 * depth, ' ');
  switch (v.type()) {
    case Value::value_t::object: {
      out += "{\n";
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += indent + quoted(it.key()) + " = ";
        describeInto(*it, depth + 1, out);
        out += ";\n";
      }
      out += closing + "}";
      break;
    }
    case Value::value_t::array: {
      out += "(\n";
      for (size_t i = 0; i < v.size(); ++i) {
        out += indent;
        describeInto(v[i], depth + 1, out);
        out += i + 1 < v.size() ? ",\n" : "\n";
      }
      out += closing + ")";
      break;
    }
    case Value::value_t::string:
      // A string that is the whole value is written raw; inside a container it is quoted where
      // needed.
      out += depth == 0 ? v.get<std::string>() : quoted(v.get<std::string>());
      break;
    case Value::value_t::null:
      out += "<null>";
      break;
    case Value::value_t::binary: {
      const auto& b = v.get_binary();
      char head[48];
      snprintf(head, sizeof head, "{length = %zu, bytes = 0x", b.size());
      out += head;
      // At most 32 bytes are shown: a 40-byte value prints its true length, 64 hex digits and then
      // dots.
      for (size_t i = 0; i < b.size() && i < 32; ++i) {
        char h[3];
        snprintf(h, sizeof h, "%02x", b[i]);
        out += h;
      }
      out += b.size() > 32 ? "...}" : "}";
      break;
    }
    default:
      out += numberText(v);
  }
}

bool validMember(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
    case Value::value_t::array:
      for (const auto& e : v)
        if (!validMember(e)) return false;
      return true;
    case Value::value_t::number_float:
      // JSON has no form for NaN or infinity, so one such number anywhere makes the whole document
      // invalid.
      return std::isfinite(v.get<double>());
    case Value::value_t::binary:
    case Value::value_t::discarded:
      return false;
    default:
      return true;
  }
}

}  // namespace

// Keeps strings, numbers, Booleans and nested objects, and drops arrays, nulls and binary data at
// every level. {"a":1,"b":[2],"c":{"d":null}} becomes {"a":1,"c":{}}. Anything but an object gives
// an empty one.
Value jsonifyDictionary(const Value& dict) {
  Value out = Value::object();
  if (!dict.is_object()) return out;
  for (auto it = dict.begin(); it != dict.end(); ++it) {
    if (it->is_object())
      out[it.key()] = jsonifyDictionary(*it);
    else if (it->is_string() || it->is_number() || it->is_boolean())
      out[it.key()] = *it;
  }
  return out;
}

Value errorDictionary(const Error& error) {
  Value d = Value::object();
  const std::string reason = error.failureReason();
  // Always text: the failure reason if there is one, otherwise the number in decimal, so 7 becomes
  // "7".
  d["code"] = reason.empty() ? std::to_string(error.code()) : reason;
  d["description"] = error.localizedDescription();
  d["domain"] = error.domain();
  Value info = jsonifyDictionary(error.userInfo());
  if (error.underlying()) info[NSUnderlyingErrorKey] = errorEntry(*error.underlying());
  d["userInfo"] = std::move(info);
  return d;
}

bool isValidJsonDocument(const Value& value) {
  return (value.is_object() || value.is_array()) && validMember(value);
}

std::string describe(const Value& value) {
  std::string out;
  describeInto(value, 0, out);
  return out;
}

// A missing or invalid value gives empty text rather than an error, so a failure reported without
// an error logs only its prefix.
std::string printableObject(const std::optional<Value>& value) {
  if (!value || !isValidJsonDocument(*value)) return {};
  return value->dump(2, ' ', false, Value::error_handler_t::replace);
}

Error argumentError(const std::string& location) {
  return Error("RecordingError_Unknown", 1, Value{{NSLocalizedDescriptionKey, location + "-"}});
}

std::string locationPrefix(const char* file, unsigned line) {
  std::string path = file;
  // Relative to the source tree, so that no build machine's folders show.
  if (auto at = path.rfind("/src/"); at != std::string::npos) path = path.substr(at + 1);
  return " " + path + " (" + std::to_string(line) + ") : ";
}

}  // namespace brevant::node
