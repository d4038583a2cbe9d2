// The shared settings dictionary and the atomic box.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Utils/Atomic.h"
#include "Utils/DictRef.h"

namespace brevant {
namespace {

// Exercises a JSON dictionary held through a shared pointer and a box that passes whole values
// between threads. The dictionary tests write through one holder or accessor and read through
// another, so a copy made per holder would fail them. Typed objects go into separate slots of the
// same dictionary and come back only under the type they were stored with. The box is read in a
// loop by one thread while another replaces its value.
TEST(DictRef, HoldersShareChangesAndUnknownKeysGiveNothing) {
  auto settings = std::make_shared<DictRef>(Value{{"AVSampleRateKey", 48000.0}});
  DictRefPtr other = settings;
  EXPECT_EQ(other->get("AVSampleRateKey"), 48000.0);
  EXPECT_TRUE(other->valueForKey("missing").is_null());
  // The value comes before the key here, the reverse of set().
  settings->updateValue(64000, "AVEncoderBitRatePerChannelKey");
  EXPECT_EQ(other->valueForKey("AVEncoderBitRatePerChannelKey"), 64000);
  settings->set("AVSampleRateKey", 44100.0);
  EXPECT_EQ(other->m_dict["AVSampleRateKey"], 44100.0);
  settings->set("AVSampleRateKey", Value());
  EXPECT_FALSE(other->contains("AVSampleRateKey")) << "storing nothing removes the key";

  DictRef empty(Value::object());
  for (const char* key : {"", "a", "AVFormatIDKey"}) EXPECT_TRUE(empty.get(key).is_null());
  // A value that is not an object is replaced by one, so key lookups still have a dictionary to
  // work on.
  EXPECT_TRUE(DictRef(Value::array()).m_dict.is_object());
}

TEST(DictRef, ObjectSlotsAreTyped) {
  struct Format {
    int rate;
  };
  DictRef d;
  d.setObject("audioFormat", std::make_shared<Format>(Format{48000}));
  ASSERT_TRUE(d.object<Format>("audioFormat"));
  EXPECT_EQ(d.object<Format>("audioFormat")->rate, 48000);
  EXPECT_FALSE(d.object<int>("audioFormat")) << "another type gives nothing";
  EXPECT_FALSE(d.object<Format>("other"));
  EXPECT_TRUE(d.get("audioFormat").is_null()) << "objects live beside the JSON values";
  d.setObject<Format>("audioFormat", nullptr);
  EXPECT_FALSE(d.object<Format>("audioFormat"));
}

// A torn read would pair fields of both rectangles, such as x 0 with width 640, and equal neither
// a nor b.
TEST(Atomic, ReadersSeeTheOldOrTheNewValueNeverAMix) {
  struct Rect {
    double x, y, w, h;
    bool operator==(const Rect&) const = default;
  };
  const Rect a{0, 0, 1920, 1080}, b{10, 20, 640, 480};
  Atomic<Rect> box(a);
  EXPECT_EQ(box.value(), a);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!stop) {
      const Rect r = box.value();
      if (!(r == a) && !(r == b)) ++mixed;
    }
  });
  for (int i = 0; i < 20000; ++i) box.setValue(i % 2 ? a : b);
  // The reader loops until this is set, so it must come before join().
  stop = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
  Atomic<std::string> text("x");
  text.setValue("y");
  EXPECT_EQ(text.value(), "y");
}

}  // namespace
}  // namespace brevant
