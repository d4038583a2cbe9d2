// Video encoder set-up and control: creation from the video settings and its failures, the hardware
// write-back, the key-frame period and frame duration, stop (nothing held back, the session kept) and
// shut-down.
#include "Mp4Writer/Encoders/VideoEncoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <thread>

#include "Utils/EngineError.h"
#include "VideoEncoderTestSupport.h"

namespace brevant {
namespace {

using namespace videotest;

// One row of the failure table. The message is compared whole with the thrown error and is also
// looked for as the tail of a log line, so it must match the encoder's wording letter for letter.
struct BadSettingsCase {
  const char* name;
  Value settings;          // null: no settings object at all
  const char* message;     // the error's text
  int64_t underlyingCode;  // OS status below the error, 0 when none
};

// The test framework finds this overload by argument-dependent lookup, so a failing case is
// reported by its name instead of a dump of the struct's bytes. It must stay in the namespace of
// the struct.
void PrintTo(const BadSettingsCase& c, std::ostream* os) {
  *os << c.name;
}

// Starts from settings that work and changes a single entry, so a row fails for that one reason. A
// null value removes the key; a key that is present but null cannot be built this way.
Value withEntry(const char* key, Value value) {
  Value s = videoSettings()->m_dict;
  if (value.is_null())
    s.erase(key);
  else
    s[key] = std::move(value);
  return s;
}

// The same idea one level deeper: the change is made among the compression properties, which are
// then wrapped in otherwise working settings. Here a null would be stored under the key, not
// remove it as in withEntry.
Value withProperty(const char* key, Value value) {
  Value p = recordingProperties();
  p[key] = std::move(value);
  return videoSettings(p)->m_dict;
}

class VideoEncoderBadSettingsTest : public ::testing::TestWithParam<BadSettingsCase> {};

// Settings the encoder cannot work with fail the creation with an engine error, logged, never a crash.
TEST_P(VideoEncoderBadSettingsTest, CreationFailsWithError) {
  const BadSettingsCase& c = GetParam();
  LogCapture log;
  // A null row becomes a null pointer, not an empty dictionary. That separates "no settings
  // object" from "an object that lacks keys", which fails with a different message.
  DictRefPtr settings = c.settings.is_null() ? nullptr : std::make_shared<DictRef>(c.settings);
  try {
    auto encoder = VideoEncoder::make("rec", settings, nullptr);
    // FAIL returns from the test, so the log check at the end is skipped when an encoder was made
    // after all.
    FAIL() << "created";
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), EngineError::domain());
    EXPECT_EQ(e.localizedDescription(), c.message);
    // A code of 0 only skips this check; such a row does not assert that there is no error below.
    if (c.underlyingCode) {
      // Asserted, not just expected, because the next lines dereference the pointer.
      ASSERT_TRUE(e.underlying());
      EXPECT_EQ(e.underlying()->domain(), NSOSStatusErrorDomain);
      EXPECT_EQ(e.underlying()->code(), c.underlyingCode);
    }
  }
  // The error must reach the log as well as the caller. The name "rec" given to make appears as
  // "rec_video" here and in most of the messages.
  EXPECT_TRUE(log.contains(std::string("rec_video got error in createCompressionSession ") + c.message))
      << log.all();
}

