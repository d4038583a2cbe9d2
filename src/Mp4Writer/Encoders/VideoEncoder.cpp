#include "Mp4Writer/Encoders/VideoEncoder.h"

#include <cmath>

#include "Platform/Media/FourCC.h"
#include "Platform/Media/MediaSettingsKeys.h"
#include "Utils/EngineError.h"
#include "Utils/Ext.h"
#include "Utils/Log.h"
#include "Utils/TryCatch.h"

namespace brevant {

namespace {

// The four-character code of a codec text; 0 (no codec) unless it has exactly four characters.
uint32_t codecTypeFromText(const std::string& text) {
  if (text.size() != 4) return 0;
  return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
         (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

std::string describe(const PixelBuffer& image) {
  return "<PixelBuffer " + std::to_string(image.width()) + "x" + std::to_string(image.height()) + " " +
         fourCCString(image.pixelFormat()) + ">";
}

}  // namespace

VideoEncoder::VideoEncoder(const std::string& name, const DictRefPtr& settings,
                           EncoderSampleCallback sampleCallback)
    : Encoder(name + "_video", std::move(sampleCallback)), _settings(settings) {
  try {
    createCompressionSession();
  } catch (const Error& error) {
    BLOG_ERROR("%s got error in createCompressionSession %s ", _name.c_str(),
               error.localizedDescription().c_str());
    throw;
  }

  // Hardware write-back: a fresh recording learns here which encoder its session uses, and the shared
  // settings carry that choice to the sink and to later sessions of the same file.
  if (!_settings) return;
  std::optional<Value> properties = asDict(_settings->get(AVVideoCompressionPropertiesKey));
  if (!properties ||
      properties->contains(kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder))
    return;
  const bool usingHardware =
      getProperty<bool>(kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder).value_or(false);
  (*properties)[kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder] = usingHardware;
  _settings->updateValue(std::move(*properties), AVVideoCompressionPropertiesKey);
}

std::shared_ptr<VideoEncoder> VideoEncoder::make(const std::string& name, const DictRefPtr& settings,
                                                 EncoderSampleCallback sampleCallback) {
  return std::make_shared<VideoEncoder>(name, settings, std::move(sampleCallback));
}

VideoEncoder::~VideoEncoder() {
  // No callback may reach a half-destroyed encoder.
  if (_compressionSession) _compressionSession->invalidate();
}

Value VideoEncoder::requiredSetting(const char* key) const {
  Value v = _settings->get(key);
  if (v.is_null()) throw EngineError::unspecified(_name + " video settings lack " + key);
  return v;
}

void VideoEncoder::calculateKeyFrameIntervalDuration() {
  std::optional<Value> properties =
      _settings ? asDict(_settings->get(AVVideoCompressionPropertiesKey)) : std::nullopt;
  std::optional<int64_t> frames;
  std::optional<int64_t> rate;
  if (properties) {
    frames = asInt64(properties->value(kVTCompressionPropertyKey_MaxKeyFrameInterval, Value()));
    rate = asInt64(properties->value(AVVideoExpectedSourceFrameRateKey, Value()));
  }
  // A period needs a positive count and rate: zero or less would force every frame, or none after the
  // first.
  if (!frames || !rate || *frames <= 0 || *rate <= 0) {
    BLOG_INFO(
        "%s required compression settings for key frame cinterval calculation are missing or "
        "incomplete; opting for encoder implementation",
        _name.c_str());
    return;
  }
  // Single precision, as the period has always been computed.
  const float seconds = float(*frames) / float(*rate);
  _keyFrameIntervalDuration = MediaTime::makeWithSeconds(double(seconds), 1000);
}

void VideoEncoder::createCompressionSession() {
  if (!_settings) throw EngineError::unspecified("session not initialized");
  calculateKeyFrameIntervalDuration();

  std::optional<std::string> codecText = asString(requiredSetting(AVVideoCodecKey));
  if (!codecText)
    throw EngineError::unspecified(_name + " video settings: " + AVVideoCodecKey + " is not a text");
  const uint32_t codecType = codecTypeFromText(*codecText);

  std::optional<Value> properties = asDict(requiredSetting(AVVideoCompressionPropertiesKey));
  if (!properties)
    throw EngineError::unspecified(_name + " video settings: " + AVVideoCompressionPropertiesKey +
                                   " is not a dictionary");
  Value specification = Value::object();
  auto stored = properties->find(kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder);
  if (stored != properties->end() && stored->is_boolean())
    specification[kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder] = *stored;
  else
    specification[kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder] = true;
  BLOG_INFO("%s %s", _name.c_str(), specification.dump().c_str());

  std::optional<int32_t> width = asInt32(requiredSetting(AVVideoWidthKey));
  std::optional<int32_t> height = asInt32(requiredSetting(AVVideoHeightKey));
  if (!width || !height)
    throw EngineError::unspecified(_name + " video settings: " +
                                   (width ? AVVideoHeightKey : AVVideoWidthKey) + " is not a whole number");
  BLOG_INFO(" video resolution is %d x %d", *width, *height);

  CompressionSessionPtr session;
  OSStatus status = CompressionSession::create(*width, *height, codecType, specification,
                                               &VideoEncoder::compressionOutputCallback, this, session);
  if (status != noErr) throw EngineError::osError(_name + " VTCompressionSessionCreate", status);
  _compressionSession = std::move(session);

  status = _compressionSession->setProperties(*properties);
  if (status != noErr) throw EngineError::osError(_name + " VTSessionSetProperties", status);

  const bool usingHardware =
      getProperty<bool>(kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder).value_or(false);
  BLOG_INFO("%s %s hw encoder", _name.c_str(), usingHardware ? "using" : "not using");

  if (std::optional<double> rate = getProperty<double>(kVTCompressionPropertyKey_ExpectedFrameRate)) {
    // A rate that gives no positive period (zero, or above 2000 frames per second at this timescale)
    // counts as unknown: the padding then covers a gap with one copy.
    const MediaTime duration =
        *rate > 0 ? MediaTime::makeWithSeconds(1.0 / *rate, 1000) : MediaTime::invalid();
    if (duration.isNumeric() && duration.value > 0) _expectedFrameDuration = duration;
  }
}

void VideoEncoder::reset() {
  if (_compressionSession) _compressionSession->invalidate();
  _compressionSession.reset();
  createCompressionSession();
}

std::optional<Value> VideoEncoder::copyPropertyValue(const std::string& key) const {
  if (!_compressionSession) return std::nullopt;
  Value value;
  const OSStatus status = _compressionSession->copyProperty(key, value);
  if (status != noErr) {
    BLOG_WARN("%s VTSessionCopyProperty %s status: %d", _name.c_str(), key.c_str(), status);
    return std::nullopt;
  }
  if (value.is_null()) return std::nullopt;
  return value;
}

void VideoEncoder::setProperty(const std::string& key, const Value& value) {
  if (!_compressionSession) throw EngineError::unspecified("session not initialized");
  const OSStatus status = _compressionSession->setProperty(key, value);
  if (status != noErr)
    throw EngineError::osError(_name + " VTSessionSetProperty(" + key + "," + value.dump() + ")", status);
}

void VideoEncoder::handleStart() {
  // A stop refuses a held frame; a start without one must not measure the new segment against it.
  if (_heldFrame) refuseHeldFrame("a new segment began");
  _lastSubmission.reset();
  _isPadding = true;
  _nextKeyFrameTime.reset();
}

void VideoEncoder::handleStop() {
  if (!_compressionSession) return;
  _startTime.reset();
  // A jump that no frame followed cannot be told from a stray time.
  if (_heldFrame) refuseHeldFrame("no frame followed it before the stop");
  // Returns once the session has handed every pending frame to the output callback; their hand-over
  // blocks run on this queue after this step.
  OSStatus status = _compressionSession->completeFrames(MediaTime::invalid());
  if (status != noErr) throw EngineError::osError(_name + " VTCompressionSessionCompleteFrames", status);
  // The session may have dropped the last image as coming before its turn at the expected rate; the
  // segment keeps it, at its own time.
  if (_lastSubmission && _lastDroppedSubmission.load() == _lastSubmission->number) {
    BLOG_INFO("%s last frame before the stop encoded at %s", _name.c_str(),
              secondsText(_lastSubmission->time).c_str());
    const Submission last = *_lastSubmission;
    submit(last.image, last.time, last.duration, Value{{kEncodeFrameOptionKey_NeverDrop, true}});
    status = _compressionSession->completeFrames(MediaTime::invalid());
    if (status != noErr) throw EngineError::osError(_name + " VTCompressionSessionCompleteFrames", status);
  }
  _lastSubmission.reset();
  BLOG_INFO("%s OSX version > 10.11 - not reseting video encoder", _name.c_str());
}

void VideoEncoder::handleShutdown() {
  _heldFrame.reset();
  _lastSubmission.reset();
  if (!_compressionSession) return;
  _compressionSession->invalidate();
  _compressionSession.reset();
  _sampleCallback = nullptr;
}

void VideoEncoder::handleAppend(const SampleBufferPtr& sample, const MediaTime& time) {
  if (!_compressionSession) {
    BLOG_ERROR("%s sesion not inited", _name.c_str());
    return;
  }
  if (!_startTime) {
    BLOG_ERROR("%s start not called", _name.c_str());
    return;
  }
  const PixelBufferPtr image = sample ? sample->imageBuffer() : nullptr;
  if (!image) {
    BLOG_WARN("%s sample is not a valid image buffer", _name.c_str());
    return;
  }
  BLOG_DEBUG("%s video_handleAppend ts = %s %s", _name.c_str(), time.description().c_str(),
             describe(*image).c_str());
  // A captured frame's duration may say how long it can stay on screen (a screen frame: 1 s). Inside a
  // segment the next frame ends it; a last one that long is kept to one frame period, so that a paused
  // segment ends where its frames do and the next one is not pushed later on the file's time line.
  MediaTime duration = sample->duration();
  if (_expectedFrameDuration.isNumeric() && duration.isNumeric() && duration > _expectedFrameDuration.multiply(2))
    duration = _expectedFrameDuration;
  // Captured before the recording began (the time line's start is the common start of all sessions):
  // the file's time line has no place for it, and the stream's end stays where it was.
  if (time < MediaTime::zero()) {
    BLOG_INFO("%s frame at %s dropped: it comes before the recording's start", _name.c_str(),
              secondsText(time).c_str());
    _sampleOffTimeLine = true;
    return;
  }
  if (_heldFrame) settleHeldFrame(time);
  // The first frame after a start is placed by the padding; a later one far ahead of the stream may
  // carry a stray time (a clock value taken for a time), which the next frame tells.
  if (!_isPadding && jumpsAhead(time)) {
    BLOG_WARN("%s frame at %s lies %s past the stream's end %s: held until the next frame", _name.c_str(),
              secondsText(time).c_str(), secondsText(time - _lastInputSampleTime).c_str(),
              secondsText(_lastInputSampleTime).c_str());
    _heldFrame = HeldFrame{sample, image, time, duration, _lastInputSampleTime};
    return;
  }
  // The copies and the frame that ends the gap are all kept, whatever the session's frame rate.
  const bool endsGap = _isPadding;
  padGap(image, time);
  encodeSample(image, time, duration, endsGap);
}

bool VideoEncoder::jumpsAhead(const MediaTime& time) const {
  return time.isNumeric() && _lastInputSampleTime.isNumeric() &&
         !(time - _lastInputSampleTime < maxAllowedPadding());
}

void VideoEncoder::settleHeldFrame(const MediaTime& nextTime) {
  // Back within the limit of the stream's end before the jump: the jump was one stray time.
  if (nextTime - _heldFrame->lastInputBefore < maxAllowedPadding()) {
    // The stream goes on from where it was before the stray frame.
    _lastInputSampleTime = _heldFrame->lastInputBefore;
    refuseHeldFrame("the next frame came back at " + secondsText(nextTime));
    return;
  }
  const HeldFrame held = std::move(*_heldFrame);
  _heldFrame.reset();
  encodeSample(held.image, held.time, held.duration);
}

void VideoEncoder::refuseHeldFrame(const std::string& reason) {
  const HeldFrame held = std::move(*_heldFrame);
  _heldFrame.reset();
  const std::string message = _name + " frame at " + secondsText(held.time) + " refused: it lies " +
                              secondsText(held.time - held.lastInputBefore) + " past the stream's end " +
                              secondsText(held.lastInputBefore) + " and " + reason;
  BLOG_ERROR("%s", message.c_str());
  if (_sampleCallback) _sampleCallback(EngineError::unspecified(message), held.sample);
}

void VideoEncoder::padGap(const PixelBufferPtr& image, const MediaTime& sampleTime) {
  if (!_isPadding) return;
  // Padding is tried once per start, whatever happens below.
  struct EndPadding {
    bool& padding;
    ~EndPadding() { padding = false; }
  } endPadding{_isPadding};

  const MediaTime last = _lastInputSampleTime;
  const MediaTime max = maxAllowedPadding();
  const MediaTime gap = sampleTime - last;
  // An invalid gap compares greater than any valid maximum.
  if (!(gap < max)) {
    BLOG_ERROR("%s won't pad - padding interval is too large perhaps due to a BUG %s - threshold %s",
               _name.c_str(), secondsText(gap).c_str(), secondsText(max).c_str());
    return;
  }
  BLOG_INFO("%s padding: %s to %s  sessionDuration: %s", _name.c_str(), secondsText(last).c_str(),
            secondsText(sampleTime).c_str(), secondsText(_sessionDuration).c_str());

  const MediaTime epsilon = MediaTime::makeWithSeconds(0.01, 1000);
  MediaTime cursor = last;
  while (cursor < sampleTime - epsilon) {
    const MediaTime remaining = sampleTime - cursor;
    // An invalid frame duration compares greater than the remainder: one copy covers it.
    const MediaTime step = remaining < _expectedFrameDuration ? remaining : _expectedFrameDuration;
    encodeSample(image, cursor, step, true);
    cursor = cursor + step;
  }
}

void VideoEncoder::encodeSample(const PixelBufferPtr& image, const MediaTime& sampleTime,
                                const MediaTime& sampleDuration, bool neverDrop) {
  if (!_compressionSession) {
    BLOG_ERROR("%s compressionSession not inited", _name.c_str());
    return;
  }
  // Frames reach the file in time order: one whose time does not rise past the last encoded one by a
  // millisecond (two captures stamped alike, a padding copy meeting the first frame; the track's clock
  // would see them at one time) is dropped here, so that the file's track never refuses it.
  static const MediaTime kMinStep(1, 1000);
  if (_lastEncodedTime.isNumeric() && !(sampleTime >= _lastEncodedTime + kMinStep)) {
    BLOG_WARN("%s frame at %s dropped: its time does not rise past %s", _name.c_str(), secondsText(sampleTime).c_str(),
              secondsText(_lastEncodedTime).c_str());
    return;
  }
  _lastEncodedTime = sampleTime;
  BLOG_DEBUG("%s encoding sample %s %s %s X %s", _name.c_str(), secondsText(sampleTime).c_str(),
             secondsText(sampleDuration).c_str(), secondsText(double(image->width())).c_str(),
             secondsText(double(image->height())).c_str());
  std::optional<Value> properties = getFrameProperties(sampleTime);
  if (neverDrop) {
    if (!properties) properties = Value::object();
    (*properties)[kEncodeFrameOptionKey_NeverDrop] = true;
  }
  submit(image, sampleTime, sampleDuration, properties);
}

void VideoEncoder::submit(const PixelBufferPtr& image, const MediaTime& time, const MediaTime& duration,
                          const std::optional<Value>& properties) {
  // The number comes back with the frame's output, so a stop can tell whether its last one was dropped.
  const uint64_t number = ++_submissions;
  VTEncodeInfoFlags flags = 0;
  const OSStatus status =
      _compressionSession->encodeFrame(image, time, duration, properties ? &*properties : nullptr,
                                       reinterpret_cast<void*>(uintptr_t(number)), &flags);
  if (status != noErr) {
    BLOG_ERROR("%s failed to VTCompressionSessionEncodeFrame: %d", _name.c_str(), status);
    return;
  }
  _lastSubmission = Submission{image, time, duration, number};
}

std::optional<Value> VideoEncoder::getFrameProperties(const MediaTime& time) {
  if (!_keyFrameIntervalDuration) return std::nullopt;
  if (_nextKeyFrameTime && *_nextKeyFrameTime > time) return std::nullopt;
  // Counted from the forced frame itself, so forced key frames lie at least one period apart.
  _nextKeyFrameTime = time + *_keyFrameIntervalDuration;
  return Value{{kVTEncodeFrameOptionKey_ForceKeyFrame, true}};
}

void VideoEncoder::compressionOutputCallback(void* outputCallbackRefCon, void* sourceFrameRefCon,
                                             OSStatus status, VTEncodeInfoFlags infoFlags,
                                             SampleBufferPtr sampleBuffer) {
  static_cast<VideoEncoder*>(outputCallbackRefCon)
      ->frameReady(status, infoFlags, std::move(sampleBuffer),
                   uint64_t(reinterpret_cast<uintptr_t>(sourceFrameRefCon)));
}

void VideoEncoder::frameReady(OSStatus status, VTEncodeInfoFlags infoFlags, SampleBufferPtr sampleBuffer,
                              uint64_t submission) {
  BLOG_DEBUG("%s frameReady with status %d", _name.c_str(), status);
  // Null while the encoder is being destroyed: its session is invalidated then and nothing more is
  // handed over.
  auto self = std::static_pointer_cast<VideoEncoder>(weak_from_this().lock());
  if (!self) return;
  if (status == noErr && !sampleBuffer && (infoFlags & kVTEncodeInfo_FrameDropped) != 0)
    _lastDroppedSubmission.store(submission);
  // The block holds the only reference this thread made, so the encoder is normally released on its
  // worker queue.
  // A session running at its expected frame rate drops the frames that come before their turn, up to
  // every other one of a screen: those are routine and logged at debug level, so that they do not
  // flood the log; a missing sample the session does not call dropped stays an error.
  const bool dropped = (infoFlags & kVTEncodeInfo_FrameDropped) != 0;
  asyncSafe(_workerQueue, [self = std::move(self), status, dropped, sampleBuffer = std::move(sampleBuffer)] {
    if (status == noErr) {
      if (!sampleBuffer) {
        if (dropped)
          BLOG_DEBUG("%s sampleBuffer is nil!", self->_name.c_str());
        else
          BLOG_ERROR("%s sampleBuffer is nil!", self->_name.c_str());
        return;
      }
      if (!self->_sampleCallback) {
        BLOG_INFO("%s sampleCallback is not set", self->_name.c_str());
        return;
      }
      if (Log::IsDEBUGEnabled())
        BLOG_DEBUG("%s encoded sample dts: %s pts: %s dur: %s", self->_name.c_str(),
                   secondsText(sampleBuffer->decodeTimeStamp()).c_str(),
                   secondsText(sampleBuffer->presentationTimeStamp()).c_str(),
                   secondsText(sampleBuffer->duration()).c_str());
      self->_sampleCallback(std::nullopt, sampleBuffer);
      return;
    }
    BLOG_ERROR("%s error on frameReady %d", self->_name.c_str(), status);
    if (self->_sampleCallback)
      self->_sampleCallback(EngineError::osError("VTCompressionSession.frameCallback", status), nullptr);
  });
}

}  // namespace brevant
