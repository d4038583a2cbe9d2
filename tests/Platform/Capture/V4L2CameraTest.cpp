// The V4L2 backend's real ioctl sequence, against simulated cameras.
#include "Platform/Capture/V4L2CameraBackend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>

#include "Platform/Capture/CaptureGraph.h"
#include "Platform/Capture/V4L2Formats.h"
#include "support/Eventually.h"
#include "support/FakeV4L2Device.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

using test::eventually;
using test::FakeV4L2Device;
using test::SimulatedCamera;
using test::SimulatedFormat;

// Builds a format of whichever pixel format is passed, YUYV being only the default. The intervals
// hold for the format as a whole, so each size gets the same rates.
SimulatedFormat yuyv(std::vector<std::pair<uint32_t, uint32_t>> sizes, std::vector<v4l2_fract> intervals,
                     uint32_t pixelFormat = V4L2_PIX_FMT_YUYV) {
  SimulatedFormat f;
  f.pixelFormat = pixelFormat;
  f.sizes = std::move(sizes);
  f.intervals = std::move(intervals);
  return f;
}

// The bus text matters: the backend builds a camera's id from it, so cameras given the same text
// count as one camera with several nodes.
SimulatedCamera camera(std::vector<SimulatedFormat> formats, std::string bus = "usb-0000:00:14.0-1") {
  SimulatedCamera c;
  c.busInfo = std::move(bus);
  c.formats = std::move(formats);
  return c;
}

// A device folder of a test: the nodes are plain files the simulated device answers for.
struct Folder {
  testing::TempDir dir;
  std::shared_ptr<FakeV4L2Device> fake = std::make_shared<FakeV4L2Device>();
  std::string node(const std::string& name) const { return dir.file(name); }
  // The simulated device is registered before its file appears, so a backend that notices the file
  // and opens it at once already gets answers.
  void plug(const std::string& name, SimulatedCamera c) {
    fake->plug(node(name), std::move(c));
    std::ofstream(node(name)).put('\n');
  }
  // Goes in the same order: the device stops answering first, then the file disappears, so a
  // running stream may meet the loss through its calls before the folder changes.
  void unplug(const std::string& name) {
    fake->unplug(node(name));
    std::remove(node(name).c_str());
  }
};

// One expected entry of the list: a pixel format at one size with all its rates, where a fixed
// rate has equal ends.
struct ExpectedFormat {
  uint32_t subtype;
  int32_t width, height, fieldCount;
  std::vector<std::pair<double, double>> rates;  // min, max
};

