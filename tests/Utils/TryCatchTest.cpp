// The exception catcher: which exceptions it stops, the error it makes of them, its log lines, and the
// exception-safe queue submissions.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "Utils/EngineError.h"
#include "Utils/Ext.h"
#include "Utils/TryCatch.h"
#include "UtilsTestSupport.h"

namespace brevant {
namespace {

using test::LogCapture;

// Checks the catcher that runs a block and makes a Cocoa error of a PlatformException, together
// with the helpers for such blocks. translate returns the error, interopDoCatch throws it,
// interopDoCatchNoThrow logs it and returns, and the async forms let the queue go on. Standard
// exceptions and thrown Errors pass through translate and interopDoCatch untouched. Each
// translation leaves one info line, so the captured log tells whether the catcher stepped in.
TEST(TryCatch, TranslateTurnsOnlyPlatformExceptionsIntoTheCocoaError) {
  LogCapture capture;
  EXPECT_EQ(TryCatch::translate([] {}), std::nullopt);
  EXPECT_EQ(TryCatch::translate([] { return std::optional<Error>(); }), std::nullopt);
  // An error that the block returns, rather than throws, comes back as it is and is not logged.
  auto passed = TryCatch::translate([] { return std::optional<Error>(Error("D", 3)); });
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->code(), 3);
  EXPECT_TRUE(capture.messages().empty());

  auto caught =
      TryCatch::translate([] { throw PlatformException("bad thing", "NSInvalidArgumentException"); });
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->domain(), NSCocoaErrorDomain);
  EXPECT_EQ(caught->code(), -1);
  // Comparing the whole dictionary shows that only the description is kept; the exception's name
  // appears neither here nor in the log line.
  EXPECT_EQ(caught->userInfo(), (Value{{NSLocalizedDescriptionKey, "bad thing"}}));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"<I> TryCatch.cpp:translate:] - bad thing"});

  EXPECT_THROW(TryCatch::translate([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_THROW(TryCatch::translate([] { throw Error("E", 1); }), Error);
}

TEST(InteropDoCatch, WorkErrorsPassUnchangedAndExceptionsArriveAsTheCocoaError) {
  EXPECT_EQ(interopDoCatch([] { return 5; }), 5);
  const Error engine = EngineError::unspecified("mine");
  try {
    // The return type is spelled out because a lambda that only throws would be deduced as void,
    // and this case covers work with a result.
    interopDoCatch([&]() -> int { throw engine; });
    // Reached only if nothing was thrown, which would otherwise pass unnoticed.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), EngineError::domain());
    EXPECT_EQ(e.userInfo(), engine.userInfo());
  }
  try {
    interopDoCatch([] { throw PlatformException("D"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), NSCocoaErrorDomain);
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(e.localizedDescription(), "D");
  }
  EXPECT_THROW(interopDoCatch([] { throw std::logic_error("x"); }), std::logic_error);
}

TEST(InteropDoCatchNoThrow, LogsTheCatcherLineThenAWarningAndReturns) {
  {
    // The inner scope ends this capture before the next one starts. Both use the same process-wide
    // hook, and the destructor clears it.
    LogCapture capture;
    interopDoCatchNoThrow([] {});
    EXPECT_TRUE(capture.messages().empty());
  }
  LogCapture capture;
  interopDoCatchNoThrow([] { throw PlatformException("boom"); });
  // Two lines in this order: the catcher's own info line, then the warning with the error's
  // domain, code, description and user info.
  const std::vector<std::string> expected = {
      "<I> TryCatch.cpp:translate:] - boom",
      "<W> TryCatch.cpp:interopDoCatchNoThrow(_:) - Error Domain=NSCocoaErrorDomain Code=-1 \"boom\" "
      "UserInfo={NSLocalizedDescription=boom}"};
  EXPECT_EQ(capture.messages(), expected);
  // An Error thrown by the work is stopped here too, whereas interopDoCatch lets it out.
  interopDoCatchNoThrow([] { throw EngineError::unspecified("plain"); });
  EXPECT_EQ(
      capture.matching("interopDoCatchNoThrow(_:) - Error Domain=com.tesmora.brevant.EngineError").size(),
      1u);
}

TEST(AsyncSafe, AnExceptionInABlockIsLoggedAndTheQueueGoesOn) {
  auto q = makeQueue("com.tesmora.test.safe");
  LogCapture capture;
  asyncSafe(q, [] { throw PlatformException("in block"); });
  std::promise<int> next;
  asyncSafe(q, [&] { next.set_value(1); });
  // The second block can only answer if the queue survived the first. Blocks run in the order they
  // were submitted, so the first one's log line is present by now.
  EXPECT_EQ(next.get_future().get(), 1);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"<I> TryCatch.cpp:translate:] - in block"});
}

TEST(AsyncSafe, DelayedFormsRunOnTheQueue) {
  auto q = makeQueue("com.tesmora.test.safe");
  // One promise per block, so the test does not depend on which of the two delays ends first.
  std::promise<bool> monotonic, wall;
  asyncAfterSafe(q, 0.01, [&] { monotonic.set_value(q->isCurrent()); });
  asyncAfterWallSafe(q, 0, [&] { wall.set_value(q->isCurrent()); });
  EXPECT_TRUE(monotonic.get_future().get());
  EXPECT_TRUE(wall.get_future().get());
}

TEST(TryCatch, TestVideoDescAsksForTheFirstParameterSet) {
  // The query's own status comes back: an H.264 description has set 0, any other kind has none.
  struct Case {
    const char* name;
    FormatDescriptionPtr format;
    int32_t status;
  } cases[] = {
      {"SPS and PPS", FormatDescription::makeH264({{0x67, 1, 2}, {0x68, 3}}, 64, 64), 0},
      {"SPS, PPS and a second PPS", FormatDescription::makeH264({{0x67, 1}, {0x68, 2}, {0x68, 3}}, 64, 64), 0},
      {"audio", FormatDescription::makeAudio(AudioStreamBasicDescription{}), kCMFormatDescriptionError_InvalidParameter},
      {"not H.264", FormatDescription::makeVideo(kCVPixelFormatType_32BGRA, 64, 64),
       kCMFormatDescriptionError_InvalidParameter},
  };
  // One capture spans all the cases, so a log line from any of them fails the final check.
  LogCapture capture;
  for (auto& c : cases) {
    // Adds the case's name to a failure message, since the status alone would not tell which
    // description was asked.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TryCatch::testVideoDesc(*c.format), c.status);
  }
  EXPECT_TRUE(capture.messages().empty()) << "the answer is not logged";
}

}  // namespace
}  // namespace brevant
