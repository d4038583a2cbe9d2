#include "CaptureSession/AggregateSession.h"

namespace brevant {

uint32_t AggregateSession::getScreenPixelFormat() { return screenPixelFormat; }

}  // namespace brevant
