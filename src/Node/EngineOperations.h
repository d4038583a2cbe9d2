// Which engine operations the binding's methods forward to.
//
// The capture session and the device manager are still being written. A binding method whose engine
// operation does not exist yet is left out of its class (not installed on the prototype); once the
// engine offers the operation, set its line to 1. Each line names the binding method, then the engine
// operation it calls with the arguments it passes.
#pragma once

// CaptureManager
#define BREVANT_ENGINE_CaptureManager_getVideoDeviceList 0    // getVideoDeviceList()
#define BREVANT_ENGINE_CaptureManager_getAudioDeviceList 0    // getAudioDeviceList()
#define BREVANT_ENGINE_CaptureManager_recoverMP4File 0        // recoverMP4File(std::string, std::optional<Value>)
#define BREVANT_ENGINE_CaptureManager_getMediaFileDuration 0  // getMediaFileDuration(std::string)
#define BREVANT_ENGINE_CaptureManager_shutDown 0              // shutDown()

// AggregateSession
#define BREVANT_ENGINE_AggregateSession_setVideoDevice 0         // setVideoDevice(std::optional<std::string>)
#define BREVANT_ENGINE_AggregateSession_setAudioDevice 0         // setAudioDevice(std::optional<std::string>)
#define BREVANT_ENGINE_AggregateSession_startPreview 0           // startPreview(uint64_t x11Window)
#define BREVANT_ENGINE_AggregateSession_stopPreview 0            // stopPreview()
#define BREVANT_ENGINE_AggregateSession_setVideoPosition 0       // updatePreviewPosition(Rect)
#define BREVANT_ENGINE_AggregateSession_getPreviewImage 0        // getPreviewStillImage()
#define BREVANT_ENGINE_AggregateSession_buildRecord 0            // recordFilename = std::string; buildRecord()
#define BREVANT_ENGINE_AggregateSession_startRecord 0            // startRecord()
#define BREVANT_ENGINE_AggregateSession_pauseRecord 0            // pauseRecord()
#define BREVANT_ENGINE_AggregateSession_stopRecord 0             // stopRecord(std::optional<Value>)
#define BREVANT_ENGINE_AggregateSession_cancelRecord 0           // cancelRecord()
#define BREVANT_ENGINE_AggregateSession_setVideoInputType 0      // setVideoType(std::string)
#define BREVANT_ENGINE_AggregateSession_getVideoInputTypeList 0  // getVideoInputTypeList()
#define BREVANT_ENGINE_AggregateSession_setVideoCaptureRegion 0  // setVideoCaptureRegion(std::optional<Value>)
#define BREVANT_ENGINE_AggregateSession_setAudioInputType 0      // setAudioType(std::string)
#define BREVANT_ENGINE_AggregateSession_getAudioInputTypeList 0  // getAudioInputTypeList()
#define BREVANT_ENGINE_AggregateSession_getVideoEncoderList 0    // getVideoEncoderList()
#define BREVANT_ENGINE_AggregateSession_setVideoEncoder 0        // setVideoEncoder(std::string)
#define BREVANT_ENGINE_AggregateSession_setVideoEncoderConfig 0  // setVideoEncoderConfig(std::optional<Value>)
#define BREVANT_ENGINE_AggregateSession_getAudioEncoderList 0    // getAudioEncoderList()
#define BREVANT_ENGINE_AggregateSession_shutDown 0               // shutDown()

// The session's delegate interface AggregateSessionDelegate (an AppEventsDelegate with
// onAudioLevelChanged(const std::vector<float>&)), declared in CaptureSession/AggregateSession.h.
#define BREVANT_ENGINE_AggregateSessionDelegate 0
