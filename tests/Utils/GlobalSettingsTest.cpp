// Process-wide settings: the conversion rule of every reader, whole replacement, consistent snapshots.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Utils/GlobalSettings.h"

namespace brevant {
namespace {

// Checks settings kept in one process-wide dictionary and the functions that convert single values
// from it. Conversion functions return nothing when a value does not fit the requested type, and
// the named readers pass that on. Replacing the settings installs a new dictionary, while a
// snapshot fetched earlier keeps its content. Because the state is global, the fixture copies the
// current settings before each of its tests and puts them back afterwards; tests that call
// setInstance() must use this fixture.
class GlobalSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { _saved = *GlobalSettings::instance(); }
  void TearDown() override { GlobalSettings::setInstance(_saved); }
  Value _saved;
};

TEST(SettingConversion, ValuesThatDoNotConvertExactlyCountAsAbsent) {
  using std::nullopt;
  using std::optional;
  struct Case {
    Value v;
    optional<int32_t> i32;
    optional<uint32_t> u32;
    optional<int64_t> i64;
    optional<uint64_t> u64;
    optional<double> d;
  };
  // The large rows sit on range edges. 2147483648 is one above the int32 maximum but fits uint32,
  // and 4294967296 is one above the uint32 maximum. The double 2^63 fits uint64 but not int64, and
  // the double 2^64 fits no integer type here. The uint64 maximum still converts to double
  // although it is rounded up to 2^64, so exactness is not demanded there.
  const Case cases[] = {
      {Value(3), 3, 3u, 3, 3u, 3.0},
      {Value(3.0), 3, 3u, 3, 3u, 3.0},  // a whole double converts
      {Value(1.5), nullopt, nullopt, nullopt, nullopt, 1.5},
      {Value(-1), -1, nullopt, -1, nullopt, -1.0},
      {Value(-1.0), -1, nullopt, -1, nullopt, -1.0},
      {Value(uint64_t(4294967296)), nullopt, nullopt, 4294967296, 4294967296u, 4294967296.0},
      {Value(int64_t(2147483648)), nullopt, 2147483648u, 2147483648, 2147483648u, 2147483648.0},
      {Value(uint64_t(18446744073709551615u)), nullopt, nullopt, nullopt, 18446744073709551615u,
       18446744073709551616.0},
      {Value(9223372036854775808.0), nullopt, nullopt, nullopt, 9223372036854775808u, 9223372036854775808.0},
      {Value(18446744073709551616.0), nullopt, nullopt, nullopt, nullopt, 18446744073709551616.0},
      {Value("3"), nullopt, nullopt, nullopt, nullopt, nullopt},
      {Value(true), nullopt, nullopt, nullopt, nullopt, nullopt},
      {Value(), nullopt, nullopt, nullopt, nullopt, nullopt},
      {Value::array({1}), nullopt, nullopt, nullopt, nullopt, nullopt},
  };
  for (const auto& c : cases) {
    // Adds the value to failure messages, as the five checks look alike for every row.
    SCOPED_TRACE(c.v.dump());
    EXPECT_EQ(asInt32(c.v), c.i32);
    EXPECT_EQ(asUInt32(c.v), c.u32);
    EXPECT_EQ(asInt64(c.v), c.i64);
    EXPECT_EQ(asUInt64(c.v), c.u64);
    EXPECT_EQ(asDouble(c.v), c.d);
  }
}

TEST(SettingConversion, BooleansTextsArraysAndDictionariesOnlyFromTheirOwnKind) {
  EXPECT_EQ(asBool(Value(true)), true);
  EXPECT_EQ(asBool(Value(false)), false);
  EXPECT_EQ(asBool(Value("true")), std::nullopt);
  EXPECT_EQ(asBool(Value(1)), std::nullopt);
  EXPECT_EQ(asString(Value("x")), "x");
  EXPECT_EQ(asString(Value(1)), std::nullopt);
  EXPECT_EQ(asStringArray(Value::array({"a", "b"})), (std::vector<std::string>{"a", "b"}));
  // One element of the wrong kind makes the whole array count as absent; it is not skipped. An
  // empty array is valid and gives an empty list.
  EXPECT_EQ(asStringArray(Value::array({"a", 1})), std::nullopt);
  EXPECT_EQ(asStringArray(Value::array()), std::vector<std::string>{});
  EXPECT_EQ(asDict(Value{{"k", 1}}), (Value{{"k", 1}}));
  EXPECT_EQ(asDict(Value::array()), std::nullopt);
}

TEST_F(GlobalSettingsTest, EachConfigurationReplacesTheWholeDictionary) {
  GlobalSettings::setInstance(Value{{"capturePowerPoint", true}, {"logMaxFileCount", "3"}});
  EXPECT_EQ(GlobalSettings::getBool("capturePowerPoint"), true);
  EXPECT_EQ(GlobalSettings::getUInt32("logMaxFileCount"), std::nullopt);
  // Holding the pointer keeps the old dictionary alive after it is replaced.
  auto kept = GlobalSettings::instance();
  GlobalSettings::setInstance(Value{{"thumbnail", {{"enable", false}}}});
  EXPECT_EQ(GlobalSettings::getBool("capturePowerPoint"), std::nullopt) << "absent after the second one";
  EXPECT_EQ((*kept)["capturePowerPoint"], true) << "a kept snapshot does not change";
  EXPECT_EQ(GlobalSettings::getDict("thumbnail"), (Value{{"enable", false}}));
  EXPECT_TRUE(GlobalSettings::get("missing").is_null());
  EXPECT_EQ(GlobalSettings::getString("Thumbnail"), std::nullopt) << "keys are case-sensitive";
  // A value that is not an object leaves an empty object, so readers find no keys.
  GlobalSettings::setInstance(Value::array({1}));
  EXPECT_TRUE(GlobalSettings::instance()->is_object());
  EXPECT_TRUE(GlobalSettings::instance()->empty());
}

TEST_F(GlobalSettingsTest, ReadersSeeWholeSnapshotsWhileItIsReplaced) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      // Both keys are checked on one snapshot. Two separate reads could land on either side of a
      // replacement and differ without any fault.
      auto s = GlobalSettings::instance();
      if (s->contains("a") != s->contains("b")) ++torn;
      if (s->contains("a") && (*s)["a"] != (*s)["b"]) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Odd rounds store the same number under both keys and even rounds store none, so one key
    // alone or two different numbers reveals a mix.
    GlobalSettings::setInstance(i % 2 ? Value{{"a", i}, {"b", i}} : Value::object());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace brevant
