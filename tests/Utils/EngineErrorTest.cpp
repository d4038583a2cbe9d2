// Engine error values: domain, codes, names, default messages, origin and cause.
#include <gtest/gtest.h>

#include "Utils/EngineError.h"

namespace brevant {
namespace {

// Creates errors through the factory functions and reads back what they carry. Each factory fixes
// a code and a reason name, fills in a message and records where it was called; a cause passed
// along is kept as a separate error. The user info holds the five origin entries, and the cause
// joins them only in the variant that includes underlying errors. Several tests compare the
// recorded line with __LINE__, so the statements there must stay next to each other.
TEST(EngineError, UnspecifiedCarriesExactlyTheFiveOriginEntries) {
  const Error e = EngineError::generate(EngineError::Values::unspecified, "thumbnailSettings not specified",
                                        "/src/Mp4FileHelper", 163, "saveThumbFromSample(_:_:)");
  EXPECT_EQ(e.domain(), "com.tesmora.brevant.EngineError");
  EXPECT_EQ(e.code(), 1);
  const Value expected = {{"NSLocalizedFailureReason", "EngineError_UnspecifiedError"},
                          {"NSLocalizedDescription", "thumbnailSettings not specified"},
                          {"OriginatingFile", "Mp4FileHelper"},
                          {"OriginatingLine", 163},
                          {"OriginatingFunction", "saveThumbFromSample(_:_:)"}};
  EXPECT_EQ(e.userInfo(), expected);
  EXPECT_EQ(e.userInfoWithUnderlying(), expected) << "no UnderlyingError without a cause";
  // The line has to stay a JSON integer; a text or a floating-point number would fail here.
  EXPECT_TRUE(e.userInfo()["OriginatingLine"].is_number_integer());
  EXPECT_EQ(e.localizedDescription(), "thumbnailSettings not specified");
  EXPECT_EQ(e.failureReason(), "EngineError_UnspecifiedError");
}

TEST(EngineError, CauseAppearsAsUnderlyingError) {
  const Error cause("SomeDomain", 7, Value{{"NSLocalizedDescription", "inner"}});
  const Error e = EngineError::unspecified("outer", cause);
  ASSERT_TRUE(e.underlying());
  EXPECT_EQ(e.underlying()->domain(), "SomeDomain");
  const Value info = e.userInfoWithUnderlying();
  // Five origin entries plus UnderlyingError make six.
  EXPECT_EQ(info.size(), 6u);
  EXPECT_EQ(info["UnderlyingError"]["code"], 7);
  EXPECT_EQ(info["UnderlyingError"]["description"], "inner");
  EXPECT_NE(e.fullDescription().find("UnderlyingError="), std::string::npos);
}

TEST(EngineError, FactoriesUseTheirCodeNameAndDefaultMessage) {
  struct Case {
    Error error;
    int64_t code;
    const char* reason;
    const char* description;
  };
  // No place is passed in these calls, so the factories must pick up this file and function by
  // themselves. The last row shows that a message of one's own changes the description but neither
  // the code nor the reason.
  const Case cases[] = {
      {EngineError::noError(), 0, "EngineError_NoError", "No error"},
      {EngineError::unspecified(), 1, "EngineError_UnspecifiedError", "Unspecified engine error"},
      {EngineError::recordingDirDoesNotExist(), 2, "EngineError_RecordingDirDoesNotExist",
       "Recording directory does not exist"},
      {EngineError::recordingFileDoesNotExist(), 3, "EngineError_RecordingFileDoesNotExist",
       "Recording file does not exist"},
      {EngineError::failedToCloseRecordingFile(), 4, "EngineError_FailedToCloseRecordingFile",
       "Failed to close recording file"},
      {EngineError::unspecified("start not called"), 1, "EngineError_UnspecifiedError", "start not called"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.domain(), EngineError::domain());
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.failureReason(), c.reason);
    EXPECT_EQ(c.error.localizedDescription(), c.description);
    EXPECT_EQ(c.error.userInfo().size(), 5u) << c.reason;
    EXPECT_FALSE(c.error.underlying());
    EXPECT_EQ(c.error.userInfo()["OriginatingFile"], "EngineErrorTest.cpp");
    // GoogleTest turns the body of a TEST into a method called TestBody. The text before that name
    // depends on the compiler, so just the ending is compared.
    EXPECT_TRUE(c.error.userInfo()["OriginatingFunction"].get<std::string>().ends_with("TestBody"));
  }
}

TEST(EngineError, OsErrorWrapsTheStatus) {
  // Must stand directly above the call, because the factory records the line it is called from.
  const int line = __LINE__ + 1;
  // The status goes into the underlying error, while the outer error keeps code 1 and the default
  // message. With a name given, as in the call further down, that name becomes the outer message.
  const Error e = EngineError::osError(-50);
  EXPECT_EQ(e.code(), 1);
  EXPECT_EQ(e.localizedDescription(), "Unspecified engine error");
  EXPECT_EQ(e.userInfo()["OriginatingLine"], line);
  ASSERT_TRUE(e.underlying());
  EXPECT_EQ(e.underlying()->domain(), NSOSStatusErrorDomain);
  EXPECT_EQ(e.underlying()->code(), -50);
  EXPECT_TRUE(e.underlying()->userInfo().empty());
  const Error named = EngineError::osError("CMBlockBufferGetDataPointer", -12759);
  EXPECT_EQ(named.localizedDescription(), "CMBlockBufferGetDataPointer");
  EXPECT_EQ(named.underlying()->code(), -12759);
}

TEST(EngineError, CallersMayNameTheOriginatingFunction) {
  const int line = __LINE__ + 1;
  // The second text replaces the function name alone; file and line still come from the call.
  const Error e = EngineError::unspecified("bad type", "setVideoType(_:)");
  EXPECT_EQ(e.userInfo()["OriginatingFunction"], "setVideoType(_:)");
  EXPECT_EQ(e.userInfo()["OriginatingFile"], "EngineErrorTest.cpp");
  EXPECT_EQ(e.userInfo()["OriginatingLine"], line);
  EXPECT_FALSE(e.underlying());
  const Error os = EngineError::osError("stream.start()", -1, "start()");
  EXPECT_EQ(os.userInfo()["OriginatingFunction"], "start()");
  EXPECT_EQ(os.underlying()->code(), -1);
  // The message is spelled out although it equals the default, since the function name and the
  // cause follow it by position.
  const Error dir = EngineError::recordingDirDoesNotExist("Recording directory does not exist", "start()", e);
  EXPECT_EQ(dir.code(), 2);
  EXPECT_EQ(dir.underlying()->localizedDescription(), "bad type");
}

TEST(EngineError, ValuesFromRawKnowOnlyTheFiveCases) {
  // Codes run from 0 to 4 without gaps, so 5 and -1 are the nearest values outside and must give
  // nothing instead of an invalid enum value.
  for (int64_t raw = 0; raw <= 4; ++raw) {
    auto v = EngineError::valuesFromRaw(raw);
    ASSERT_TRUE(v);
    EXPECT_EQ(int64_t(*v), raw);
  }
  EXPECT_FALSE(EngineError::valuesFromRaw(5));
  EXPECT_FALSE(EngineError::valuesFromRaw(-1));
}

TEST(EngineError, IsThrownAndCaughtAsAnError) {
  try {
    throw EngineError::unspecified("start not called");
  } catch (const Error& e) {
    // Catching by const reference to Error is enough to reach the message; callers need no special
    // exception type.
    EXPECT_EQ(e.localizedDescription(), "start not called");
    return;
  }
  FAIL();
}

}  // namespace
}  // namespace brevant
