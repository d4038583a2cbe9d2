/*
 * Records one source and hands its audio on as sample buffers with joined timestamps. The
 * constructor connects the stream corked and waits until it is ready; start() sets the handlers
 * and uncorks it. From then on onRead drains the server's fragments on the loop thread into
 * deliver, which cuts them into whole frames and times them, or into skip for holes. A stream that
 * ends by itself goes through onState to fail, which reports it once. stop() and the destructor
 * close the stream, and it cannot be started again.
 */
#include "Platform/Capture/Pulse/PulseRecordStream.h"

#include <pulse/error.h>
#include <pulse/timeval.h>

#include <cstdlib>
#include <cstring>

#include "Platform/Capture/Pulse/PulseFormat.h"
#include "Platform/LogSink.h"
#include "Platform/Media/BlockBuffer.h"
#include "Platform/Media/SampleBuffer.h"

namespace brevant {

namespace {
// How far the running timestamps may stray from the measured time before deliver takes a new
// anchor; smaller jitter never reaches the samples.
constexpr int64_t kReanchorNanos = 20'000'000;  // 20 ms
constexpr uint32_t kFragmentMs = 10;

bool finalState(pa_stream_state_t s) { return s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED; }
}  // namespace

PulseRecordStream::PulseRecordStream(PulseMainLoopPtr loop, std::string sourceName,
                                     const AudioStreamBasicDescription& asbd, const pa_channel_map& sourceMap)
    : _loop(std::move(loop)),
      _sourceName(std::move(sourceName)),
      _asbd(asbd),
      _rate(int32_t(asbd.mSampleRate)),
      _frameBytes(size_t(asbd.mBytesPerFrame)) {
  const auto spec = pulseSampleSpec(asbd);
  // deliver and skip divide bytes by _frameBytes, so it must equal the server's frame: 4 bytes for
  // 16-bit stereo.
  if (!spec || _frameBytes != pa_frame_size(&*spec))
    throw PlatformException("PulseAudio: cannot record " + _sourceName + " in the format asked");
  _format = FormatDescription::makeAudio(_asbd);

  PulseMainLoop::Lock lock(*_loop);
  pa_context* context = _loop->connect();
  if (!context) throw PlatformException("PulseAudio: no sound server for " + _sourceName);
  // Without a map the server takes its default one, which has none for 7 or 8 channels.
  pa_channel_map map = sourceMap;
  if (!pa_channel_map_valid(&map) || map.channels != spec->channels)
    pa_channel_map_init_extend(&map, spec->channels, PA_CHANNEL_MAP_DEFAULT);
  _stream = pa_stream_new(context, "brevant capture", &*spec, &map);
  if (!_stream)
    throw PlatformException("PulseAudio: cannot make a stream: " + std::string(pa_strerror(pa_context_errno(context))));
  pa_stream_set_state_callback(_stream, &PulseRecordStream::onState, this);
  pa_stream_set_read_callback(_stream, &PulseRecordStream::onRead, this);

  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof(attr));  // (uint32_t)-1: the server's choice
  // At 48000 Hz in 16-bit stereo, 10 ms are 480 frames or 1920 bytes.
  attr.fragsize = uint32_t(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &*spec));
  // Corked, so nothing is recorded before start(); the latency flag has the source itself adapt to
  // `fragsize`, and the timing updates feed the latency sum in deliver.
  const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                       PA_STREAM_AUTO_TIMING_UPDATE);
  std::string failure;
  // The wait also ends on a final state, so a refused stream fails at once instead of using up the
  // wait bound. onState wakes it.
  if (pa_stream_connect_record(_stream, _sourceName.c_str(), &attr, flags) < 0) {
    failure = pa_strerror(pa_context_errno(context));
  } else if (!_loop->wait([this] {
               const auto s = pa_stream_get_state(_stream);
               return s == PA_STREAM_READY || finalState(s);
             })) {
    failure = "no answer in time";
  } else if (pa_stream_get_state(_stream) != PA_STREAM_READY) {
    failure = pa_strerror(pa_context_errno(context));
  }
  if (!failure.empty()) {
    // A constructor that throws gets no destructor call, so the stream and its callbacks, which
    // hold `this`, are let go here.
    close();
    throw PlatformException("PulseAudio: cannot record " + _sourceName + ": " + failure);
  }
  PLOG_DEBUG("PulseAudio: recording %s at %u Hz, %u channels", _sourceName.c_str(), spec->rate,
             unsigned(spec->channels));
}

PulseRecordStream::~PulseRecordStream() { stop(); }

void PulseRecordStream::start(CaptureSampleHandler onSample, CaptureErrorHandler onError) {
  PulseMainLoop::Lock lock(*_loop);
  if (!_stream || _failed || pa_stream_get_state(_stream) != PA_STREAM_READY)
    throw PlatformException("PulseAudio: the stream of " + _sourceName + " is gone");
  // Set before uncorking: run() gives up the lock while it waits, and the first samples may arrive
  // then.
  _onSample = std::move(onSample);
  _onError = std::move(onError);
  _anchored = false;
  if (!_loop->run(pa_stream_cork(_stream, 0, nullptr, nullptr))) {
    _onSample = nullptr;
    _onError = nullptr;
    throw PlatformException("PulseAudio: cannot start recording " + _sourceName);
  }
}

void PulseRecordStream::stop() {
  PulseMainLoop::Lock lock(*_loop);
  _onSample = nullptr;
  _onError = nullptr;
  close();
}

