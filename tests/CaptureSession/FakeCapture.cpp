/*
 * Produces synthetic camera frames and tone buffers on one thread per started stream, so that a
 * test can check by number, time and level what came through a capture session. A stream and its
 * device meet in a small shared state: a stop flag and a failure text under one mutex. The
 * stream's thread sleeps on that state until its next sample is due, and stop() or failStreams()
 * wakes it early. The thread reads the device's atomics as it goes, so a test can change them
 * during a run. Screen-lock events reach their observers on the thread that fires them.
 */
#include "FakeCapture.h"

#include <chrono>
#include <cmath>

#include "Platform/Media/FourCC.h"
#include "Utils/Wallclock.h"

namespace brevant::test {

namespace {

// Gives 16 bits for the number, so it wraps: frame 65536 reads back as 0.
constexpr int kGrid = 4;
constexpr int kAudioFramesPerBuffer = 480;  // 10 ms at 48 kHz

// Interleaved samples, one frame per packet: stereo takes 2 * 2 = 4 bytes for a frame.
FormatDescriptionPtr pcmFormat(int sampleRate, int channels) {
  AudioStreamBasicDescription asbd;
  asbd.mSampleRate = sampleRate;
  asbd.mFormatID = kAudioFormatLinearPCM;
  asbd.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  asbd.mBytesPerPacket = 2 * uint32_t(channels);
  asbd.mFramesPerPacket = 1;
  asbd.mBytesPerFrame = 2 * uint32_t(channels);
  asbd.mChannelsPerFrame = uint32_t(channels);
  asbd.mBitsPerChannel = 16;
  return FormatDescription::makeAudio(asbd);
}

SampleBufferPtr numberedFrame(int width, int height, int64_t number, const MediaTime& pts) {
  auto pixels = PixelBuffer::make(kCVPixelFormatType_32BGRA, width, height);
  // Both sides must be at least kGrid pixels, or the block size is 0 and the division below fails.
  const int bw = width / kGrid, bh = height / kGrid;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = pixels->baseAddress(0) + pixels->bytesPerRow(0) * size_t(y);
    for (int x = 0; x < width; ++x) {
      // The clamp gives leftover pixels to the last block: at width 322 a block is 80 wide, and x
      // = 321 would otherwise land in column 4.
      const int bit = std::min(y / bh, kGrid - 1) * kGrid + std::min(x / bw, kGrid - 1);
      // Near-white and near-black lie far on either side of the 128 that readFrameNumber()
      // compares with, so small changes from scaling or encoding do not flip a bit.
      const uint8_t v = (number >> bit) & 1 ? 0xF0 : 0x10;
      row[x * 4 + 0] = v;
      row[x * 4 + 1] = v;
      row[x * 4 + 2] = v;
      row[x * 4 + 3] = 0xFF;
    }
  }
  auto format = FormatDescription::makeVideo(kCVPixelFormatType_32BGRA, width, height);
  return SampleBuffer::makeForImage(pixels, format,
                                    SampleTimingInfo{MediaTime::invalid(), pts, MediaTime::invalid()});
}

SampleBufferPtr toneBuffer(const FormatDescriptionPtr& format, int sampleRate, int channels, double amplitude,
                           int64_t firstFrame, const MediaTime& pts) {
  std::vector<uint8_t> bytes(size_t(kAudioFramesPerBuffer) * size_t(channels) * 2);
  auto* out = reinterpret_cast<int16_t*>(bytes.data());
  for (int i = 0; i < kAudioFramesPerBuffer; ++i) {
    // The phase comes from the frame's index in the whole stream, not in this buffer, so the sine
    // runs on without a jump from one buffer to the next.
    const double phase = 2 * M_PI * 1000.0 * double(firstFrame + i) / sampleRate;
    // An amplitude of 0.25 peaks at 8192; one above 1 would not fit in 16 bits.
    const auto v = static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(phase)));
    for (int c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  // The single timing and the single size entry describe one audio frame and stand for all 480 of
  // them.
  return SampleBuffer::make(BlockBuffer::make(std::move(bytes)), format, size_t(kAudioFramesPerBuffer),
                            {SampleTimingInfo{MediaTime(1, sampleRate), pts, MediaTime::invalid()}},
                            {size_t(channels) * 2});
}

}  // namespace

