/*
 * Reads media files through libav for two purposes: finding the duration and decoding one picture
 * at a given time. Both open the file anew and hold the libav objects in small owners that free
 * them on any exit, including a throw. A duration load does its file work on a global queue
 * without the lock, then publishes status, error and value together under it. Image generation
 * finds the video stream, seeks back to a point before the wanted time, decodes forward to the
 * right frame and converts it to BGRA.
 */
#include "Platform/Asset/MediaAsset.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}
#include <libyuv.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <mutex>

#include "Platform/Dispatch/DispatchQueue.h"

namespace brevant {
namespace {

constexpr const char* kAVFoundationErrorDomain = "AVFoundationErrorDomain";
constexpr int kAVErrorFileFormatNotRecognized = -11828;
constexpr int kAVErrorDecodeFailed = -11821;
constexpr int kNSFileReadNoSuchFileError = 260;

std::string avErrorText(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof(text));
  return text;
}

Error noSuchFile(const std::string& path) {
  return Error(NSCocoaErrorDomain, kNSFileReadNoSuchFileError,
               Value{{NSLocalizedDescriptionKey,
                      "The file \u201c" + path + "\u201d couldn\u2019t be opened because there is no such file."},
                     {"NSFilePath", path}});
}

Error cannotOpen(const std::string& path, const std::string& reason) {
  return Error(kAVFoundationErrorDomain, kAVErrorFileFormatNotRecognized,
               Value{{NSLocalizedDescriptionKey, "Cannot Open"},
                     {NSLocalizedFailureReasonErrorKey, reason},
                     {"NSFilePath", path}});
}

// Closes the input when it goes out of scope, so the throws in the functions below need no cleanup
// of their own.
struct FormatContext {
  AVFormatContext* ctx = nullptr;
  ~FormatContext() {
    if (ctx) avformat_close_input(&ctx);
  }
};

struct CodecContext {
  AVCodecContext* ctx = nullptr;
  ~CodecContext() { avcodec_free_context(&ctx); }
};

struct Frame {
  AVFrame* frame = av_frame_alloc();
  ~Frame() { av_frame_free(&frame); }
};

struct Packet {
  AVPacket* packet = av_packet_alloc();
  ~Packet() { av_packet_free(&packet); }
};

// Opens a file for reading; throws Error. libav's own console messages are silenced: failures come
// back as error values.
void openInput(const std::string& path, FormatContext& fc) {
  // The log level is global to the process, so it is set once, however many threads open files.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  struct stat st {};
  // Any failure of stat ends up here, a denied folder as well as a missing file.
  if (::stat(path.c_str(), &st) != 0) throw noSuchFile(path);
  int rc = avformat_open_input(&fc.ctx, path.c_str(), nullptr, nullptr);
  if (rc < 0) {
    fc.ctx = nullptr;
    throw cannotOpen(path, avErrorText(rc));
  }
  // Some formats carry too little in their header; this reads ahead into the file to fill in
  // stream parameters and durations. On failure the caller's FormatContext still closes the input.
  rc = avformat_find_stream_info(fc.ctx, nullptr);
  if (rc < 0) throw cannotOpen(path, avErrorText(rc));
}

// One frame of the decoded picture as BGRA.
ImagePtr toImage(const AVFrame* f) {
  auto image = Image::make(f->width, f->height);
  const int w = f->width, h = f->height;
  uint8_t* dst = image->data();
  const int dstStride = static_cast<int>(image->bytesPerRow());
  // Stays -1 for a format without a case below, so unsupported formats and failed conversions
  // share one error path.
  int rc = -1;
  switch (f->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      rc = libyuv::I420ToARGB(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                              dst, dstStride, w, h);
      break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
      rc = libyuv::I422ToARGB(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                              dst, dstStride, w, h);
      break;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
      rc = libyuv::I444ToARGB(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                              dst, dstStride, w, h);
      break;
    case AV_PIX_FMT_NV12:
      rc = libyuv::NV12ToARGB(f->data[0], f->linesize[0], f->data[1], f->linesize[1], dst, dstStride, w, h);
      break;
    case AV_PIX_FMT_BGRA:
    case AV_PIX_FMT_BGR0:
      rc = libyuv::ARGBCopy(f->data[0], f->linesize[0], dst, dstStride, w, h);
      break;
    // libyuv names formats by the little-endian word: its RAW is R, G, B in memory, and its ARGB
    // is B, G, R, A, which is the BGRA wanted here.
    case AV_PIX_FMT_RGB24:
      rc = libyuv::RAWToARGB(f->data[0], f->linesize[0], dst, dstStride, w, h);
      break;
    default:
      break;
  }
  if (rc != 0) {
    throw Error(kAVFoundationErrorDomain, kAVErrorDecodeFailed,
                Value{{NSLocalizedDescriptionKey, "Cannot Decode"},
                      {NSLocalizedFailureReasonErrorKey,
                       std::string("unsupported picture format ") + (av_get_pix_fmt_name(AVPixelFormat(f->format))
                                                                         ? av_get_pix_fmt_name(AVPixelFormat(f->format))
                                                                         : "?")}});
  }
  return image;
}

}  // namespace

