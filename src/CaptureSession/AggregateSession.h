// The capture session: one camera or display, one microphone, the capture graph that runs them, and one
// recording at a time whose start is aligned with the other sessions that record at once.
//
// Threads: the public operations are called on the main queue (the binding hands every call there, in
// call order). Device selection and the first steps of the shut-down run on `writerQueue`, the control
// queue "com.tesmora.brevant.control", which also handles every captured sample, every change of the
// sample function and the relayed reports. The shared capture graph, the clients and the lock events run
// on the main queue (`sessionQueue`). Fields carry no lock unless said; each is used on the queue its
// comment names.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DisplayInputStream/DisplayInputStream.h"
#include "DisplayInputStream/ScreenDevice.h"
#include "Mp4Writer/Mp4AssetWriter.h"
#include "Office/PowerPointAppController.h"
#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Capture/CaptureGraph.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Display/Geometry.h"
#include "Platform/Promise/Promise.h"
#include "Platform/System/SystemEvents.h"
#include "Platform/Value.h"
#include "Utils/AppComponent.h"
#include "Utils/DictRef.h"

namespace brevant {

struct CaptureView;

// The users of a session's shared capture graph, as a set of bits.
enum class ClientType : uint8_t {
  clientTypeNone = 0,
  clientTypePreview = 1,
  clientTypeRecord = 2,
  clientTypeAll = 3,
};
// None for a raw value above 3.
std::optional<ClientType> clientTypeFromRaw(uint8_t raw);
ClientType clientTypeAdding(ClientType set, ClientType client);
ClientType clientTypeRemoving(ClientType set, ClientType client);
// The case name ("clientTypePreview").
const char* clientTypeName(ClientType type);

// A capture session's delegate that also takes audio levels (one per channel, in channel order).
class AggregateSessionDelegate : public AppEventsDelegate {
 public:
  virtual void onAudioLevelChanged(const std::vector<float>& levels) = 0;
};

// The target of a session timer: calls its stored function, or nothing once that is cleared. Used on the
// timer's queue.
class TimerProxy {
 public:
  using Function = std::function<void(const DispatchTimerPtr& timer)>;
  explicit TimerProxy(Function function = {}) : delegate(std::move(function)) {}
  void onTimer(const DispatchTimerPtr& timer) const {
    if (delegate) delegate(timer);
  }
  Function delegate;
};

class AggregateSession : public AppComponent,
                         public AppEventsDelegate,
                         public std::enable_shared_from_this<AggregateSession> {
 public:
  using SampleFunction = std::function<void(const SampleBufferPtr& sample)>;

  // The pixel format of screen frames and, by default, of camera frames: 32-bit BGRA ('BGRA').
  static constexpr uint32_t screenPixelFormat = kScreenPixelFormat;
  static uint32_t getScreenPixelFormat();

  // Cameras and microphones come from `devices`, screen-lock signals from `systemEvents`, the
  // presentation program whose slides a recording captures from `presentationApps` (empty: the
  // machine's).
  static std::shared_ptr<AggregateSession> make(
      CaptureDevices devices = CaptureDevices::system(),
      SystemEventSourcePtr systemEvents = SystemEventSource::system(),
      PowerPointAppController::AppFactory presentationApps = {});
  ~AggregateSession() override;

  // ---- the object --------------------------------------------------------------------------------------
  // The full path of the recording file. Writing "" names it after the session id; a "recordingsDir"
  // setting is put in front. Main queue.
  std::string recordFilename() const;
  void setRecordFilename(const std::string& name);
  // {"path": recordFilename, "id": sessionId}: the success value of the recording operations.
  Value sessionInfo() const;

  static DispatchQueuePtr sessionQueue() { return DispatchQueue::main(); }
  // 0 while no display is chosen or the chosen one is not attached.
  DisplayId displayID() const;
  bool isVideoDeviceSet() const;
  bool isAudioDeviceSet() const;
  std::shared_ptr<AggregateSessionDelegate> asAgSessionDelegate() const;

  // The recording writer of the current recording; guarded, since the main queue replaces it while the
  // control queue reads it.
  std::shared_ptr<Mp4AssetWriter> mp4AssetWriter() const;

  // ---- device selection (reports through the delegate) --------------------------------------------------
  void setVideoDevice(std::optional<std::string> deviceId);
  void setAudioDevice(std::optional<std::string> deviceId);
  // Screen-lock observers; any thread.
  void onWillLockScreen();
  void onDidUnlockScreen();

  // ---- shared capture graph -----------------------------------------------------------------------------
  // Main queue. Adds the client; the first one builds and starts the graph (throws its failure, after
  // which the client is removed and what was built is torn down again).
  void startSharedSession(ClientType client);
  // Main queue. Removes the client; after the last one the graph is stopped and torn down.
  void stopSharedSession(ClientType client);
  // Ends the recording without finalising it (the file stays recoverable), releases every client and
  // shuts the screen input down; then onSuccess or onError, then onShutdown.
  void shutDown();

  // ---- recording ----------------------------------------------------------------------------------------
  void buildRecord();
  void startRecord();
  void pauseRecord();
  void stopRecord(std::optional<Value> info = std::nullopt);
  void cancelRecord();

  // ---- preview and audio levels (report through the delegate) ---------------------------------------------
  // `hostWindow` is the X11 id of the host's window.
  void startPreview(uint64_t hostWindow);
  void stopPreview();
  void updatePreviewPosition(const Rect& rect);
  // A JPEG of the camera's next frame as Base64 text, fitted into the preview image settings.
  void getPreviewStillImage();
  // Levels of 0 to 100 from average powers in dBFS: 10^(p/20) x 100 in single precision, 0 for silence.
  static std::vector<float> audioLevelsFromPower(const std::vector<float>& decibels);

  // The "capture-ppt" data of a slide: title, slide-path, description and the timestamp in milliseconds
  // (slide time less the segment's start, plus the offset applied at that start). None when the time is
  // no finite number of milliseconds.
  static std::optional<Value> slideEventData(const Value& info, const MediaTime& slideTime,
                                             const MediaTime& startTime, const MediaTime& offset);

  // ---- formats, settings, region, encoders (report through the delegate) ----------------------------------
  void getVideoInputTypeList();
  void setVideoType(const std::string& description);
  void setVideoCaptureRegion(const Value& region);
  void getAudioInputTypeList();
  void setAudioType(const std::string& description);
  void getVideoEncoderList();
  void getAudioEncoderList();
  void setVideoEncoder(const std::string& encoderId);
  void setVideoEncoderConfig(const Value& config);

  // Every captured sample (camera, microphone, screen input); any thread. `source` is the data output
  // that delivered it (none for the screen input's frames).
  void captureOutput(const SampleBufferPtr& sample, const CaptureDataOutput* source = nullptr);

  // The reports of the recording writer and of the screen input, relayed on the control queue.
  void onSuccess(std::optional<Value> result) override;
  void onError(const Error& error) override;
  void onRaiseEvent(const std::string& name, const Value& data) override;
  void onShutdown() override;

  // ---- fields ---------------------------------------------------------------------------------------------
  // The capture graph; present only while it is built. Main queue.
  CaptureGraphPtr captureSession;
  // The chosen camera and what was made from it. Written on writerQueue, read on the main queue.
  CaptureDevicePtr captureVideoDevice;
  CaptureDeviceInputPtr captureVideoInput;
  std::shared_ptr<CaptureVideoDataOutput> captureVideoOutput;
  CaptureDeviceFormatPtr captureVideoFormat;
  // The output joined in the graph while it is built. Main queue.
  CaptureDataOutputPtr captureVideoConnection;
  // The chosen microphone, the same way.
  CaptureDevicePtr captureAudioDevice;
  CaptureDeviceInputPtr captureAudioInput;
  std::shared_ptr<CaptureAudioDataOutput> captureAudioOutput;
  CaptureDataOutputPtr captureAudioConnection;
  CaptureDeviceFormatPtr captureAudioFormat;
  // The preview's timers. Main queue.
  DispatchTimerPtr captureAudioPreviewTimer;
  DispatchTimerPtr captureVideoPreviewLayerTimer;
  // Recording settings (the platform's media-settings keys); cleared by a device choice.
  std::optional<DictRef> videoSettings;
  std::optional<DictRef> audioSettings;
  // Pixel-buffer settings of the camera output, made by the choice of a video input type.
  std::optional<Value> outputSettings;
  // The host window (X11 id) and the preview placed in it. Main queue.
  std::optional<uint64_t> parentView;
  std::shared_ptr<CaptureView> captureView;
  std::optional<std::vector<float>> latestAudioLevel;
  // The last preview rectangle asked for.
  std::optional<Rect> frame;
  // The chosen display's UUID (canonical upper-case text); kept once chosen.
  std::optional<std::string> displayUUID;
  // The screen input of the chosen display; its worker queue is the main queue.
  DisplayInputStreamPtr captureScreenInput;
  const DispatchQueuePtr writerQueue;
  // What happens to every captured sample, and the preview's hook. writerQueue only.
  SampleFunction sampleProcessCallback;
  SampleFunction samplePreviewCallback;
  // The users of the capture graph. Main queue.
  ClientType sessionClients = ClientType::clientTypeNone;

 private:
  AggregateSession(CaptureDevices devices, SystemEventSourcePtr systemEvents,
                   PowerPointAppController::AppFactory presentationApps);

  void preparePreviewView(uint64_t hostWindow);
  void removePreView();
  void updatePreviewPositionInt(const Rect& rect);
  void armPreviewReclaim();
  void rebuildPreviewLayer(const Rect& rect);
  void prepareAudioLevelPreview();
  void onTimer(const DispatchTimerPtr& timer);
  // A still request waiting for the next frame of the camera output that the capture graph held when it
  // was made; the frame (null when the request is given up) goes to `answer`.
  struct StillWaiter {
    CaptureDataOutputPtr output;
    MediaTime notBefore;
    SampleFunction answer;
  };
  // Hands a frame of `source` taken after a request to that request. writerQueue only.
  void takeStillWaiters(const SampleBufferPtr& sample, const CaptureDataOutput* source);
  // Gives up every waiting request: the capture graph they wait on is gone. Any queue.
  void rejectStillWaiters();
  std::vector<StillWaiter> _stillWaiters;  // writerQueue only

  // The video settings with their defaults when there are none yet. On writerQueue (see withVideoFields).
  void initDefaultVideoSettings();
  // Runs fn on writerQueue and waits for it (at once when already there): the device and settings fields
  // are shared with the device choice. Called from the main queue, which the control queue never waits for.
  template <class F>
  auto withVideoFields(F&& fn) -> decltype(fn());

  void setVideoDeviceInt(const std::optional<std::string>& deviceId);
  void setAudioDeviceInt(const std::optional<std::string>& deviceId);
  void raiseScreenLockEvent(bool locked);
  void removeScreenLockObservers();

  void prepareSession();
  void prepareVideoConnection();
  void prepareAudioConnection();
  void tearDownSharedSession();
  void captureSessionDidStartRunning();
  void captureSessionRuntimeErrorDidOccur(const Error& error);
  Promise<void> stopRecording();
  void stopPreviewInt();

  Promise<Value> buildRecordInt();
  Promise<Value> pauseRecordInt();
  Promise<Value> finalizeRecording(const std::optional<Value>& info);
  void captureProcessStarting(const SampleBufferPtr& sample);
  void appendSample(const SampleBufferPtr& sample);
  void holdSample(const SampleBufferPtr& sample);
  Promise<void> createPowerPointCaptureSession(const MediaTime& startTime);
  // The recording file's name without folder and extension: the slide folder's name.
  std::string slideSessionName() const;
  // One written slide as "capture-ppt": its time less the segment's start, plus the offset the writer
  // applied at that start, in milliseconds. writerQueue.
  void raiseSlideEvent(const Value& info, const MediaTime& slideTime, const MediaTime& startTime,
                       const MediaTime& offset);
  Promise<void> stopPowerPointCaptureSession();
  void setSampleProcess(SampleFunction function);
  void setMp4AssetWriter(std::shared_ptr<Mp4AssetWriter> writer);
  // Shuts an ended recording's writer down and unregisters it from the aligner. Main queue.
  Promise<void> dropWriter(const std::shared_ptr<Mp4AssetWriter>& writer);

  const CaptureDevices _devices;
  const SystemEventSourcePtr _systemEvents;
  const PowerPointAppController::AppFactory _presentationApps;
  std::string _recordFilename;  // main queue

  mutable std::mutex _writerLock;
  std::shared_ptr<Mp4AssetWriter> _mp4AssetWriter;

  // Screen-lock observer tokens; writerQueue, and the shut-down after it.
  std::vector<uint64_t> _lockObservers;

  // Set when a recording was finalised or cancelled, cleared by the next build. Main queue.
  bool _recordingOver = false;

  // writerQueue only: the samples held while the writer starts, and a count raised by every change of
  // the sample function, so that a start chain overtaken by a pause or an error installs nothing.
  std::deque<SampleBufferPtr> _holdList;
  uint64_t _sampleProcessGeneration = 0;
  bool _holdDropping = false;  // held samples are dropped (the writer start failed or overflowed)
};

}  // namespace brevant
