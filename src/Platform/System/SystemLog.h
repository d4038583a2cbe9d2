// The system log (syslog), for the few lines that go there instead of the engine's log. Any thread.
#pragma once

namespace brevant {

void systemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace brevant
