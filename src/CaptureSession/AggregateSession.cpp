/*
 * Runs the capture devices of one session and feeds their samples to a recording, a preview and
 * stills. Clients share one capture graph, built for the first and torn down after the last.
 * Samples hop from the capture queues to writerQueue, where a replaceable function handles them:
 * it waits for the aligned start, then holds samples while the writer starts, then appends them.
 * Recording steps are promise chains that switch between writerQueue and the session queue. A
 * device is chosen first, then buildRecord opens the file, startRecord arms the samples, and
 * stopRecord or cancelRecord ends the recording until the next buildRecord.
 */
#include "CaptureSession/AggregateSession.h"

#include "CaptureSession/CaptureView.h"
#include "Office/PowerPointAppWatch.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "CaptureSession/CaptureManager.h"
#include "Mp4Writer/Encoders/AudioEncoder.h"
#include "Mp4Writer/Mp4FileHelper.h"
#include "Mp4Writer/Mp4PathClaim.h"
#include "Mp4Writer/TimeAligner.h"
#include "Platform/Display/DisplayBackend.h"
#include "Platform/Media/MediaSettingsKeys.h"
#include "Utils/EngineError.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"
#include "Utils/PromiseSafe.h"
#include "Utils/TryCatch.h"

namespace brevant {

namespace {

// The key of the pixel format in a video data output's settings (an integer four-character code).
constexpr const char* kPixelFormatTypeKey = "kCVPixelBufferPixelFormatTypeKey";
// While the writer starts, samples wait on the control queue; beyond this many they are dropped.
constexpr size_t kMaxHeldSamples = 300;

// Empty pieces are kept and there is always at least one, so callers may use front():
// "screen-AB-CD" gives "screen", "AB", "CD", and "a-" gives "a" and "".
std::vector<std::string> splitAtDash(const std::string& text) {
  std::vector<std::string> pieces;
  size_t from = 0;
  while (true) {
    const size_t dash = text.find('-', from);
    pieces.push_back(text.substr(from, dash == std::string::npos ? std::string::npos : dash - from));
    if (dash == std::string::npos) break;
    from = dash + 1;
  }
  return pieces;
}

std::string lowercase(std::string text) {
  // The characters go through unsigned char because std::tolower is undefined for negative values,
  // which bytes above 127 can have as plain char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// ["a", "b"]: a list of texts as the log and the error texts write it.
std::string listText(const std::vector<std::string>& pieces) {
  std::string text = "[";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) text += ", ";
    text += "\"" + pieces[i] + "\"";
  }
  return text + "]";
}

// The canonical (upper-case) text of a UUID given as 8-4-4-4-12 hexadecimal digits, or none.
std::optional<std::string> canonicalUuid(const std::string& text) {
  // 32 digits and 4 dashes. With the length settled, the loop only has to check what stands at
  // each position.
  if (text.size() != 36) return std::nullopt;
  std::string out = text;
  for (size_t i = 0; i < out.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (out[i] != '-') return std::nullopt;
    } else {
      if (!std::isxdigit(static_cast<unsigned char>(out[i]))) return std::nullopt;
      out[i] = char(std::toupper(static_cast<unsigned char>(out[i])));
    }
  }
  return out;
}

// stringByAppendingPathComponent: one "/" between the folder and the component.
std::string appendingPathComponent(const std::string& folder, const std::string& component) {
  // Slashes are trimmed on both sides of the joint, but a folder of "/" keeps its own: "/a/" and
  // "/b" give "/a/b", "/" and "b" give "/b". An empty folder gives the component without leading
  // slashes, an empty component the folder.
  std::string head = folder;
  while (head.size() > 1 && head.back() == '/') head.pop_back();
  size_t skip = 0;
  while (skip < component.size() && component[skip] == '/') ++skip;
  const std::string tail = component.substr(skip);
  if (head.empty()) return tail;
  if (tail.empty()) return head;
  return head == "/" ? head + tail : head + "/" + tail;
}

}  // namespace

// ---- ClientType ------------------------------------------------------------------------------------------

std::optional<ClientType> clientTypeFromRaw(uint8_t raw) {
  // The type is a set of two bits, so 0 to 3 are its only values.
  if (raw > 3) return std::nullopt;
  return static_cast<ClientType>(raw);
}

ClientType clientTypeAdding(ClientType set, ClientType client) {
  // A union of bits and not a count: a client that is added twice is gone after one removal.
  return static_cast<ClientType>(uint8_t(set) | uint8_t(client));
}

ClientType clientTypeRemoving(ClientType set, ClientType client) {
  // Inverting sets the unused upper bits as well; the mask with 3 keeps the result one of the four
  // values. Removing a client that is not in the set changes nothing.
  return static_cast<ClientType>(uint8_t(set) & uint8_t(~uint8_t(client) & 3));
}

const char* clientTypeName(ClientType type) {
  switch (type) {
    case ClientType::clientTypeNone:
      return "clientTypeNone";
    case ClientType::clientTypePreview:
      return "clientTypePreview";
    case ClientType::clientTypeRecord:
      return "clientTypeRecord";
    case ClientType::clientTypeAll:
      return "clientTypeAll";
  }
  // Reached only by a value outside the enumeration, which clientTypeFromRaw does not produce.
  return "clientTypeNone";
}

// ---- the object ------------------------------------------------------------------------------------------

uint32_t AggregateSession::getScreenPixelFormat() {
  return screenPixelFormat;
}

