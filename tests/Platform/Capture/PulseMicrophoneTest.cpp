// The PulseAudio backend against the test desktop's own sound server.
#include "Platform/Capture/Pulse/PulseMicrophoneBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "Platform/Capture/CaptureGraph.h"
#include "Platform/LogSink.h"
#include "support/AudioCheck.h"
#include "support/Eventually.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

using test::eventually;
using testing::runCommand;

// Only the variable's presence counts, not its value.
bool haveDesktop() { return std::getenv("BREVANT_TEST_DESKTOP") != nullptr; }

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and let the test run on.
#define REQUIRE_DESKTOP() \
  if (!haveDesktop()) GTEST_SKIP() << "needs the test desktop (tests/env/with-desktop)"

// Gives null for an id that is not listed, which tests also use to show that a source is absent.
CaptureDevicePtr find(const std::vector<CaptureDevicePtr>& devices, const std::string& id) {
  for (const auto& d : devices)
    if (d->uniqueID() == id) return d;
  return nullptr;
}

// Loads a module and unloads it when the test ends.
struct PulseModule : audiocheck::PulseModule {
  // EXPECT, because the ASSERT macros return from their function and cannot be used in a
  // constructor. A failed load is reported with the command's output and the test goes on.
  explicit PulseModule(const std::string& args) : audiocheck::PulseModule(args) {
    EXPECT_TRUE(loaded()) << output();
  }
};

// Gathers the samples of a stream as float PCM, with their times.
struct Recording {
  // Guards the three vectors, which the stream fills while the test runs. The frame count is
  // atomic so that a waiting test can poll it without the lock.
  std::mutex mutex;
  std::vector<float> pcm;
  std::vector<SampleBufferPtr> samples;
  std::vector<double> receivedAt;
  std::atomic<size_t> frames{0};

  // A failed ASSERT here leaves only this method: the sample is not recorded, and the stream keeps
  // running.
  void add(const SampleBufferPtr& s) {
    const auto* a = s->formatDescription()->audioStreamBasicDescription();
    ASSERT_TRUE(a);
    std::vector<uint8_t> bytes(s->dataBuffer()->dataLength());
    s->dataBuffer()->copyDataBytes(0, bytes.size(), bytes.data());
    std::lock_guard lock(mutex);
    // Whatever lacks the float flag is read as 16-bit integers, so pcm has meaning only for 32-bit
    // float and 16-bit streams. The test of source rates also records 32-bit integers, but looks
    // only at frame counts and timescales.
    if (a->mFormatFlags & kAudioFormatFlagIsFloat) {
      const auto* f = reinterpret_cast<const float*>(bytes.data());
      pcm.insert(pcm.end(), f, f + bytes.size() / 4);
    } else {
      const auto* i = reinterpret_cast<const int16_t*>(bytes.data());
      // Scales to -1 up to just under 1: -32768 becomes -1.0 and 16384 becomes 0.5.
      for (size_t k = 0; k < bytes.size() / 2; ++k) pcm.push_back(float(i[k]) / 32768.f);
    }
    samples.push_back(s);
    // Pushed together with the sample under one lock, so the same index in both vectors belongs to
    // the same buffer.
    receivedAt.push_back(monotonicSeconds());
    frames += s->numSamples();
  }
};

CaptureDeviceFormatPtr pcmFormat(double rate, uint32_t channels, uint32_t bits, uint32_t flags) {
  auto f = std::make_shared<CaptureDeviceFormat>();
  f->mediaType = MediaType::audio;
  f->formatDescription = FormatDescription::makeAudio(audiocheck::pcmFormat(rate, channels, bits, flags));
  return f;
}