// The messages show how far creation got: reading the settings, creating the session, or setting
// its properties. For example, codec 7 fails as a wrong type while the settings are read, but
// "hvc1" is a proper text and fails only when the session is created. The row names become test
// names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoEncoderBadSettingsTest,
    ::testing::Values(
        BadSettingsCase{"NoSettings", Value(), "session not initialized", 0},
        BadSettingsCase{"NoCodec", withEntry(AVVideoCodecKey, Value()),
                        "rec_video video settings lack AVVideoCodecKey", 0},
        BadSettingsCase{"CodecNumber", withEntry(AVVideoCodecKey, 7),
                        "rec_video video settings: AVVideoCodecKey is not a text", 0},
        BadSettingsCase{"UnknownCodec", withEntry(AVVideoCodecKey, "hvc1"),
                        "rec_video VTCompressionSessionCreate", kVTCouldNotFindVideoEncoderErr},
        BadSettingsCase{"ShortCodec", withEntry(AVVideoCodecKey, "avc"),
                        "rec_video VTCompressionSessionCreate", kVTCouldNotFindVideoEncoderErr},
        BadSettingsCase{"NoWidth", withEntry(AVVideoWidthKey, Value()),
                        "rec_video video settings lack AVVideoWidthKey", 0},
        BadSettingsCase{"WidthText", withEntry(AVVideoWidthKey, "64"),
                        "rec_video video settings: AVVideoWidthKey is not a whole number", 0},
        BadSettingsCase{"HeightFraction", withEntry(AVVideoHeightKey, 48.5),
                        "rec_video video settings: AVVideoHeightKey is not a whole number", 0},
        BadSettingsCase{"OnePixelWide", withEntry(AVVideoWidthKey, 1), "rec_video VTCompressionSessionCreate",
                        kVTParameterErr},
        BadSettingsCase{"ZeroHeight", withEntry(AVVideoHeightKey, 0), "rec_video VTCompressionSessionCreate",
                        kVTParameterErr},
        BadSettingsCase{"NegativeSize", withEntry(AVVideoWidthKey, -64),
                        "rec_video VTCompressionSessionCreate", kVTParameterErr},
        BadSettingsCase{"NoProperties", withEntry(AVVideoCompressionPropertiesKey, Value()),
                        "rec_video video settings lack AVVideoCompressionPropertiesKey", 0},
        BadSettingsCase{"PropertiesArray", withEntry(AVVideoCompressionPropertiesKey, Value::array({1})),
                        "rec_video video settings: AVVideoCompressionPropertiesKey is not a dictionary", 0},
        BadSettingsCase{"BadBitRate", withProperty("AverageBitRate", "fast"),
                        "rec_video VTSessionSetProperties", kVTParameterErr},
        BadSettingsCase{"BadProfile", withProperty("ProfileLevel", "H264_Extended_AutoLevel"),
                        "rec_video VTSessionSetProperties", kVTParameterErr},
        BadSettingsCase{"HardwareRequired", withProperty("RequireHardwareAcceleratedVideoEncoder", true),
                        "rec_video VTCompressionSessionCreate", kVTCouldNotFindVideoEncoderErr}),
    [](const auto& info) { return std::string(info.param.name); });

// Unknown compression properties are logged and skipped; the encoder is made.
TEST(VideoEncoderTest, UnknownCompressionPropertyIsIgnored) {
  LogCapture log;
  Value p = recordingProperties();
  p["AllowOpenGOP"] = true;
  auto encoder = VideoEncoder::make("rec", videoSettings(p), nullptr);
  EXPECT_TRUE(encoder->compressionSession());
  EXPECT_TRUE(log.contains("ignores property AllowOpenGOP")) << log.all();
}

// What is stored under the hardware key before creation, what the encoder asks for because of it,
// and what the key holds afterwards.
struct HardwareCase {
  const char* name;
  Value stored;  // the value under the hardware key in the settings; null: absent
  Value expectedSpecification;
  Value expectedAfter;  // the value under the key after creation
};

void PrintTo(const HardwareCase& c, std::ostream* os) {
  *os << c.name;
}

class VideoEncoderHardwareTest : public ::testing::TestWithParam<HardwareCase> {};