std::shared_ptr<AggregateSession> AggregateSession::make(
    CaptureDevices devices, SystemEventSourcePtr systemEvents,
    PowerPointAppController::AppFactory presentationApps) {
  // The session has to be owned by a shared pointer from the start: its methods call
  // shared_from_this and weak_from_this for the work they queue.
  return std::shared_ptr<AggregateSession>(
      new AggregateSession(std::move(devices), std::move(systemEvents), std::move(presentationApps)));
}

AggregateSession::AggregateSession(CaptureDevices devices, SystemEventSourcePtr systemEvents,
                                   PowerPointAppController::AppFactory presentationApps)
    : writerQueue(DispatchQueue::makeSerial("com.tesmora.brevant.control")),
      _devices(std::move(devices)),
      _systemEvents(std::move(systemEvents)),
      _presentationApps(std::move(presentationApps)) {}

AggregateSession::~AggregateSession() = default;

std::string AggregateSession::recordFilename() const {
  return _recordFilename;
}

void AggregateSession::setRecordFilename(const std::string& name) {
  // An empty name falls back to the session's ID. When a recordings folder is set, even a name
  // starting with "/" is placed below it: "/x/y.mp4" in "/rec" becomes "/rec/x/y.mp4".
  std::string value = name.empty() ? sessionId + ".mp4" : name;
  _recordFilename = value;
  if (auto folder = GlobalSettings::getString("recordingsDir"))
    _recordFilename = appendingPathComponent(*folder, value);
}

Value AggregateSession::sessionInfo() const {
  return Value{{"path", _recordFilename}, {"id", sessionId}};
}

DisplayId AggregateSession::displayID() const {
  // The session keeps the UUID and asks for the display's ID on each call, so the answer follows
  // the current backend. Without a UUID or a backend it is the null ID.
  if (!displayUUID) return kNullDisplayId;
  auto backend = DisplayBackend::current();
  return backend ? backend->displayIdFromUuid(*displayUUID) : kNullDisplayId;
}

bool AggregateSession::isVideoDeviceSet() const {
  return captureVideoDevice != nullptr || displayID() != kNullDisplayId;
}

bool AggregateSession::isAudioDeviceSet() const {
  return captureAudioDevice != nullptr;
}

std::shared_ptr<AggregateSessionDelegate> AggregateSession::asAgSessionDelegate() const {
  // Null when there is no delegate or when it is of another kind, so callers have to test the
  // result.
  return std::dynamic_pointer_cast<AggregateSessionDelegate>(delegate());
}

std::shared_ptr<Mp4AssetWriter> AggregateSession::mp4AssetWriter() const {
  // The writer is read and replaced from more than one queue. The caller gets its own reference,
  // which keeps the writer alive even if the field is cleared meanwhile.
  std::lock_guard<std::mutex> lock(_writerLock);
  return _mp4AssetWriter;
}

void AggregateSession::setMp4AssetWriter(std::shared_ptr<Mp4AssetWriter> writer) {
  std::lock_guard<std::mutex> lock(_writerLock);
  _mp4AssetWriter = std::move(writer);
}

// ---- device selection ------------------------------------------------------------------------------------

void AggregateSession::setVideoDevice(std::optional<std::string> deviceId) {
  auto self = shared_from_this();
  // The change runs on writerQueue, the queue that also handles samples. The captured `self` keeps
  // the session alive until it has run.
  exec(writerQueue, [self, deviceId] { self->setVideoDeviceInt(deviceId); });
}

void AggregateSession::setAudioDevice(std::optional<std::string> deviceId) {
  auto self = shared_from_this();
  exec(writerQueue, [self, deviceId] { self->setAudioDeviceInt(deviceId); });
}

void AggregateSession::setVideoDeviceInt(const std::optional<std::string>& deviceId) {
  Log::info(deviceId ? "Optional(\"" + *deviceId + "\")" : std::string("nil"), __FILE__,
            "setVideoDevice(_:)");
  // The old camera is let go before the new ID is examined, so a throw further down leaves no
  // camera selected. The settings go too: they have to be given after the device is chosen.
  captureVideoInput = nullptr;
  captureVideoDevice = nullptr;
  captureVideoOutput = nullptr;
  captureVideoFormat = nullptr;
  videoSettings.reset();
  if (captureScreenInput) {
    captureScreenInput->shutdown();
    captureScreenInput = nullptr;
  }
  if (!deviceId) {
    Log::info("AggregateSession - setVideoDevice - disabling device", __FILE__, "setVideoDevice(_:)");
    return;
  }

  const auto pieces = splitAtDash(*deviceId);
  // A display is named "screen-" plus its UUID, in any case of letters. The UUID has dashes of its
  // own, which is why the split pieces are joined again.
  if (lowercase(pieces.front()) == "screen") {
    // The pieces after the first joined again: "" for "screen" without a dash, which names no UUID.
    std::string uuidText;
    for (size_t i = 1; i < pieces.size(); ++i) uuidText += (i > 1 ? "-" : "") + pieces[i];
    displayUUID = canonicalUuid(uuidText);
    // One observer per session, whatever the number of display choices; the shut-down removes it.
    if (_lockObservers.empty() && _systemEvents) {
      std::weak_ptr<AggregateSession> weak = weak_from_this();
      // The callback holds the session weakly, so a registered observer does not keep it alive.
      // The token is kept for removeScreenLockObservers.
      _lockObservers.push_back(_systemEvents->addScreenLockObserver([weak](bool locked) {
        auto self = weak.lock();
        if (!self) return;
        if (locked)
          self->onWillLockScreen();
        else
          self->onDidUnlockScreen();
      }));
    }
    return;
  }

  // Without a camera source the lookup counts as not found and ends in the same error as an
  // unknown ID.
  auto device = _devices.cameras ? _devices.cameras->deviceWithUniqueID(*deviceId) : nullptr;
  if (!device)
    throw EngineError::unspecified("Failed to initialize video device " + listText(pieces),
                                   "setVideoDevice(_:)");
  // Read once: a camera's privacy switch may turn between two reads.
  const bool suspended = device->isSuspended();
  if (!device->isConnected() || suspended)
    throw EngineError::unspecified(
        "Video device for " + sessionId + " is " + (suspended ? "suspended" : "disconnected"),
        "setVideoDevice(_:)");
  // The fields are filled only now that the device has passed the checks above.
  captureVideoFormat = device->activeFormat();
  captureVideoInput = CaptureDeviceInput::make(device);
  captureVideoDevice = device;
  captureVideoOutput = std::make_shared<CaptureVideoDataOutput>();
  // The session owns the output and the output owns this callback; a strong reference would close
  // a circle and neither would be freed.
  std::weak_ptr<AggregateSession> weak = weak_from_this();
  // The output names itself as the source: stills wait for the frames of one output.
  captureVideoOutput->setSampleBufferDelegate(
      [weak, source = static_cast<const CaptureDataOutput*>(captureVideoOutput.get())](
          const SampleBufferPtr& sample) {
        if (auto self = weak.lock()) self->captureOutput(sample, source);
      },
      DispatchQueue::makeSerial("com.tesmora.capture.video", QoS::userInteractive));
  // Settings chosen for the session win; otherwise only the pixel format is asked for.
  captureVideoOutput->setSettings(outputSettings ? *outputSettings
                                                 : Value{{kPixelFormatTypeKey, int64_t(screenPixelFormat)}});
}

