// The logger of the fuzz targets.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "Utils/Log.h"

// The writer logs through the engine's logger; here every line is composed (so that format strings are
// exercised) and dropped.
namespace brevant {
int Log::level() noexcept {
  return 5;
}
void Log::setLevel(int) noexcept {}
void Log::error(std::string_view, std::string_view, std::string_view) {}
void Log::warning(std::string_view, std::string_view, std::string_view) {}
void Log::info(std::string_view, std::string_view, std::string_view) {}
void Log::debug(std::string_view, std::string_view, int, std::string_view) {}
void Log::verbose(std::string_view, std::string_view, int, std::string_view) {}
std::string funcName(const char* signature) {
  return signature;
}
std::string logFormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, format, args);
  return s;
}
std::string logFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = logFormatV(format, args);
  va_end(args);
  return s;
}
}  // namespace brevant