TEST(V4L2CameraBackend, FormatsFromTheSizeAndIntervalListsInTheDriversOrder) {
  Folder folder;
  SimulatedFormat mjpeg;
  mjpeg.pixelFormat = V4L2_PIX_FMT_MJPEG;
  // Widths 160 to 1920 in steps of 16 and heights 120 to 1080 in steps of 8. The expected list
  // holds four sizes from this grid, not each step of it.
  mjpeg.stepwiseSizes = v4l2_frmsize_stepwise{160, 1920, 16, 120, 1080, 8};
  // Intervals from 1/60 s to 1/5 s become one range of 5 to 60 frames a second: the shortest
  // interval gives the highest rate.
  mjpeg.stepwiseIntervals = v4l2_frmival_stepwise{{1, 60}, {1, 5}, {1, 1}};
  SimulatedFormat nv12 = yuyv({{720, 576}}, {{1, 25}}, V4L2_PIX_FMT_NV12);
  // Interlaced, so its description must report two fields where the others report one.
  nv12.field = V4L2_FIELD_INTERLACED;
  // The first format names 1/30 twice and must offer it once. The last has two sizes with a zero
  // side, and intervals with a zero numerator or denominator, so nothing of it remains.
  folder.plug("video0",
              camera({yuyv({{640, 480}, {1280, 720}}, {{1, 30}, {1, 15}, {1001, 30000}, {1, 30}}),
                      yuyv({{640, 480}}, {{1, 30}}, V4L2_PIX_FMT_H264),  // not taken
                      yuyv({{320, 240}}, {{1, 30}}, V4L2_PIX_FMT_UYVY), mjpeg, nv12,
                      yuyv({{0, 480}, {640, 0}, {800, 600}}, {{0, 30}, {1, 0}}, V4L2_PIX_FMT_JPEG)}));
  V4L2CameraBackend backend(folder.dir.path(), folder.fake);
  const auto devices = backend.devices();
  ASSERT_EQ(devices.size(), 1u);
  const auto formats = devices[0]->formats();

  const std::pair<double, double> r30{30, 30}, r15{15, 15}, r2997{30000.0 / 1001, 30000.0 / 1001};
  const ExpectedFormat expected[] = {
      {fourCC("yuvs"), 640, 480, 1, {r30, r15, r2997}},
      {fourCC("yuvs"), 1280, 720, 1, {r30, r15, r2997}},
      {fourCC("2vuy"), 320, 240, 1, {r30}},
      {fourCC("dmb1"), 320, 240, 1, {{5, 60}}},
      {fourCC("dmb1"), 640, 480, 1, {{5, 60}}},
      {fourCC("dmb1"), 1280, 720, 1, {{5, 60}}},
      {fourCC("dmb1"), 1920, 1080, 1, {{5, 60}}},
      {fourCC("420v"), 720, 576, 2, {{25, 25}}},
      // 800x600 JPEG: every interval is unusable, so no format
  };
  // ASSERT, because the loop indexes the expected list by the position in the real one.
  ASSERT_EQ(formats.size(), std::size(expected));
  for (size_t i = 0; i < formats.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& f = *formats[i];
    EXPECT_EQ(f.mediaType, MediaType::video);
    EXPECT_EQ(fourCCString(f.formatDescription->mediaSubType()), fourCCString(expected[i].subtype));
    EXPECT_EQ(f.formatDescription->dimensions(), (VideoDimensions{expected[i].width, expected[i].height}));
    EXPECT_EQ(f.formatDescription->extension(kCMFormatDescriptionExtension_FieldCount), expected[i].fieldCount);
    ASSERT_EQ(f.videoSupportedFrameRateRanges.size(), expected[i].rates.size());
    for (size_t k = 0; k < expected[i].rates.size(); ++k) {
      const auto& r = f.videoSupportedFrameRateRanges[k];
      EXPECT_DOUBLE_EQ(r.minFrameRate, expected[i].rates[k].first);
      EXPECT_DOUBLE_EQ(r.maxFrameRate, expected[i].rates[k].second);
      // Durations are the rates turned over, so the ends swap: for 5 to 60 frames a second the
      // shortest is 1/60 s and the longest 1/5 s.
      EXPECT_NEAR(r.minFrameDuration.seconds(), 1 / r.maxFrameRate, 1e-9);
      EXPECT_NEAR(r.maxFrameDuration.seconds(), 1 / r.minFrameRate, 1e-9);
    }
  }
  // The driver's fraction is kept exactly; a duration made from the rounded rate 29.97 would not
  // be equal.
  EXPECT_EQ(formats[0]->videoSupportedFrameRateRanges[2].minFrameDuration, MediaTime(1001, 30000));
  // Listing opens nodes to ask them; none may stay open afterwards.
  EXPECT_EQ(folder.fake->openFds(), 0);
}

TEST(V4L2CameraBackend, ListsCaptureNodesWithIdsFromTheirBus) {
  Folder folder;
  const auto fmt = yuyv({{640, 480}}, {{1, 30}});
  SimulatedCamera a = camera({fmt}, "usb-0000:00:14.0-1");
  // Ends in a lead byte without its continuation; the expected name drops that byte and keeps the
  // whole character before it.
  a.card = "USB Camera \xC3\xA9\xC3";  // the last character cut off by the driver
  SimulatedCamera meta = camera({fmt}, "usb-0000:00:14.0-1");
  meta.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  SimulatedCamera output = camera({fmt}, "platform:out");
  output.deviceCaps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
  SimulatedCamera ir = camera({fmt}, "usb-0000:00:14.0-1");  // a second capture node of the same camera
  ir.card = "USB Camera IR";
  SimulatedCamera b = camera({fmt}, "usb-0000:00:14.0-2");
  b.card = "Other";
  SimulatedCamera noFormats = camera({}, "usb-0000:00:14.0-3");
  SimulatedCamera broken = camera({fmt}, "usb-0000:00:14.0-4");
  broken.queryCapErrno = EIO;
  folder.plug("video0", a);
  folder.plug("video1", meta);
  folder.plug("video2", ir);
  // Plugged to test the order: sorted as text, video10 would come before video2, but the list must
  // follow the numbers.
  folder.plug("video10", b);
  folder.plug("video3", output);
  folder.plug("video4", noFormats);
  folder.plug("video5", broken);
  folder.plug("media0", a);  // not a video node

  V4L2CameraBackend backend(folder.dir.path(), folder.fake);
  auto devices = backend.devices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]->uniqueID(), "v4l2:usb-0000:00:14.0-1");
  EXPECT_EQ(devices[0]->localizedName(), "USB Camera \xC3\xA9");
  EXPECT_EQ(devices[0]->modelID(), "uvcvideo");
  // The second usable node on a bus gets "#1". The metadata node video1 lies between the two on
  // the same bus and takes no number.
  EXPECT_EQ(devices[1]->uniqueID(), "v4l2:usb-0000:00:14.0-1#1");
  EXPECT_EQ(devices[1]->localizedName(), "USB Camera IR");
  EXPECT_EQ(devices[2]->uniqueID(), "v4l2:usb-0000:00:14.0-2");
  for (const auto& d : devices) {
    EXPECT_TRUE(d->isConnected());
    EXPECT_FALSE(d->isSuspended());
    EXPECT_EQ(d->mediaType(), MediaType::video);
  }

  // Re-plugged into the same port, the camera comes back as another node with the same id.
  const auto before = devices[2];
  folder.unplug("video10");
  EXPECT_FALSE(before->isConnected());
  EXPECT_THROW(before->lockForConfiguration(), PlatformException);
  folder.plug("video7", b);
  ASSERT_TRUE(backend.deviceWithUniqueID("v4l2:usb-0000:00:14.0-2"));
  EXPECT_EQ(backend.deviceWithUniqueID("v4l2:usb-0000:00:14.0-2")->localizedName(), "Other");
  EXPECT_EQ(folder.fake->openFds(), 0);
}