void AggregateSession::setAudioDeviceInt(const std::optional<std::string>& deviceId) {
  Log::debug("", __FILE__, __LINE__, "setAudioDevice(_:)");
  // Works as for video: everything of the old microphone goes first, the settings included, and
  // new values are stored only after the checks.
  captureAudioInput = nullptr;
  captureAudioDevice = nullptr;
  captureAudioOutput = nullptr;
  captureAudioFormat = nullptr;
  audioSettings.reset();
  if (!deviceId) {
    Log::info("AggregateSession - setAudioDevice - disabling device", __FILE__, "setAudioDevice(_:)");
    return;
  }
  auto device = _devices.microphones ? _devices.microphones->deviceWithUniqueID(*deviceId) : nullptr;
  if (!device) throw EngineError::unspecified("Invalid audio device '" + *deviceId, "setAudioDevice(_:)");
  if (!device->isConnected() || device->isSuspended())
    throw EngineError::unspecified(
        "Audio device for " + sessionId + " is " + (device->isSuspended() ? "suspended" : "disconnected"),
        "setAudioDevice(_:)");
  captureAudioFormat = device->activeFormat();
  captureAudioInput = CaptureDeviceInput::make(device);
  captureAudioDevice = device;
  captureAudioOutput = std::make_shared<CaptureAudioDataOutput>();
  std::weak_ptr<AggregateSession> weak = weak_from_this();
  // No source is passed, since only video samples go on to the waiting stills. The output has a
  // serial queue of its own, so its samples arrive one at a time.
  captureAudioOutput->setSampleBufferDelegate(
      [weak](const SampleBufferPtr& sample) {
        if (auto self = weak.lock()) self->captureOutput(sample);
      },
      DispatchQueue::makeSerial("com.tesmora.capture.audio", QoS::userInteractive));
}

void AggregateSession::onWillLockScreen() {
  Log::info("", __FILE__, "onWillLockScreen(notification:)");
  raiseScreenLockEvent(true);
}

void AggregateSession::onDidUnlockScreen() {
  Log::info("", __FILE__, "onDidUnlockScreen(notification:)");
  raiseScreenLockEvent(false);
}

void AggregateSession::raiseScreenLockEvent(bool locked) {
  std::weak_ptr<AggregateSession> weak = weak_from_this();
  // The observer's call is moved to the session queue, and the delegate is looked up there, at the
  // time of the report. A session that has gone by then reports nothing.
  asyncSafe(sessionQueue(), [weak, locked] {
    auto self = weak.lock();
    if (!self) return;
    auto d = self->delegate();
    if (!d) return;
    // A "screen-" id whose remainder was no UUID names no display the event could report.
    if (!self->displayUUID) {
      Log::warning("screen lock change without a display", __FILE__, "onWillLockScreen(notification:)");
      return;
    }
    d->onRaiseEvent("on-device-status-change",
                    Value{{"state", locked ? "Inactive" : "Active"},
                          {"device_id", CaptureManager::DeviceIdFromDisplayUUID(*self->displayUUID)}});
  });
}

void AggregateSession::removeScreenLockObservers() {
  // The list is emptied before the tokens are used, so a second call finds nothing to remove, and
  // a later display choice registers a new observer.
  auto tokens = std::exchange(_lockObservers, {});
  if (!_systemEvents) return;
  for (auto token : tokens) _systemEvents->removeObserver(token);
}

// ---- shared capture graph --------------------------------------------------------------------------------

