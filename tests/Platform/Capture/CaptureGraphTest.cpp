/*
 * Runs CaptureGraph with fake cameras and microphones and checks how it pairs inputs with outputs,
 * delivers samples, stops and reports errors. A test wires devices and outputs into a graph,
 * starts it, polls with eventually() until enough has arrived, then stops it. Samples and errors
 * can arrive on other threads, so what handlers record is atomic or guarded by a mutex. Further
 * tests cover finding a device by its ID and the sharing of the system's backends.
 */
#include "Platform/Capture/CaptureGraph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "Platform/Capture/FakeCaptureDevice.h"
#include "support/Eventually.h"

namespace brevant {
namespace {

using test::eventually;
using test::FakeCaptureDevice;

// Collects what an output hands on, with the queue it ran on.
struct Collector {
  // Guards numbers and allOnQueue; count is atomic so that a test can poll it without taking the
  // lock.
  std::mutex mutex;
  std::vector<int64_t> numbers;
  bool allOnQueue = true;
  std::atomic<int> count{0};

  // The handler holds plain pointers to this collector and to the queue, so both must outlive the
  // last delivery.
  void attach(const CaptureDataOutputPtr& output, const DispatchQueuePtr& queue) {
    output->setSampleBufferDelegate(
        [this, q = queue.get()](const SampleBufferPtr& sample) {
          std::lock_guard lock(mutex);
          if (!q->isCurrent()) allOnQueue = false;
          numbers.push_back(sample->presentationTimeStamp().value);
          // Raised after the push, so a count of 50 means at least 50 numbers are already stored.
          ++count;
        },
        queue);
  }
};

TEST(CaptureGraph, JoinsInputsAndOutputsByMediaTypeAndDeliversInOrderOnTheOutputQueue) {
  auto camera = std::make_shared<FakeCaptureDevice>("cam", MediaType::video);
  auto mic = std::make_shared<FakeCaptureDevice>("mic", MediaType::audio);
  // A minimum frame duration of 1/15 s caps the rate at 15 frames per second. It is set before the
  // start because the configuration checked below is the one the device was opened with.
  camera->setActiveVideoMinFrameDuration(MediaTime(1, 15));

  CaptureGraph graph;
  graph.addInput(CaptureDeviceInput::make(camera));
  graph.addInput(CaptureDeviceInput::make(mic));  // no audio output: never opened
  auto output = std::make_shared<CaptureVideoDataOutput>();
  output->setSettings({{kCVPixelBufferPixelFormatTypeKey, kCVPixelFormatType_32BGRA},
                       {kCVPixelBufferWidthKey, 320},
                       {kCVPixelBufferHeightKey, 240}});
  Collector collector;
  auto queue = DispatchQueue::makeSerial("test.video");
  collector.attach(output, queue);
  graph.addOutput(output);

  std::atomic<int> started{0};
  graph.setDidStartRunningHandler([&] { ++started; });
  graph.startRunning();
  EXPECT_TRUE(graph.isRunning());
  EXPECT_EQ(camera->opened, 1);
  EXPECT_EQ(mic->opened, 0);
  ASSERT_TRUE(camera->lastConfig);
  EXPECT_EQ(camera->lastConfig->format, camera->activeFormat());
  EXPECT_EQ(camera->lastConfig->minFrameDuration, MediaTime(1, 15));
  EXPECT_EQ(camera->lastConfig->outputPixelFormat, kCVPixelFormatType_32BGRA);
  EXPECT_EQ(camera->lastConfig->outputWidth, 320);
  EXPECT_EQ(camera->lastConfig->outputHeight, 240);

  // Waits for the start handler as well as the samples, since the handler need not have run when
  // startRunning returns.
  ASSERT_TRUE(eventually([&] { return collector.count >= 50 && started == 1; }));
  graph.stopRunning();
  EXPECT_FALSE(graph.isRunning());
  // The queue is serial, so an empty synchronous block returns only after the handlers queued
  // before it have finished.
  queue->sync([] {});
  std::lock_guard lock(collector.mutex);
  EXPECT_TRUE(collector.allOnQueue);
  // The i-th sample must carry the time value i, which shows in one pass that none was lost,
  // repeated or reordered, and that the first was 0.
  for (size_t i = 0; i < collector.numbers.size(); ++i) ASSERT_EQ(collector.numbers[i], int64_t(i));
}

TEST(CaptureGraph, RunsWithoutInputsAndCallsDidStart) {
  CaptureGraph graph;
  std::atomic<int> started{0};
  graph.setDidStartRunningHandler([&] { ++started; });
  graph.startRunning();
  EXPECT_TRUE(graph.isRunning());
  EXPECT_TRUE(eventually([&] { return started == 1; }));
  graph.stopRunning();
  // A second stop on a graph that is already stopped must do no harm.
  graph.stopRunning();
  EXPECT_FALSE(graph.isRunning());
}

TEST(CaptureGraph, NoSampleReachesTheHandlerAfterStopReturns) {
  auto camera = std::make_shared<FakeCaptureDevice>("cam", MediaType::video);
  CaptureGraph graph;
  graph.addInput(CaptureDeviceInput::make(camera));
  auto output = std::make_shared<CaptureVideoDataOutput>();
  std::atomic<bool> stopped{false};
  std::atomic<int> afterStop{0};
  std::atomic<int> count{0};
  auto queue = DispatchQueue::makeSerial("test.video");
  output->setSampleBufferDelegate(
      [&](const SampleBufferPtr&) {
        if (stopped) ++afterStop;
        ++count;
        // The delay makes a backlog likely at the moment of stopping, which is the case this test
        // is about.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow consumer: samples pile up
      },
      queue);
  graph.addOutput(output);
  // Repeating start and stop on one graph also checks that it can be restarted with the same
  // input, output and queue.
  for (int run = 0; run < 3; ++run) {
    stopped = false;
    // count keeps growing over the runs, so each run waits for samples beyond its own starting
    // value: from 40, for example, until it reaches 46.
    const int before = count;
    graph.startRunning();
    ASSERT_TRUE(eventually([&] { return count > before + 5; }));
    graph.stopRunning();
    // Set only once stopRunning has returned, so a handler that sees it true was run too late.
    stopped = true;
    // Flushes the queue while stopped is still true. A leftover sample is thus counted in
    // afterStop, and cannot slip into the next run, where the flag is cleared again.
    queue->sync([] {});
  }
  EXPECT_EQ(afterStop, 0);
}

TEST(CaptureGraph, DevicesThatFailToOpenOrLaterEndInTheRuntimeErrorHandler) {
  auto camera = std::make_shared<FakeCaptureDevice>("cam", MediaType::video);
  auto mic = std::make_shared<FakeCaptureDevice>("mic", MediaType::audio);
  // The two failures come at different moments: the camera fails while being opened, the
  // microphone only after it has delivered failAfter samples.
  camera->failOpen = "camera busy";
  mic->failLater = "source gone";
  CaptureGraph graph;
  graph.addInput(CaptureDeviceInput::make(camera));
  graph.addInput(CaptureDeviceInput::make(mic));
  auto video = std::make_shared<CaptureVideoDataOutput>();
  auto audio = std::make_shared<CaptureAudioDataOutput>();
  Collector collector;
  collector.attach(audio, DispatchQueue::makeSerial("test.audio"));
  graph.addOutput(video);
  graph.addOutput(audio);
  std::mutex mutex;
  std::vector<std::string> errors;
  graph.setRuntimeErrorHandler([&](const Error& e) {
    std::lock_guard lock(mutex);
    errors.push_back(e.localizedDescription());
  });
  graph.startRunning();
  // A device that cannot be opened does not keep the graph from running with the others.
  EXPECT_TRUE(graph.isRunning());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return errors.size() == 2;
  }));
  {
    std::lock_guard lock(mutex);
    // The order is fixed because the camera fails during the start, before the microphone has
    // delivered its samples.
    EXPECT_EQ(errors[0], "camera busy");
    EXPECT_EQ(errors[1], "source gone");
  }
  // Samples delivered before the failure must still reach the output. They pass through a queue
  // and may arrive after the error, hence the polling.
  EXPECT_TRUE(eventually([&] { return collector.count == mic->failAfter; }));
  graph.stopRunning();
}