TEST(V4L2CameraBackend, DeviceConfigurationTakesOnlyItsOwnFormatsAndRates) {
  Folder folder;
  folder.plug("video0", camera({yuyv({{640, 480}, {1280, 720}}, {{1, 30}, {1, 15}})}));
  V4L2CameraBackend backend(folder.dir.path(), folder.fake);
  auto cam = backend.devices().at(0);
  const auto formats = cam->formats();
  EXPECT_EQ(cam->activeFormat(), formats[0]);
  // No frame duration is chosen until one is set, although a format is active from the start.
  EXPECT_FALSE(cam->activeVideoMinFrameDuration().isValid());
  EXPECT_THROW(cam->setActiveFormat(formats[1]), PlatformException);  // not locked
  cam->lockForConfiguration();
  cam->setActiveFormat(formats[1]);
  EXPECT_EQ(cam->activeFormat(), formats[1]);
  cam->setActiveVideoMinFrameDuration(MediaTime(1, 15));
  EXPECT_EQ(cam->activeVideoMinFrameDuration(), MediaTime(1, 15));
  // The format offers 1/30 and 1/15 s, so 1/60 s asks for more than the camera gives; an infinite
  // duration is refused as well.
  EXPECT_THROW(cam->setActiveVideoMinFrameDuration(MediaTime(1, 60)), PlatformException);
  EXPECT_THROW(cam->setActiveVideoMinFrameDuration(MediaTime::positiveInfinity()), PlatformException);
  // A copy, so that changing its description leaves the camera's own format alone. The subtype is
  // one the camera has, only the size is foreign.
  auto other = std::make_shared<CaptureDeviceFormat>(*formats[0]);
  other->formatDescription = FormatDescription::makeVideo(fourCC("yuvs"), 333, 222);
  EXPECT_THROW(cam->setActiveFormat(other), PlatformException);
  EXPECT_THROW(cam->setActiveFormat(nullptr), PlatformException);
  cam->unlockForConfiguration();
}

// One run of the streaming test. A zero in an output field leaves that setting out, and the
// expected fields then show what the backend gives by itself.
struct StreamCase {
  const char* name;
  uint32_t pixelFormat;
  uint32_t outputPixelFormat;
  int outputWidth, outputHeight;
  uint32_t expectedFormat;
  int expectedWidth, expectedHeight;
};

// An empty fixture, needed so that TEST_P can attach its parameters to a suite name.
class V4L2Stream : public ::testing::TestWithParam<StreamCase> {};

