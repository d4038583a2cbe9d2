// Slide capture with a recording: the event data of a slide on the recording's time line, and a
// recording with slide capture on while no presentation program runs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "SessionTestSupport.h"
#include "support/RecordingInputs.h"
#include "Utils/GlobalSettings.h"

namespace brevant::test {
namespace {

TEST(SessionSlides, EventDataOnTheRecordingsTimeLine) {
  struct Case {
    MediaTime slide, start, offset;
    int64_t timestamp;
  };
  const std::vector<Case> cases = {
      {MediaTime(125, 10), MediaTime(100, 10), MediaTime(10000, 1000), 12500},  // 2.5 s in, 10 s before
      {MediaTime(112345, 10000), MediaTime(10, 1), MediaTime(0, 1000), 1234},
      {MediaTime(95, 10), MediaTime(10, 1), MediaTime(0, 1000), -500},           // written while starting
      {MediaTime(30, 1), MediaTime(20, 1), MediaTime(5000, 1000), 15000},        // a second segment
  };
  for (const Case& c : cases) {
    auto data = AggregateSession::slideEventData(Value{{"title", "T"}, {"description", "D"}, {"filePath", "/s/1.0.jpg"}},
                                                 c.slide, c.start, c.offset);
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)["timestamp"].get<int64_t>(), c.timestamp);
    EXPECT_EQ(*data, (Value{{"title", "T"}, {"slide-path", "/s/1.0.jpg"}, {"description", "D"},
                            {"timestamp", c.timestamp}}));
  }
  auto bare = AggregateSession::slideEventData(Value{{"filePath", "/s/2.0.jpg"}}, MediaTime(1, 1), MediaTime(1, 1),
                                               MediaTime(0, 1000));
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["title"], "");
  EXPECT_EQ((*bare)["description"], "");
  EXPECT_FALSE(AggregateSession::slideEventData(Value::object(), MediaTime::invalid(), MediaTime(1, 1), MediaTime(0, 1)));
}

TEST(SessionSlides, WithoutAPresentationProgramTheFolderIsMadeAndTheRecordingGoesOn) {
  testing::TempDir dir;
  GlobalSettings::setInstance(Value{{"recordingsDir", dir.path()}, {"capturePowerPoint", true}});
  FakeDevices fakes;
  auto mic = FakeCaptureDevice::microphone("mic");
  fakes.microphones->add(mic);
  // The session looks for the office in the world it is given, not on this machine, where the user may
  // have one open.
  auto looks = std::make_shared<std::atomic<int>>(0);
  SessionUnderTest sut(fakes.devices(), nullptr, noOffice([looks] {
                         ++*looks;
                         return std::vector<OfficeProcess>();
                       }));
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.setAudioDevice("mic"); }).ok);
  onMain([&] { sut.session->audioSettings = DictRef(testing::audioSettings().m_dict); });
  ASSERT_TRUE(sut.call([](AggregateSession& s) {
                s.setRecordFilename("talk.mp4");
                s.buildRecord();
              }).ok);
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.startRecord(); }).ok);
  ASSERT_TRUE(waitSamples(*mic, 100));
  const Report stopped = sut.call([](AggregateSession& s) { s.stopRecord(); });
  ASSERT_TRUE(stopped.ok) << stopped.text();
  const std::string slides = dir.path() + "/Slides/talk";
  EXPECT_TRUE(std::filesystem::is_directory(slides));
  EXPECT_TRUE(std::filesystem::is_empty(slides));
  EXPECT_GT(looks->load(), 0);
  const auto probed = fixtures::probe(dir.file("talk.mp4"));
  EXPECT_TRUE(probed.ok) << probed.raw;
  expectDecodes(dir.file("talk.mp4"));
  sut.shutDown();
  GlobalSettings::setInstance(Value::object());
}

}  // namespace
}  // namespace brevant::test