TEST(CaptureGraph, OneInputAndOneOutputPerMediaType) {
  auto cam1 = std::make_shared<FakeCaptureDevice>("cam1", MediaType::video);
  auto cam2 = std::make_shared<FakeCaptureDevice>("cam2", MediaType::video);
  auto mic = std::make_shared<FakeCaptureDevice>("mic", MediaType::audio);
  CaptureGraph graph;
  auto in1 = CaptureDeviceInput::make(cam1);
  EXPECT_FALSE(graph.canAddInput(nullptr));
  EXPECT_TRUE(graph.canAddInput(in1));
  graph.addInput(in1);
  // Refused because the same input is already there; the next line refuses a different camera
  // because the video place is taken.
  EXPECT_FALSE(graph.canAddInput(in1));
  EXPECT_FALSE(graph.canAddInput(CaptureDeviceInput::make(cam2)));
  // addInput throws in the case where canAddInput answers false.
  EXPECT_THROW(graph.addInput(CaptureDeviceInput::make(cam2)), PlatformException);
  EXPECT_TRUE(graph.canAddInput(CaptureDeviceInput::make(mic)));
  graph.removeInput(in1);
  // Removing the first camera frees the video place. Asking adds nothing, so the list of inputs is
  // empty afterwards.
  EXPECT_TRUE(graph.canAddInput(CaptureDeviceInput::make(cam2)));
  EXPECT_TRUE(graph.inputs().empty());

  auto v1 = std::make_shared<CaptureVideoDataOutput>();
  graph.addOutput(v1);
  EXPECT_FALSE(graph.canAddOutput(std::make_shared<CaptureVideoDataOutput>()));
  EXPECT_TRUE(graph.canAddOutput(std::make_shared<CaptureAudioDataOutput>()));
  graph.removeOutput(v1);
  EXPECT_TRUE(graph.outputs().empty());

  // The same device was accepted as an input above, so the exception comes from the lost
  // connection alone.
  cam2->connected = false;
  EXPECT_THROW(CaptureDeviceInput::make(cam2), PlatformException);
  EXPECT_THROW(CaptureDeviceInput::make(nullptr), PlatformException);
}