// Numbered frames come in order, none twice, in the format and size asked, with the driver's times;
// the real sequence of calls sets up and tears down the node.
TEST_P(V4L2Stream, NumberedFramesInOrderInTheFormatAsked) {
  const StreamCase& c = GetParam();
  Folder folder;
  folder.plug("video0", camera({yuyv({{320, 240}}, {{1, 30}, {1, 15}}, c.pixelFormat)}));
  V4L2CameraBackend backend(folder.dir.path(), folder.fake);
  auto cam = backend.devices().at(0);

  CaptureGraph graph;
  graph.addInput(CaptureDeviceInput::make(cam));
  auto output = std::make_shared<CaptureVideoDataOutput>();
  Value settings = Value::object();
  // A key is set only for a nonzero value, so the cases that take frames as they are really pass
  // no setting.
  if (c.outputPixelFormat) settings[kCVPixelBufferPixelFormatTypeKey] = c.outputPixelFormat;
  if (c.outputWidth) settings[kCVPixelBufferWidthKey] = c.outputWidth;
  if (c.outputHeight) settings[kCVPixelBufferHeightKey] = c.outputHeight;
  output->setSettings(settings);
  std::mutex mutex;
  std::vector<int> numbers;
  std::vector<SampleBufferPtr> samples;
  std::vector<double> receivedAt;
  output->setSampleBufferDelegate(
      [&](const SampleBufferPtr& s) {
        std::lock_guard lock(mutex);
        samples.push_back(s);
        // -2 can never equal a frame's index, so a sample without an image fails the order check
        // instead of being read through null.
        numbers.push_back(s->imageBuffer() ? test::frameNumber(*s->imageBuffer()) : -2);
        receivedAt.push_back(monotonicSeconds());
      },
      DispatchQueue::makeSerial("test.video"));
  graph.addOutput(output);
  std::atomic<int> errors{0};
  graph.setRuntimeErrorHandler([&](const Error&) { ++errors; });
  cam->lockForConfiguration();
  // Picks the slower of the two rates, so the interval on the node and the samples' durations show
  // that the choice was passed on.
  cam->setActiveVideoMinFrameDuration(MediaTime(1, 15));
  cam->unlockForConfiguration();

  graph.startRunning();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    // Twenty frames are several times the four driver buffers set up below, so each buffer has to
    // be used again while the test still holds all samples.
    return numbers.size() >= 20;
  }));
  graph.stopRunning();
  EXPECT_EQ(errors, 0);
  std::lock_guard lock(mutex);
  // ASSERT stops at the first gap, since one lost frame would shift all later numbers.
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], int(i)) << "frame " << i;
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto& img = samples[i]->imageBuffer();
    // Reads the number again from pixels kept until now. A sample that still pointed into a driver
    // buffer would show the number of a later frame.
    EXPECT_EQ(test::frameNumber(*img), int(i)) << "a frame still held was written over";
    EXPECT_EQ(fourCCString(img->pixelFormat()), fourCCString(c.expectedFormat));
    EXPECT_EQ(img->width(), c.expectedWidth);
    EXPECT_EQ(img->height(), c.expectedHeight);
    EXPECT_EQ(samples[i]->formatDescription()->mediaSubType(), c.expectedFormat);
    EXPECT_EQ(samples[i]->duration(), MediaTime(1, 15));
    const double pts = samples[i]->presentationTimeStamp().seconds();
    EXPECT_LE(pts, receivedAt[i]);
    EXPECT_GT(pts, receivedAt[i] - 1);
    if (i) {
      EXPECT_GT(samples[i]->presentationTimeStamp(), samples[i - 1]->presentationTimeStamp());
    }
  }

  const v4l2_fract interval = folder.fake->interval(folder.node("video0"));
  EXPECT_EQ(interval.numerator, 1u);
  EXPECT_EQ(interval.denominator, 15u);
  // The stream's part of the calls, from its open on.
  auto calls = folder.fake->calls(folder.node("video0"));
  // Finds the last "open", as earlier ones belong to listing the camera. base() of a reverse
  // iterator points one past its element, hence the - 1: with the match at index 2, base() is 3.
  const auto open = std::find(calls.rbegin(), calls.rend(), "open").base() - 1;
  std::vector<std::string> stream(open, calls.end());
  // How often DQBUF is called depends on timing, so it is left out before the order is compared.
  stream.erase(std::remove(stream.begin(), stream.end(), "DQBUF"), stream.end());
  // Nineteen calls: five up to REQBUFS, four pairs of QUERYBUF and mmap, four QBUF, STREAMON, and
  // the QBUF that gives back the first buffer taken.
  std::vector<std::string> setup(stream.begin(), stream.begin() + 19);
  EXPECT_EQ(setup, (std::vector<std::string>{"open", "S_FMT", "G_PARM", "S_PARM", "REQBUFS", "QUERYBUF", "mmap",
                                             "QUERYBUF", "mmap", "QUERYBUF", "mmap", "QUERYBUF", "mmap", "QBUF",
                                             "QBUF", "QBUF", "QBUF", "STREAMON", "QBUF"}));
  // The second REQBUFS, after STREAMOFF, releases the driver's buffers before the close. Unmapping
  // does not appear among these entries, so mappedBuffers() checks it separately.
  std::vector<std::string> teardown(stream.end() - 3, stream.end());
  EXPECT_EQ(teardown, (std::vector<std::string>{"STREAMOFF", "REQBUFS", "close"}));
  EXPECT_EQ(folder.fake->openFds(), 0);
  EXPECT_EQ(folder.fake->mappedBuffers(), 0);
}

