/*
 * Encodes PCM to AAC or MP3 with libavcodec, pulling its input from a callback, and answers format
 * queries in the Core Audio style. newConverterSpecific() vets both formats and opens a converter.
 * fillComplexBuffer() then drives everything: it hands out finished packets first, encodes from
 * the FIFO next and asks for input last, so PCM is pulled just when nothing else can yield a
 * packet. Packets, samples and the end-of-input flags stay in the converter between calls; reset()
 * clears them. The last function is separate and lays out a sample buffer's PCM as a buffer list.
 */
#include "Platform/Codec/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "Platform/Media/SampleBuffer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace brevant {

namespace {

// Limits PCM input and AAC output; MP3 has its own limit of two.
constexpr uint32_t kMaxChannels = 8;

// Rates are cast to int later on, so one such as 44100.5 is refused rather than cut. The finite
// check and the upper bound keep that cast defined.
bool isWholeRate(double rate) {
  return std::isfinite(rate) && rate >= 1 && rate <= 768000 && rate == std::floor(rate);
}

// Exact matches only: a rate between two entries is refused, not rounded.
bool aacRateSupported(int rate) {
  static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
  return std::find(std::begin(rates), std::end(rates), rate) != std::end(rates);
}

bool mp3RateSupported(int rate) {
  static constexpr int rates[] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
  return std::find(std::begin(rates), std::end(rates), rate) != std::end(rates);
}

// The sample format libswresample reads for a PCM description, and the bytes per frame of one buffer.
struct PcmLayout {
  // Staying at NONE is how pcmLayout() reports a format that cannot be read; the other fields mean
  // nothing then.
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  bool planar = false;
  uint32_t bytesPerBufferFrame = 0;
};

// Every early return leaves the format at NONE. Frames per packet may be 0 (not filled in) or 1,
// the only value that fits PCM.
PcmLayout pcmLayout(const AudioStreamBasicDescription& a) {
  PcmLayout l;
  if (a.mFormatID != kAudioFormatLinearPCM || (a.mFormatFlags & kAudioFormatFlagIsBigEndian)) return l;
  if (a.mChannelsPerFrame < 1 || a.mChannelsPerFrame > kMaxChannels || !isWholeRate(a.mSampleRate)) return l;
  if (a.mFramesPerPacket > 1) return l;
  l.planar = (a.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
  AVSampleFormat f = AV_SAMPLE_FMT_NONE;
  // The float flag wins over the signed one. A depth without a case here, such as 24-bit integers,
  // leaves `f` at NONE and is refused below.
  if (a.mFormatFlags & kAudioFormatFlagIsFloat) {
    if (a.mBitsPerChannel == 32) f = l.planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    if (a.mBitsPerChannel == 64) f = l.planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
  } else if (a.mFormatFlags & kAudioFormatFlagIsSignedInteger) {
    if (a.mBitsPerChannel == 16) f = l.planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    if (a.mBitsPerChannel == 32) f = l.planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
  } else if (a.mBitsPerChannel == 8) {
    f = l.planar ? AV_SAMPLE_FMT_U8P : AV_SAMPLE_FMT_U8;
  }
  if (f == AV_SAMPLE_FMT_NONE) return l;
  // A planar buffer holds one channel, an interleaved one all of them: 16-bit stereo gives 2 bytes
  // planar and 4 interleaved.
  const uint32_t bytes = a.mBitsPerChannel / 8 * (l.planar ? 1 : a.mChannelsPerFrame);
  // Packed samples only: a frame of another size (24 bits in 32, padding) is not read.
  if (a.mBytesPerFrame != bytes || (a.mBytesPerPacket != 0 && a.mBytesPerPacket != bytes)) return l;
  l.format = f;
  l.bytesPerBufferFrame = bytes;
  return l;
}

// AAC flags may be 0 (unspecified) or low complexity, the one profile openCodec() sets up.
// newConverterSpecific() relies on this check before it builds a converter.
bool encodedFormatSupported(const AudioStreamBasicDescription& d) {
  if (!isWholeRate(d.mSampleRate) || d.mChannelsPerFrame < 1) return false;
  const int rate = int(d.mSampleRate);
  if (d.mFormatID == kAudioFormatMPEG4AAC)
    return aacRateSupported(rate) && d.mChannelsPerFrame <= kMaxChannels &&
           (d.mFormatFlags == 0 || d.mFormatFlags == kMPEG4Object_AAC_LC);
  if (d.mFormatID == kAudioFormatMPEGLayer3) return mp3RateSupported(rate) && d.mChannelsPerFrame <= 2;
  return false;
}

// From 32 kHz up MP3 uses the long frame of MPEG-1; the lower rates use the half-length frame.
uint32_t mp3FramesPerPacket(double rate) {
  return rate >= 32000 ? 1152 : 576;
}

// Bit-rate bounds in bits per second for the whole stream.
void bitRateBounds(const AudioStreamBasicDescription& d, int64_t* lo, int64_t* hi) {
  const int64_t ch = d.mChannelsPerFrame;
  if (d.mFormatID == kAudioFormatMPEG4AAC) {
    *lo = 8000 * ch;
    // 6144 bits per channel and frame of 1024 samples is the most a packet may hold.
    *hi = std::min<int64_t>(6144 * int64_t(d.mSampleRate) / 1024, 320000) * ch;
  } else {
    *lo = 8000;
    *hi = 320000;
  }
}

// AAC stereo at 48 kHz gets 128000. At 8 kHz the upper bound is 48000 per channel, so the same
// stereo stream is held to 96000.
int64_t defaultBitRate(const AudioStreamBasicDescription& d) {
  int64_t lo = 0, hi = 0;
  bitRateBounds(d, &lo, &hi);
  // 64 kbit/s per channel, within what the codec allows at this rate.
  return std::clamp<int64_t>(64000 * int64_t(d.mChannelsPerFrame), lo, hi);
}

// The libav free functions used here, except the FIFO's, take the address of a pointer in order to
// null it, so the deleters pass the address of their own parameter.
struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FifoDeleter {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// PCM -> libswresample (planar float at the output rate and channel count) -> FIFO -> one encoder frame
// at a time -> packets waiting to be copied out.
class LibavAudioConverter final : public AudioConverter {
 public:
  // Expects formats that newConverterSpecific() has accepted, and is unusable until open() returns
  // noErr.
  LibavAudioConverter(const AudioStreamBasicDescription& src, const AudioStreamBasicDescription& dst)
      : _src(src), _dst(dst), _layout(pcmLayout(src)) {
    _bitRate = defaultBitRate(dst);
  }

  // noErr or the failing status.
  OSStatus open() {
    // The codec is opened first because it decides `_frameSize`, from which the FIFO is sized.
    if (OSStatus st = openCodec(); st != noErr) return st;
    if (OSStatus st = openResampler(); st != noErr) return st;
    // Four frames is a starting size, not a limit: av_audio_fifo_write() enlarges the FIFO when
    // more comes in.
    _fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, int(_dst.mChannelsPerFrame), _frameSize * 4));
    _packet.reset(av_packet_alloc());
    if (!_fifo || !_packet) return kAudioConverterErr_UnspecifiedError;
    return noErr;
  }

  // A fresh resampler: planar float at the output's rate and channel count.
  OSStatus openResampler() {
    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, int(_src.mChannelsPerFrame));
    av_channel_layout_default(&outLayout, int(_dst.mChannelsPerFrame));
    SwrContext* swr = nullptr;
    const int r = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLTP, int(_dst.mSampleRate), &inLayout,
                                      _layout.format, int(_src.mSampleRate), 0, nullptr);
    // The resampler has its own copies of the layouts by now, so these are released whether or not
    // the call succeeded.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (r < 0 || !swr) return kAudioConverterErr_FormatNotSupported;
    // Replaces any earlier resampler, and with it the samples it still held back.
    _swr.reset(swr);
    if (_src.mChannelsPerFrame == 1 && _dst.mChannelsPerFrame >= 2) {
      // A mono microphone is heard at full level on the left and right channels (the resampler's own
      // matrix would spread it at -3 dB).
      std::vector<double> matrix(_dst.mChannelsPerFrame, 0.0);
      // One gain per output channel for the single input, so six channels get 1, 1, 0, 0, 0, 0.
      // The matrix has to be set before swr_init(), which builds the mixing from it.
      matrix[0] = matrix[1] = 1.0;
      if (swr_set_matrix(_swr.get(), matrix.data(), 1) < 0) return kAudioConverterErr_FormatNotSupported;
    }
    if (swr_init(_swr.get()) < 0) return kAudioConverterErr_FormatNotSupported;
    return noErr;
  }

  // Fills up to the wanted number of packets and may return fewer. Zero packets with noErr means
  // that the stream has ended, or that none were asked for. Packets written before an error are
  // still counted and valid, so the caller has to look at the count as well as at the status.
  OSStatus fillComplexBuffer(InputDataProc inputProc, void* inUserData, uint32_t* ioOutputDataPacketSize,
                             AudioBufferList* outOutputData,
                             AudioStreamPacketDescription* outPacketDescription) override {
    if (!inputProc || !ioOutputDataPacketSize || !outOutputData || outOutputData->mNumberBuffers < 1)
      return kAudio_ParamError;
    // Zeroed at once, so that a parameter error below also reports no packets.
    const uint32_t want = *ioOutputDataPacketSize;
    *ioOutputDataPacketSize = 0;
    AudioBuffer& out = outOutputData->buffer(0);
    if (want > 0 && (!outPacketDescription || !out.mData)) return kAudio_ParamError;
    const uint32_t capacity = out.mDataByteSize;
    auto* dst = static_cast<uint8_t*>(out.mData);
    uint32_t used = 0;
    uint32_t produced = 0;
    OSStatus status = noErr;
    while (produced < want) {
      if (!_pending.empty()) {
        const std::vector<uint8_t>& p = _pending.front();
        // `used` never exceeds `capacity`, so the subtraction cannot wrap. A packet that does not
        // fit stays queued for the next call, and is an error only when it would have been the
        // first: with room for 1000 bytes and packets of 400, 400 and 300, two are returned and
        // the third waits.
        if (p.size() > capacity - used) {
          if (produced == 0) status = kAudioConverterErr_BadPropertySizeError;
          break;
        }
        std::memcpy(dst + used, p.data(), p.size());
        // Offset from the buffer's start, then 0 because the frame count per packet is fixed, then
        // the size in bytes.
        outPacketDescription[produced] = {int64_t(used), 0, uint32_t(p.size())};
        used += uint32_t(p.size());
        ++produced;
        _pending.pop_front();
        continue;
      }
      // Reached with an empty queue only, so the packets flushed by drain() are all handed out
      // before the stream ends.
      if (_drained) break;
      // An encoder with delay may take this frame and give no packet yet; the loop then comes
      // round and feeds it more.
      if (av_audio_fifo_size(_fifo.get()) >= _frameSize) {
        if (OSStatus st = encodeFrame(_frameSize); st != noErr) {
          status = st;
          break;
        }
        continue;
      }
      if (_endOfInput) {
        if (OSStatus st = drain(); st != noErr) {
          status = st;
          break;
        }
        continue;
      }
      if (OSStatus st = pullInput(inputProc, inUserData, want - produced); st != noErr) {
        status = st;
        break;
      }
    }
    *ioOutputDataPacketSize = produced;
    out.mDataByteSize = used;
    return status;
  }

  // Values are copied with memcpy, which asks no alignment of the caller's memory. A larger buffer
  // is accepted and the size is set to what was written.
  OSStatus getProperty(uint32_t id, uint32_t* ioSize, void* out) override {
    if (!ioSize || !out) return kAudio_ParamError;
    switch (id) {
      case kAudioConverterEncodeBitRate: {
        if (*ioSize < sizeof(uint32_t)) return kAudioConverterErr_BadPropertySizeError;
        const auto v = uint32_t(_bitRate);
        std::memcpy(out, &v, sizeof v);
        *ioSize = sizeof v;
        return noErr;
      }
      case kAudioConverterCurrentOutputStreamDescription:
      case kAudioConverterCurrentInputStreamDescription: {
        if (*ioSize < sizeof(AudioStreamBasicDescription)) return kAudioConverterErr_BadPropertySizeError;
        const AudioStreamBasicDescription d =
            id == kAudioConverterCurrentInputStreamDescription ? _src : outputDescription();
        std::memcpy(out, &d, sizeof d);
        *ioSize = sizeof d;
        return noErr;
      }
      case kAudioConverterPrimeInfo: {
        if (*ioSize < sizeof(AudioConverterPrimeInfo)) return kAudioConverterErr_BadPropertySizeError;
        AudioConverterPrimeInfo info;
        // The silent samples the encoder puts before the first real one; a player skips them to
        // keep the sound in time.
        info.leadingFrames = _ctx && _ctx->initial_padding > 0 ? uint32_t(_ctx->initial_padding) : 0;
        std::memcpy(out, &info, sizeof info);
        *ioSize = sizeof info;
        return noErr;
      }
      case kAudioConverterPropertyMaximumOutputPacketSize: {
        if (*ioSize < sizeof(uint32_t)) return kAudioConverterErr_BadPropertySizeError;
        // AAC: 6144 bits per channel; MP3: the longest layer-3 frame (320 kbit/s at 8 kHz, padded).
        const uint32_t v = _dst.mFormatID == kAudioFormatMPEG4AAC ? 768 * _dst.mChannelsPerFrame : 2881;
        std::memcpy(out, &v, sizeof v);
        *ioSize = sizeof v;
        return noErr;
      }
      default:
        return kAudioConverterErr_PropertyNotSupported;
    }
  }

  // Only the bit rate can be set, and it is refused rather than clamped when out of bounds.
  // Setting it restarts the stream, so samples and packets still inside are lost: call it before
  // the first fill.
  OSStatus setProperty(uint32_t id, uint32_t size, const void* data) override {
    if (id != kAudioConverterEncodeBitRate) return kAudioConverterErr_PropertyNotSupported;
    if (size != sizeof(uint32_t) || !data) return kAudioConverterErr_BadPropertySizeError;
    uint32_t v = 0;
    std::memcpy(&v, data, sizeof v);
    int64_t lo = 0, hi = 0;
    bitRateBounds(_dst, &lo, &hi);
    if (int64_t(v) < lo || int64_t(v) > hi) return kAudio_ParamError;
    const int64_t old = _bitRate;
    _bitRate = v;
    // The codec takes its bit rate when it opens: start the stream afresh.
    if (OSStatus st = reset(); st != noErr) {
      // Goes back to the old rate and starts again with it; the caller gets the status of the
      // first failure.
      _bitRate = old;
      reset();
      return st;
    }
    return noErr;
  }

  // Drops everything in flight but keeps the bit rate. The codec is reopened and not just flushed,
  // because its bit rate is fixed at opening and an encoder that has been drained takes no more
  // frames.
  OSStatus reset() override {
    _pending.clear();
    _endOfInput = false;
    _drained = false;
    _framesEncoded = 0;
    if (_fifo) av_audio_fifo_reset(_fifo.get());
    if (OSStatus st = openResampler(); st != noErr) return st;
    return openCodec();
  }

 private:
  // Reports what is really produced: low complexity even when the caller left the AAC flags at 0,
  // and the frame size of the opened codec.
  AudioStreamBasicDescription outputDescription() const {
    AudioStreamBasicDescription d;
    d.mSampleRate = _dst.mSampleRate;
    d.mFormatID = _dst.mFormatID;
    d.mFormatFlags = _dst.mFormatID == kAudioFormatMPEG4AAC ? kMPEG4Object_AAC_LC : 0;
    d.mFramesPerPacket = uint32_t(_frameSize);
    d.mChannelsPerFrame = _dst.mChannelsPerFrame;
    return d;
  }

  OSStatus openCodec() {
    // Looked up by name, as both of these encoders take planar float. A libavcodec built without
    // libmp3lame ends in the error below.
    const AVCodec* codec =
        avcodec_find_encoder_by_name(_dst.mFormatID == kAudioFormatMPEG4AAC ? "aac" : "libmp3lame");
    if (!codec) return kAudioConverterErr_FormatNotSupported;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> ctx(avcodec_alloc_context3(codec));
    if (!ctx) return kAudioConverterErr_UnspecifiedError;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = int(_dst.mSampleRate);
    // One tick per sample, so encodeFrame() can use its running sample count as the timestamp.
    ctx->time_base = AVRational{1, ctx->sample_rate};
    av_channel_layout_default(&ctx->ch_layout, int(_dst.mChannelsPerFrame));
    ctx->bit_rate = _bitRate;
    if (_dst.mFormatID == kAudioFormatMPEG4AAC) {
      ctx->profile = FF_PROFILE_AAC_LOW;
      // The two-loop search costs several times the fast coder's time for little gain at these rates.
      av_opt_set(ctx->priv_data, "aac_coder", "fast", 0);
    }
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return kAudioConverterErr_FormatNotSupported;
    // The encoder sets its frame size while it opens, so it cannot be read earlier; the fallback
    // covers one that reports none.
    _frameSize =
        ctx->frame_size > 0
            ? ctx->frame_size
            : int(_dst.mFormatID == kAudioFormatMPEG4AAC ? 1024 : mp3FramesPerPacket(_dst.mSampleRate));
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!frame) return kAudioConverterErr_UnspecifiedError;
    // av_frame_get_buffer() sizes its memory from the format, sample count and channel layout, so
    // all three are set before it is called.
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = _frameSize;
    frame->sample_rate = ctx->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0 ||
        av_frame_get_buffer(frame.get(), 0) < 0)
      return kAudioConverterErr_UnspecifiedError;
    // Replaced only when both are complete, so a failure above leaves the previous context and
    // frame in place.
    _ctx = std::move(ctx);
    _frame = std::move(frame);
    return noErr;
  }

  // Asks the input procedure for about enough PCM for the packets still wanted and moves what it
  // gives through the resampler into the FIFO.
  OSStatus pullInput(InputDataProc proc, void* user, uint32_t packetsWanted) {
    const uint32_t buffers = _layout.planar ? _src.mChannelsPerFrame : 1;
    const double ratio = _src.mSampleRate / _dst.mSampleRate;
    // Counted in input frames, less what the FIFO already covers. Three packets of 1024 from 96
    // kHz to 48 kHz (ratio 2) need 6144; with 500 output frames waiting, 5144 are asked for. The
    // clamp keeps the request at one frame or more and the cast in range.
    const double frames = std::ceil(double(packetsWanted) * _frameSize * ratio) -
                          double(av_audio_fifo_size(_fifo.get())) * ratio;
    uint32_t ask = uint32_t(std::clamp(frames, 1.0, double(1 << 20)));
    // The list has a variable length, so it lives in a byte vector. Zeroed, it gives null data
    // pointers unless the callback sets them, which the check below catches.
    _inputList.assign(AudioBufferList::byteSize(buffers), 0);
    auto* list = reinterpret_cast<AudioBufferList*>(_inputList.data());
    list->mNumberBuffers = buffers;
    for (uint32_t i = 0; i < buffers; ++i)
      list->buffer(i).mNumberChannels = _layout.planar ? 1 : _src.mChannelsPerFrame;
    const OSStatus st = proc(this, &ask, list, nullptr, user);
    // Only success with no frames ends the stream. An error with no frames is passed on and leaves
    // the end flag unset, so a later call may ask again.
    if (st == noErr && ask == 0) {
      _endOfInput = true;
      return noErr;
    }
    // Frames that come with an error status are still used before that status is returned, so they
    // are not lost.
    if (ask > 0) {
      // In 64 bits, because `ask` is now the callback's number and may be far larger than what was
      // requested.
      const uint64_t bytes = uint64_t(ask) * _layout.bytesPerBufferFrame;
      _planes.resize(buffers);
      for (uint32_t i = 0; i < buffers; ++i) {
        const AudioBuffer& b = list->buffer(i);
        if (!b.mData || b.mDataByteSize < bytes) return kAudioConverterErr_InvalidInputSize;
        _planes[i] = static_cast<const uint8_t*>(b.mData);
      }
      if (OSStatus cs = convert(_planes.data(), int(ask)); cs != noErr) return cs;
    }
    return st;
  }

  // Resamples `frames` frames of `in` (none: the resampler's tail) into the FIFO.
  OSStatus convert(const uint8_t** in, int frames) {
    // An upper bound that counts the samples the resampler holds back as well as the new ones, so
    // the scratch space is enough for the call below.
    const int outMax = swr_get_out_samples(_swr.get(), frames);
    if (outMax < 0) return kAudioConverterErr_UnspecifiedError;
    if (outMax == 0) return noErr;
    const uint32_t ch = _dst.mChannelsPerFrame;
    // One block for all channels, each `outMax` floats long: with 1000 frames, channel 1 starts at
    // float 1000.
    _scratch.resize(size_t(ch) * size_t(outMax));
    _scratchPlanes.resize(ch);
    for (uint32_t c = 0; c < ch; ++c)
      _scratchPlanes[c] = reinterpret_cast<uint8_t*>(_scratch.data() + size_t(c) * outMax);
    const int got = swr_convert(_swr.get(), _scratchPlanes.data(), outMax, in, frames);
    if (got < 0) return kAudioConverterErr_UnspecifiedError;
    if (got > 0 &&
        av_audio_fifo_write(_fifo.get(), reinterpret_cast<void**>(_scratchPlanes.data()), got) < got)
      return kAudioConverterErr_UnspecifiedError;
    return noErr;
  }

  // Encodes `frames` frames from the FIFO (a short last frame is padded with silence).
  OSStatus encodeFrame(int frames) {
    // The encoder may still hold a reference to the last frame's memory; in that case this gives
    // the frame new memory, so samples being encoded are not overwritten.
    if (av_frame_make_writable(_frame.get()) < 0) return kAudioConverterErr_UnspecifiedError;
    const int got = av_audio_fifo_read(_fifo.get(), reinterpret_cast<void**>(_frame->data), frames);
    if (got < 0) return kAudioConverterErr_UnspecifiedError;
    // Clears what the read left unfilled: 300 of 1024 frames leaves 724 floats, or 2896 bytes per
    // channel. For a full frame the length is 0.
    for (uint32_t c = 0; c < _dst.mChannelsPerFrame; ++c)
      std::memset(_frame->data[c] + size_t(got) * sizeof(float), 0, size_t(_frameSize - got) * sizeof(float));
    _frame->pts = _framesEncoded;
    // Advances by the full frame, padding included, so timestamps stay evenly spaced.
    _framesEncoded += _frameSize;
    if (avcodec_send_frame(_ctx.get(), _frame.get()) < 0) return kAudioConverterErr_UnspecifiedError;
    return receivePackets();
  }

  // Takes all packets that are ready, which may be none or several per frame. EAGAIN means that
  // the encoder wants more input, and EOF that it has been flushed. Emptying it each time also
  // keeps the next send from being refused.
  OSStatus receivePackets() {
    for (;;) {
      const int r = avcodec_receive_packet(_ctx.get(), _packet.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return noErr;
      if (r < 0) return kAudioConverterErr_UnspecifiedError;
      // Copied, because the packet's own memory is released right after and the queue may outlast
      // this call.
      _pending.emplace_back(_packet->data, _packet->data + _packet->size);
      av_packet_unref(_packet.get());
    }
  }

  // End of the input stream: the resampler's tail, the FIFO's rest, then the codec's delayed packets.
  OSStatus drain() {
    // Null input asks the resampler for what it still holds, which may complete further frames in
    // the FIFO.
    if (OSStatus st = convert(nullptr, 0); st != noErr) return st;
    // Full frames go first, so only the last one can be short and padded.
    while (av_audio_fifo_size(_fifo.get()) > 0)
      if (OSStatus st = encodeFrame(std::min(_frameSize, av_audio_fifo_size(_fifo.get()))); st != noErr)
        return st;
    // A null frame tells the encoder that no more will come and makes it release its delayed
    // packets.
    if (avcodec_send_frame(_ctx.get(), nullptr) < 0) return kAudioConverterErr_UnspecifiedError;
    // Set before the packets are fetched, so that a failure there does not lead to a second flush,
    // which the encoder would refuse.
    _drained = true;
    return receivePackets();
  }

  const AudioStreamBasicDescription _src;
  const AudioStreamBasicDescription _dst;
  const PcmLayout _layout;
  // Takes effect at the next openCodec().
  int64_t _bitRate = 0;
  int _frameSize = 1024;
  // Samples sent to the encoder since the last reset, used as the timestamp of the next frame.
  int64_t _framesEncoded = 0;
  bool _endOfInput = false;
  bool _drained = false;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> _ctx;
  std::unique_ptr<AVFrame, FrameDeleter> _frame;
  std::unique_ptr<AVPacket, PacketDeleter> _packet;
  std::unique_ptr<AVAudioFifo, FifoDeleter> _fifo;
  std::unique_ptr<SwrContext, SwrDeleter> _swr;
  // Encoded packets in stream order. It may hold more than one call can take, and the rest waits
  // for the next call.
  std::deque<std::vector<uint8_t>> _pending;
  // This and the three vectors below are working memory, kept as members so that repeated calls
  // can reuse their allocations.
  std::vector<uint8_t> _inputList;
  std::vector<const uint8_t*> _planes;
  std::vector<float> _scratch;
  std::vector<uint8_t*> _scratchPlanes;
};

}  // namespace