void AggregateSession::startSharedSession(ClientType client) {
  const ClientType old = sessionClients;
  sessionClients = clientTypeAdding(old, client);
  // Only the first client builds the graph. If a preview runs and a recording joins, just the
  // recording's bit is added.
  if (old != ClientType::clientTypeNone) return;
  Log::info(clientTypeName(client), __FILE__, "startSharedSession(for:)");

  // These remember which device locks were taken, so that the failure path below releases those
  // and no others.
  bool videoLocked = false;
  bool audioLocked = false;
  try {
    prepareSession();
    prepareVideoConnection();
    prepareAudioConnection();
    if (captureVideoDevice) {
      captureVideoDevice->lockForConfiguration();
      videoLocked = true;
      // The format is set under the device's lock, and the lock is held until the graph has
      // started.
      if (captureVideoFormat) captureVideoDevice->setActiveFormat(captureVideoFormat);
    }
    if (captureAudioDevice) {
      captureAudioDevice->lockForConfiguration();
      audioLocked = true;
      if (captureAudioFormat) captureAudioDevice->setActiveFormat(captureAudioFormat);
    }
    captureSession->startRunning();
    if (captureScreenInput) captureScreenInput->start();
  } catch (...) {
    if (audioLocked) captureAudioDevice->unlockForConfiguration();
    if (videoLocked) captureVideoDevice->unlockForConfiguration();
    // Nothing of a failed build stays: the next client builds again from nothing.
    sessionClients = clientTypeRemoving(sessionClients, client);
    tearDownSharedSession();
    // The caller still gets the original error, after the client and the partly built graph are
    // gone.
    throw;
  }
  if (audioLocked) captureAudioDevice->unlockForConfiguration();
  if (videoLocked) captureVideoDevice->unlockForConfiguration();
}

void AggregateSession::stopSharedSession(ClientType client) {
  // Stopping without clients does nothing, so repeated calls are harmless. With preview and
  // recording both on, stopping one leaves the graph running for the other; clientTypeAll removes
  // both at once.
  if (sessionClients == ClientType::clientTypeNone) return;
  sessionClients = clientTypeRemoving(sessionClients, client);
  if (sessionClients != ClientType::clientTypeNone) return;
  Log::info(clientTypeName(client), __FILE__, "stopSharedSession(for:)");
  tearDownSharedSession();
}

void AggregateSession::tearDownSharedSession() {
  // This graph will deliver no more frames, so those waiting for one get their refusal first.
  rejectStillWaiters();
  // The screen input is only stopped here and stays in its field, so the next start can use it
  // again.
  if (captureScreenInput) captureScreenInput->stop();
  if (captureSession) {
    // Reports of this graph end here; a later graph has handlers of its own.
    captureSession->setRuntimeErrorHandler({});
    captureSession->setDidStartRunningHandler({});
    captureSession->stopRunning();
    // The session keeps its input and output objects beyond this graph and adds them to the next
    // one, so they are detached from this one.
    for (const auto& input : captureSession->inputs()) captureSession->removeInput(input);
    for (const auto& output : captureSession->outputs()) captureSession->removeOutput(output);
  }
  captureVideoConnection = nullptr;
  captureAudioConnection = nullptr;
  captureSession = nullptr;
}

void AggregateSession::prepareSession() {
  // Each start gets a new graph. Its handlers are set before startRunning, so reports from the
  // start itself are not missed.
  captureSession = std::make_shared<CaptureGraph>();
  std::weak_ptr<AggregateSession> weak = weak_from_this();
  captureSession->setRuntimeErrorHandler([weak](const Error& error) {
    if (auto self = weak.lock()) self->captureSessionRuntimeErrorDidOccur(error);
  });
  captureSession->setDidStartRunningHandler([weak] {
    if (auto self = weak.lock()) self->captureSessionDidStartRunning();
  });
}

void AggregateSession::prepareVideoConnection() {
  Log::debug("", __FILE__, __LINE__, "prepareVideoConnection()");
  // Having no camera or display is allowed: the graph is then built without video.
  if (!isVideoDeviceSet()) {
    Log::info("Video device not configured", __FILE__, "prepareVideoConnection()");
    return;
  }
  // Display frames come from the screen input and not through the graph, so no connection is
  // needed. startSharedSession starts that input after the graph.
  if (captureScreenInput) return;
  // A chosen display also counts as a video device but brings no camera input; with no screen
  // input set either, the start fails here.
  if (!captureVideoInput || !captureVideoOutput)
    throw EngineError::unspecified("Can't start session without a valid video input/output",
                                   "prepareVideoConnection()");
  if (!captureSession->canAddInput(captureVideoInput))
    throw EngineError::unspecified("Failed to add video input to session", "prepareVideoConnection()");
  captureSession->addInput(captureVideoInput);
  if (!captureSession->canAddOutput(captureVideoOutput))
    throw EngineError::unspecified("Failed to add video output to session", "prepareVideoConnection()");
  captureSession->addOutput(captureVideoOutput);
  // Set only after both parts were added, so a value here means the camera is connected;
  // tearDownSharedSession clears it.
  captureVideoConnection = captureVideoOutput;
}

void AggregateSession::prepareAudioConnection() {
  Log::debug("", __FILE__, __LINE__, "prepareAudioConnection()");
  if (!isAudioDeviceSet()) {
    Log::info("Audio device not configured", __FILE__, "prepareAudioConnection()");
    return;
  }
  // Missing parts are only logged here, and the session goes on without sound, whereas the video
  // step throws.
  if (!captureAudioInput || !captureAudioOutput) {
    Log::warning("Invalid audio input/output components", __FILE__, "prepareAudioConnection()");
    return;
  }
  if (!captureSession->canAddInput(captureAudioInput))
    throw EngineError::unspecified("Failed to add audio input to session", "prepareAudioConnection()");
  captureSession->addInput(captureAudioInput);
  if (!captureSession->canAddOutput(captureAudioOutput))
    throw EngineError::unspecified("Failed to add audio output to session", "prepareAudioConnection()");
  captureSession->addOutput(captureAudioOutput);
  captureAudioConnection = captureAudioOutput;
}