TEST(PulseMicrophoneBackend, ListsSourcesThatAreNotMonitors) {
  REQUIRE_DESKTOP();
  PulseMicrophoneBackend backend;
  const auto devices = backend.devices();
  auto mic = find(devices, "brevant_mic");
  ASSERT_TRUE(mic);
  EXPECT_TRUE(find(devices, "brevant_silence"));
  // The server names a sink's monitor source after the sink with ".monitor" added; such a source
  // carries what is being played, not a microphone.
  for (const auto& d : devices) EXPECT_EQ(d->uniqueID().find(".monitor"), std::string::npos) << d->uniqueID();

  EXPECT_EQ(mic->localizedName(), "Brevant_Microphone");
  EXPECT_EQ(mic->mediaType(), MediaType::audio);
  EXPECT_TRUE(mic->isConnected());
  EXPECT_FALSE(mic->isSuspended());  // idle, and so suspended by the server: still a working microphone
  ASSERT_EQ(mic->formats().size(), 3u);  // its own, then the other rates the engine records at
  const auto* asbd = mic->formats()[0]->formatDescription->audioStreamBasicDescription();
  ASSERT_TRUE(asbd);
  EXPECT_EQ(*asbd, audiocheck::pcmFormat(48000, 2, 16, kAudioFormatFlagIsSignedInteger));
  EXPECT_EQ(mic->activeFormat(), mic->formats()[0]);
  EXPECT_EQ(backend.deviceWithUniqueID("brevant_mic")->uniqueID(), "brevant_mic");
  // Filtered in the lookup as well as in the list: a monitor asked for by its exact name is not
  // found.
  EXPECT_EQ(backend.deviceWithUniqueID("brevant_sink.monitor"), nullptr);

  // Configuration: only the formats offered (an equal description will do), only while locked.
  EXPECT_THROW(mic->setActiveFormat(mic->formats()[0]), PlatformException);
  mic->lockForConfiguration();
  // A new object that only equals the offered format. The device then reports its own object, the
  // third in the list: 48000, 44100, 16000 Hz.
  mic->setActiveFormat(pcmFormat(16000, 2, 16, kAudioFormatFlagIsSignedInteger));
  EXPECT_EQ(mic->activeFormat(), mic->formats()[2]);
  mic->setActiveFormat(mic->formats()[0]);
  EXPECT_EQ(mic->activeFormat(), mic->formats()[0]);
  // Both are refused while the lock is held: 96000 Hz is not among the offered rates, and 44100 Hz
  // is, but not with one channel.
  EXPECT_THROW(mic->setActiveFormat(pcmFormat(96000, 2, 16, kAudioFormatFlagIsSignedInteger)), PlatformException);
  EXPECT_THROW(mic->setActiveFormat(pcmFormat(44100, 1, 16, kAudioFormatFlagIsSignedInteger)),
               PlatformException);
  EXPECT_THROW(mic->setActiveFormat(nullptr), PlatformException);
  mic->unlockForConfiguration();
}

// A source offers its own sample spec where the engine records at that rate and channel count, then
// each other rate the engine records at (48000, 44100, 16000 Hz) at 16 bits and its own channel count:
// the server resamples, so sources of any rate are microphones.
TEST(PulseMicrophoneBackend, SourcesOfAnyRateOfferTheRatesTheEngineRecords) {
  REQUIRE_DESKTOP();
  const uint32_t integer = kAudioFormatFlagIsSignedInteger, real = kAudioFormatFlagIsFloat;
  struct Expected {
    double rate;
    uint32_t bits, flags;
  };
  struct Case {
    std::string args;
    uint32_t channels;
    std::vector<Expected> formats;
  };
  // The order matters. A 44100 Hz float source gives its own spec first, then 48000 and 16000 Hz
  // at 16 bits, without 44100 again. A 96000 Hz source cannot give its own spec and gets the three
  // rates alone.
  const Case cases[] = {
      {"rate=96000 channels=2", 2, {{48000, 16, integer}, {44100, 16, integer}, {16000, 16, integer}}},
      {"rate=32000 channels=1", 1, {{48000, 16, integer}, {44100, 16, integer}, {16000, 16, integer}}},
      {"rate=44100 channels=2 format=float32le",
       2,
       {{44100, 32, real}, {48000, 16, integer}, {16000, 16, integer}}},
      {"rate=16000 channels=8 format=s32le",
       8,
       {{16000, 32, integer}, {48000, 16, integer}, {44100, 16, integer}}},
      {"rate=48000 channels=9", 9, {}},  // more channels than the engine records
  };
  PulseMicrophoneBackend backend;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The process id keeps test processes that share one sound server from using the same source
    // name.
    const std::string name = "brevant_rates_" + std::to_string(getpid());
    // Lives for one turn of the loop, so the source is unloaded before the next case loads another
    // under the same name.
    PulseModule module("module-null-source source_name=" + name + " " + c.args);
    auto mic = backend.deviceWithUniqueID(name);
    ASSERT_TRUE(mic);
    const auto formats = mic->formats();
    ASSERT_EQ(formats.size(), c.formats.size());
    for (size_t i = 0; i < formats.size(); ++i) {
      const auto* asbd = formats[i]->formatDescription->audioStreamBasicDescription();
      ASSERT_TRUE(asbd);
      EXPECT_EQ(*asbd,
                audiocheck::pcmFormat(c.formats[i].rate, c.channels, c.formats[i].bits, c.formats[i].flags))
          << "format " << i;
    }
    // A source with too many channels is still found by its id, but it has no active format and
    // does not open.
    if (formats.empty()) {
      EXPECT_EQ(mic->activeFormat(), nullptr);
      EXPECT_THROW(mic->openStream({nullptr}), PlatformException);
      continue;
    }
    EXPECT_EQ(mic->activeFormat(), formats[0]);
    // Every format records, at its own rate.
    for (const auto& format : formats) {
      const double rate = format->formatDescription->audioStreamBasicDescription()->mSampleRate;
      SCOPED_TRACE(rate);
      // Declared before the stream, which is therefore destroyed first: the callback holds a
      // reference to this recording.
      Recording rec;
      auto stream = mic->openStream({format});
      stream->start([&](const SampleBufferPtr& s) { rec.add(s); }, [](const Error&) {});
      // A tenth of a second of sound, which is 4800 frames at 48000 Hz.
      ASSERT_TRUE(eventually([&] { return rec.frames > size_t(rate / 10); }));
      stream->stop();
      std::lock_guard lock(rec.mutex);
      // The times count in frames of the recorded rate, not of the source's own, which shows that
      // the asked rate reached the stream.
      EXPECT_EQ(rec.samples.front()->presentationTimeStamp().timescale, int32_t(rate));
    }
  }
}

