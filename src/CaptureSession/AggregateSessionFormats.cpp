// The capture session's format, settings, region and encoder operations: what a user sets before and
// during a recording. The bodies run on the main queue (`sessionQueue`); the fields they share with the
// device choice on `writerQueue` are touched inside a synchronous block on that queue, so that the two
// never work on them at the same time (the control queue never waits for the main queue).
#include "CaptureSession/AggregateSession.h"

#include "CaptureSession/AudioSettings.h"
#include "CaptureSession/VideoInputTypes.h"
#include "CaptureSession/VideoSettings.h"
#include "Platform/Media/MediaSettingsKeys.h"
#include "Platform/ValueConvert.h"
#include "Utils/EngineError.h"
#include "Utils/Ext.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"

namespace brevant {

// Fills the settings only when none exist, so values chosen earlier survive. Callers run it inside
// `withVideoFields` before they dereference `videoSettings`, which is an empty optional until
// then.
void AggregateSession::initDefaultVideoSettings() {
  if (!videoSettings) videoSettings = DictRef(defaultVideoSettings());
}

// Runs `fn` on `writerQueue` while the caller waits, and hands back its result. An exception must
// not unwind through the queue's own code, so it is caught there, carried over as an
// `exception_ptr` and rethrown in the calling block, where it behaves like a throw from a plain
// call.
template <class F>
auto AggregateSession::withVideoFields(F&& fn) -> decltype(fn()) {
  // A synchronous block posted to the queue that is already running would wait for itself forever,
  // so here `fn` is called directly. This also lets calls be nested.
  if (writerQueue->isCurrent()) return fn();
  using R = decltype(fn());
  // `std::optional<void>` does not exist, so a function without a result needs its own branch.
  if constexpr (std::is_void_v<R>) {
    std::exception_ptr failure;
    writerQueue->sync([&] {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
  } else {
    // The optional lets `R` be a type without a default constructor, such as a lambda's local
    // struct.
    std::optional<R> result;
    std::exception_ptr failure;
    writerQueue->sync([&] {
      try {
        result.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    // Holds a value by now: `fn` either filled it or left an exception that the line above has
    // rethrown.
    return std::move(*result);
  }
}

// ---- video input types -------------------------------------------------------------------------------

void AggregateSession::getVideoInputTypeList() {
  // The block holds a strong reference, so the session lives until the queued work has run. The
  // other operations here that need the session do the same.
  auto self = shared_from_this();
  exec(sessionQueue(), [self]() -> Value {
    Log::debug("", __FILE__, __LINE__, "getVideoInputTypeList()");
    struct Source {
      CaptureDevicePtr camera;
      bool hasInput = false;
      DisplayId display = kNullDisplayId;
    };
    // Camera, input and display are read in one block so that they describe the same moment. The
    // formats are listed afterwards, without holding up the control queue.
    const Source source = self->withVideoFields([&] {
      return Source{self->captureVideoDevice, self->captureVideoInput != nullptr, self->displayID()};
    });
    // A camera takes precedence: when one is set but has no input, the call fails and does not
    // fall back to the display.
    if (source.camera) {
      if (!source.hasInput) throw EngineError::unspecified("Video input is disabled for session", "getVideoInputTypeList()");
      Log::debug("", __FILE__, __LINE__, "getVideoInputTypeListForDevice()");
      return videoInputTypesForCamera(source.camera->formats(),
                                      mediaTypeBlackList(GlobalSettings::get("mediaTypeBlackList")));
    }
    if (source.display == kNullDisplayId)
      throw EngineError::unspecified("Screen Video input is disabled for session", "getVideoInputTypeList()");
    Log::debug("", __FILE__, __LINE__, "getVideoInputTypeListForScreen()");
    auto backend = DisplayBackend::current();
    // A missing backend and a display without a current mode both end as an empty `mode`, and so
    // in the same error.
    auto mode = backend ? backend->currentMode(source.display) : std::nullopt;
    if (!mode)
      throw EngineError::unspecified("Invalid display id - " + std::to_string(source.display),
                                     "getVideoInputTypeListForScreen()");
    return videoInputTypesForDisplay(*mode);
  });
}

void AggregateSession::setVideoType(const std::string& description) {
  auto self = shared_from_this();
  exec(sessionQueue(), [self, description] {
    Log::info("type " + description, __FILE__, "setVideoType(_:)");
    const VideoTypeDescription type = parseVideoTypeDescription(description);
    struct Choice {
      CaptureDevicePtr camera;
      std::optional<std::string> display;
      Value settings;
    };
    // Everything that touches shared fields happens in this one block. What the screen part needs
    // later is handed out in `Choice`, so that the slower work on the display input stays off the
    // control queue.
    const Choice choice = self->withVideoFields([&] {
      self->initDefaultVideoSettings();
      applyVideoType(self->videoSettings->m_dict, type);
      self->outputSettings = cameraOutputSettings(type);
      // An output that exists takes the new settings at once; without one they just stay in
      // `outputSettings`.
      if (self->captureVideoOutput) self->captureVideoOutput->setSettings(*self->outputSettings);
      if (self->captureVideoDevice) {
        // The chosen format is replaced only after a match, so a description the camera cannot
        // serve leaves the former `captureVideoFormat` in place.
        CaptureDeviceFormatPtr format = matchCameraFormat(self->captureVideoDevice->formats(), type);
        if (!format) throw EngineError::unspecified("Invalid video format: " + description, "setVideoType(_:)");
        self->captureVideoFormat = format;
      }
      return Choice{self->captureVideoDevice, self->displayUUID, self->videoSettings->m_dict};
    });
    // For a camera the work is complete here; the rest builds a screen input.
    if (choice.camera) return;
    if (!choice.display) throw EngineError::unspecified("Invalid video input configuration", "setVideoType(_:)");

    // The screen input of the display; its frames go to the sample path. A replaced screen input is shut
    // down so that it never delivers into the session again.
    auto input = DisplayInputStream::make(*choice.display, self, sessionQueue());
    // The session owns the input and the input owns this callback, so a strong reference here
    // would close a cycle. A frame that arrives after the session has gone is dropped.
    std::weak_ptr<AggregateSession> weak = self;
    input->setCallback([weak](const SampleBufferPtr& sample) {
      if (auto s = weak.lock()) s->captureOutput(sample);
    });
    const ScreenFramePeriods periods =
        screenFramePeriods(type, choice.settings, GlobalSettings::get("screen_minFPS"));
    // Both periods are set before the input is stored or started, so no frame is delivered under
    // other limits.
    input->setMinFrameDuration(periods.minFrameDuration);
    input->setMaxFrameDuration(periods.maxFrameDuration);
    // The swap is done on the control queue, but the old input is only carried out of the block:
    // its shutdown then runs on the main queue and cannot stall the control queue.
    DisplayInputStreamPtr previous = self->withVideoFields([&] {
      DisplayInputStreamPtr old = std::move(self->captureScreenInput);
      self->captureScreenInput = input;
      return old;
    });
    if (previous) previous->shutdown();
    // A capture graph that already runs (a preview or a recording) starts the new input at once.
    if (self->captureSession && self->captureSession->isRunning()) input->start();
  });
}

// ---- capture region ----------------------------------------------------------------------------------

namespace {
std::string rectText(int64_t x, int64_t y, int64_t width, int64_t height) {
  return "(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(width) + ", " +
         std::to_string(height) + ")";
}
}  // namespace

void AggregateSession::setVideoCaptureRegion(const Value& region) {
  auto self = shared_from_this();
  // Anything but an object, null included, becomes an empty object and so selects the whole
  // display below.
  const Value dict = region.is_object() ? region : Value::object();
  exec(sessionQueue(), [self, dict] {
    Log::info(dict.dump(), __FILE__, "setVideoCaptureRegion(_:)");
    const DisplayId display = self->withVideoFields([&] {
      self->initDefaultVideoSettings();
      return self->displayID();
    });
    auto backend = DisplayBackend::current();
    if (display == kNullDisplayId || !backend || !backend->currentMode(display))
      throw EngineError::unspecified("Failed to retreive display resolution", "setVideoCaptureRegion(_:)");
    // `setVideoType` stores such an input when a display is the source, so the type is to be set
    // before the region.
    DisplayInputStreamPtr input = self->withVideoFields([&] { return self->captureScreenInput; });
    if (!input) throw EngineError::unspecified("Invalid video input configuration", "setCropRect(_:)");

    // All four integers, or the whole display.
    std::optional<int64_t> v[4];
    const char* keys[] = {"x", "y", "width", "height"};
    bool all = true;
    // Stops at the first key that is missing or no integer, leaving the later entries empty. With
    // x, y and width but no height, `all` ends false and the three given values are ignored.
    for (int i = 0; i < 4 && all; ++i) {
      v[i] = asInt64(dict.value(keys[i], Value()));
      all = v[i].has_value();
    }
    int64_t x, y, width, height;
    if (all && *v[2] > 0 && *v[3] > 0) {
      // A region that shares no pixel with the display would leave every frame empty: refused, and the
      // crop stays as it was.
      const Rect wanted{double(*v[0]), double(*v[1]), double(*v[2]), double(*v[3])};
      // The region is compared in the coordinates of `bounds`, which need not start at zero. For a
      // display at (1920, 0, 1920, 1080), the region (0, 0, 640, 480) is refused, while (1920, 0,
      // 640, 480) passes.
      const Rect bounds = backend->bounds(display);
      if (wanted.intersection(bounds).isEmpty())
        throw EngineError::unspecified("capture region " + rectText(*v[0], *v[1], *v[2], *v[3]) +
                                           " lies outside the display " +
                                           rectText(int64_t(bounds.x), int64_t(bounds.y), int64_t(bounds.width),
                                                    int64_t(bounds.height)),
                                       "setVideoCaptureRegion(_:)");
    }
    if (all) {
      input->setCropRect(Rect{double(*v[0]), double(*v[1]), double(*v[2]), double(*v[3])});
      x = *v[0], y = *v[1], width = *v[2], height = *v[3];
    } else {
      // An empty rectangle lifts the crop. The input is then asked for the rectangle in force,
      // since the caller gave no usable size for the output settings.
      input->setCropRect(Rect{});
      const Rect applied = input->cropRect();
      x = int64_t(applied.x), y = int64_t(applied.y), width = int64_t(applied.width), height = int64_t(applied.height);
    }
    // Comes before the settings are touched, so a refused size never reaches the stored width and
    // height.
    if (width <= 0 || height <= 0)
      throw EngineError::unspecified("invalid resolution " + rectText(x, y, width, height), "setVideoCaptureRegion(_:)");
    // Diagnostics over the screen list: the main display first, then the other online ones.
    std::vector<DisplayId> screens{backend->mainDisplay()};
    // The main display is already at the front, so it is skipped here and not listed twice.
    for (DisplayId id : backend->onlineDisplays())
      if (id != screens.front()) screens.push_back(id);
    // Without a main display only the log output is left out; the settings are still updated.
    if (screens.front() != kNullDisplayId) {
      auto frameText = [](const Rect& r) {
        return secondsText(r.x) + ", " + secondsText(r.y) + ", " + secondsText(r.width) + ", " +
               secondsText(r.height);
      };
      const Rect root = backend->bounds(screens.front());
      Log::debug("frame size of root display is " + frameText(root), __FILE__, __LINE__,
                 "setVideoCaptureRegion(_:)");
      // Stands in when the captured display is not in the list.
      Rect chosen = root;
      for (DisplayId id : screens) {
        const Rect frame = backend->bounds(id);
        Log::debug("found display " + std::to_string(id) + " at " + frameText(frame), __FILE__, __LINE__,
                   "setVideoCaptureRegion(_:)");
        if (id == display) {
          chosen = frame;
          break;
        }
      }
      // Logs the terms of a vertical flip without working them out. With a root at 0 of height
      // 1080, y 100, height 400 and a chosen display at 0, they read 0 + 1080 - (100 + 400) + 0,
      // which is 580.
      Log::info("crop region root is (" + secondsText(double(x)) + "," + secondsText(double(y)) + ") for " +
                    secondsText(root.y) + " + " + secondsText(root.height) + " - (" + std::to_string(y) +
                    " + " + std::to_string(height) + ") + " + secondsText(chosen.y),
                __FILE__, "setVideoCaptureRegion(_:)");
    }
    // A separate block from the first one, and the control queue was free in between, so the
    // defaults are ensured again before the dereference.
    self->withVideoFields([&] {
      self->initDefaultVideoSettings();
      DictRef& settings = *self->videoSettings;
      // A width or height that is absent or no integer counts as 1280 or 720.
      const OutputSize current{asInt64(settings.get(AVVideoWidthKey)).value_or(1280),
                               asInt64(settings.get(AVVideoHeightKey)).value_or(720)};
      // Only a positive stored size is fitted to the region; otherwise it is written back as it
      // was. The region's own size is positive here because of the check above.
      const OutputSize fitted = current.width > 0 && current.height > 0 ? fitOutputSize(current, width, height) : current;
      settings.set(AVVideoWidthKey, fitted.width);
      settings.set(AVVideoHeightKey, fitted.height);
      Log::info("setVideoCaptureRegion videoSettings " + settings.m_dict.dump(), __FILE__, "setVideoCaptureRegion(_:)");
    });
  });
}

// ---- audio input types -------------------------------------------------------------------------------

void AggregateSession::getAudioInputTypeList() {
  auto self = shared_from_this();
  exec(sessionQueue(), [self]() -> Value {
    Log::debug("", __FILE__, __LINE__, "getAudioInputTypeList()");
    // Only the pointer is fetched on the control queue; the formats are listed outside it.
    CaptureDevicePtr microphone = self->withVideoFields([&] { return self->captureAudioDevice; });
    if (!microphone) throw EngineError::unspecified("No audio device", "getAudioInputTypeList()");
    return audioInputTypesForMicrophone(microphone->formats());
  });
}

void AggregateSession::setAudioType(const std::string& description) {
  auto self = shared_from_this();
  exec(sessionQueue(), [self, description] {
    Log::debug("", __FILE__, __LINE__, "setAudioType(_:)");
    self->withVideoFields([&] {
      // The type is applied to a separate value and stored afterwards, so an exception from
      // `applyAudioType` leaves the session's settings untouched.
      Value settings = self->audioSettings ? self->audioSettings->m_dict : Value::object();
      applyAudioType(settings, description);
      if (self->audioSettings)
        self->audioSettings->m_dict = std::move(settings);
      else
        self->audioSettings = DictRef(std::move(settings));
      // The settings are already stored at this point and stay so even when the device or the
      // format is then refused.
      if (!self->captureAudioDevice)
        throw EngineError::unspecified("Invalid audio input configuration", "setAudioType(_:)");
      CaptureDeviceFormatPtr format = matchMicrophoneFormat(self->captureAudioDevice->formats(), description);
      if (!format) throw EngineError::unspecified("Invalid format " + description, "setAudioType(_:)");
      // Reached only with a match, so a failed call keeps the former format.
      self->captureAudioFormat = format;
    });
  });
}

// ---- encoders ----------------------------------------------------------------------------------------

void AggregateSession::getVideoEncoderList() {
  // The list does not depend on the session's state, so the block captures nothing and needs no
  // control queue.
  exec(sessionQueue(), []() -> Value { return videoEncoderList(); });
}

void AggregateSession::getAudioEncoderList() {
  exec(sessionQueue(), []() -> Value { return audioEncoderList(); });
}

void AggregateSession::setVideoEncoder(const std::string& encoderId) {
  auto self = shared_from_this();
  exec(sessionQueue(), [self, encoderId] {
    Log::debug("", __FILE__, __LINE__, "setVideoEncoder(_:)");
    self->withVideoFields([&] {
      self->initDefaultVideoSettings();
      // The id is stored as given; it is not compared with the encoder list here.
      self->videoSettings->set(AVVideoCodecKey, encoderId);
    });
  });
}

void AggregateSession::setVideoEncoderConfig(const Value& config) {
  auto self = shared_from_this();
  exec(sessionQueue(), [self, config] {
    Log::debug("", __FILE__, __LINE__, "setVideoEncoderConfig(_:)");
    self->withVideoFields([&] {
      // The defaults go in first, so the configuration is applied on top of a full set of
      // settings.
      self->initDefaultVideoSettings();
      applyVideoEncoderConfig(self->videoSettings->m_dict, config);
    });
  });
}

}  // namespace brevant