void AggregateSession::captureSessionDidStartRunning() {
  std::weak_ptr<AggregateSession> weak = weak_from_this();
  asyncSafe(sessionQueue(), [weak] {
    Log::debug("", __FILE__, __LINE__, "captureSessionDidStartRunning(notification:)");
    // A preview rectangle given before the graph ran is applied now.
    auto self = weak.lock();
    if (self && self->captureView && self->frame) self->updatePreviewPositionInt(*self->frame);
  });
}

void AggregateSession::captureSessionRuntimeErrorDidOccur(const Error& error) {
  Log::debug("", __FILE__, __LINE__, "captureSessionRuntimeErrorDidOccur(notification:)");
  // Goes through this object's own onError, which also takes away the sample function: a graph
  // that fails stops feeding the recording.
  onError(EngineError::unspecified("Capture session runtime error: '" + error.localizedDescription() + "'",
                                   "captureSessionRuntimeErrorDidOccur(notification:)"));
}


void AggregateSession::shutDown() {
  auto self = shared_from_this();
  exec(
      writerQueue,
      [self]() -> Promise<void> {
        Log::info("", __FILE__, "shutDown()");
        // Comes first, so that lock changes during the steps below are no longer reported.
        self->removeScreenLockObservers();
        auto main = sessionQueue();
        // The steps are chained in this order so that the writer is shut down before the graph
        // that feeds it is torn down.
        auto recorded = then_safe(Promise<void>::fulfilled(), main, [self] { return self->stopRecording(); });
        auto released = then_safe(recorded, main, [self] {
          self->stopPreviewInt();
          // Removes both clients at once, so the graph is torn down whoever was still using it.
          self->stopSharedSession(ClientType::clientTypeAll);
        });
        return then_safe(released, main, [self, main]() -> Promise<void> {
          auto input = self->captureScreenInput;
          if (!input) return Promise<void>::fulfilled();
          // The screen input holds the session as its event receiver: once it is shut down it is let
          // go, so that neither keeps the other alive.
          return always_safe(
              input->shutdown(),
              [self, input] {
                // Compared with the input that was shut down, so that another one set in the
                // meantime is kept.
                if (self->captureScreenInput == input) self->captureScreenInput = nullptr;
              },
              main);
        });
      },
      true);
}

Promise<void> AggregateSession::stopRecording() {
  TimeAligner::instance().unregisterSession(sessionId);
  if (auto writer = mp4AssetWriter()) {
    // The field is cleared before the shut-down begins, so samples that still arrive find no
    // writer in appendSample and are ignored.
    setMp4AssetWriter(nullptr);
    return writer->shutdown();
  }
  return Promise<void>::fulfilled();
}

// ---- recording -------------------------------------------------------------------------------------------

void AggregateSession::buildRecord() {
  auto self = shared_from_this();
  execnq([self] {
    Log::info("", __FILE__, "buildRecord()");
    return self->buildRecordInt();
  });
}

Promise<Value> AggregateSession::buildRecordInt() {
  auto self = shared_from_this();
  auto main = sessionQueue();
  // Copied at the start: a name set while the steps below run does not change which file is
  // opened.
  const std::string path = _recordFilename;
  // The file location: a name the system would cut at a NUL byte names another file.
  if (pathHoldsNul(path))
    return Promise<Value>::rejected(EngineError::unspecified(kPathHoldsNulText, "buildRecordInt()"));
  // Another session's recording holds the file: refused before this one starts a capture (a screen
  // input started for it would disturb the running one). This session's own writer lets its file go
  // once shut down below; its opening then checks again.
  if (!mp4AssetWriter() && Mp4PathClaim::isClaimed(path))
    return Promise<Value>::rejected(EngineError::unspecified(pathInUseText(path), "buildRecordInt()"));
  // Ends the block that a finished or cancelled recording left behind, so startRecord may build by
  // itself again.
  _recordingOver = false;

  auto shared = then_safe(Promise<void>::fulfilled(), main,
                          [self] { self->startSharedSession(ClientType::clientTypeRecord); });
  // A recording in place is paused and its writer shut down before the file is opened again.
  auto previousDone = then_safe(shared, main, [self, main]() -> Promise<void> {
    auto previous = self->mp4AssetWriter();
    if (!previous) return Promise<void>::fulfilled();
    // A pause that fails is only logged, because the old writer has to be shut down and the new
    // file opened either way.
    auto paused = catch_safe(
        self->pauseRecordInt(),
        [](const Error& error) { Log::warning(error.localizedDescription(), __FILE__, "buildRecordInt()"); },
        main);
    auto shut = then_safe(paused, main, [self, previous]() -> Promise<void> {
      // Cleared only if it is still the writer being replaced.
      if (self->mp4AssetWriter() == previous) self->setMp4AssetWriter(nullptr);
      return previous->shutdown();
    });
    return catch_safe(
        shut,
        [](const Error& error) { Log::warning(error.localizedDescription(), __FILE__, "buildRecordInt()"); },
        main);
  });
  auto opened = then_safe(previousDone, main, [self, path, main]() -> Promise<MediaTime> {
    auto writer = Mp4AssetWriter::make();
    // Stored before the file is open, so that a pause, stop or cancel arriving during the opening
    // finds this writer.
    self->setMp4AssetWriter(writer);
    // The microphone's format travels to the writer inside the audio settings; without settings or
    // a microphone there is nothing to pass.
    if (self->audioSettings && self->captureAudioFormat) {
      auto format = std::make_shared<AudioCaptureFormat>();
      format->formatDescription = self->captureAudioFormat->formatDescription;
      self->audioSettings->setObject(kAudioFormatSettingsKey, format);
    }
    auto result = writer->open(self, path, self->videoSettings, self->audioSettings,
                               Mp4AssetWriter::movieFragmentInterval());
    // A writer whose file did not open is dropped, so that the next start builds again.
    always_safe(
        result,
        [self, writer, result] {
          if (!result.isRejected()) return;
          // Another build may have stored its own writer by now, and that one must stay.
          if (self->mp4AssetWriter() == writer) self->setMp4AssetWriter(nullptr);
          TimeAligner::instance().unregisterSession(self->sessionId);
        },
        main);
    // Callers get the outcome of the opening itself; the clean-up above runs beside it and does
    // not change it.
    return result;
  });
  return then_safe(opened, main, [self, path](const MediaTime& duration) {
    Log::info("current " + path + " duration " + duration.description(), __FILE__, "buildRecordInt()");
    // The session joins the aligned sessions only after its file has opened, with the duration
    // that the opening reported.
    TimeAligner::instance().registerSession(self->sessionId, duration);
    return self->sessionInfo();
  });
}