TEST(PulseMicrophoneBackend, LoadingAndUnloadingASourceCallsTheObservers) {
  REQUIRE_DESKTOP();
  PulseMicrophoneBackend backend;
  std::atomic<int> changes{0};
  const auto token = backend.addChangeObserver([&] { ++changes; });
  ASSERT_EQ(find(backend.devices(), "brevant_plugged"), nullptr);

  PulseModule module("module-null-source source_name=brevant_plugged rate=44100 channels=1");
  ASSERT_TRUE(eventually([&] { return changes > 0; }));
  auto plugged = find(backend.devices(), "brevant_plugged");
  ASSERT_TRUE(plugged);
  EXPECT_TRUE(plugged->isConnected());
  EXPECT_EQ(plugged->formats()[0]->formatDescription->audioStreamBasicDescription()->mSampleRate, 44100);

  // Loading may have caused more than one call, so the unloading is awaited as growth over this
  // count and not as a fixed number.
  const int before = changes;
  module.unload();
  ASSERT_TRUE(eventually([&] { return changes > before; }));
  EXPECT_EQ(find(backend.devices(), "brevant_plugged"), nullptr);
  // The object from the earlier scan outlives its source: it reports the loss and refuses both
  // configuration and opening.
  EXPECT_FALSE(plugged->isConnected());
  EXPECT_THROW(plugged->lockForConfiguration(), PlatformException);
  EXPECT_THROW(plugged->openStream({plugged->activeFormat()}), PlatformException);

  backend.removeChangeObserver(token);
  const int after = changes;
  PulseModule again("module-null-source source_name=brevant_plugged");
  // Waits until the source is really listed, so that the unchanged count below does not merely
  // mean that nothing had happened yet.
  ASSERT_TRUE(eventually([&] { return find(backend.devices(), "brevant_plugged") != nullptr; }));
  again.unload();
  EXPECT_EQ(changes, after);
}

