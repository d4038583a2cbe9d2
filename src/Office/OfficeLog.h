// Log macros of the slide capture: like BLOG_*, with the file and function fields given by the caller,
// the way the engine's log readers know these classes ("PowerPointCapture", "startSession(_:_:)").
#pragma once

#include "Utils/Log.h"

// Writes log lines whose file and function fields come from the caller instead of from the
// compiler. Each macro asks whether its level is on before it calls logFormat, so the arguments
// are not evaluated while the level is off and must have no side effects that other code relies
// on. The do/while (0) wrapper makes a call one statement, which keeps it valid in an unbraced
// if/else.
#define OLOG_ERROR(file, fn, fmt, ...)                                                                     \
  do {                                                                                                     \
    if (::brevant::Log::IsERROREnabled())                                                                  \
      ::brevant::Log::error(::brevant::logFormat(fmt __VA_OPT__(, ) __VA_ARGS__), file, fn);               \
  } while (0)
#define OLOG_WARN(file, fn, fmt, ...)                                                                      \
  do {                                                                                                     \
    if (::brevant::Log::IsWARNEnabled())                                                                   \
      ::brevant::Log::warning(::brevant::logFormat(fmt __VA_OPT__(, ) __VA_ARGS__), file, fn);             \
  } while (0)
#define OLOG_INFO(file, fn, fmt, ...)                                                                      \
  do {                                                                                                     \
    if (::brevant::Log::IsINFOEnabled())                                                                   \
      ::brevant::Log::info(::brevant::logFormat(fmt __VA_OPT__(, ) __VA_ARGS__), file, fn);                \
  } while (0)
// Unlike the other three levels this one also passes a line number. __LINE__ expands at the place
// of use, so it is the caller's line even though the file field is free text.
#define OLOG_DEBUG(file, fn, fmt, ...)                                                                     \
  do {                                                                                                     \
    if (::brevant::Log::IsDEBUGEnabled())                                                                  \
      ::brevant::Log::debug(::brevant::logFormat(fmt __VA_OPT__(, ) __VA_ARGS__), file, __LINE__, fn);     \
  } while (0)
