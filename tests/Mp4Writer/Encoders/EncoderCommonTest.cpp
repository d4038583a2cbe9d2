// The encoder base: segment bookkeeping, time translation, the append step's error path, the order of
// steps on the worker queue and the gap limit setting.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Mp4Writer/Encoders/EncoderCommon.h"
#include "Platform/Media/FourCC.h"
#include "Utils/EngineError.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"
#include "support/AudioCheck.h"

namespace brevant {
namespace {

// Collects what reaches a sample callback (called on the worker queue; read after a queue sync).
struct CallbackLog {
  // Held while the callback adds a call. The tests read `calls` without it, which works only once
  // a drain or a waited step has put the queue's work behind them.
  std::mutex mutex;
  std::vector<std::pair<std::optional<Error>, SampleBufferPtr>> calls;
  // The returned closure keeps a bare pointer to this log, so the log must outlive the encoder
  // that holds the closure.
  EncoderSampleCallback callback() {
    return [this](std::optional<Error> e, SampleBufferPtr s) {
      std::lock_guard lock(mutex);
      calls.emplace_back(std::move(e), std::move(s));
    };
  }
};

// Records every hook call with the state it saw.
class ProbeEncoder final : public Encoder {
 public:
  // One append as the hook saw it: the translated time, and the last input end as it stood before
  // the base moved it on for this sample.
  struct AppendSeen {
    MediaTime time;
    MediaTime lastInputDuringCall;
  };
  ProbeEncoder(std::string name, EncoderSampleCallback cb) : Encoder(std::move(name), std::move(cb)) {}

  std::string getDerivedType() const override { return "probe"; }
  void handleStart() override { note("start"); }
  void handleStop() override { note("stop"); }
  void handleShutdown() override { note("shutdown"); }
  // Records the call before it throws, so a refused sample still counts in `appends`; the tests
  // rely on that to tell a refusal from a drop.
  void handleAppend(const SampleBufferPtr&, const MediaTime& t) override {
    note("append");
    appends.push_back({t, _lastInputSampleTime});
    if (failAppends) throw EngineError::unspecified("refused");
  }

  std::vector<std::string> events;
  std::vector<AppendSeen> appends;
  bool failAppends = false;
  // Sticky: one hook call off the worker queue leaves it false for the rest of the test.
  bool allOnWorkerQueue = true;

 private:
  void note(const char* what) {
    allOnWorkerQueue = allOnWorkerQueue && _workerQueue->isCurrent();
    events.emplace_back(what);
  }
};

// The base alone: every hook is left as the base defines it.
class BareEncoder final : public Encoder {
 public:
  BareEncoder(std::string name, EncoderSampleCallback cb) : Encoder(std::move(name), std::move(cb)) {}
};

// Builds a silent buffer of 4 bytes per frame. The single timing entry gives the duration of one
// frame, so 480 frames last 480/48000 = 0.01 s. Without a format the buffer is still made, which
// lets a test reach the base's own check.
SampleBufferPtr pcmSample(const MediaTime& pts, int64_t frames, bool withFormat = true) {
  const AudioStreamBasicDescription a = audiocheck::pcmFormat(48000, 2);
  auto block = BlockBuffer::make(std::vector<uint8_t>(size_t(frames) * 4, 0));
  return SampleBuffer::make(block, withFormat ? FormatDescription::makeAudio(a) : nullptr, size_t(frames),
                            {{MediaTime(1, 48000), pts, MediaTime::invalid()}});
}

// Blocks until the steps queued so far have run, by syncing an empty block behind them. Steps
// queued later are not covered.
void drain(const EncoderPtr& e) {
  e->workerQueue()->sync([] {});
}

std::string description(const Error& e) {
  return e.localizedDescription();
}

class EncoderBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { encoder = std::make_shared<ProbeEncoder>("talk.mp4_probe", log.callback()); }
  void TearDown() override {
    // The settings instance is static and outlasts the fixture, so a value left here would reach
    // the next test.
    GlobalSettings::setInstance(Value::object());
    // Every line written before the test ends: the process may exit right after it.
    Log::flushForTesting();
  }