// A fresh recording asks for the hardware encoder and records that it does not get one; a stored
// choice is asked for as it is and nothing is written back.
TEST_P(VideoEncoderHardwareTest, SpecificationAndWriteBack) {
  const HardwareCase& c = GetParam();
  Value p = recordingProperties();
  // For a null row the key is left out altogether, since a stored null would be a different input.
  if (!c.stored.is_null()) p[kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder] = c.stored;
  auto settings = videoSettings(p);
  LogCapture log;
  auto encoder = VideoEncoder::make("rec", settings, nullptr);
  EXPECT_TRUE(log.contains("rec_video " + c.expectedSpecification.dump())) << log.all();
  EXPECT_TRUE(log.contains("rec_video not using hw encoder"));
  // Read from the same settings object that was handed to make, which is how a write-back becomes
  // visible to the owner of the settings.
  Value after = settings->get(AVVideoCompressionPropertiesKey);
  // The default is null, so a key that was never written shows up as null and fails the "Fresh"
  // row, which expects false.
  EXPECT_EQ(after.value(kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder, Value()),
            c.expectedAfter);
  // Everything else is as it was.
  after.erase(kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder);
  // With the hardware key taken out, the rest must equal the untouched defaults. This works only
  // as long as recordingProperties() does not contain that key itself.
  EXPECT_EQ(after, recordingProperties());
}

// "StoredNotBool" mixes the other two: the text "yes" is no usable choice, so the request is the
// same as for a fresh recording, yet the stored value is left alone and not replaced by false.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoEncoderHardwareTest,
    ::testing::Values(
        HardwareCase{"Fresh", Value(), Value{{"EnableHardwareAcceleratedVideoEncoder", true}}, false},
        HardwareCase{"StoredFalse", false, Value{{"RequireHardwareAcceleratedVideoEncoder", false}}, false},
        HardwareCase{"StoredNotBool", "yes", Value{{"EnableHardwareAcceleratedVideoEncoder", true}}, "yes"}),
    [](const auto& info) { return std::string(info.param.name); });

// Period and frame duration are separate results: a row may have no period and still have a valid
// duration, as "NoInterval" does.
struct PeriodCase {
  const char* name;
  Value maxKeyFrameInterval;  // null: absent
  Value frameRate;            // null: absent
  std::optional<MediaTime> period;
  MediaTime frameDuration;
};

void PrintTo(const PeriodCase& c, std::ostream* os) {
  *os << c.name;
}

class VideoEncoderPeriodTest : public ::testing::TestWithParam<PeriodCase> {};