std::shared_ptr<AudioFormatServices> AudioFormatServices::platform() {
  // libavcodec reports its encoder statistics on stderr at its default level; only errors matter here.
  static std::once_flag quiet;
  // The log level belongs to the whole process. It is only ever lowered here, so a quieter setting
  // made elsewhere stays.
  std::call_once(quiet, [] {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  });
  static const auto services = std::make_shared<AudioFormatServices>();
  return services;
}

// The specifier is the four-byte code of the wanted format. The answer has room for one
// description, as each format has a single encoder here.
OSStatus AudioFormatServices::getPropertyInfo(uint32_t id, uint32_t specifierSize, const void* specifier,
                                              uint32_t* outSize) {
  if (id != kAudioFormatProperty_Encoders) return kAudioFormatUnsupportedPropertyError;
  if (specifierSize != sizeof(uint32_t) || !specifier) return kAudioFormatBadSpecifierSizeError;
  if (!outSize) return kAudio_ParamError;
  uint32_t code = 0;
  std::memcpy(&code, specifier, sizeof code);
  if (code != kAudioFormatMPEG4AAC && code != kAudioFormatMPEGLayer3)
    return kAudioFormatUnsupportedDataFormatError;
  *outSize = sizeof(AudioClassDescription);
  return noErr;
}