// Samples one pixel at the centre of each block, away from blurred edges. Rows must be packed with
// no padding, as the index uses the width as stride. In a 320 x 240 picture, bit 5 is column 1,
// row 1, read at (120, 90).
int readFrameNumber(const uint8_t* luma, int width, int height) {
  const int bw = width / kGrid, bh = height / kGrid;
  int number = 0;
  for (int bit = 0; bit < kGrid * kGrid; ++bit) {
    const int cx = (bit % kGrid) * bw + bw / 2, cy = (bit / kGrid) * bh + bh / 2;
    if (luma[size_t(cy) * size_t(width) + size_t(cx)] > 128) number |= 1 << bit;
  }
  return number;
}

// What a running stream and its device share: the handlers and the stop flag.
class FakeStreamState {
 public:
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  std::optional<std::string> failure;
};

class FakeCaptureStream : public CaptureStream {
 public:
  FakeCaptureStream(std::shared_ptr<FakeCaptureDevice> device, std::shared_ptr<FakeStreamState> state)
      : _device(std::move(device)), _state(std::move(state)) {}
  ~FakeCaptureStream() override { stop(); }

  void start(CaptureSampleHandler onSample, CaptureErrorHandler onError) override {
    // Counted down in stop() after the join, so a stream that ended with an error still counts
    // until it is stopped.
    _device->running++;
    _thread = std::thread(
        [this, onSample = std::move(onSample), onError = std::move(onError)] { run(onSample, onError); });
  }

  // Can be called again, and the destructor relies on that. It must not be called from a sample or
  // error handler: those run on the stream's own thread, which cannot join itself. The mutex is
  // released before the join because run() needs it to see the flag.
  void stop() override {
    {
      std::lock_guard<std::mutex> lock(_state->mutex);
      if (_state->stopped && !_thread.joinable()) return;
      _state->stopped = true;
    }
    _state->wake.notify_all();
    if (_thread.joinable()) {
      _thread.join();
      _device->running--;
    }
  }

 private:
  void run(const CaptureSampleHandler& onSample, const CaptureErrorHandler& onError) {
    using Clock = std::chrono::steady_clock;
    const bool video = _device->mediaType() == MediaType::video;
    const auto format = _device->activeFormat()->formatDescription;
    const auto period = video ? std::chrono::duration<double>(1.0 / _device->fps)
                              : std::chrono::duration<double>(double(kAudioFramesPerBuffer) / 48000.0);
    const auto begin = Clock::now();
    // Audio times count frames from this one clock reading, so buffers adjoin exactly however late
    // the thread wakes. Video frames take the clock as they are made.
    const MediaTime audioStart = Wallclock::currentTime(48000);
    int64_t k = 0;
    while (true) {
      // Measured from the beginning rather than from the last wake-up, so delays do not add up: at
      // 30 fps the 30th frame is due 1 s after the start.
      const auto deadline = begin + std::chrono::duration_cast<Clock::duration>(period * double(k + 1));
      {
        std::unique_lock<std::mutex> lock(_state->mutex);
        _state->wake.wait_until(lock, deadline,
                                [&] { return _state->stopped || _state->failure.has_value(); });
        // Checked before the failure, so a stopped stream reports no error.
        if (_state->stopped) return;
        if (_state->failure) {
          const std::string description = *_state->failure;
          // The handler runs without the lock, so it cannot block a caller that needs this state.
          lock.unlock();
          onError(Error(NSCocoaErrorDomain, -1, Value{{NSLocalizedDescriptionKey, description}}));
          return;
        }
      }
      SampleBufferPtr sample;
      if (video) {
        const auto dims = format->dimensions();
        // The number continues the device's count, so a second stream opened after the first does
        // not start again at 1.
        sample = numberedFrame(dims.width, dims.height, _device->delivered.load() + 1,
                               Wallclock::currentTime(90000));
      } else {
        const auto* asbd = format->audioStreamBasicDescription();
        const int rate = int(asbd->mSampleRate), channels = int(asbd->mChannelsPerFrame);
        const int64_t first = k * kAudioFramesPerBuffer;
        sample = toneBuffer(format, rate, channels, _device->amplitude.load(), first,
                            audioStart + MediaTime(first, rate));
      }
      // Advances even when the buffer is withheld, so the tone and its times resume where they
      // would have been.
      ++k;
      if (!video && _device->withhold.load()) continue;
      // Raised before the handler runs, so a test that sees the new count cannot assume the sample
      // has been handled.
      _device->delivered++;
      onSample(sample);
    }
  }

  std::shared_ptr<FakeCaptureDevice> _device;
  std::shared_ptr<FakeStreamState> _state;
  std::thread _thread;
};

