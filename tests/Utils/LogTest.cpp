// The logger's entry points, level filter, message shape, date cache and funcName.
#include <gtest/gtest.h>

#include <regex>

#include "Utils/Log.h"
#include "Utils/LogFileSet.h"
#include "UtilsTestSupport.h"

namespace brevant {
namespace {

using test::LogCapture;

// Checks the logger within the test process: which calls the level lets through, what text they
// compose, what the macros add, and how the date is written and cached. LogCapture receives each
// message without the line's head, so expected texts begin at the tag. The level is shared by the
// whole process, so tests that change it hold a LevelGuard. It remembers the level when created
// and restores it when destroyed, even when a failed ASSERT leaves the test early.
struct LevelGuard {
  int saved = Log::level();
  ~LevelGuard() { Log::setLevel(saved); }
};

TEST(FuncName, ShortensSignaturesAsTheLogLinesNeedThem) {
  // The text is cut at the first parenthesis, then the first word goes if a blank follows it. So
  // "static" is dropped while HRESULT stays, and blanks among the parameters do not matter, as the
  // constructor case shows.
  const std::pair<const char*, const char*> cases[] = {
      {"HRESULT CMp4Stream::Initialize()", "CMp4Stream::Initialize"},
      {"void setConfiguration(const FunctionCallbackInfo<v8::Value> &)", "setConfiguration"},
      {"static HRESULT CMp4Stream::CreateInstance(UINT, dictionary_ptr_t, CMp4SinkPtr, CMp4StreamPtr &)",
       "HRESULT CMp4Stream::CreateInstance"},
      {"CMp4Stream::CMp4Stream(UINT, const dictionary_ptr_t &, const CMp4SinkPtr &)",
       "CMp4Stream::CMp4Stream"},
      {"CMp4Stream::~CMp4Stream()", "CMp4Stream::~CMp4Stream"},
      {"+[TryCatch translate:]", "translate:]"},
      {"", ""},
      {"noParenthesisNoBlank", "noParenthesisNoBlank"},
      {"void f(int a, int b)", "f"},
  };
  for (auto [signature, expected] : cases) EXPECT_EQ(funcName(signature), expected) << signature;
  EXPECT_EQ(funcName(static_cast<const char*>(nullptr)), "");
}

TEST(LogEntryPoints, ComposeTagFileLineFunctionAndText) {
  LevelGuard guard;
  Log::setLevel(5);
  LogCapture capture;
  Log::debug("ready", "/src/Capture", 42, "start()");
  Log::info("ready", "/src/Capture", "start()");
  Log::warning("w", "Capture", "f()");
  // Only the last path component is kept, with its extension, and an empty text still leaves the
  // separator " - ".
  Log::error("", "/a/b/Capture.cpp", "start()");
  Log::verbose("v", "/src/Capture", 7, "start()");
  const std::vector<std::string> expected = {"<D> Capture@42:start() - ready", "<I> Capture:start() - ready",
                                             "<W> Capture:f() - w", "<E> Capture.cpp:start() - ",
                                             "<V> Capture@7:start() - v"};
  EXPECT_EQ(capture.messages(), expected);
}

TEST(LogEntryPoints, LevelFilterAdmitsLinesUpToTheLevel) {
  LevelGuard guard;
  struct Case {
    int level;
    const char* written;  // tags admitted, in call order E W I D V
  };
  const Case cases[] = {{0, ""}, {1, "E"}, {2, "EW"}, {3, "EWI"}, {4, "EWID"}, {5, "EWIDV"}};
  for (const auto& c : cases) {
    Log::setLevel(c.level);
    // A new capture for each level starts with an empty list, so tags of the previous round cannot
    // leak in.
    LogCapture capture;
    Log::error("m", "f", "g");
    Log::warning("m", "f", "g");
    Log::info("m", "f", "g");
    Log::debug("m", "f", 1, "g");
    Log::verbose("m", "f", 1, "g");
    std::string tags;
    // Messages begin like "<E>", so the character at index 1 is the tag letter.
    for (auto& m : capture.messages()) tags += m[1];
    EXPECT_EQ(tags, c.written) << "level " << c.level;
    // The queries must agree with the filter: at level 2 the tags are "EW", IsWARNEnabled is true
    // and IsINFOEnabled is false.
    EXPECT_EQ(Log::IsERROREnabled(), c.level >= 1);
    EXPECT_EQ(Log::IsWARNEnabled(), c.level >= 2);
    EXPECT_EQ(Log::IsINFOEnabled(), c.level >= 3);
    EXPECT_EQ(Log::IsDEBUGEnabled(), c.level >= 4);
    EXPECT_EQ(Log::IsVERBOSEEnabled(), c.level >= 5);
  }
}

// Counts its own calls, which reveals whether a macro evaluated its arguments.
int formattedArgument(int& evaluations) {
  ++evaluations;
  return 1;
}

TEST(LogMacros, FormatOnlyWhenTheLevelAdmitsAndNameTheCallingFunction) {
  LevelGuard guard;
  LogCapture capture;
  int evaluations = 0;
  Log::setLevel(2);
  BLOG_INFO("skipped %d", formattedArgument(evaluations));
  // Info needs level 3, so at level 2 the macro must not even compute the argument.
  EXPECT_EQ(evaluations, 0);
  Log::setLevel(4);
  BLOG_INFO("value %d of %s", formattedArgument(evaluations), "x");
  BLOG_DEBUG("plain");
  EXPECT_EQ(evaluations, 1);
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u);
  // gtest turns the test into a class with a TestBody method, and that is the calling function
  // named here. Info lines carry no line number; the debug line below has one after the @.
  EXPECT_TRUE(std::regex_match(
      messages[0], std::regex(R"(<I> LogTest\.cpp:.*LogMacros_FormatOnly\w+_Test::TestBody - value 1 of x)")))
      << messages[0];
  EXPECT_TRUE(std::regex_match(messages[1], std::regex(R"(<D> LogTest\.cpp@\d+:.*TestBody - plain)")))
      << messages[1];
}

TEST(LogMacros, LongMessagesAreKeptWhole) {
  LogCapture capture;
  // The bar after the 5000 characters shows that the end of the message was not cut off.
  const std::string big(5000, 'x');
  BLOG_ERROR("%s|", big.c_str());
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_NE(capture.messages()[0].find(big + "|"), std::string::npos);
}

TEST(LogDateCache, FormatsLocalTimeWithFourFractionDigits) {
  // 2026-12-26 07:05:09.12345 UTC in the local time zone of the run.
  const double t = 1798268709.12345;
  const std::string text = LogDateCache::format(t);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.1234\])"))) << text;
  // The expected text is built from localtime_r so that the test holds in any time zone. tm_mon
  // counts from 0 and tm_year from 1900, so December 2026 arrives as 11 and 126.
  const time_t whole = time_t(t);
  struct tm local {};
  localtime_r(&whole, &local);
  char expected[64];
  snprintf(expected, sizeof expected, "[%02d.%02d.%04d %02d:%02d:%02d.1234]", local.tm_mday, local.tm_mon + 1,
           local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  EXPECT_EQ(text, expected);
}

TEST(LogDateCache, ReformatsOnlyAfterAMillisecond) {
  LogDateCache cache;
  const double t0 = 1798268709.5;
  const std::string first = cache.at(t0);
  EXPECT_EQ(cache.at(t0 + 0.0004), first) << "same millisecond keeps the text";
  // A fresh format would show another fraction here, so equality proves that the cached text was
  // used.
  EXPECT_EQ(cache.at(t0 + 0.0009), first);
  // The age counts from the cached text, not from the latest call: this time is 1.5 ms after t0
  // but only 0.6 ms after the call before.
  EXPECT_NE(cache.at(t0 + 0.0015), first) << "1 ms later gives a new text";
  EXPECT_EQ(LogDateCache::format(t0 + 0.0015), cache.at(t0 + 0.0015));
}

}  // namespace
}  // namespace brevant