// Lock held; does nothing the second time. The callbacks are taken off first, as disconnecting
// changes the state and would otherwise call onState for a stream its owner is closing.
void PulseRecordStream::close() {
  if (!_stream) return;
  pa_stream_set_state_callback(_stream, nullptr, nullptr);
  pa_stream_set_read_callback(_stream, nullptr, nullptr);
  if (!finalState(pa_stream_get_state(_stream))) pa_stream_disconnect(_stream);
  pa_stream_unref(_stream);
  _stream = nullptr;
}

void PulseRecordStream::fail(const std::string& why) {
  if (_failed) return;
  _failed = true;
  PLOG_WARN("PulseAudio: recording %s ended: %s", _sourceName.c_str(), why.c_str());
  // Moved to a local, so clearing the member cannot destroy the handler while it runs. Samples are
  // cut off before the error is told.
  if (auto onError = std::move(_onError)) {
    _onSample = nullptr;
    onError(captureError(kCaptureErrorDeviceWasDisconnected,
                         "The microphone " + _sourceName + " is no longer available (" + why + ")"));
  }
}

void PulseRecordStream::onState(pa_stream* stream, void* userdata) {
  auto* self = static_cast<PulseRecordStream*>(userdata);
  const auto state = pa_stream_get_state(stream);
  // Without an error handler, as before start(), nothing is reported here: the constructor and
  // start() read the state themselves.
  if (finalState(state) && self->_onError) {
    pa_context* context = pa_stream_get_context(stream);
    self->fail(state == PA_STREAM_FAILED && context ? pa_strerror(pa_context_errno(context))
                                                    : "the stream was closed by the server");
  }
  self->_loop->signal();
}

void PulseRecordStream::onRead(pa_stream* stream, size_t, void* userdata) {
  auto* self = static_cast<PulseRecordStream*>(userdata);
  for (;;) {
    // Read before the peeked fragment is dropped, so it still counts that fragment; size_t(-1) is
    // the error value.
    const size_t pending = pa_stream_readable_size(stream);
    if (pending == 0 || pending == size_t(-1)) break;
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    if (data) {
      self->deliver(static_cast<const uint8_t*>(data), bytes, pending);
    } else {
      self->skip(bytes);  // a hole: nothing was recorded there
    }
    // Holes must be dropped as well, or the next peek returns the same one. An empty buffer (0
    // bytes) must not be, hence the break above.
    pa_stream_drop(stream);
  }
}

// Keeps time running over a hole: 1920 bytes at 4 bytes a frame move the next buffer on by 480
// frames. A frame begun before the hole can no longer be completed and is discarded.
void PulseRecordStream::skip(size_t bytes) {
  _partial.clear();
  _framesSinceAnchor += int64_t(bytes / _frameBytes);
}

void PulseRecordStream::deliver(const uint8_t* data, size_t bytes, size_t pending) {
  if (!_onSample) return;
  const size_t queued = _partial.size() + pending;  // bytes from this buffer's first frame on
  std::vector<uint8_t> pcm;
  pcm.reserve(_partial.size() + bytes);
  pcm.insert(pcm.end(), _partial.begin(), _partial.end());
  pcm.insert(pcm.end(), data, data + bytes);
  // With 4-byte frames, 2 bytes left over and 1000 new ones make 1002: 1000 go out as 250 frames
  // and 2 wait for the next read.
  const size_t whole = pcm.size() / _frameBytes * _frameBytes;
  _partial.assign(pcm.begin() + ptrdiff_t(whole), pcm.end());
  pcm.resize(whole);
  if (pcm.empty()) return;
  const int64_t frames = int64_t(pcm.size() / _frameBytes);

  // The first frame of this buffer was recorded `latency` ago: the source's own latency, the way to us,
  // and what waits in the stream's buffer from this buffer on (`pending`, read before it is dropped).
  int64_t latency = int64_t(pa_bytes_to_usec(queued, pa_stream_get_sample_spec(_stream)));
  if (const pa_timing_info* t = pa_stream_get_timing_info(_stream)) {
    latency += int64_t(t->source_usec) + int64_t(t->transport_usec);
  }
  const int64_t now = monotonicNanoseconds();
  const int64_t measured = now - latency * 1000;
  // 128 bits, because frames times 1e9 overflow int64_t past about 9.2e9 frames, some 53 hours on
  // the clock at 48000 Hz.
  const auto expected = int64_t((__int128(_anchorFrames) + _framesSinceAnchor) * 1'000'000'000 / _rate);
  // A source that runs slower than its rate (a sound server under load) would take the times past the
  // present: taken anew then too.
  if (!_anchored || std::llabs(measured - expected) > kReanchorNanos || expected > now) {
    if (_anchored) PLOG_DEBUG("PulseAudio: %s drifted %lld us, time taken anew", _sourceName.c_str(),
                              (long long)((measured - expected) / 1000));
    _anchored = true;
    _anchorFrames = MediaTime(measured, 1'000'000'000).convertScale(_rate).value;
    _framesSinceAnchor = 0;
  }
  // Counted in frames at the stream's rate, so each buffer starts exactly where the one before
  // ended, with no rounding to add up.
  const MediaTime pts(_anchorFrames + _framesSinceAnchor, _rate);
  _framesSinceAnchor += frames;

  // One timing entry and one size stand for all frames: each lasts 1/_rate and takes _frameBytes.
  auto sample = SampleBuffer::make(BlockBuffer::make(std::move(pcm)), _format, size_t(frames),
                                   {SampleTimingInfo{MediaTime(1, _rate), pts, MediaTime::invalid()}},
                                   {_frameBytes});
  _onSample(sample);
}

}  // namespace brevant