  // Declared before `encoder` so that it is destroyed after it; the encoder's callback points into
  // this log.
  CallbackLog log;
  std::shared_ptr<ProbeEncoder> encoder;
};

TEST_F(EncoderBaseTest, QueueIsNamedAfterTheEncoder) {
  EXPECT_EQ(encoder->workerQueue()->label(), "com.tesmora.brevant.encoder.talk.mp4_probe");
  EXPECT_EQ(encoder->name(), "talk.mp4_probe");
}

TEST_F(EncoderBaseTest, AppendBeforeStartAndAfterStopIsDroppedSilently) {
  encoder->append(pcmSample(MediaTime(0, 48000), 480));
  drain(encoder);
  encoder->start(MediaTime(0, 48000), MediaTime::zero(), MediaTime::zero()).wait();
  encoder->stop().wait();
  encoder->append(pcmSample(MediaTime(480, 48000), 480));
  drain(encoder);
  EXPECT_TRUE(encoder->appends.empty());
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(encoder->events, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(EncoderBaseTest, TranslatesOntoTheFileTimeLineAndTracksTheLastInputEnd) {
  // The base computes sample time - S + D. A sample at 12 s gives 12 - 10 + 3 = 5 s in the file,
  // and its end, 5 + 0.04 = 5.04 s, becomes the new last input end. L only seeds that end and
  // plays no part in the translation.
  const MediaTime S = MediaTime(10 * 48000, 48000);  // capture clock
  const MediaTime D = MediaTime(3, 1);               // file time of the segment's start
  const MediaTime L = MediaTime(1500, 1000);         // what the track already holds
  encoder->start(S, D, L).wait();
  encoder->workerQueue()->sync([&] {
    EXPECT_EQ(encoder->startTime(), std::optional<MediaTime>(S));
    EXPECT_EQ(encoder->sessionDuration(), D);
    EXPECT_EQ(encoder->lastInputSampleTime(), L);
  });
  // 2 s after the start, 0.04 s long (1920 frames at 48 kHz).
  encoder->append(pcmSample(S + MediaTime(2, 1), 1920));
  drain(encoder);
  ASSERT_EQ(encoder->appends.size(), 1u);
  EXPECT_EQ(encoder->appends[0].time, D + MediaTime(2, 1));
  // Still the value given to start: the base moves the last input end on only after the hook
  // returns.
  EXPECT_EQ(encoder->appends[0].lastInputDuringCall, L);
  encoder->workerQueue()->sync([&] { EXPECT_EQ(encoder->lastInputSampleTime(), MediaTime(5040, 1000)); });
  // A sample earlier than the start is not clamped.
  encoder->append(pcmSample(S - MediaTime(1, 1), 480));
  drain(encoder);
  ASSERT_EQ(encoder->appends.size(), 2u);
  // 9 - 10 + 3 = 2 s, which lies before the previous sample; the base passes it on all the same.
  EXPECT_EQ(encoder->appends[1].time, MediaTime(2, 1));
  EXPECT_TRUE(log.calls.empty());
}

TEST_F(EncoderBaseTest, FailedSamplesGoToTheCallbackAndLeaveTheLastInputEnd) {
  encoder->start(MediaTime::zero(), MediaTime::zero(), MediaTime::zero()).wait();
  encoder->append(pcmSample(MediaTime(0, 48000), 480));  // ends at 0.01
  // Set through the queue, so the first append has already run with the flag off and the next ones
  // see it on, with no race on the plain bool.
  encoder->workerQueue()->sync([&] { encoder->failAppends = true; });
  encoder->append(pcmSample(MediaTime(480, 48000), 480));
  encoder->append(pcmSample(MediaTime(960, 48000), 480, /*withFormat=*/false));
  drain(encoder);
  encoder->workerQueue()->sync([&] {
    // Neither failed sample moved the end: it stays at 480/48000, where the first one finished,
    // not at 960 or 1440.
    EXPECT_EQ(encoder->lastInputSampleTime(), MediaTime(480, 48000));
    encoder->failAppends = false;
  });
  encoder->append(pcmSample(MediaTime(1440, 48000), 480));
  drain(encoder);

  // The sample without format description never reached handleAppend.
  ASSERT_EQ(encoder->appends.size(), 3u);
  // Index 2 is the sample at 1440, since the refused one took index 1.
  EXPECT_EQ(encoder->appends[2].lastInputDuringCall, MediaTime(480, 48000));
  ASSERT_EQ(log.calls.size(), 2u);
  ASSERT_TRUE(log.calls[0].first);
  EXPECT_EQ(description(*log.calls[0].first), "refused");
  EXPECT_EQ(log.calls[0].second, nullptr);
  ASSERT_TRUE(log.calls[1].first);
  EXPECT_EQ(description(*log.calls[1].first), "CMSampleBufferGetFormatDescription");
  EXPECT_EQ(log.calls[1].first->domain(), EngineError::domain());
}

// Shutdown takes away the callback but not the start time, so a later append still reaches the
// hook and its error goes nowhere.
TEST_F(EncoderBaseTest, AfterShutdownFailuresReachNoCallback) {
  encoder->start(MediaTime::zero(), MediaTime::zero(), MediaTime::zero()).wait();
  encoder->shutdown().wait();
  encoder->workerQueue()->sync([&] { encoder->failAppends = true; });
  encoder->append(pcmSample(MediaTime(0, 48000), 480));
  drain(encoder);
  // Shows that the hook did run and throw; without this, an empty log could also mean the sample
  // was dropped.
  EXPECT_EQ(encoder->appends.size(), 1u);
  EXPECT_TRUE(log.calls.empty());
  encoder->workerQueue()->sync([&] { EXPECT_TRUE(encoder->startTime().has_value()); });
}

TEST_F(EncoderBaseTest, StepsRunOnTheWorkerQueueInCallOrder) {
  // The promise is not waited for, so the steps pile up and their order rests on the queue alone.
  encoder->start(MediaTime::zero(), MediaTime::zero(), MediaTime::zero());
  for (int i = 0; i < 50; ++i) encoder->append(pcmSample(MediaTime(480 * i, 48000), 480));
  auto stopped = encoder->stop();
  // Queued between the stop and the next start: dropped.
  encoder->append(pcmSample(MediaTime(480 * 50, 48000), 480));
  auto restarted = encoder->start(MediaTime(100, 1), MediaTime(7, 1), MediaTime(7, 1));
  // Translated with the new segment's values: 101 - 100 + 7 = 8 s.
  encoder->append(pcmSample(MediaTime(101, 1), 480));
  stopped.wait();
  restarted.wait();
  drain(encoder);

  // Start, 50 appends, stop, start and one append make 54, so the stop sits at index 51. The
  // sample queued between the segments would make it 55.
  ASSERT_EQ(encoder->events.size(), 54u);
  EXPECT_EQ(encoder->events.front(), "start");
  EXPECT_EQ(encoder->events[51], "stop");
  EXPECT_EQ(encoder->events[52], "start");
  EXPECT_EQ(encoder->events[53], "append");
  ASSERT_EQ(encoder->appends.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(encoder->appends[i].time, MediaTime(480 * i, 48000));
  // New segment: new start time and offset.
  EXPECT_EQ(encoder->appends[50].time, MediaTime(8, 1));
  EXPECT_EQ(encoder->appends[50].lastInputDuringCall, MediaTime(7, 1));
  EXPECT_TRUE(encoder->allOnWorkerQueue);
}

TEST_F(EncoderBaseTest, BaseHooksAreNotImplemented) {
  // Hides the fixture's probe encoder, whose overridden hooks would not fail.
  auto encoder = std::make_shared<BareEncoder>("bare", log.callback());
  EXPECT_EQ(encoder->getDerivedType(), "");
  // Waiting on the promise rethrows the hook's error. A promise that is fulfilled instead is
  // recorded as a failure and the test goes on.
  auto expectNotImplemented = [](Promise<void> p) {
    try {
      p.wait();
      ADD_FAILURE() << "fulfilled";
    } catch (const Error& e) {
      EXPECT_EQ(e.localizedDescription(), "not implemented");
    }
  };
  expectNotImplemented(encoder->start(MediaTime(1, 1), MediaTime(2, 1), MediaTime(3, 1)));
  // The fields set before the hook keep their values.
  encoder->workerQueue()->sync([&] {
    EXPECT_EQ(encoder->startTime(), std::optional<MediaTime>(MediaTime(1, 1)));
    EXPECT_EQ(encoder->lastInputSampleTime(), MediaTime(3, 1));
  });
  // The failed start left its start time set, so this sample is not dropped but gets as far as the
  // unimplemented hook.
  encoder->append(pcmSample(MediaTime(1, 1), 480));
  drain(encoder);
  expectNotImplemented(encoder->stop());
  expectNotImplemented(encoder->shutdown());
  // Only the append reports through the callback; the errors of start, stop and shutdown travel in
  // their promises.
  ASSERT_EQ(log.calls.size(), 1u);
  ASSERT_TRUE(log.calls[0].first);
  EXPECT_EQ(log.calls[0].first->localizedDescription(), "not implemented");
}

TEST_F(EncoderBaseTest, TranslationWithoutStartFails) {
  auto encoder = std::make_shared<BareEncoder>("bare", nullptr);
  try {
    // Called directly, not through append, so the error reaches the caller and the null callback
    // is not involved.
    encoder->translateSampleTime(MediaTime(1, 1));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.localizedDescription(), "start not called");
  }
}

TEST_F(EncoderBaseTest, MaxAllowedPaddingFollowsTheSetting) {
  // An absent key or a string, even "2.5", gives the default of 5 s. Numbers become whole
  // milliseconds: 2.5 gives 2500, while 0.0004 s is 0.4 ms and ends up as 0.
  struct Case {
    Value setting;  // null: key absent
    MediaTime expected;
  };
  const Case cases[] = {
      {Value(), MediaTime(5000, 1000)},    {Value(2.5), MediaTime(2500, 1000)},
      {Value(7), MediaTime(7000, 1000)},   {Value("2.5"), MediaTime(5000, 1000)},
      {Value(0.0004), MediaTime(0, 1000)},
  };
  // One encoder serves all the cases, so the limit has to be read from the settings at each call,
  // not kept from construction.
  auto encoder = std::make_shared<BareEncoder>("bare", nullptr);
  for (const Case& c : cases) {
    Value settings = Value::object();
    // A null case leaves the key out altogether instead of storing a null under it.
    if (!c.setting.is_null()) settings["maxPaddedDurationSec"] = c.setting;
    GlobalSettings::setInstance(settings);
    const MediaTime got = encoder->maxAllowedPadding();
    // Value and timescale are compared apart, so an equal time at another timescale would fail.
    EXPECT_EQ(got.value, c.expected.value) << c.setting.dump();
    EXPECT_EQ(got.timescale, 1000) << c.setting.dump();
  }
  GlobalSettings::setInstance(Value::object());
}

}  // namespace
}  // namespace brevant
