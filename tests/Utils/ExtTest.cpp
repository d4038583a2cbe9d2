// Seconds as log text, the format questions, the engine's queues and running a block with a queue held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "Platform/Media/FourCC.h"
#include "Utils/Ext.h"

namespace brevant {
namespace {

// Covers text conversions, yes-or-no questions about formats, and helpers that run blocks on
// serial queues. The first tests compare results from tables of inputs. The queue tests hold a
// block on a promise or a short sleep to fix the order of events, then use an empty sync() to wait
// until earlier blocks are done. Those waits matter because the blocks capture local variables by
// reference. A wrong wait in the tested code often shows as a hang, not as a failed comparison.
TEST(SecondsText, ShortestTextThatReadsBackWithWholeNumbersEndingInPointZero) {
  // The rows pin where the exponent form begins: 0.0001 stays plain but 1e-05 does not, and
  // 1000000.0 stays plain but 1e+16 does not. The sum 0.1 + 0.2 needs 17 digits, since "0.3" would
  // read back as a different double.
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {0.033, "0.033"},
      {48000.0, "48000.0"},
      {12.0, "12.0"},
      {0.04, "0.04"},
      {5123.4, "5123.4"},
      {0.0, "0.0"},
      {-0.5, "-0.5"},
      {1000000.0, "1000000.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {std::nan(""), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(secondsText(value), text) << text;
  // Reading the text back must give the identical double, so the comparison is exact.
  for (double v : {1.0 / 3, 123456.789, 86400.000001, 2.5e-3}) EXPECT_EQ(std::stod(secondsText(v)), v);
}

TEST(SecondsText, MediaTimesUseTheirSeconds) {
  // 45000 units at 30000 per second are 1.5 seconds.
  EXPECT_EQ(secondsText(MediaTime(45000, 30000)), "1.5");
  EXPECT_EQ(secondsText(MediaTime(2, 1)), "2.0");
  EXPECT_EQ(secondsText(MediaTime::invalid()), "nan");
}

TEST(RelFilePath, RelativePathsJoinTheBaseAndAbsoluteOnesStay) {
  EXPECT_EQ(relFilePath("a.mp4", "/rec"), "/rec/a.mp4");
  EXPECT_EQ(relFilePath("sub/a.mp4", "/rec/"), "/rec/sub/a.mp4");
  EXPECT_EQ(relFilePath("/abs/a.mp4", "/rec"), "/abs/a.mp4");
  EXPECT_EQ(relFilePath("a.mp4", ""), "a.mp4");
}

TEST(IsCompressedVideo, KnowsTheThreeCompressedCameraCodesInAnyCase) {
  // Upper and lower case may be mixed within one code, as in 'JpeG'. A code with a zero byte must
  // not match on its first three letters.
  const std::pair<uint32_t, bool> cases[] = {
      {0x6A706567, true},   // 'jpeg'
      {0x4A504547, true},   // 'JPEG'
      {0x6D6A7067, true},   // 'mjpg'
      {0x4D4A5047, true},   // 'MJPG'
      {0x646D6231, true},   // 'dmb1'
      {0x444D4231, true},   // 'DMB1'
      {0x4A706547, true},   // 'JpeG'
      {0x61766331, false},  // 'avc1'
      {0, false},
      {0x6A706500, false},  // "jpe" ended early by a zero byte
      {kCVPixelFormatType_32BGRA, false},
  };
  for (auto [code, expected] : cases) EXPECT_EQ(isCompressedVideo(code), expected) << std::hex << code;
}

TEST(FormatQuestions, InterlacedOnlyForAFieldCountOtherThanOne) {
  struct Case {
    Value extensions;
    const char* expected;
  };
  // A missing count and one stored as text both read as progressive, whereas the number 0 is
  // interlaced because it differs from 1.
  const Case cases[] = {
      {Value::object(), "progressive"},
      {Value{{kCMFormatDescriptionExtension_FieldCount, 1}}, "progressive"},
      {Value{{kCMFormatDescriptionExtension_FieldCount, 2}}, "interlaced"},
      {Value{{kCMFormatDescriptionExtension_FieldCount, 0}}, "interlaced"},
      {Value{{kCMFormatDescriptionExtension_FieldCount, "2"}}, "progressive"},
  };
  for (const auto& c : cases) {
    auto format = FormatDescription::makeVideo(fourCC("jpeg"), 640, 480, c.extensions);
    EXPECT_EQ(interlacedSring(*format), c.expected) << c.extensions.dump();
    EXPECT_TRUE(isCompressed(*format));
  }
  EXPECT_FALSE(isCompressed(*FormatDescription::makeVideo(fourCC("avc1"), 640, 480)));
}

TEST(MakeQueue, SameLabelTwiceGivesTwoIndependentSerialQueues) {
  auto a = makeQueue("com.tesmora.test.same");
  auto b = makeQueue("com.tesmora.test.same");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a->isSerial());
  EXPECT_EQ(a->label(), "com.tesmora.test.same");
  // b runs while a is blocked.
  std::promise<void> release;
  // A shared future can be copied into the block, which then keeps its own handle on the result.
  auto released = release.get_future().share();
  a->async([released] { released.wait(); });
  std::atomic<bool> ran{false};
  // If both queues ran their blocks on one line, this call would wait forever, as a is not
  // released until later.
  b->sync([&] { ran = true; });
  EXPECT_TRUE(ran);
  // Must precede the sync on a, which waits for the blocked block to finish.
  release.set_value();
  a->sync([] {});
}

TEST(Ssync, RunsOnTheCallingThreadWhileTheQueueStartsNothing) {
  auto q = makeQueue("com.tesmora.test.ssync");
  std::atomic<bool> later{false};
  const auto caller = std::this_thread::get_id();
  // The body's return value is handed through to the caller.
  const int v = ssync(q, [&] {
    q->async([&] { later = true; });
    // Held: the block just queued cannot start before the body ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(later);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    return 7;
  });
  EXPECT_EQ(v, 7);
  // Waits for the block queued in the body, which writes to the local flag, before the flag is
  // checked.
  q->sync([] {});
  EXPECT_TRUE(later);
}

TEST(Ssync, ThrowingBodyLeavesTheQueueResumed) {
  auto q = makeQueue("com.tesmora.test.ssync");
  EXPECT_THROW(ssync(q, []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  std::atomic<bool> ran{false};
  // A queue left suspended by the exception would never start this block, and the test would hang.
  q->sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Ssync, CallableOnTheQueuesOwnThreadAndNeverWaitsForTheRunningBlock) {
  auto q = makeQueue("com.tesmora.test.ssync");
  // On its own thread: no deadlock, the next block still runs afterwards.
  std::atomic<int> steps{0};
  // The inner call is made from a block that is itself running on q.
  q->sync([&] { ssync(q, [&] { ++steps; }); });
  q->sync([&] { ++steps; });
  EXPECT_EQ(steps, 2);
  // A running block is not waited for: it is still blocked when the body runs.
  std::promise<void> release, started;
  auto released = release.get_future().share();
  q->async([&, released] {
    started.set_value();
    released.wait();
  });
  // Makes sure the block is already running; otherwise holding the queue could simply keep it from
  // starting.
  started.get_future().wait();
  bool bodyRan = false;
  // The block is released two statements later, so waiting for it here would never end.
  ssync(q, [&] { bodyRan = true; });
  EXPECT_TRUE(bodyRan);
  release.set_value();
  // The block uses the local promise by reference and must end before that goes out of scope.
  q->sync([] {});
}

TEST(SyncMain, RunsOnTheQueueAndPassesItsFailureOn) {
  auto q = makeQueue("com.tesmora.test.syncmain");
  bool onQueue = false;
  // A plain bool is enough because syncMain returns after the block has run.
  syncMain(q, [&] { onQueue = q->isCurrent(); });
  EXPECT_TRUE(onQueue);
  EXPECT_THROW(syncMain(q, [] { throw std::runtime_error("x"); }), std::runtime_error);
  bool onMain = false;
  // Called from the main queue, the block stays there and does not move to q.
  DispatchQueue::main()->sync([&] { syncMain(q, [&] { onMain = DispatchQueue::main()->isCurrent(); }); });
  EXPECT_TRUE(onMain);
}

}  // namespace
}  // namespace brevant
