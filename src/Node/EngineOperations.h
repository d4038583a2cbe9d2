// Which engine operations the binding's methods forward to.
//
// A binding method whose engine operation does not exist is left out of its class (not installed on the
// prototype); a line set to 1 installs it. Each line names the binding method, then the engine operation
// it calls with the arguments it passes.
//
// The test build of the addon defines BREVANT_ENGINE_STAND_IN and puts an engine of its own with every
// operation in place of CaptureSession/, so that it turns every line on.
#pragma once

#ifdef BREVANT_ENGINE_STAND_IN
#define BREVANT_ENGINE_OFFERS(on) 1
#else
#define BREVANT_ENGINE_OFFERS(on) on
#endif

// clang-format off

// CaptureManager
#define BREVANT_ENGINE_CaptureManager_getVideoDeviceList         BREVANT_ENGINE_OFFERS(1)  // getVideoDeviceList()
#define BREVANT_ENGINE_CaptureManager_getAudioDeviceList         BREVANT_ENGINE_OFFERS(1)  // getAudioDeviceList()
#define BREVANT_ENGINE_CaptureManager_recoverMP4File             BREVANT_ENGINE_OFFERS(1)  // recoverMP4File(std::string, std::optional<Value>)
#define BREVANT_ENGINE_CaptureManager_getMediaFileDuration       BREVANT_ENGINE_OFFERS(1)  // getMediaFileDuration(std::string)
#define BREVANT_ENGINE_CaptureManager_shutDown                   BREVANT_ENGINE_OFFERS(1)  // shutDown()

// AggregateSession
#define BREVANT_ENGINE_AggregateSession_setVideoDevice           BREVANT_ENGINE_OFFERS(1)  // setVideoDevice(std::optional<std::string>)
#define BREVANT_ENGINE_AggregateSession_setAudioDevice           BREVANT_ENGINE_OFFERS(1)  // setAudioDevice(std::optional<std::string>)
#define BREVANT_ENGINE_AggregateSession_startPreview             BREVANT_ENGINE_OFFERS(1)  // startPreview(uint64_t x11Window)
#define BREVANT_ENGINE_AggregateSession_stopPreview              BREVANT_ENGINE_OFFERS(1)  // stopPreview()
#define BREVANT_ENGINE_AggregateSession_setVideoPosition         BREVANT_ENGINE_OFFERS(1)  // updatePreviewPosition(Rect)
#define BREVANT_ENGINE_AggregateSession_getPreviewImage          BREVANT_ENGINE_OFFERS(1)  // getPreviewStillImage()
#define BREVANT_ENGINE_AggregateSession_buildRecord              BREVANT_ENGINE_OFFERS(1)  // setRecordFilename(std::string); buildRecord()
#define BREVANT_ENGINE_AggregateSession_startRecord              BREVANT_ENGINE_OFFERS(1)  // startRecord()
#define BREVANT_ENGINE_AggregateSession_pauseRecord              BREVANT_ENGINE_OFFERS(1)  // pauseRecord()
#define BREVANT_ENGINE_AggregateSession_stopRecord               BREVANT_ENGINE_OFFERS(1)  // stopRecord(std::optional<Value>)
#define BREVANT_ENGINE_AggregateSession_cancelRecord             BREVANT_ENGINE_OFFERS(1)  // cancelRecord()
#define BREVANT_ENGINE_AggregateSession_setVideoInputType        BREVANT_ENGINE_OFFERS(1)  // setVideoType(std::string)
#define BREVANT_ENGINE_AggregateSession_getVideoInputTypeList    BREVANT_ENGINE_OFFERS(1)  // getVideoInputTypeList()
#define BREVANT_ENGINE_AggregateSession_setVideoCaptureRegion    BREVANT_ENGINE_OFFERS(1)  // setVideoCaptureRegion(Value), null for none
#define BREVANT_ENGINE_AggregateSession_setAudioInputType        BREVANT_ENGINE_OFFERS(1)  // setAudioType(std::string)
#define BREVANT_ENGINE_AggregateSession_getAudioInputTypeList    BREVANT_ENGINE_OFFERS(1)  // getAudioInputTypeList()
#define BREVANT_ENGINE_AggregateSession_getVideoEncoderList      BREVANT_ENGINE_OFFERS(1)  // getVideoEncoderList()
#define BREVANT_ENGINE_AggregateSession_setVideoEncoder          BREVANT_ENGINE_OFFERS(1)  // setVideoEncoder(std::string)
#define BREVANT_ENGINE_AggregateSession_setVideoEncoderConfig    BREVANT_ENGINE_OFFERS(1)  // setVideoEncoderConfig(Value), null for none
#define BREVANT_ENGINE_AggregateSession_getAudioEncoderList      BREVANT_ENGINE_OFFERS(1)  // getAudioEncoderList()
#define BREVANT_ENGINE_AggregateSession_shutDown                 BREVANT_ENGINE_OFFERS(1)  // shutDown()

// The session's delegate interface AggregateSessionDelegate (an AppEventsDelegate with
// onAudioLevelChanged(const std::vector<float>&)), declared in CaptureSession/AggregateSession.h.
#define BREVANT_ENGINE_AggregateSessionDelegate                  BREVANT_ENGINE_OFFERS(1)
// clang-format on
