// The preview still image: its target box from the two settings, the Base64 text of its bytes, and what
// becomes of a request still waiting when the capture ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "CaptureSession/PreviewImage.h"
#include "Platform/Base64.h"
#include "SessionTestSupport.h"

namespace brevant {
namespace {

TEST(PreviewImage, TargetBoxFromTheSettings) {
  const Size photo{1280, 720};
  struct Case {
    Value w, h;
    std::optional<Size> target;
  };
  const std::vector<Case> cases = {
      {Value(), Value(), photo},                            // no settings: own size
      {Value(320), Value(320), photo},                      // numbers count as absent
      {Value("320"), Value(), photo},                       // only one given
      {Value("320"), Value("320"), Size{320, 320}},         // aspect fit gives 320 x 180
      {Value("4000"), Value("4000"), photo},                // never enlarged
      {Value("320.5"), Value("200"), Size{320.5, 200}},
      {Value("320px"), Value("200"), std::nullopt},         // no number: as it is
      {Value(""), Value("200"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w.dump() + " " + c.h.dump());
    EXPECT_EQ(previewImageTarget(photo, c.w, c.h), c.target);
  }
  EXPECT_EQ(scaledSize(photo, Size{320, 320}, ScalingMode::aspectFit), (Size{320, 180}));
}

TEST(PreviewImage, Base64WithPaddingAndNoLineBreaks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(base64Encode(reinterpret_cast<const uint8_t*>(in.data()), in.size()), out) << out;
  const std::vector<uint8_t> big(3000, 0xab);
  const std::string text = base64Encode(big.data(), big.size());
  EXPECT_EQ(text.size(), 4000u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

// A still waits for the camera's next frame. A camera of one frame a second leaves a request waiting
// while the capture stops or the session shuts down: it is rejected then, and never answered later with
// a frame of the capture built after.
TEST(PreviewStill, ARequestWaitingWhenTheCaptureEndsIsRejectedNotAnsweredLater) {
  using test::Report;
  test::FakeDevices fakes;
  auto camera = test::FakeCaptureDevice::camera("cam", 320, 240, 1);
  fakes.cameras->add(camera);
  test::SessionUnderTest sut(fakes.devices());
  ASSERT_TRUE(sut.call([](AggregateSession& s) { s.setVideoDevice("cam"); }).ok);
  auto& s = *sut.session;
  struct Case {
    const char* name;
    std::function<void(AggregateSession&)> end;
  };
  const std::vector<Case> cases = {
      {"stopPreview", [](AggregateSession& a) { a.stopPreview(); }},
      {"shutDown", [](AggregateSession& a) { a.shutDown(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::onMain([&] { s.startSharedSession(ClientType::clientTypePreview); });
    // Just after a frame: the next one is a second away.
    ASSERT_TRUE(test::waitSamples(*camera, 1));
    const size_t before = sut.delegate->reportCount();
    test::onMain([&] {
      s.getPreviewStillImage();
      c.end(s);
    });
    ASSERT_TRUE(test::eventually([&] { return sut.delegate->reportCount() >= before + 2; }, 5))
        << "the still request was not answered";
    const auto reports = sut.delegate->reports();
    std::vector<std::string> texts;
    for (size_t i = before; i < reports.size(); ++i) texts.push_back(reports[i].text());
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Invalid sample for preview"), 1) << texts.size();
    test::onMain([&] { EXPECT_EQ(s.captureSession, nullptr); });

    // The next capture's frames answer no earlier request.
    const size_t answered = sut.delegate->reportCount();
    test::onMain([&] { s.startSharedSession(ClientType::clientTypePreview); });
    ASSERT_TRUE(test::waitSamples(*camera, 2));
    EXPECT_EQ(sut.delegate->reportCount(), answered);
    // A request of this capture is answered with its next frame.
    const Report still = sut.call([](AggregateSession& a) { a.getPreviewStillImage(); });
    EXPECT_TRUE(still.ok) << still.text();
    test::onMain([&] { s.stopSharedSession(ClientType::clientTypeAll); });
  }
  sut.shutDown();
}

}  // namespace
}  // namespace brevant
