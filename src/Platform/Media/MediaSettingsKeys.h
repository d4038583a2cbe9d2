// Keys of the recording settings dictionaries (the platform's media-settings keys) and of the media
// types by which the recording writer names its streams.
#pragma once

namespace brevant {

// Media types (the four-character texts of a format's media type).
inline constexpr const char* AVMediaTypeVideo = "vide";
inline constexpr const char* AVMediaTypeAudio = "soun";

// Video settings.
inline constexpr const char* AVVideoCodecKey = "AVVideoCodecKey";
inline constexpr const char* AVVideoCodecH264 = "avc1";
inline constexpr const char* AVVideoCodecJPEG = "jpeg";
inline constexpr const char* AVVideoWidthKey = "AVVideoWidthKey";
inline constexpr const char* AVVideoHeightKey = "AVVideoHeightKey";
inline constexpr const char* AVVideoCompressionPropertiesKey = "AVVideoCompressionPropertiesKey";
inline constexpr const char* AVVideoExpectedSourceFrameRateKey = "ExpectedFrameRate";
inline constexpr const char* AVVideoProfileLevelKey = "ProfileLevel";
inline constexpr const char* AVVideoAverageBitRateKey = "AverageBitRate";
inline constexpr const char* AVVideoMaxKeyFrameIntervalKey = "MaxKeyFrameInterval";
inline constexpr const char* AVVideoProfileLevelH264BaselineAutoLevel = "H264_Baseline_AutoLevel";
inline constexpr const char* AVVideoProfileLevelH264MainAutoLevel = "H264_Main_AutoLevel";
inline constexpr const char* AVVideoProfileLevelH264HighAutoLevel = "H264_High_AutoLevel";

// Pixel-buffer attributes of a camera's frames.
inline constexpr const char* kCVPixelBufferPixelFormatTypeKey = "PixelFormatType";
inline constexpr const char* kCVPixelBufferIOSurfacePropertiesKey = "IOSurfaceProperties";

// Audio settings.
inline constexpr const char* AVFormatIDKey = "AVFormatIDKey";
inline constexpr const char* AVSampleRateKey = "AVSampleRateKey";
inline constexpr const char* AVNumberOfChannelsKey = "AVNumberOfChannelsKey";
inline constexpr const char* AVEncoderBitRatePerChannelKey = "AVEncoderBitRatePerChannelKey";
inline constexpr const char* AVEncoderBitRateKey = "AVEncoderBitRateKey";

}  // namespace brevant
