/*
 * Passes log lines to one process-wide sink held in an atomic pointer. PLATFORM_LOG asks
 * platformLogEnabled first, so arguments of a disabled level are not evaluated; platformLog then
 * loads the sink again, formats the message and hands it over.
 */
#include "Platform/LogSink.h"

#include <atomic>
#include <cstdio>

namespace brevant {

namespace {
std::atomic<LogSink*> gSink{nullptr};
}  // namespace

void setLogSink(LogSink* sink) noexcept {
  // Pairs with the acquire loads below: a thread that sees the pointer also sees the sink's
  // earlier initialization.
  gSink.store(sink, std::memory_order_release);
}

bool platformLogEnabled(LogLevel level) noexcept {
  LogSink* sink = gSink.load(std::memory_order_acquire);
  return sink && sink->enabled(level);
}

void platformLog(LogLevel level, const char* file, int line, const char* signature, const char* format, ...) {
  LogSink* sink = gSink.load(std::memory_order_acquire);
  if (!sink) return;
  va_list args;
  va_start(args, format);
  std::string message = logFormatV(format, args);
  va_end(args);
  sink->write(level, message, file, level >= LogLevel::debug ? line : 0, funcName(signature));
}

std::string funcName(std::string_view signature) {
  const size_t paren = signature.find('(');
  const size_t end = paren == std::string_view::npos ? signature.size() : paren;
  const size_t blank = signature.substr(0, end).find(' ');
  const size_t start = blank == std::string_view::npos ? 0 : blank + 1;
  // "void ns::A::f(int)" has its parenthesis at 13 and its blank at 4, which gives "ns::A::f".
  return std::string(signature.substr(start, end - start));
}

std::string funcName(const char* signature) {
  return funcName(std::string_view(signature ? signature : ""));
}

std::string logFormatV(const char* format, va_list args) {
  char small[512];
  va_list copy;
  // The first vsnprintf uses up its list, so it gets a copy and `args` stays fresh for the second
  // pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminator: 511 characters fit the buffer, 512 need the second pass.
  if (size_t(n) < sizeof small) return std::string(small, size_t(n));
  std::string out(size_t(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string logFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = logFormatV(format, args);
  va_end(args);
  return out;
}

}  // namespace brevant