FakeCaptureDevice::FakeCaptureDevice(std::string id, MediaType type, FormatDescriptionPtr format, double rate)
    : fps(rate), _id(std::move(id)), _type(type), _format([&] {
        auto f = std::make_shared<CaptureDeviceFormat>();
        f->mediaType = type;
        f->formatDescription = std::move(format);
        // Minimum and maximum are the same rate; at 30 fps both durations are 20/600 s.
        // Microphones pass a rate of 0 and get no range.
        if (type == MediaType::video)
          f->videoSupportedFrameRateRanges.push_back(
              FrameRateRange{rate, rate, MediaTime::makeWithSeconds(1 / rate, 600),
                             MediaTime::makeWithSeconds(1 / rate, 600)});
        return CaptureDeviceFormatPtr(f);
      }()) {}

std::shared_ptr<FakeCaptureDevice> FakeCaptureDevice::camera(std::string id, int width, int height,
                                                             double fps) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required, as
  // openStream() calls shared_from_this().
  return std::shared_ptr<FakeCaptureDevice>(new FakeCaptureDevice(
      std::move(id), MediaType::video, FormatDescription::makeVideo(fourCC("yuvs"), width, height), fps));
}

std::shared_ptr<FakeCaptureDevice> FakeCaptureDevice::microphone(std::string id, int sampleRate,
                                                                 int channels) {
  return std::shared_ptr<FakeCaptureDevice>(
      new FakeCaptureDevice(std::move(id), MediaType::audio, pcmFormat(sampleRate, channels), 0));
}

CaptureDeviceFormatPtr FakeCaptureDevice::activeFormat() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _active ? _active : _format;
}

void FakeCaptureDevice::lockForConfiguration() {
  // Throws before counting, so a refused lock needs no unlock.
  if (refuseLock) throw PlatformException("the device is busy");
  locked++;
}

void FakeCaptureDevice::unlockForConfiguration() {
  locked--;
}

void FakeCaptureDevice::setActiveFormat(const CaptureDeviceFormatPtr& format) {
  if (locked <= 0) throw PlatformException("the device is not locked for configuration");
  // Compares pointers: only the object handed out by formats() is accepted, not an equal copy.
  if (format != _format) throw PlatformException("the device does not offer that format");
  std::lock_guard<std::mutex> lock(_mutex);
  _active = format;
}

std::unique_ptr<CaptureStream> FakeCaptureDevice::openStream(const CaptureStreamConfig& config) {
  if (!connected) throw PlatformException("the device is gone");
  auto state = std::make_shared<FakeStreamState>();
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Kept as a weak reference: the stream owns its device, and the device does not keep the
    // stream's state alive.
    _streams.push_back(state);
  }
  return std::make_unique<FakeCaptureStream>(shared_from_this(), state);
}

// Collects the live states under the device's lock and then locks them one by one, so the two
// kinds of mutex are never held together here. Streams opened later are not affected.
void FakeCaptureDevice::failStreams(const std::string& description) {
  std::vector<std::shared_ptr<FakeStreamState>> states;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto& w : _streams)
      if (auto s = w.lock()) states.push_back(s);
  }
  for (auto& s : states) {
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->failure = description;
    }
    s->wake.notify_all();
  }
}

uint64_t FakeSystemEvents::addScreenLockObserver(std::function<void(bool)> observer) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Both maps draw tokens from one counter, so a token names one observer in either map and
  // removeObserver() can erase from both. Tokens start at 1.
  _lock[++_next] = std::move(observer);
  return _next;
}

uint64_t FakeSystemEvents::addSleepObserver(std::function<void(bool)> observer) {
  std::lock_guard<std::mutex> lock(_mutex);
  _sleep[++_next] = std::move(observer);
  return _next;
}

void FakeSystemEvents::removeObserver(uint64_t token) {
  std::lock_guard<std::mutex> lock(_mutex);
  _lock.erase(token);
  _sleep.erase(token);
}

void FakeSystemEvents::fireScreenLock(bool locked) {
  // Calls copies outside the lock, so an observer can add or remove observers without deadlock.
  // One removed during the firing is still called this time.
  std::vector<std::function<void(bool)>> observers;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto& [token, o] : _lock) observers.push_back(o);
  }
  for (auto& o : observers) o(locked);
}

size_t FakeSystemEvents::observerCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lock.size() + _sleep.size();
}

}  // namespace brevant::test