std::shared_ptr<MediaAsset> MediaAsset::make(std::string path, bool preferPreciseDurationAndTiming) {
  return std::shared_ptr<MediaAsset>(new MediaAsset(std::move(path), preferPreciseDurationAndTiming));
}

void MediaAsset::loadValuesAsynchronously(std::vector<std::string> keys, std::function<void()> completionHandler) {
  {
    std::lock_guard lock(_mutex);
    for (const auto& key : keys) {
      // Moves on from unknown alone, so asking again does not hide a result that is already loaded
      // or failed.
      if (key == "duration" && _durationStatus == KeyValueStatus::unknown) _durationStatus = KeyValueStatus::loading;
    }
  }
  // Keeps the asset alive until the queued work is done.
  auto self = shared_from_this();
  DispatchQueue::global()->async([self, keys = std::move(keys), handler = std::move(completionHandler)] {
    for (const auto& key : keys) {
      if (key == "duration") self->loadDuration();
    }
    // Called whether loading worked or not; the caller learns the outcome from
    // statusOfValueForKey.
    if (handler) handler();
  });
}

void MediaAsset::loadDuration() {
  {
    std::lock_guard lock(_mutex);
    // A finished load is final, a failed one too: later requests reuse its result. Two loads that
    // overlap may both read the file, and each then stores its own result.
    if (_durationStatus == KeyValueStatus::loaded || _durationStatus == KeyValueStatus::failed) return;
  }
  std::optional<Error> error;
  MediaTime duration;
  try {
    // The file is read without the lock, so calls for the status or duration do not wait for the
    // disk.
    FormatContext fc;
    openInput(_path, fc);
    int64_t us = fc.ctx->duration;
    // The container's own duration is enough unless it is missing or negative, or precise timing
    // was asked for.
    if (us == AV_NOPTS_VALUE || us < 0 || _precise) {
      // The longest stream, in its own time base.
      int64_t best = us == AV_NOPTS_VALUE ? -1 : us;
      for (unsigned i = 0; i < fc.ctx->nb_streams; ++i) {
        const AVStream* s = fc.ctx->streams[i];
        // A stream that does not state its length cannot take part in the comparison.
        if (s->duration == AV_NOPTS_VALUE || s->duration < 0) continue;
        const int64_t start = s->start_time == AV_NOPTS_VALUE ? 0 : s->start_time;
        // The end counts from zero, start offset included. With a time base of 1/90000, a start of
        // 45000 and a duration of 900000 give 945000 ticks, or 10500000 microseconds.
        const int64_t end = av_rescale_q(start + s->duration, s->time_base, AVRational{1, AV_TIME_BASE});
        if (end > best) best = end;
      }
      if (best >= 0) us = best;
    }
    if (us == AV_NOPTS_VALUE || us < 0) throw cannotOpen(_path, "no duration");
    duration = MediaTime(us, AV_TIME_BASE);
  } catch (const Error& e) {
    error = e;
  }
  // Status and value change under one lock, so a reader that sees loaded also gets the matching
  // duration.
  std::lock_guard lock(_mutex);
  if (error) {
    _durationStatus = KeyValueStatus::failed;
    _durationError = error;
  } else {
    _durationStatus = KeyValueStatus::loaded;
    _duration = duration;
  }
}

KeyValueStatus MediaAsset::statusOfValueForKey(const std::string& key, std::optional<Error>* error) const {
  std::lock_guard lock(_mutex);
  // Unknown keys are reported as failed even if they were never requested.
  if (key != "duration") {
    if (error) *error = Error(kAVFoundationErrorDomain, -11800, Value{{NSLocalizedDescriptionKey, "unknown key " + key}});
    return KeyValueStatus::failed;
  }
  if (error) *error = _durationError;
  return _durationStatus;
}

MediaTime MediaAsset::duration() const {
  std::lock_guard lock(_mutex);
  // A load still running or failed gives an invalid time rather than a zero that could pass for a
  // real length.
  return _durationStatus == KeyValueStatus::loaded ? _duration : MediaTime::invalid();
}