// The two properties use `out` differently: the encoder query only writes to it, while format info
// reads a partly filled description from it and writes it back completed, ignoring the specifier.
OSStatus AudioFormatServices::getProperty(uint32_t id, uint32_t specifierSize, const void* specifier,
                                          uint32_t* ioSize, void* out) {
  if (!ioSize || !out) return kAudio_ParamError;
  if (id == kAudioFormatProperty_Encoders) {
    uint32_t size = 0;
    if (OSStatus st = getPropertyInfo(id, specifierSize, specifier, &size); st != noErr) return st;
    if (*ioSize < size) return kAudioFormatBadPropertySizeError;
    uint32_t code = 0;
    std::memcpy(&code, specifier, sizeof code);
    const AudioClassDescription d{kAudioEncoderComponentType, code, kAppleSoftwareAudioCodecManufacturer};
    std::memcpy(out, &d, sizeof d);
    *ioSize = sizeof d;
    return noErr;
  }
  if (id != kAudioFormatProperty_FormatInfo) return kAudioFormatUnsupportedPropertyError;
  // Must match exactly, since the description is read as well as written.
  if (*ioSize != sizeof(AudioStreamBasicDescription)) return kAudioFormatBadPropertySizeError;
  AudioStreamBasicDescription d;
  std::memcpy(&d, out, sizeof d);
  switch (d.mFormatID) {
    case kAudioFormatMPEG4AAC:
      d.mFramesPerPacket = 1024;
      break;
    case kAudioFormatMPEGLayer3:
      d.mFramesPerPacket = mp3FramesPerPacket(d.mSampleRate);
      break;
    case kAudioFormatLinearPCM:
      // Samples have to fill whole bytes: 20 bits are refused, while 24-bit interleaved stereo
      // gives 6 bytes per frame and per packet.
      if (d.mBitsPerChannel % 8 != 0) return kAudioFormatUnsupportedDataFormatError;
      d.mBytesPerFrame = d.mBitsPerChannel / 8 *
                         ((d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? 1 : d.mChannelsPerFrame);
      d.mFramesPerPacket = 1;
      d.mBytesPerPacket = d.mBytesPerFrame;
      std::memcpy(out, &d, sizeof d);
      return noErr;
    default:
      return kAudioFormatUnsupportedDataFormatError;
  }
  if (d.mChannelsPerFrame == 0) return kAudioFormatUnsupportedDataFormatError;
  // Compressed packets vary in size and have no fixed sample width, which these zeros express.
  // Rate, channels and flags stay as the caller gave them.
  d.mBytesPerPacket = 0;
  d.mBytesPerFrame = 0;
  d.mBitsPerChannel = 0;
  std::memcpy(out, &d, sizeof d);
  return noErr;
}

OSStatus AudioFormatServices::newConverterSpecific(const AudioStreamBasicDescription& source,
                                                   const AudioStreamBasicDescription& destination,
                                                   uint32_t numberClassDescriptions,
                                                   const AudioClassDescription* classDescriptions,
                                                   AudioConverterRef* outConverter) {
  if (!outConverter) return kAudio_ParamError;
  // Emptied first, so that every later failure leaves the caller without a converter, even if it
  // passed in an old one.
  outConverter->reset();
  if (numberClassDescriptions > 0 && !classDescriptions) return kAudio_ParamError;
  // An empty list means any encoder. Otherwise one entry has to name both this codec's
  // manufacturer and the destination format; the others are ignored.
  bool listed = numberClassDescriptions == 0;
  for (uint32_t i = 0; i < numberClassDescriptions; ++i)
    listed = listed || (classDescriptions[i].mManufacturer == kAppleSoftwareAudioCodecManufacturer &&
                        classDescriptions[i].mSubType == destination.mFormatID);
  if (!listed) return kAudioConverterErr_FormatNotSupported;
  // Has to come before the construction, which casts rates and channel counts without checking
  // them again.
  if (pcmLayout(source).format == AV_SAMPLE_FMT_NONE || !encodedFormatSupported(destination))
    return kAudioConverterErr_FormatNotSupported;
  auto converter = std::make_unique<LibavAudioConverter>(source, destination);
  if (OSStatus st = converter->open(); st != noErr) return st;
  *outConverter = std::move(converter);
  return noErr;
}

// Meant to be called twice: with a null `out` it only gives the size needed, and with a list of
// that size it fills it. The size is also written when the list turns out to be too small.
OSStatus sampleBufferGetAudioBufferListWithRetainedBlockBuffer(const SampleBuffer* sample, size_t* sizeNeeded,
                                                               AudioBufferList* out, size_t outSize,
                                                               BlockBufferPtr* blockBufferOut) {
  if (!sample || !sample->dataBuffer()) return kCMSampleBufferError_RequiredParameterMissing;
  if (!sample->isValid()) return kCMSampleBufferError_Invalidated;
  const FormatDescriptionPtr& format = sample->formatDescription();
  const AudioStreamBasicDescription* asbd = format ? format->audioStreamBasicDescription() : nullptr;
  if (!asbd || asbd->mFormatID != kAudioFormatLinearPCM || asbd->mChannelsPerFrame == 0 ||
      asbd->mBytesPerFrame == 0)
    return kCMSampleBufferError_InvalidMediaFormat;
  const bool planar = (asbd->mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
  const uint32_t buffers = planar ? asbd->mChannelsPerFrame : 1;
  const size_t needed = AudioBufferList::byteSize(buffers);
  if (sizeNeeded) *sizeNeeded = needed;
  if (!out) return noErr;
  if (outSize < needed) return kCMSampleBufferError_ArrayTooSmall;
  BlockBufferPtr block = sample->dataBuffer();
  const size_t total = block->dataLength();
  // Planar data lies channel after channel in equal parts: 8192 bytes of stereo give two buffers
  // of 4096. A total that does not divide evenly, or a part that ends inside a frame, is refused.
  const size_t perBuffer = total / buffers;
  if (total % buffers != 0 || perBuffer % asbd->mBytesPerFrame != 0 || perBuffer > UINT32_MAX)
    return kCMSampleBufferError_InvalidSampleData;
  // The list needs one unbroken run of bytes, so scattered data is copied into a new block; the
  // sample keeps its own.
  if (!block->isContiguous()) block = BlockBuffer::make(block->contiguousCopy());
  const uint8_t* base = block->pieceCount() > 0 ? block->pieceData(0) : nullptr;
  out->mNumberBuffers = buffers;
  for (uint32_t i = 0; i < buffers; ++i) {
    AudioBuffer& b = out->buffer(i);
    b.mNumberChannels = planar ? 1 : asbd->mChannelsPerFrame;
    b.mDataByteSize = uint32_t(perBuffer);
    // Read-only by contract: the list type has no const form.
    b.mData = base ? const_cast<uint8_t*>(base + i * perBuffer) : nullptr;
  }
  // The list points into this block without owning it. The caller has to hold the block for as
  // long as it reads the list, above all when it is a copy that nothing else keeps alive.
  if (blockBufferOut) *blockBufferOut = std::move(block);
  return noErr;
}

}  // namespace brevant