// The cases cover frames passed on unchanged, converted, scaled, and both at once, for raw and
// MJPEG cameras. The last argument names each run after its case, so names must be unique and made
// of characters gtest allows.
INSTANTIATE_TEST_SUITE_P(
    V4L2CameraBackend, V4L2Stream,
    ::testing::Values(
        StreamCase{"YuyvToBgra", V4L2_PIX_FMT_YUYV, kCVPixelFormatType_32BGRA, 0, 0, kCVPixelFormatType_32BGRA, 320, 240},
        StreamCase{"YuyvAsItIs", V4L2_PIX_FMT_YUYV, 0, 0, 0, kCVPixelFormatType_422YpCbCr8_yuvs, 320, 240},
        StreamCase{"UyvyToNv12", V4L2_PIX_FMT_UYVY, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 0, 0,
                   kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 320, 240},
        StreamCase{"Nv12ToBgraScaled", V4L2_PIX_FMT_NV12, kCVPixelFormatType_32BGRA, 640, 360,
                   kCVPixelFormatType_32BGRA, 640, 360},
        StreamCase{"Nv12AsItIsScaled", V4L2_PIX_FMT_NV12, 0, 160, 120, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                   160, 120},
        StreamCase{"MjpegToBgra", V4L2_PIX_FMT_MJPEG, kCVPixelFormatType_32BGRA, 0, 0, kCVPixelFormatType_32BGRA, 320, 240},
        StreamCase{"MjpegToNv12Scaled", V4L2_PIX_FMT_MJPEG, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 480, 360,
                   kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 480, 360}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// The camera unplugged mid-stream (ENODEV) or failing (EIO): one runtime error, no frame after it.
TEST(V4L2CameraBackend, ACameraThatGoesAwayMidStreamEndsInTheRuntimeError) {
  // Both errno values must end in the same error code: the user of the stream sees a lost device
  // either way.
  for (const int err : {ENODEV, EIO}) {
    SCOPED_TRACE(err);
    Folder folder;
    SimulatedCamera c = camera({yuyv({{320, 240}}, {{1, 30}})});
    // Frames 0 to 9 arrive, then the simulated device fails with failErrno.
    c.failAfterFrames = 10;
    c.failErrno = err;
    folder.plug("video0", c);
    V4L2CameraBackend backend(folder.dir.path(), folder.fake);
    auto cam = backend.devices().at(0);
    auto stream = cam->openStream({cam->activeFormat(), MediaTime::invalid(), kCVPixelFormatType_32BGRA});
    std::atomic<int> frames{0}, framesAtError{-1};
    std::mutex mutex;
    std::vector<Error> errors;
    stream->start([&](const SampleBufferPtr&) { ++frames; },
                  [&](const Error& e) {
                    std::lock_guard lock(mutex);
                    errors.push_back(e);
                    // Notes how many frames had come when the error did. Both this and the final
                    // count must be 10, which rules out a frame after the error.
                    framesAtError = frames.load();
                  });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !errors.empty();
    }));
    // Stopping a stream that has already ended by itself must work, and must leave no handle or
    // mapping behind.
    stream->stop();
    std::lock_guard lock(mutex);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].domain(), CaptureErrorDomain);
    EXPECT_EQ(errors[0].code(), kCaptureErrorDeviceWasDisconnected);
    EXPECT_EQ(framesAtError, 10);
    EXPECT_EQ(frames, 10);
    EXPECT_EQ(folder.fake->openFds(), 0);
    EXPECT_EQ(folder.fake->mappedBuffers(), 0);
  }

  // Unplugged for real: the node answers ENODEV to everything.
  Folder folder;
  folder.plug("video0", camera({yuyv({{320, 240}}, {{1, 30}})}));
  V4L2CameraBackend backend(folder.dir.path(), folder.fake);
  auto cam = backend.devices().at(0);
  auto stream = cam->openStream({cam->activeFormat()});
  std::atomic<int> frames{0}, errors{0};
  stream->start([&](const SampleBufferPtr&) { ++frames; }, [&](const Error&) { ++errors; });
  ASSERT_TRUE(eventually([&] { return frames > 3; }));
  folder.unplug("video0");
  ASSERT_TRUE(eventually([&] { return errors == 1; }));
  stream->stop();
  // Checked again after the stop, which must not report a second error.
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(folder.fake->openFds(), 0);
}