void AggregateSession::startRecord() {
  auto self = shared_from_this();
  execnq([self]() -> Promise<Value> {
    Log::info("", __FILE__, "startRecord()");
    // The graph is not started here: a client must have done so already, as buildRecord does.
    if (!self->captureSession || !self->captureSession->isRunning())
      throw EngineError::unspecified("Capture session is not running", "startRecord()");
    // A finished or cancelled recording is not built again here: only buildRecord starts the next one.
    Promise<Value> built = !self->mp4AssetWriter() && !self->_recordingOver
                               ? self->buildRecordInt()
                               : Promise<Value>::fulfilled(self->sessionInfo());
    std::weak_ptr<AggregateSession> weak = self;
    // Set on writerQueue, where samples read the function, and before the aligner starts, so that
    // samples arriving after that find it in place. The weak pointer avoids a circle, as the
    // session owns the function.
    auto armed = then_safe(built, self->writerQueue, [self, weak](const Value&) {
      self->setSampleProcess([weak](const SampleBufferPtr& sample) {
        if (auto s = weak.lock()) s->captureProcessStarting(sample);
      });
    });
    auto started = then_safe(armed, self->writerQueue, [self]() -> Promise<void> {
      auto writer = self->mp4AssetWriter();
      if (!writer) throw EngineError::unspecified("mp4AssetWriter not initialized", "startRecord()");
      // Passes the writer's current duration, so a recording that goes on after a pause tells the
      // aligner what it already holds.
      return TimeAligner::instance().startRecord(self->sessionId, writer->duration());
    });
    return then_safe(started, sessionQueue(), [self] { return self->sessionInfo(); });
  });
}

void AggregateSession::pauseRecord() {
  auto self = shared_from_this();
  execnq([self] {
    Log::info("", __FILE__, "pauseRecord()");
    // The writer stays in its field, stopped but not finalised. The next startRecord finds it and
    // continues without building again.
    return self->pauseRecordInt();
  });
}

void AggregateSession::stopRecord(std::optional<Value> info) {
  auto self = shared_from_this();
  execnq([self, info] {
    Log::info("", __FILE__, "stopRecord(with:)");
    auto main = sessionQueue();
    // Samples are cut off first and the file is finalised afterwards. The record client stays on
    // the graph, so a following buildRecord finds the graph running; cancelRecord is the one that
    // releases it.
    auto finalized = then_safe(self->pauseRecordInt(), main,
                               [self, info](const Value&) { return self->finalizeRecording(info); });
    // A stop that failed ends the recording too: its writer goes and leaves the file recoverable (or
    // nothing, when nothing was written); the stop reports its own failure.
    auto settled = catch_safe(
        finalized, [](const Error&) {}, main);
    auto over = then_safe(settled, main, [self, finalized]() -> Promise<void> {
      auto writer = self->mp4AssetWriter();
      // On success finalizeRecording has already dropped the writer, so only a failed stop has
      // something left to do.
      if (!finalized.isRejected() || !writer) return Promise<void>::fulfilled();
      self->_recordingOver = true;
      return self->dropWriter(writer);
    });
    return then_safe(over, main, [self, finalized] {
      // Reports the failure only now that the writer is gone; catching it earlier was needed to
      // let the clean-up run.
      if (auto error = finalized.error()) throw *error;
      return self->sessionInfo();
    });
  });
}

