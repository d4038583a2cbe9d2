#include "Platform/System/SystemLog.h"

#include <syslog.h>

#include <cstdarg>

namespace brevant {

void systemLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(LOG_USER | LOG_NOTICE, format, args);
  va_end(args);
}

}  // namespace brevant