// A device that answers nonsense gives an error or a dropped frame, never a crash, and leaves nothing
// open.
TEST(V4L2CameraBackend, BadDeviceAnswersGiveErrorsNotCrashes) {
  // The spoil function sets one field of an otherwise good camera; lambdas without captures
  // convert to the plain function pointer.
  struct Case {
    const char* name;
    void (*spoil)(SimulatedCamera&);
    bool opens;  // openStream succeeds
  };
  const Case cases[] = {
      {"S_FMT answers another format", [](SimulatedCamera& c) { c.sFmtAnswersOther = true; }, false},
      {"REQBUFS answers no buffers", [](SimulatedCamera& c) { c.reqbufsCount = 1; }, false},
      {"REQBUFS answers too many", [](SimulatedCamera& c) { c.reqbufsCount = 1000; }, false},
      {"QUERYBUF answers length 0", [](SimulatedCamera& c) { c.zeroBufferLength = true; }, false},
      {"mmap fails", [](SimulatedCamera& c) { c.mmapFails = true; }, false},
      {"frames past their buffer", [](SimulatedCamera& c) { c.badFrameEvery = 3; }, true},
      {"frames too short", [](SimulatedCamera& c) { c.truncatedFrames = true; }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Folder folder;
    SimulatedCamera c = camera({yuyv({{320, 240}}, {{1, 30}})});
    // Must come before plugging in: plug() takes the camera by value, so later changes to c would
    // not reach the device.
    k.spoil(c);
    folder.plug("video0", c);
    V4L2CameraBackend backend(folder.dir.path(), folder.fake);
    // The spoilt cameras are still listed, since at(0) would throw otherwise; their faults show
    // only on opening or while streaming.
    auto cam = backend.devices().at(0);
    if (!k.opens) {
      EXPECT_THROW(cam->openStream({cam->activeFormat()}), PlatformException);
    } else {
      auto stream = cam->openStream({cam->activeFormat(), MediaTime::invalid(), kCVPixelFormatType_32BGRA});
      std::mutex mutex;
      std::vector<int> numbers;
      std::atomic<int> errors{0};
      stream->start(
          [&](const SampleBufferPtr& s) {
            std::lock_guard lock(mutex);
            numbers.push_back(test::frameNumber(*s->imageBuffer()));
          },
          [&](const Error&) { ++errors; });
      // Every third frame is bad: 0, 1, 3, 4, 6 ... arrive; with every frame short, none does.
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        // With all frames too short none is delivered, so progress is read from the device's call
        // log: 60 calls are far more than the setup needs, so frames have gone round by then.
        return c.truncatedFrames ? folder.fake->calls(folder.node("video0")).size() > 60 : numbers.size() >= 10;
      }));
      stream->stop();
      // A damaged frame is dropped and is not an error of the stream.
      EXPECT_EQ(errors, 0);
      std::lock_guard lock(mutex);
      if (c.truncatedFrames) {
        EXPECT_TRUE(numbers.empty());
      } else {
        // Numbers with each third frame missing: i = 2 gives 2 / 2 * 3 + 0 = 3, i = 3 gives 4, i =
        // 4 gives 6.
        for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], int(i / 2 * 3 + i % 2));
      }
    }
    EXPECT_EQ(folder.fake->openFds(), 0);
    EXPECT_EQ(folder.fake->mappedBuffers(), 0);
  }

  // Listing: an endless format list is cut off; a camera whose sizes and rates are all unusable has
  // no format and is not listed; an unknown format asked for does not open.
  Folder folder;
  SimulatedCamera endless = camera({yuyv({{320, 240}}, {{1, 30}})}, "usb-1");
  endless.endlessFormats = true;
  folder.plug("video0", endless);
  // The first format has only unusable sizes, an empty one and one 16385 pixels wide; the second
  // has a good size but only a 0/0 interval.
  folder.plug("video1", camera({yuyv({{0, 0}, {16385, 10}}, {{1, 30}}), yuyv({{320, 240}}, {{0, 0}}, V4L2_PIX_FMT_UYVY)},
                               "usb-2"));
  V4L2CameraBackend backend(folder.dir.path(), folder.fake);
  auto devices = backend.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->formats().size(), 1u);
  // Has the subtype and size of the camera's own format but was made here, without media type or
  // rates: a matching description alone does not open.
  auto foreign = std::make_shared<CaptureDeviceFormat>();
  foreign->formatDescription = FormatDescription::makeVideo(fourCC("yuvs"), 320, 240);
  EXPECT_THROW(devices[0]->openStream({foreign}), PlatformException);
  // The camera's own format this time, but with H.264 as the output, which is not a pixel format
  // frames can be converted to.
  EXPECT_THROW(devices[0]->openStream({devices[0]->activeFormat(), MediaTime::invalid(), fourCC("avc1")}),
               PlatformException);
  EXPECT_EQ(folder.fake->openFds(), 0);
}

