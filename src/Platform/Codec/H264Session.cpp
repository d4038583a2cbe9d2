#include "Platform/Codec/H264Session.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <string_view>

extern "C" {
#include <x264.h>
}

#include "Platform/Media/BlockBuffer.h"
#include "Platform/ValueConvert.h"
#include "Platform/LogSink.h"

namespace brevant {

namespace {

constexpr int32_t kPtsTimescale = 90000;
constexpr int32_t kMaxSide = 16384;

void x264Log(void*, int level, const char* format, va_list args) {
  std::string text = logFormatV(format, args);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (level <= X264_LOG_ERROR)
    PLOG_ERROR("x264: %s", text.c_str());
  else if (level == X264_LOG_WARNING)
    PLOG_WARN("x264: %s", text.c_str());
  else
    PLOG_DEBUG("x264: %s", text.c_str());
}

const char* profileName(H264Session::Profile p) {
  switch (p) {
    case H264Session::Profile::baseline:
      return "baseline";
    case H264Session::Profile::main:
      return "main";
    case H264Session::Profile::high:
      return "high";
  }
  return "baseline";
}

}  // namespace

std::optional<H264Session::ProfileLevel> H264Session::parseProfileLevel(const std::string& text) {
  static const std::pair<const char*, Profile> profiles[] = {
      {"H264_Baseline_", Profile::baseline}, {"H264_Main_", Profile::main}, {"H264_High_", Profile::high}};
  for (const auto& [prefix, profile] : profiles) {
    const std::string_view p(prefix);
    if (text.compare(0, p.size(), p) != 0) continue;
    const std::string level = text.substr(p.size());
    if (level == "AutoLevel") return ProfileLevel{profile, -1};
    // "major_minor": H.264 levels 1.0-1.3, then x.0-x.2 up to 5.2.
    if (level.size() != 3 || level[1] != '_' || level[0] < '1' || level[0] > '5' || level[2] < '0' ||
        level[2] > (level[0] == '1' ? '3' : '2'))
      return std::nullopt;
    return ProfileLevel{profile, (level[0] - '0') * 10 + (level[2] - '0')};
  }
  return std::nullopt;
}

bool H264Session::supportsSize(int32_t width, int32_t height) {
  // An odd side is encoded one pixel shorter (4:2:0 needs whole chroma samples), so 2 is the least.
  return width >= 2 && height >= 2 && width <= kMaxSide && height <= kMaxSide;
}

H264Session::H264Session(int32_t width, int32_t height, OutputCallback outputCallback,
                         void* outputCallbackRefCon)
    : CompressionSession(width, height, kCMVideoCodecType_H264, outputCallback, outputCallbackRefCon),
      _codedWidth(width & ~1),
      _codedHeight(height & ~1) {
  if (_codedWidth != width || _codedHeight != height)
    PLOG_INFO("H.264 codes even sizes only: %dx%d frames are encoded as %dx%d (last column or row dropped)",
              width, height, _codedWidth, _codedHeight);
}

H264Session::~H264Session() {
  invalidate();
  closeEncoder();
}

bool H264Session::acceptsPixelFormat(uint32_t f) const {
  return isConvertible(f);
}

OSStatus H264Session::applyProperty(const std::string& key, const Value& value) {
  Config next = _config;
  if (key == kVTCompressionPropertyKey_AverageBitRate) {
    auto v = asDouble(value);
    if (!v || !std::isfinite(*v) || *v < 1000 || *v > 1e10) return kVTParameterErr;
    next.averageBitRate = int64_t(std::llround(*v));
  } else if (key == kVTCompressionPropertyKey_ProfileLevel) {
    auto text = asString(value);
    auto pl = text ? parseProfileLevel(*text) : std::nullopt;
    if (!pl) return kVTParameterErr;
    next.profileLevelText = *text;
    next.profileLevel = *pl;
  } else if (key == kVTCompressionPropertyKey_MaxKeyFrameInterval) {
    auto v = asInt64(value);
    if (!v || *v < 0) return kVTParameterErr;
    next.maxKeyFrameInterval = *v;
  } else if (key == kVTCompressionPropertyKey_ExpectedFrameRate) {
    auto v = asDouble(value);
    if (!v || !std::isfinite(*v) || *v < 0 || *v > 1000) return kVTParameterErr;
    next.expectedFrameRate = *v;
  } else if (key == kVTCompressionPropertyKey_RealTime) {
    auto v = asBool(value);
    if (!v) return kVTParameterErr;
    next.realTime = *v;
  } else if (key == kVTCompressionPropertyKey_AllowFrameReordering) {
    auto v = asBool(value);
    if (!v) return kVTParameterErr;
    next.allowFrameReordering = *v;
  } else if (key == kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder) {
    return kVTPropertyReadOnlyErr;
  } else {
    return kVTPropertyNotSupportedErr;
  }
  _config = std::move(next);
  ++_configVersion;
  return noErr;
}

OSStatus H264Session::readProperty(const std::string& key, Value& value) const {
  if (key == kVTCompressionPropertyKey_AverageBitRate) {
    if (_config.averageBitRate) value = *_config.averageBitRate;
  } else if (key == kVTCompressionPropertyKey_ProfileLevel) {
    if (_config.profileLevelText) value = *_config.profileLevelText;
  } else if (key == kVTCompressionPropertyKey_MaxKeyFrameInterval) {
    if (_config.maxKeyFrameInterval) value = *_config.maxKeyFrameInterval;
  } else if (key == kVTCompressionPropertyKey_ExpectedFrameRate) {
    if (_config.expectedFrameRate) value = *_config.expectedFrameRate;
  } else if (key == kVTCompressionPropertyKey_RealTime) {
    if (_config.realTime) value = *_config.realTime;
  } else if (key == kVTCompressionPropertyKey_AllowFrameReordering) {
    value = false;  // whatever was asked: no B-frames, decoding order is presentation order
  } else if (key == kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder) {
    value = false;
  } else {
    return kVTPropertyNotSupportedErr;
  }
  return noErr;
}

bool H264Session::openEncoder(const Config& config) {
  closeEncoder();
  x264_param_t p;
  if (x264_param_default_preset(&p, kPreset, kTune) < 0) return false;
  p.pf_log = x264Log;
  p.i_log_level = X264_LOG_WARNING;
  p.i_threads = kThreads;
  p.b_sliced_threads = 1;
  p.i_width = _codedWidth;
  p.i_height = _codedHeight;
  p.i_csp = X264_CSP_I420;
  // Rate control works from the expected frame rate: taking the frames' own times (variable frame rate
  // input) would make x264 hold each frame until the next one arrives.
  p.b_vfr_input = 0;
  p.i_timebase_num = 1;
  p.i_timebase_den = kPtsTimescale;
  const double fps = config.expectedFrameRate.value_or(0) > 0 ? *config.expectedFrameRate : 30.0;
  p.i_fps_num = uint32_t(std::lround(fps * 1000));
  p.i_fps_den = 1000;
  // Nothing may be held back: no B-frames, no lookahead of any kind.
  p.i_bframe = 0;
  p.rc.i_lookahead = 0;
  p.i_sync_lookahead = 0;
  p.rc.b_mb_tree = 0;
  p.b_intra_refresh = 0;
  p.b_open_gop = 0;
  if (config.maxKeyFrameInterval)
    p.i_keyint_max = *config.maxKeyFrameInterval == 0
                         ? X264_KEYINT_MAX_INFINITE
                         : int(std::min<int64_t>(*config.maxKeyFrameInterval, X264_KEYINT_MAX_INFINITE));
  if (config.averageBitRate) {
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = int(std::max<int64_t>(1, *config.averageBitRate / 1000));
  }
  // AVCC: lengths instead of start codes; parameter sets only in the format description.
  p.b_annexb = 0;
  p.b_repeat_headers = 0;
  p.b_aud = 0;
  // Frames are converted with BT.601 limited-range coefficients.
  p.vui.b_fullrange = 0;
  p.vui.i_colorprim = 6;
  p.vui.i_transfer = 6;
  p.vui.i_colmatrix = 6;
  if (x264_param_apply_profile(&p, profileName(config.profileLevel.profile)) < 0) return false;
  p.i_level_idc = config.profileLevel.level;

  _encoder = x264_encoder_open(&p);
  if (!_encoder) return false;
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(_encoder, &nals, &count) < 0) {
    closeEncoder();
    return false;
  }
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  for (int i = 0; i < count; ++i) {
    // Each payload starts with its 4-byte length.
    if (nals[i].i_payload <= 4) continue;
    std::vector<uint8_t> unit(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    if (nals[i].i_type == NAL_SPS) sps = std::move(unit);
    if (nals[i].i_type == NAL_PPS) pps = std::move(unit);
  }
  if (sps.empty() || pps.empty()) {
    closeEncoder();
    return false;
  }
  _format = FormatDescription::makeH264({std::move(sps), std::move(pps)}, _codedWidth, _codedHeight, 4);
  return true;
}

void H264Session::closeEncoder() {
  if (_encoder) x264_encoder_close(_encoder);
  _encoder = nullptr;
  _format.reset();
}

bool H264Session::preparePicture(const PixelBuffer& image, void* picture) {
  auto& pic = *static_cast<x264_picture_t*>(picture);
  const uint32_t f = image.pixelFormat();
  const int w = image.width();
  const int h = image.height();
  const bool sameSize = w == width() && h == height();
  const bool nv12 = f == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
                    f == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;

  // Planar and semi-planar frames of the session's size go to x264 as they are (of an odd size x264
  // reads only the coded part).
  if (sameSize && (nv12 || f == kCVPixelFormatType_420YpCbCr8Planar)) {
    pic.img.i_csp = nv12 ? X264_CSP_NV12 : X264_CSP_I420;
    pic.img.i_plane = image.planeCount();
    for (int i = 0; i < image.planeCount(); ++i) {
      pic.img.plane[i] = image.baseAddress(i);
      pic.img.i_stride[i] = int(image.bytesPerRow(i));
    }
    return true;
  }

  I420View dst;
  // A frame of the session's size loses its odd last column or row; any other is scaled to the coded size.
  if (!convertToI420(image, _codedWidth, _codedHeight, _i420, _scratch, dst, sameSize ? _codedWidth : 0,
                     sameSize ? _codedHeight : 0))
    return false;
  pic.img.i_csp = X264_CSP_I420;
  pic.img.i_plane = 3;
  pic.img.plane[0] = dst.y;
  pic.img.plane[1] = dst.u;
  pic.img.plane[2] = dst.v;
  pic.img.i_stride[0] = dst.strideY;
  pic.img.i_stride[1] = dst.strideUV;
  pic.img.i_stride[2] = dst.strideUV;
  return true;
}

namespace {

// Whether `image` is the very buffer `seen` refers to. Compared by owner, so that a buffer made later
// at the same address never counts as the same one.
bool sameBuffer(const std::weak_ptr<PixelBuffer>& seen, const PixelBufferPtr& image) {
  return !seen.owner_before(image) && !image.owner_before(seen);
}

// One frame period at `rate` frames a second, in 90 kHz ticks, bounded so that sums of it cannot
// overflow whatever rate comes in.
int64_t framePeriodTicks(double rate) {
  return std::llround(std::clamp(double(kPtsTimescale) / rate, 1.0, double(int64_t(1) << 40)));
}

}  // namespace

bool H264Session::takesFrame(const Frame& frame, double expectedFrameRate) {
  if (!(expectedFrameRate > 0)) return true;
  // Bounded so that the sums below cannot overflow, whatever rate and times come in.
  constexpr int64_t kLimit = int64_t(1) << 60;
  const int64_t period = framePeriodTicks(expectedFrameRate);
  const int64_t pts = std::clamp(frame.pts.convertScale(kPtsTimescale).value, -kLimit, kLimit);
  // The first frame, one whose time went back (a new time line), a forced key frame and one that must
  // never be dropped are always taken.
  const bool always =
      _lastTakenPts == INT64_MIN || pts < _lastTakenPts || frame.forceKeyFrame || frame.neverDrop;
  if (!always) {
    const bool spaced = pts - _lastTakenPts >= period / 2;
    const bool onTurn = pts >= _nextDuePts - period / 4;
    // A re-send of the buffer last dropped, when that buffer was never encoded: it carries an image the
    // stream lacks, so it is taken without waiting for its turn.
    const bool carriesDropped =
        sameBuffer(_lastDroppedImage, frame.image) && !sameBuffer(_lastTakenImage, frame.image);
    if (!spaced || !(onTurn || carriesDropped)) {
      _lastDroppedImage = frame.image;
      return false;
    }
  }
  // The schedule advances by whole periods, so that frames are taken at the expected rate however the
  // source's frames fall between turns: a frame taken late does not move it, one taken early moves it
  // by at most 1/64 period, so that a source a little faster than the rate (33 ms frames at 30 a
  // second) loses nothing. After a gap of more than a period it starts again from the frame taken.
  if (always || pts > _nextDuePts + period)
    _nextDuePts = pts + period;
  else
    _nextDuePts += period - std::min(period / 64, std::max<int64_t>(0, _nextDuePts - pts));
  _lastTakenPts = pts;
  _lastTakenImage = frame.image;
  return true;
}

CompressionSession::Output H264Session::encode(const Frame& frame) {
  Config config;
  uint64_t version = 0;
  {
    std::lock_guard lock(_propertiesMutex);
    config = _config;
    version = _configVersion;
  }
  // A change of properties takes effect at the next frame, which starts a new stream with a key frame.
  if (!_encoder || version != _openVersion) {
    if (!openEncoder(config)) {
      PLOG_ERROR("x264 encoder could not be opened for %dx%d", width(), height());
      return {kVTVideoEncoderMalfunctionErr, nullptr};
    }
    _openVersion = version;
  }
  // Dropped frames: success without a sample.
  if (!takesFrame(frame, config.expectedFrameRate.value_or(0))) return {noErr, nullptr};

  x264_picture_t pic;
  x264_picture_init(&pic);
  if (!preparePicture(*frame.image, &pic)) return {kVTPixelTransferNotSupportedErr, nullptr};
  pic.i_type = frame.forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
  // x264 wants strictly increasing times; the sample keeps the caller's own time.
  int64_t pts = frame.pts.convertScale(kPtsTimescale).value;
  if (pts <= _lastPts) pts = _lastPts + 1;
  _lastPts = pts;
  pic.i_pts = pts;

  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int size = x264_encoder_encode(_encoder, &nals, &count, &pic, &out);
  if (size < 0) return {kVTVideoEncoderMalfunctionErr, nullptr};
  if (size == 0 || out.i_pts != pts) {
    // Cannot happen with this configuration: every call returns the frame it was given.
    PLOG_ERROR("x264 held a frame back (size %d)", size);
    return {kVTVideoEncoderMalfunctionErr, nullptr};
  }
  // The payloads of one call are contiguous.
  auto data = BlockBuffer::copy(nals[0].p_payload, size_t(size));
  // A frame taken at the expected rate stands for its whole turn, the frames dropped after it included:
  // a known duration clearly shorter than a frame period (a re-send between grabs) becomes one period,
  // so that a segment's last frame still reaches the segment's end. Unknown ones pass unchanged, and so
  // do frames that are never dropped: their caller placed them exactly (a padding copy shortened to end
  // at the next frame).
  MediaTime duration = frame.duration;
  if (const double rate = config.expectedFrameRate.value_or(0);
      rate > 0 && duration.isNumeric() && !frame.neverDrop) {
    const int64_t period = framePeriodTicks(rate);
    if (duration.convertScale(kPtsTimescale).value < period * 9 / 10) duration = MediaTime(period, kPtsTimescale);
  }
  SampleTimingInfo timing{duration, frame.pts, MediaTime::invalid()};
  auto sample = SampleBuffer::make(std::move(data), _format, 1, {timing}, {size_t(size)});
  if (!out.b_keyframe) sample->setNotSync(true);
  return {noErr, std::move(sample)};
}

}  // namespace brevant