// A 1 kHz tone played into a sink comes back from a microphone over the sink's monitor (the test
// desktop's brevant_mic, made here for this test alone so that other tests' sounds stay out) at its
// frequency and level, in buffers that follow each other without gaps on the engine clock.
TEST(PulseMicrophoneBackend, ATonePlayedIntoTheSinkComesBackThroughARecordStream) {
  REQUIRE_DESKTOP();
  struct Case {
    double rate;
    uint32_t channels, bits, flags;
  };
  // The first case records in the sink's own format. The second makes the server resample to 44100
  // Hz, mix down to one channel and convert to float.
  const Case cases[] = {{48000, 2, 16, kAudioFormatFlagIsSignedInteger}, {44100, 1, 32, kAudioFormatFlagIsFloat}};
  audiocheck::DesktopSinkLock sinkLock;
  testing::TempDir dir;
  const std::string tone = dir.file("tone.raw");
  {
    // Two seconds of a stereo 1 kHz sine at amplitude 0.5, the reference for the level check
    // below.
    const auto pcm = audiocheck::sineS16(48000 * 2, 2, 48000, 1000, 0.5);
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the player reads it.
    std::ofstream(tone, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
  }
  const std::string sinkName = "brevant_tone_sink_" + std::to_string(getpid());
  const std::string micName = "brevant_tone_mic_" + std::to_string(getpid());
  // The sink has to exist first, since the remapped source names its monitor as master.
  // Destruction runs the other way and unloads the source before the sink.
  PulseModule sink("module-null-sink sink_name=" + sinkName + " rate=48000 channels=2");
  PulseModule remap("module-remap-source master=" + sinkName + ".monitor source_name=" + micName);
  PulseMicrophoneBackend backend;
  auto mic = backend.deviceWithUniqueID(micName);
  ASSERT_TRUE(mic);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    Recording rec;
    auto stream = mic->openStream({pcmFormat(c.rate, c.channels, c.bits, c.flags)});
    std::atomic<int> errors{0};
    stream->start([&](const SampleBufferPtr& s) { rec.add(s); }, [&](const Error&) { ++errors; });
    std::string out;
    // Recording is already running when the player starts, so the tone's beginning cannot be
    // missed; the recording then has quiet stretches around the tone.
    ASSERT_EQ(runCommand("pacat --raw -d " + sinkName + " --rate=48000 --channels=2 --format=s16le " + tone, &out), 0)
        << out;
    // Longer than the two seconds of tone: 120000 frames at 48000 Hz.
    ASSERT_TRUE(eventually([&] { return rec.frames > size_t(c.rate * 2.5); }));
    stream->stop();
    // Taken right after the stop and compared at the end of the case, so a buffer delivered late
    // shows as a difference.
    const size_t framesAtStop = rec.frames;
    EXPECT_EQ(errors, 0);

    std::lock_guard lock(rec.mutex);
    const int ch = int(c.channels);
    const size_t total = rec.pcm.size() / c.channels;
    // The tone's middle: the loudest stretch, found by RMS over 10 ms blocks.
    const size_t block = size_t(c.rate / 100);
    // A sine of amplitude 0.5 has an RMS of about 0.35, so 0.2 separates the tone from silence.
    std::vector<size_t> loud;
    for (size_t f = 0; f + block <= total; f += block)
      if (audiocheck::rms(rec.pcm, ch, 0, f, block) > 0.2) loud.push_back(f);
    // More than 100 blocks is over a second of tone. The middle entry then has at least 50 blocks
    // before it, 0.5 s, so going back half a window, 0.25 s, cannot wrap the unsigned index below
    // zero.
    ASSERT_GT(loud.size(), 100u) << "the tone was not heard";
    const size_t window = size_t(c.rate / 2);  // 0.5 s: a whole number of 1 kHz periods
    const size_t from = loud[loud.size() / 2] - window / 2;
    const double level = audiocheck::toneAmplitude(rec.pcm, ch, 0, int(c.rate), 1000, from, window);
    // Within 1 dB of the played level, which lets the amplitude lie between about 0.446 and 0.561.
    EXPECT_NEAR(20 * std::log10(level / 0.5), 0, 1.0) << "level " << level;
    // The window also holds a whole number of 1100 Hz periods, 550, so a clean 1 kHz tone adds
    // next to nothing here; gaps or a wrong rate would spread energy to it.
    EXPECT_LT(audiocheck::toneAmplitude(rec.pcm, ch, 0, int(c.rate), 1100, from, window), 0.01);
    if (ch == 2) {
      EXPECT_NEAR(audiocheck::toneAmplitude(rec.pcm, ch, 1, int(c.rate), 1000, from, window), level, 0.01);
    }

    // Times: on the engine clock, never after the sample arrived, buffers joined end to start.
    size_t joined = 0;
    for (size_t i = 0; i < rec.samples.size(); ++i) {
      const auto& s = rec.samples[i];
      EXPECT_EQ(s->presentationTimeStamp().timescale, int32_t(c.rate));
      EXPECT_EQ(s->duration(), MediaTime(int64_t(s->numSamples()), int32_t(c.rate)));
      const double pts = s->presentationTimeStamp().seconds();
      // A buffer may claim to start at most 1 ms after its arrival, which allows for rounding, and
      // less than half a second before it.
      EXPECT_LE(pts, rec.receivedAt[i] + 0.001);
      EXPECT_GT(pts, rec.receivedAt[i] - 0.5);
      if (i > 0 && rec.samples[i - 1]->presentationTimeStamp() + rec.samples[i - 1]->duration() ==
                       s->presentationTimeStamp())
        ++joined;
    }
    // The first buffer has none before it to join, and a few breaks are allowed: of 100 buffers,
    // 90 must start exactly where the one before ended.
    EXPECT_GE(joined, rec.samples.size() * 9 / 10);
    EXPECT_EQ(rec.frames, framesAtStop);  // nothing after stop
  }
}