TEST(V4L2CameraBackend, BrokenJpegFramesAreDroppedAndTheStreamGoesOn) {
  Folder folder;
  SimulatedCamera c = camera({yuyv({{320, 240}}, {{1, 30}}, V4L2_PIX_FMT_MJPEG)});
  // Frames 1, 3, 5 and so on are damaged, so the good ones carry even numbers.
  c.badFrameEvery = 2;
  folder.plug("video0", c);
  V4L2CameraBackend backend(folder.dir.path(), folder.fake);
  auto cam = backend.devices().at(0);
  // No output pixel format is asked for; the frames must still be decoded, as their numbers are
  // read from the image.
  auto stream = cam->openStream({cam->activeFormat()});
  std::mutex mutex;
  std::vector<int> numbers;
  stream->start(
      [&](const SampleBufferPtr& s) {
        std::lock_guard lock(mutex);
        numbers.push_back(test::frameNumber(*s->imageBuffer()));
      },
      [](const Error&) {});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return numbers.size() >= 5;
  }));
  stream->stop();
  std::lock_guard lock(mutex);
  // The fourth frame received, i = 3, must be number 6: the damaged frames are skipped and none is
  // repeated.
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], int(2 * i));
}

TEST(V4L2CameraBackend, NodesComingAndGoingInTheFolderCallTheObservers) {
  Folder folder;
  V4L2CameraBackend backend(folder.dir.path(), folder.fake);
  EXPECT_TRUE(backend.devices().empty());
  std::atomic<int> changes{0};
  const auto token = backend.addChangeObserver([&] { ++changes; });

  // Created before the camera's node, so a call for this file would already be in the count when
  // the camera's own call arrives.
  std::ofstream(folder.node("notacamera")).put('\n');
  folder.plug("video3", camera({yuyv({{320, 240}}, {{1, 30}})}));
  ASSERT_TRUE(eventually([&] { return changes >= 1; }));
  EXPECT_EQ(changes, 1);  // the other file said nothing
  EXPECT_EQ(backend.devices().size(), 1u);

  int before = changes;
  // A node may appear before its user is allowed to open it, so a change of permissions has to
  // call the observers like an arrival does.
  ASSERT_EQ(chmod(folder.node("video3").c_str(), 0660), 0);  // permissions set after the node appeared
  ASSERT_TRUE(eventually([&] { return changes > before; }));

  before = changes;
  folder.unplug("video3");
  ASSERT_TRUE(eventually([&] { return changes > before; }));
  EXPECT_TRUE(backend.devices().empty());

  backend.removeChangeObserver(token);
  before = changes;
  folder.plug("video4", camera({yuyv({{320, 240}}, {{1, 30}})}));
  // The list reads the folder when asked, so the new camera shows up without an observer while the
  // count stands still.
  EXPECT_EQ(backend.devices().size(), 1u);
  EXPECT_EQ(changes, before);
}

// "suspended" is the privacy control: read from the node while nobody observes, followed through the
// control's events while someone does (one call per change, none for a value set again, the new value
// already given inside the call), and never on for a camera without the control.
struct PrivacyCase {
  const char* name;
  // Three states: off, on, and a camera that lacks the control.
  std::optional<bool> privacy;  // the control at the start; none: no control
};

class V4L2Privacy : public ::testing::TestWithParam<PrivacyCase> {};