void AggregateSession::cancelRecord() {
  auto self = shared_from_this();
  execnq([self] {
    Log::info("", __FILE__, "cancelRecord()");
    auto main = sessionQueue();
    // Taken before the steps begin, so the files removed at the end belong to the name that was
    // set when the cancel started.
    const std::string path = self->_recordFilename;
    auto paused = self->pauseRecordInt();
    // Whatever the pause gave: the client goes, and the writer is shut down before its files go.
    auto settled = catch_safe(
        paused, [](const Error&) {}, main);
    auto released = then_safe(settled, main, [self]() -> Promise<void> {
      self->stopSharedSession(ClientType::clientTypeRecord);
      // Keeps startRecord from building a new file over a cancelled recording.
      self->_recordingOver = true;
      auto writer = self->mp4AssetWriter();
      return writer ? self->dropWriter(writer) : Promise<void>::fulfilled();
    });
    // Must follow the writer's shut-down: until then this session's own claim on the path would
    // make the check below skip the removal.
    auto removing = then_safe(released, self->writerQueue, [path] {
      // A file that another session's recording writes is not this recording's to remove.
      if (Mp4PathClaim::isClaimed(path)) {
        Log::warning("not removing " + path + ": another recording writes it", __FILE__, "cancelRecord()");
        return;
      }
      Mp4FileHelper::removeMediaFiles(path);
    });
    return then_safe(removing, main, [self, paused] {
      // An error from the pause is passed on even though the recording was cancelled and its files
      // were dealt with.
      if (auto error = paused.error()) throw *error;
      return self->sessionInfo();
    });
  });
}

Promise<Value> AggregateSession::pauseRecordInt() {
  auto self = shared_from_this();
  Log::info("", __FILE__, "pauseRecordInt()");
  // Runs on writerQueue like the handling of samples, so once this step is done no later sample
  // reaches the recording. The new function value also makes a start that is still pending give
  // up.
  auto cleared = then_safe(Promise<void>::fulfilled(), writerQueue, [self] {
    self->setSampleProcess(nullptr);
    self->_holdList.clear();
  });
  auto stopped = then_safe(cleared, writerQueue, [self]() -> Promise<void> {
    auto writer = self->mp4AssetWriter();
    // The aligner, the slide capture and the writer are stopped side by side, and the pause is
    // complete when all three have answered. Without a writer its part counts as done.
    std::vector<Promise<void>> steps{TimeAligner::instance().stopRecord(self->sessionId),
                                     self->stopPowerPointCaptureSession(),
                                     writer ? writer->stop() : Promise<void>::fulfilled()};
    return when(steps);
  });
  return then_safe(stopped, sessionQueue(), [self] {
    Log::info("~pauseRecordInt " + self->sessionId, __FILE__, "pauseRecordInt()");
    return self->sessionInfo();
  });
}

Promise<Value> AggregateSession::finalizeRecording(const std::optional<Value>& info) {
  auto self = shared_from_this();
  Log::info(info ? "Optional(" + info->dump() + ")" : std::string("nil"), __FILE__,
            "finalizeRecording(info:)");
  // Carries the writer from the first step to the second, which runs on another queue and must
  // drop the writer that was finalised, not whichever is in the field by then.
  auto finalized = std::make_shared<std::shared_ptr<Mp4AssetWriter>>();
  auto done = then_safe(Promise<void>::fulfilled(), writerQueue, [self, info, finalized]() -> Promise<void> {
    auto writer = self->mp4AssetWriter();
    // A stop without a recording is an error.
    if (!writer) throw EngineError::unspecified("mp4AssetWriter not initialized", "finalizeRecording(info:)");
    *finalized = writer;
    return writer->finalize(info);
  });
  // The finished recording keeps no live writer and no place among the aligned sessions.
  auto over = then_safe(done, sessionQueue(), [self, finalized]() -> Promise<void> {
    self->_recordingOver = true;
    return self->dropWriter(*finalized);
  });
  return then_safe(over, sessionQueue(), [self] { return self->sessionInfo(); });
}

Promise<void> AggregateSession::dropWriter(const std::shared_ptr<Mp4AssetWriter>& writer) {
  // The field is cleared only if it still holds this writer, but the given writer is shut down in
  // either case. A failed shut-down is logged and swallowed so that the caller's chain goes on.
  if (mp4AssetWriter() == writer) setMp4AssetWriter(nullptr);
  TimeAligner::instance().unregisterSession(sessionId);
  return catch_safe(
      writer->shutdown(),
      [](const Error& error) { Log::warning(error.localizedDescription(), __FILE__, "shutdown()"); },
      sessionQueue());
}

void AggregateSession::setSampleProcess(SampleFunction function) {
  sampleProcessCallback = std::move(function);
  // Counts every change of the function. captureProcessStarting remembers the number and compares
  // it later to see whether someone else has taken over. Calls come on writerQueue, so neither
  // field needs a lock.
  ++_sampleProcessGeneration;
}

void AggregateSession::captureOutput(const SampleBufferPtr& sample, const CaptureDataOutput* source) {
  std::weak_ptr<AggregateSession> weak = weak_from_this();
  // Capture callbacks return at once and the work is done on writerQueue, in order of arrival. The
  // weak pointer keeps queued samples from holding the session.
  asyncSafe(writerQueue, [weak, sample, source] {
    auto self = weak.lock();
    if (!self || !sample) return;
    try {
      interopDoCatch([&] {
        // A copy: the function may replace itself while it runs.
        if (auto process = self->sampleProcessCallback) process(sample);
        const auto& format = sample->formatDescription();
        // The recording gets the sample first, then preview and stills. Audio samples are finished
        // here.
        if (format && format->mediaType() == MediaType::video) {
          if (auto preview = self->samplePreviewCallback) preview(sample);
          self->takeStillWaiters(sample, source);
        }
      });
    } catch (const Error& error) {
      // Told to the delegate directly and not through onError, so the sample function stays and
      // the next sample is tried again.
      if (auto d = self->delegate()) d->onError(error);
    }
  });
}