TEST(PulseMicrophoneBackend, ASourceUnloadedMidStreamEndsInTheGraphsRuntimeError) {
  REQUIRE_DESKTOP();
  PulseModule module(
      "module-remap-source master=brevant_sink.monitor source_name=brevant_unplugged");
  PulseMicrophoneBackend backend;
  auto mic = backend.deviceWithUniqueID("brevant_unplugged");
  ASSERT_TRUE(mic);

  CaptureGraph graph;
  graph.addInput(CaptureDeviceInput::make(mic));
  auto output = std::make_shared<CaptureAudioDataOutput>();
  Recording rec;
  output->setSampleBufferDelegate([&](const SampleBufferPtr& s) { rec.add(s); },
                                  DispatchQueue::makeSerial("test.audio"));
  graph.addOutput(output);
  std::mutex mutex;
  std::vector<Error> errors;
  // The handler and the test's polling run at the same time, so both take the mutex around errors.
  graph.setRuntimeErrorHandler([&](const Error& e) {
    std::lock_guard lock(mutex);
    errors.push_back(e);
  });
  graph.startRunning();
  // Unloading waits until sound has flowed, so the error comes from a running stream and not from
  // a failed start.
  ASSERT_TRUE(eventually([&] { return rec.frames > 4800; }));
  module.unload();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !errors.empty();
  }));
  {
    std::lock_guard lock(mutex);
    // Exactly one error for one loss. ASSERT, because the checks below read errors[0].
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].domain(), CaptureErrorDomain);
    EXPECT_EQ(errors[0].code(), kCaptureErrorDeviceWasDisconnected);
    EXPECT_NE(errors[0].localizedDescription().find("brevant_unplugged"), std::string::npos);
  }
  EXPECT_FALSE(mic->isConnected());
  // Ends delivery before the locals go: rec, mutex and errors were declared after the graph, are
  // destroyed before it, and are used by its handlers.
  graph.stopRunning();
}

TEST(PulseMicrophoneBackend, StreamsThatCannotBeRecordedFailToOpen) {
  REQUIRE_DESKTOP();
  PulseMicrophoneBackend backend;
  auto mic = backend.deviceWithUniqueID("brevant_mic");
  ASSERT_TRUE(mic);
  auto aac = std::make_shared<CaptureDeviceFormat>();
  aac->mediaType = MediaType::audio;
  AudioStreamBasicDescription a;
  a.mSampleRate = 48000;
  a.mFormatID = kAudioFormatMPEG4AAC;
  a.mChannelsPerFrame = 2;
  aac->formatDescription = FormatDescription::makeAudio(a);
  // The media type stays at its default; the video format description is what makes this format
  // wrong for a microphone.
  auto video = std::make_shared<CaptureDeviceFormat>();
  video->formatDescription = FormatDescription::makeVideo(kCVPixelFormatType_32BGRA, 64, 64);
  EXPECT_THROW(mic->openStream({aac}), PlatformException);
  EXPECT_THROW(mic->openStream({video}), PlatformException);
  // Linear PCM like the formats on offer, but with a sample size, and in the next line a rate,
  // that cannot be recorded.
  EXPECT_THROW(mic->openStream({pcmFormat(48000, 2, 24, kAudioFormatFlagIsSignedInteger)}), PlatformException);
  EXPECT_THROW(mic->openStream({pcmFormat(0, 2, 16, kAudioFormatFlagIsSignedInteger)}), PlatformException);

  // A source that went away between the scan and the opening.
  auto gone = [&] {
    PulseModule module("module-null-source source_name=brevant_short_lived");
    auto d = backend.deviceWithUniqueID("brevant_short_lived");
    EXPECT_TRUE(d);
    return d;
  }();
  ASSERT_TRUE(gone);
  EXPECT_THROW(gone->openStream({gone->activeFormat()}), PlatformException);
}