// The period is the key-frame interval divided by the frame rate, and the frame duration is one
// second divided by the rate. For 60 frames at 25 per second that gives 2400 ms and 40 ms.
TEST_P(VideoEncoderPeriodTest, KeyFramePeriodAndFrameDuration) {
  const PeriodCase& c = GetParam();
  Value p = recordingProperties();
  // Both defaults are removed first; otherwise a row meant to lack a value would silently run with
  // the default one.
  p.erase("MaxKeyFrameInterval");
  p.erase("ExpectedFrameRate");
  if (!c.maxKeyFrameInterval.is_null()) p["MaxKeyFrameInterval"] = c.maxKeyFrameInterval;
  if (!c.frameRate.is_null()) p["ExpectedFrameRate"] = c.frameRate;
  LogCapture log;
  auto encoder = VideoEncoder::make("rec", videoSettings(p), nullptr);
  // Stops here on a mismatch, because the checks below dereference the period.
  ASSERT_EQ(encoder->keyFrameIntervalDuration().has_value(), c.period.has_value());
  if (c.period) {
    // Value and timescale are compared one by one, so an equal time written in another timescale
    // does not pass.
    EXPECT_EQ(encoder->keyFrameIntervalDuration()->value, c.period->value);
    EXPECT_EQ(encoder->keyFrameIntervalDuration()->timescale, c.period->timescale);
  }
  // Checked in both directions: the line must appear when there is no period and must be absent
  // when there is one.
  EXPECT_EQ(log.contains("rec_video required compression settings for key frame cinterval calculation are "
                         "missing or incomplete; opting for encoder implementation"),
            !c.period.has_value());
  EXPECT_EQ(encoder->expectedFrameDuration().isValid(), c.frameDuration.isValid());
  if (c.frameDuration.isValid()) {
    EXPECT_EQ(encoder->expectedFrameDuration().value, c.frameDuration.value);
    EXPECT_EQ(encoder->expectedFrameDuration().timescale, 1000);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, VideoEncoderPeriodTest,
                         ::testing::Values(PeriodCase{"Default", 30, 30, ms(1000), ms(33)},
                                           PeriodCase{"SixtyAt25", 60, 25, ms(2400), ms(40)},
                                           PeriodCase{"WholeDoubles", 30.0, 30.0, ms(1000), ms(33)},
                                           PeriodCase{"NoInterval", Value(), 30, std::nullopt, ms(33)},
                                           PeriodCase{"NoRate", 30, Value(), std::nullopt,
                                                      MediaTime::invalid()},
                                           PeriodCase{"FractionalRate", 30, 29.97, std::nullopt, ms(33)},
                                           PeriodCase{"ZeroRate", 30, 0, std::nullopt, MediaTime::invalid()},
                                           PeriodCase{"ZeroInterval", 0, 30, std::nullopt, ms(33)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stop hands over every frame submitted before it and keeps the session; the next start goes on with
// it. Shut-down ends the session; a second stop or shut-down is harmless.
TEST(VideoEncoderTest, StopHoldsNothingBackAndKeepsSession) {
  // Declared before the encoder, so it is destroyed after it and the callback has a live record to
  // write to.
  CallbackRecord record;
  auto encoder = VideoEncoder::make("rec", videoSettings(), record.callback());
  // Set before the first start, so that it is in place for every callback; the check of offQueue
  // below relies on it.
  record.queue = encoder->workerQueue().get();
  LogCapture log;
  // This extra reference keeps the session object alive after the encoder drops its own, so its
  // validity can still be asked after shut-down.
  const CompressionSessionPtr session = encoder->compressionSession();
  int frame = 0;
  for (int segment = 0; segment < 3; ++segment) {
    // Segments start at 100000, 200000 and 300000 ms on the source clock. The other two start
    // arguments advance by 1000 ms, the length of ten 100 ms frames.
    const MediaTime start = ms(100000 * (segment + 1));
    encoder->start(start, ms(1000 * segment), ms(1000 * segment)).wait();
    for (int i = 0; i < 10; ++i, ++frame)
      encoder->append(frameSample(start + ms(100 * i), ms(100), bgraFrame(64, 48, 90, frame)));
    encoder->stop().wait();
    drain(encoder);
    // The frame number runs on across segments, so 10, 20 and 30 samples are expected. The count
    // is read only after the waits for stop and drain.
    EXPECT_EQ(record.size(), size_t(frame)) << "segment " << segment;
    // The encoder has been running by now, so its session is read on the worker queue and not from
    // the test's thread.
    encoder->workerQueue()->sync([&] { EXPECT_EQ(encoder->compressionSession(), session); });
  }
  // One line for each of the three stops.
  EXPECT_EQ(log.count("rec_video OSX version > 10.11 - not reseting video encoder"), 3);
  EXPECT_EQ(record.offQueue.load(), 0);
  encoder->shutdown().wait();
  encoder->workerQueue()->sync([&] {
    EXPECT_FALSE(encoder->compressionSession());
    EXPECT_FALSE(encoder->sampleCallback());
  });
  // Shut-down does more than clear the encoder's pointer: the session itself is invalidated, which
  // other holders can see.
  EXPECT_FALSE(session->isValid());
  // Taken as a baseline, because the log may already hold such lines; only the difference shows
  // that a read without a session logs nothing.
  const int warnings = log.count("VTSessionCopyProperty");
  // After shut-down: no session, nothing to read and no log line; stop and shut-down do nothing.
  encoder->workerQueue()->sync([&] {
    // Without a session a read yields nothing, while a write throws, so a lost setting cannot go
    // unnoticed.
    EXPECT_FALSE(encoder->getProperty<double>(kVTCompressionPropertyKey_ExpectedFrameRate));
    EXPECT_THROW(encoder->setProperty(kVTCompressionPropertyKey_AverageBitRate, 1000000), Error);
  });
  EXPECT_EQ(log.count("VTSessionCopyProperty"), warnings);
  EXPECT_NO_THROW(encoder->stop().wait());
  EXPECT_NO_THROW(encoder->shutdown().wait());
  // A sample that still arrives after a start is refused for want of a session.
  encoder->start(ms(0), ms(0), ms(0)).wait();
  // The refusal shows only in the log and in the unchanged sample count; append does not report it
  // to the caller.
  encoder->append(frameSample(ms(0), ms(33), bgraFrame(64, 48, 90, 0)));
  drain(encoder);
  EXPECT_TRUE(log.contains("rec_video sesion not inited"));
  EXPECT_EQ(record.size(), size_t(frame));
}

TEST(VideoEncoderTest, PropertiesThroughTheEncoder) {
  auto encoder = VideoEncoder::make("rec", videoSettings(), nullptr);
  encoder->workerQueue()->sync([&] {
    // The result is empty when the read fails, so comparing it with a number checks both presence
    // and value.
    EXPECT_EQ(encoder->getProperty<int64_t>("AverageBitRate"), 600000);
    EXPECT_EQ(encoder->getProperty<std::string>("ProfileLevel"), "H264_Baseline_AutoLevel");
    // A value of another kind reads as nothing.
    EXPECT_FALSE(encoder->getProperty<bool>("AverageBitRate"));
    EXPECT_NO_THROW(encoder->setProperty("AverageBitRate", 800000));
    EXPECT_EQ(encoder->getProperty<int64_t>("AverageBitRate"), 800000);
    try {
      // Caught inside the block, so the exception does not have to leave the queue. The refused
      // value appears in the error text in its quoted form.
      encoder->setProperty("AverageBitRate", "x");
      ADD_FAILURE() << "taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.localizedDescription(), "rec_video VTSessionSetProperty(AverageBitRate,\"x\")");
      // Inside the lambda a failed assertion leaves only the lambda; the test goes on after sync.
      ASSERT_TRUE(e.underlying());
      EXPECT_EQ(e.underlying()->code(), kVTParameterErr);
    }
  });
  LogCapture log;
  // Asking for a Value accepts any kind, so an empty result means the property could not be read,
  // not that its kind was wrong.
  encoder->workerQueue()->sync([&] { EXPECT_FALSE(encoder->getProperty<Value>("NoSuchProperty")); });
  EXPECT_TRUE(log.contains("rec_video VTSessionCopyProperty NoSuchProperty status: -12900"));
}

// reset() replaces the session by one built from the same settings, which by now hold the choice.
TEST(VideoEncoderTest, ResetBuildsNewSessionFromSameSettings) {
  auto settings = videoSettings();
  auto encoder = VideoEncoder::make("rec", settings, nullptr);
  // Starts after creation, so the request found at the end can only come from reset(). Creation
  // asked with the Enable key and wrote false back; reset() therefore asks with the Require key
  // set to false.
  LogCapture log;
  encoder->workerQueue()->sync([&] {
    // Holding the old session keeps its address from being reused, which makes the inequality
    // below meaningful, and lets the test see that it was invalidated.
    const auto before = encoder->compressionSession();
    encoder->reset();
    EXPECT_NE(encoder->compressionSession(), before);
    EXPECT_FALSE(before->isValid());
    EXPECT_TRUE(encoder->compressionSession()->isValid());
  });
  EXPECT_TRUE(log.contains("rec_video " + Value{{"RequireHardwareAcceleratedVideoEncoder", false}}.dump()));
}

// An encoder released without shut-down while its session still works stops the session first: no
// callback reaches freed memory.
TEST(VideoEncoderTest, ReleasedWithoutShutdownWhileEncoding) {
  CallbackRecord record;
  // A reference of its own, so the test can still wait on the queue once the encoder is gone.
  DispatchQueuePtr queue;
  // Watches the encoder's lifetime without prolonging it.
  std::weak_ptr<VideoEncoder> weak;
  {
    auto encoder =
        VideoEncoder::make("rec", videoSettings(Value(recordingProperties()), 320, 240), record.callback());
    queue = encoder->workerQueue();
    weak = encoder;
    encoder->start(ms(0), ms(0), ms(0)).wait();
    auto image = bgraFrame(320, 240, 60, 0);
    // No stop or shut-down follows: the end of this block drops the test's only owning reference
    // while appended frames may still be pending.
    for (int i = 0; i < 20; ++i) encoder->append(frameSample(ms(33 * i), ms(33), image));
  }
  // The queued steps hold the encoder; it goes away with the last of them, on its worker queue.
  queue->sync([] {});
  // Passing the queue once does not prove that the last reference is gone, so the test polls, for
  // up to 1000 waits of 10 ms, about ten seconds, before it fails.
  for (int i = 0; i < 1000 && !weak.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
  // Only an upper bound: how many frames come out before the release depends on timing, but 20
  // were put in.
  EXPECT_LE(record.size(), 20u);
}

// The thumbnail's one-frame JPEG encoder.
TEST(VideoEncoderTest, ThumbnailEncoderMakesOneJpeg) {
  // Has to exist before make, since the lines checked first are logged during creation.
  LogCapture log;
  // Neither a frame rate nor a key-frame interval is given, so the encoder has no period and no
  // frame duration, as checked below.
  auto settings = videoSettings(
      Value{{"Quality", 0.8}, {"PixelAspectRatio", Value{{"HorizontalSpacing", 1}, {"VerticalSpacing", 1}}}},
      352, 198, "jpeg");
  CallbackRecord record;
  auto encoder = VideoEncoder::make("jpeg", settings, record.callback());
  record.queue = encoder->workerQueue().get();
  EXPECT_EQ(encoder->name(), "jpeg_video");
  EXPECT_EQ(encoder->workerQueue()->label(), "com.tesmora.brevant.encoder.jpeg_video");
  EXPECT_TRUE(log.contains("jpeg_video required compression settings for key frame cinterval calculation"));
  EXPECT_TRUE(log.contains("jpeg_video VTSessionCopyProperty ExpectedFrameRate status: -12900"));
  EXPECT_FALSE(encoder->keyFrameIntervalDuration());
  EXPECT_FALSE(encoder->expectedFrameDuration().isValid());
  EXPECT_EQ(
      settings->get(AVVideoCompressionPropertiesKey).value("RequireHardwareAcceleratedVideoEncoder", Value()),
      Value(false));

  // Used both as the start and as the frame's own time, with a target of zero, so the sample comes
  // out at 123456 - 123456 = 0.
  const MediaTime pts = ms(123456);
  encoder->start(pts, MediaTime::zero(), MediaTime::zero()).wait();
  // The input is larger than the 352 x 198 output, so the encoder has to scale. Both sizes are
  // 16:9.
  encoder->append(frameSample(pts, ms(33), bgraFrame(1280, 720, 120, 0)));
  encoder->stop().wait();
  drain(encoder);
  EXPECT_TRUE(log.contains("jpeg_video padding: 0.0 to 0.0  sessionDuration: 0.0")) << log.all();
  auto samples = record.samples();
  // Asserted because samples[0] is used from here on.
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0]->formatDescription()->mediaSubType(), kCMVideoCodecType_JPEG);
  EXPECT_EQ(samples[0]->presentationTimeStamp(), MediaTime::zero());
  // The decoder needs the whole image in one block of memory.
  auto bytes = samples[0]->dataBuffer()->contiguousCopy();
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, bytes.data(), bytes.size(), &w, &h, &subsampling, &colorspace), 0);
  // Sized from the decoded header at three bytes a pixel: 352 x 198 x 3 = 209088. The pitch of 0
  // passed below means rows without padding, which fits this size.
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  // Reading the header proves only the dimensions; decoding the picture shows that the data behind
  // it is complete enough to use.
  EXPECT_EQ(tjDecompress2(tj, bytes.data(), bytes.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  EXPECT_EQ(w, 352);
  EXPECT_EQ(h, 198);
  encoder->shutdown().wait();
}

}  // namespace
}  // namespace brevant