void AggregateSession::captureProcessStarting(const SampleBufferPtr& sample) {
  auto start = TimeAligner::instance().syncStartingTime(sample->presentationTimeStamp(), sessionId);
  // No common start is known yet: this sample is left out of the recording, and the next one asks
  // again.
  if (!start) return;

  auto self = shared_from_this();
  std::weak_ptr<AggregateSession> weak = self;
  // The list is emptied and holding is switched on before the writer is started, so samples that
  // come during the start are kept for it.
  _holdList.clear();
  _holdDropping = false;
  setSampleProcess([weak](const SampleBufferPtr& s) {
    if (auto session = weak.lock()) session->holdSample(s);
  });
  // Read after the change just made, so it stands for the holding function. If it is 5 and a pause
  // makes it 6, the steps below see the difference and leave everything alone.
  const uint64_t generation = _sampleProcessGeneration;

  if (auto writer = mp4AssetWriter()) {
    auto started = writer->start(*start);
    const MediaTime startTime = *start;
    // The slide capture begins after the writer has started and gets the same start time, so both
    // count from one moment.
    auto slides = then_safe(started, writerQueue, [self, startTime]() -> Promise<void> {
      if (PowerPointAppWatch::enabled()) return self->createPowerPointCaptureSession(startTime);
      return Promise<void>::fulfilled();
    });
    auto appending = then_safe(slides, writerQueue, [self, weak, generation] {
      // A pause or an error report since the start decided: it stays as they left it.
      if (self->_sampleProcessGeneration != generation) return;
      // The function is switched first and the held samples follow within the same step on
      // writerQueue. New samples wait behind it on the queue, so the order of arrival is kept.
      self->setSampleProcess([weak](const SampleBufferPtr& s) {
        if (auto session = weak.lock()) session->appendSample(s);
      });
      auto held = std::exchange(self->_holdList, {});
      for (const auto& s : held) {
        // Read again for each sample, so a function replaced during the loop takes effect at once.
        if (auto process = self->sampleProcessCallback) process(s);
      }
    });
    auto failed = catch_safe(
        appending,
        [self, generation](const Error& error) {
          // The holding function stays until a pause; what it takes from now on is dropped.
          if (self->_sampleProcessGeneration == generation) self->_holdDropping = true;
          if (auto d = self->delegate()) d->onError(error);
        },
        writerQueue);
    always_safe(
        failed,
        [self, generation] {
          // Does its work only after a failed start. On success the switch to appending has
          // already raised the count, and after a pause the list may belong to a later start.
          if (self->_sampleProcessGeneration == generation) self->_holdList.clear();
        },
        writerQueue);
  } else {
    // No writer to start: nothing will take the held samples.
    _holdDropping = true;
  }
  // The sample that settled the start goes through the function just installed, so it is held for
  // the writer as well instead of being lost.
  if (auto process = sampleProcessCallback) process(sample);
}

void AggregateSession::holdSample(const SampleBufferPtr& sample) {
  if (_holdDropping) return;
  // Audio and video count together: at 30 frames and about 47 audio packets a second, 300 samples
  // are reached after roughly four seconds.
  if (_holdList.size() >= kMaxHeldSamples) {
    // Stays set until the next start resets it. The generation is not raised, so a writer that
    // does start later still switches to appending and records from then on.
    _holdDropping = true;
    Log::warning("the recording writer has not started; samples are dropped", __FILE__,
                 "captureProcessStarting(_:)");
    // All held samples go and not only the newest, which frees their memory while nothing is
    // taking them.
    _holdList.clear();
    return;
  }
  _holdList.push_back(sample);
}

void AggregateSession::appendSample(const SampleBufferPtr& sample) {
  const auto& format = sample->formatDescription();
  // Without a format the track is unknown, so the sample is ignored.
  if (!format) return;
  auto writer = mp4AssetWriter();
  // The writer can be gone while this function is still set, as stopRecording clears only the
  // writer.
  if (!writer) return;
  // Whatever is not video goes to the audio track.
  writer->append(sample, format->mediaType() == MediaType::video ? AVMediaTypeVideo : AVMediaTypeAudio);
}

// ---- relayed reports -------------------------------------------------------------------------------------

void AggregateSession::onSuccess(std::optional<Value> result) {
  std::weak_ptr<AggregateSession> weak = weak_from_this();
  // Results, errors and events are relayed over the same serial queue, so the delegate gets them
  // in the order they came in.
  asyncSafe(writerQueue, [weak, result] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate()) d->onSuccess(result);
  });
}

void AggregateSession::onError(const Error& error) {
  std::weak_ptr<AggregateSession> weak = weak_from_this();
  asyncSafe(writerQueue, [weak, error] {
    auto self = weak.lock();
    if (!self) return;
    // Recording stops taking samples before the delegate hears of the error, and a start still in
    // progress no longer switches to appending. The writer itself stays until a stop, a cancel, a
    // new build or the shut-down.
    self->setSampleProcess(nullptr);
    self->_holdList.clear();
    if (auto d = self->delegate()) d->onError(error);
  });
}

void AggregateSession::onRaiseEvent(const std::string& name, const Value& data) {
  std::weak_ptr<AggregateSession> weak = weak_from_this();
  asyncSafe(writerQueue, [weak, name, data] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate()) d->onRaiseEvent(name, data);
  });
}

// Not relayed to the delegate; the end of the screen input is handled in the chain of shutDown.
void AggregateSession::onShutdown() {}

}  // namespace brevant
