// The preview still image's target box from its two settings, and the Base64 text of its bytes.
#include <gtest/gtest.h>

#include "CaptureSession/PreviewImage.h"
#include "Platform/Base64.h"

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

}  // namespace
}  // namespace brevant