// Each wait on the server ends when what it waits for does, not when its bound passes: on a loop
// whose waits would last ten minutes, far past this test's own limit, the connection, the lists, the
// openings, the starts and the stops of two streams end in a moment.
TEST(PulseMainLoop, EveryWaitEndsWithWhatItWaitsFor) {
  REQUIRE_DESKTOP();
  constexpr double kLoopWaitSeconds = 600;
  constexpr auto kTestLimit = std::chrono::seconds(60);
  auto loop = std::make_shared<PulseMainLoop>("", kLoopWaitSeconds);
  std::promise<std::string> outcome;
  auto finished = outcome.get_future();
  // The worker owns a share of the loop and the promise, and refers to no locals of the test,
  // because it may be left running after the test has returned. It hands back a text, empty for
  // success.
  std::thread worker([loop, outcome = std::move(outcome)]() mutable {
    std::string failure;
    try {
      PulseMicrophoneBackend backend(loop);
      const auto token = backend.addChangeObserver([] {});
      // The second round opens a new stream on the same connection after the first has stopped, so
      // a stop that left something behind would show.
      for (int round = 0; round < 2 && failure.empty(); ++round) {
        auto mic = backend.deviceWithUniqueID("brevant_mic");
        if (!mic) {
          failure = "no brevant_mic";
          break;
        }
        std::atomic<size_t> frames{0};
        auto stream = mic->openStream({mic->activeFormat()});
        stream->start([&](const SampleBufferPtr& s) { frames += s->numSamples(); }, [](const Error&) {});
        // Only notes the failure, so that the stream is still stopped; the loop's condition then
        // ends the rounds.
        if (!eventually([&] { return frames > 0; })) failure = "no samples";
        stream->stop();
      }
      backend.removeChangeObserver(token);
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would end the whole program, so it becomes the
      // outcome's text.
      failure = e.what();
    }
    // The backend was destroyed at the end of the try block, so its teardown falls under the time
    // limit too.
    outcome.set_value(failure);
  });
  // Joining a stuck worker would sit out the same ten minutes, and destroying a joinable
  // std::thread ends the program, so on a timeout it is detached.
  if (finished.wait_for(kTestLimit) != std::future_status::ready) {
    worker.detach();  // still in a wait that nothing ends
    FAIL() << "a wait on the server sat out its bound";
  }
  worker.join();
  EXPECT_EQ(finished.get(), "");
}

TEST(PulseMainLoop, OneLoopPerServerWhileItHasUsers) {
  // Nothing listens at these addresses, yet a loop is handed out: sharing goes by the address and
  // does not need a connection.
  auto a = PulseMainLoop::shared("unix:/nonexistent/a");
  auto b = PulseMainLoop::shared("unix:/nonexistent/a");
  auto c = PulseMainLoop::shared("unix:/nonexistent/c");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Watches the loop without being one of its users, so dropping a and b leaves none.
  std::weak_ptr<PulseMainLoop> weak = a;
  a.reset();
  b.reset();
  EXPECT_TRUE(weak.expired());  // the last user took the loop with it
  // The expired entry does not stand in the way: the same address gets a new loop.
  EXPECT_TRUE(PulseMainLoop::shared("unix:/nonexistent/a"));
}

// Accepts all levels but counts only warnings that contain "no sound server", so other messages
// logged meanwhile do not disturb the count.
struct WarningCounter : LogSink {
  std::atomic<int> warnings{0};
  bool enabled(LogLevel) const noexcept override { return true; }
  void write(LogLevel level, std::string_view message, std::string_view, int, std::string_view) override {
    if (level == LogLevel::warning && message.find("no sound server") != std::string_view::npos) ++warnings;
  }
};

TEST(PulseMicrophoneBackend, WithoutAServerTheListIsEmptyWithOneWarning) {
  WarningCounter counter;
  // Installed before the backend exists, to catch its first warning, and taken out after the inner
  // block has destroyed the backend, because the counter is a local of this test.
  setLogSink(&counter);
  {
    testing::TempDir dir;
    // A socket path in a fresh folder where nothing was created, so connecting must fail.
    PulseMicrophoneBackend backend("unix:" + dir.file("no-server"));
    std::atomic<int> changes{0};
    const auto token = backend.addChangeObserver([&] { ++changes; });
    EXPECT_TRUE(backend.devices().empty());
    EXPECT_TRUE(backend.devices().empty());
    // The third failed request for devices; together with the two lists above it may cause one
    // warning, not three.
    EXPECT_EQ(backend.deviceWithUniqueID("brevant_mic"), nullptr);
    backend.removeChangeObserver(token);
    EXPECT_EQ(changes, 0);
  }
  setLogSink(nullptr);
  EXPECT_EQ(counter.warnings, 1);
}

}  // namespace
}  // namespace brevant