// Returns at once and works through the times in order in one job. A time that fails is reported
// to the handler and the rest still follow.
void AssetImageGenerator::generateImagesAsynchronously(std::vector<MediaTime> times, Handler handler) {
  auto asset = _asset;
  DispatchQueue::global()->async([asset, times = std::move(times), handler = std::move(handler)] {
    // The job builds its own generator around the shared asset, so the one it was called on may be
    // destroyed meanwhile.
    AssetImageGenerator generator(asset);
    for (const auto& t : times) {
      try {
        MediaTime actual;
        ImagePtr image = generator.copyImageAtTime(t, &actual);
        handler(t, image, actual, AssetImageGeneratorResult::succeeded, std::nullopt);
      } catch (const Error& e) {
        handler(t, nullptr, MediaTime::invalid(), AssetImageGeneratorResult::failed, e);
      } catch (const std::exception& e) {
        handler(t, nullptr, MediaTime::invalid(), AssetImageGeneratorResult::failed,
                Error(kAVFoundationErrorDomain, -11800, Value{{NSLocalizedDescriptionKey, e.what()}}));
      }
    }
  });
}

// Opens file and decoder anew on each call and shares no decoding state, at the price of a full
// open and seek per image.
ImagePtr AssetImageGenerator::copyImageAtTime(const MediaTime& time, MediaTime* actualTime) const {
  const std::string& path = _asset->path();
  FormatContext fc;
  openInput(path, fc);
  const int index = av_find_best_stream(fc.ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) throw cannotOpen(path, "no video track");
  AVStream* stream = fc.ctx->streams[index];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) throw cannotOpen(path, "no decoder for the video track");
  CodecContext cc;
  cc.ctx = avcodec_alloc_context3(codec);
  if (!cc.ctx || avcodec_parameters_to_context(cc.ctx, stream->codecpar) < 0 || avcodec_open2(cc.ctx, codec, nullptr) < 0) {
    throw cannotOpen(path, "cannot open the video decoder");
  }
  double seconds = time.isNumeric() ? time.seconds() : 0.0;
  // Written as a negated test so that NaN is caught along with negative times.
  if (!(seconds >= 0)) seconds = 0;
  // Converts seconds to ticks of the stream: 2.5 s at a time base of 1/90000 is tick 225000.
  const int64_t target = static_cast<int64_t>(std::llround(seconds / av_q2d(stream->time_base)));
  // Seeking backward lands on a key frame at or before the target, from which the frames up to it
  // can be decoded.
  av_seek_frame(fc.ctx, index, target, AVSEEK_FLAG_BACKWARD);  // best effort; decoding from the start works too

  Packet pkt;
  Frame frame;
  Frame kept;
  bool have = false;
  int64_t keptPts = 0;
  bool draining = false;
  for (;;) {
    int rc = 0;
    if (!draining) {
      rc = av_read_frame(fc.ctx, pkt.packet);
      if (rc < 0) {
        draining = true;
        // A null packet puts the decoder into draining mode, so it gives out the frames it still
        // holds back for reordering.
        avcodec_send_packet(cc.ctx, nullptr);
      } else {
        // Packets of audio and other streams are read too, but must not reach the video decoder.
        if (pkt.packet->stream_index == index) avcodec_send_packet(cc.ctx, pkt.packet);
        av_packet_unref(pkt.packet);
      }
    }
    bool past = false;
    while ((rc = avcodec_receive_frame(cc.ctx, frame.frame)) == 0) {
      const int64_t pts = frame.frame->best_effort_timestamp == AV_NOPTS_VALUE ? frame.frame->pts
                                                                               : frame.frame->best_effort_timestamp;
      // The held frame is still on show at the target. With target 225000 and frames at 222000 and
      // 226500, the second one ends the search and the first is returned.
      if (have && pts != AV_NOPTS_VALUE && pts > target) {
        past = true;
        av_frame_unref(frame.frame);
        break;
      }
      // av_frame_move_ref overwrites its destination without freeing it, so the older picture must
      // be released first.
      av_frame_unref(kept.frame);
      av_frame_move_ref(kept.frame, frame.frame);
      keptPts = pts == AV_NOPTS_VALUE ? 0 : pts;
      have = true;
      // Stops on an exact hit. It also stops when the very first frame is later than the target,
      // which is then the best there is.
      if (pts != AV_NOPTS_VALUE && pts >= target) {
        past = true;
        break;
      }
    }
    if (past) break;
    // The end of draining: the target lies beyond the last frame, and the frame held last is used.
    if (draining && rc == AVERROR_EOF) break;
    if (draining && rc != AVERROR(EAGAIN) && rc != 0) break;
  }
  if (!have) throw Error(kAVFoundationErrorDomain, kAVErrorDecodeFailed,
                         Value{{NSLocalizedDescriptionKey, "Cannot Decode"}, {NSLocalizedFailureReasonErrorKey, "no frame"}});
  // The time of the frame found, in microseconds: tick 222000 at 1/90000 becomes 2466667.
  if (actualTime) {
    *actualTime = MediaTime(av_rescale_q(keptPts, stream->time_base, AVRational{1, 1000000}), 1000000);
  }
  return toImage(kept.frame);
}

}  // namespace brevant