TEST_P(V4L2Privacy, SuspendedWhileThePrivacyControlIsOn) {
  const PrivacyCase& c = GetParam();
  Folder folder;
  SimulatedCamera cam = camera({yuyv({{640, 480}}, {{1, 30}})});
  cam.privacy = c.privacy;
  folder.plug("video0", cam);
  V4L2CameraBackend backend(folder.dir.path(), folder.fake);
  const auto devices = backend.devices();
  ASSERT_EQ(devices.size(), 1u);
  const auto& device = devices[0];
  const std::string node = folder.node("video0");
  EXPECT_EQ(device->isSuspended(), c.privacy.value_or(false));
  // Without an observer the value is read from the node for this one question, and the handle is
  // closed again.
  EXPECT_EQ(folder.fake->openFds(), 0);

  std::mutex mutex;
  std::vector<bool> seen;  // isSuspended() inside each call
  const uint64_t token = device->addSuspendedObserver([&] {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(device->isSuspended());
  });
  // Returns a copy made under the lock, so the test can look at it while further calls arrive.
  auto calls = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  };
  if (!c.privacy) {
    EXPECT_EQ(folder.fake->openFds(), 0) << "nothing to follow";
    // The simulated camera refuses the change, as it has no such control, and the device stays not
    // suspended.
    EXPECT_FALSE(folder.fake->setPrivacy(node, true));
    EXPECT_FALSE(device->isSuspended());
    device->removeSuspendedObserver(token);
    EXPECT_TRUE(calls().empty());
    return;
  }
  // Observing a camera with the control holds one event subscription, which must be gone once the
  // only observer is removed.
  EXPECT_EQ(folder.fake->eventSubscriptions(), 1);
  const bool start = *c.privacy;
  // Were this to cause a call, an extra value would show in the list below. For a camera that
  // starts off, the settings are off, on, off and the calls must be on, off.
  ASSERT_TRUE(folder.fake->setPrivacy(node, start));  // the same value again: no event
  ASSERT_TRUE(folder.fake->setPrivacy(node, !start));
  ASSERT_TRUE(eventually([&] { return calls().size() == 1; }));
  EXPECT_EQ(device->isSuspended(), !start);
  // Another scan's object of the same camera reads the node itself.
  EXPECT_EQ(backend.devices()[0]->isSuspended(), !start);
  ASSERT_TRUE(folder.fake->setPrivacy(node, start));
  ASSERT_TRUE(eventually([&] { return calls().size() == 2; }));
  EXPECT_EQ(calls(), (std::vector<bool>{!start, start}));

  device->removeSuspendedObserver(token);
  EXPECT_EQ(folder.fake->eventSubscriptions(), 0);
  EXPECT_EQ(folder.fake->openFds(), 0) << "the watch's handle is closed";
  // Changed with nobody observing: the device gives the new value, so it does not answer from the
  // last event, and the removed observer is not called.
  ASSERT_TRUE(folder.fake->setPrivacy(node, !start));
  EXPECT_EQ(device->isSuspended(), !start) << "read from the node again";
  EXPECT_EQ(calls().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, V4L2Privacy,
                         ::testing::Values(PrivacyCase{"off_at_start", false},
                                           PrivacyCase{"on_at_start", true},
                                           PrivacyCase{"no_control", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// A camera unplugged while observed: no call, and the observer's removal closes the watch's handle.
TEST(V4L2CameraBackend, AnObservedCameraUnpluggedLetsItsObserverGoQuietly) {
  Folder folder;
  SimulatedCamera cam = camera({yuyv({{640, 480}}, {{1, 30}})});
  // The control has to exist, since a camera without one is not followed and there would be no
  // handle to close.
  cam.privacy = false;
  folder.plug("video0", cam);
  V4L2CameraBackend backend(folder.dir.path(), folder.fake);
  const auto device = backend.devices().at(0);
  std::atomic<int> calls{0};
  const uint64_t token = device->addSuspendedObserver([&] { ++calls; });
  // Unplugged while the watch still holds its handle; the removal below must therefore work on a
  // node that no longer answers.
  folder.unplug("video0");
  EXPECT_FALSE(device->isConnected());
  device->removeSuspendedObserver(token);
  EXPECT_EQ(folder.fake->openFds(), 0);
  EXPECT_EQ(calls.load(), 0);
}

TEST(V4L2CameraBackend, AFolderThatCannotBeReadListsNoCameras) {
  testing::TempDir dir;
  // The folder is never created. Listing, observing and looking up by id must all cope with that
  // and not throw.
  V4L2CameraBackend backend(dir.file("missing"), std::make_shared<FakeV4L2Device>());
  EXPECT_TRUE(backend.devices().empty());
  const auto token = backend.addChangeObserver([] {});
  backend.removeChangeObserver(token);
  EXPECT_EQ(backend.deviceWithUniqueID("v4l2:usb-0000:00:14.0-1"), nullptr);
}

}  // namespace
}  // namespace brevant