TEST(CaptureGraph, BadOutputSettingsLeaveTheDevicesOwnFormat) {
  auto camera = std::make_shared<FakeCaptureDevice>("cam", MediaType::video);
  CaptureGraph graph;
  graph.addInput(CaptureDeviceInput::make(camera));
  auto output = std::make_shared<CaptureVideoDataOutput>();
  // Three kinds of bad value: a string where a number belongs, a negative size, and a number far
  // beyond the range of int. Each must end up as 0 in the device's configuration.
  output->setSettings({{kCVPixelBufferPixelFormatTypeKey, "BGRA"},
                       {kCVPixelBufferWidthKey, -5},
                       {kCVPixelBufferHeightKey, 1e300}});
  graph.addOutput(output);
  graph.startRunning();
  ASSERT_TRUE(camera->lastConfig);
  EXPECT_EQ(camera->lastConfig->outputPixelFormat, 0u);
  EXPECT_EQ(camera->lastConfig->outputWidth, 0);
  EXPECT_EQ(camera->lastConfig->outputHeight, 0);
  graph.stopRunning();
}

// Minimal backend whose scan returns whatever the test put into list. It ignores observers and
// hands out the same token each time, so it cannot announce a change.
class ListBackend : public CaptureDeviceBackend {
 public:
  std::vector<CaptureDevicePtr> list;
  MediaType mediaType() const override { return MediaType::video; }
  std::vector<CaptureDevicePtr> devices() override { return list; }
  uint64_t addChangeObserver(std::function<void()>) override { return 1; }
  void removeChangeObserver(uint64_t) override {}
};

TEST(CaptureDeviceBackend, DeviceWithUniqueIDFindsTheDeviceOfAFreshScan) {
  ListBackend backend;
  backend.list = {std::make_shared<FakeCaptureDevice>("a", MediaType::video),
                  std::make_shared<FakeCaptureDevice>("b", MediaType::video)};
  // ListBackend does not define deviceWithUniqueID, so this exercises the base class's own search
  // over devices().
  ASSERT_TRUE(backend.deviceWithUniqueID("b"));
  EXPECT_EQ(backend.deviceWithUniqueID("b")->uniqueID(), "b");
  EXPECT_EQ(backend.deviceWithUniqueID("c"), nullptr);
  // An empty ID matches no device and must give null, not the first entry.
  EXPECT_EQ(backend.deviceWithUniqueID(""), nullptr);
}

TEST(CaptureDevices, TheSystemsBackendsAreSharedByEveryUser) {
  const CaptureDevices a = CaptureDevices::system();
  const CaptureDevices b = CaptureDevices::system();
  // Checked first because two null pointers would also compare equal below.
  ASSERT_TRUE(a.cameras && a.microphones);
  EXPECT_EQ(a.cameras, b.cameras);
  EXPECT_EQ(a.microphones, b.microphones);
  EXPECT_EQ(a.cameras->mediaType(), MediaType::video);
  EXPECT_EQ(a.microphones->mediaType(), MediaType::audio);
}

}  // namespace
}  // namespace brevant
