// The class-level names of the capture session and the device manager give what screen capture uses.
#include <gtest/gtest.h>

#include "CaptureSession/AggregateSession.h"
#include "CaptureSession/CaptureManager.h"

namespace brevant {
namespace {

TEST(CaptureSessionClassNames, ScreenDeviceIdAndPixelFormat) {
  EXPECT_EQ(CaptureManager::DeviceIdFromDisplayUUID("a1b2c3d4-0000-1111-2222-333344445555"),
            "screen-A1B2C3D4-0000-1111-2222-333344445555");
  EXPECT_EQ(AggregateSession::screenPixelFormat, 0x42475241u);
  EXPECT_EQ(AggregateSession::getScreenPixelFormat(), 0x42475241u);
}

}  // namespace
}  // namespace brevant
