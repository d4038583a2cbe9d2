// The video input types of a display and a camera, as tables of modes and formats.
#include <gtest/gtest.h>

#include "CaptureSession/VideoInputTypes.h"
#include "Platform/Media/FourCC.h"
#include "Utils/Log.h"

namespace brevant {
namespace {

// The list runs through the sizes from large to small and, within a size, through the whole rates
// from 1 up to the display's own.
TEST(VideoInputTypesDisplay, LadderWidthsAndRates) {
  struct Case {
    DisplayMode mode;
    std::vector<std::pair<int, int>> sizes;  // width, height in order
    int rate;
  };
  // Heights come from a fixed ladder and end at the display's height; widths follow its aspect,
  // cut to whole pixels. For 1920 x 1080 the height 640 gives 1137.8, so 1137, while 1366 x 768
  // gives 1138.3, so 1138. A native size such as 1440 x 900 is missing because 900 is no step of
  // the ladder. The rate is cut as well: 59.94 becomes 59.
  const std::vector<Case> cases = {
      {{1920, 1080, 60.0}, {{1920, 1080}, {1280, 720}, {1137, 640}, {853, 480}}, 60},
      {{1440, 900, 60.0}, {{1152, 720}, {1024, 640}, {768, 480}}, 60},
      {{1366, 768, 60.0}, {{1280, 720}, {1138, 640}, {853, 480}}, 60},
      {{1920, 1080, 59.94}, {{1920, 1080}, {1280, 720}, {1137, 640}, {853, 480}}, 59},
      {{7680, 4320, 30.0}, {{7680, 4320}, {3840, 2160}, {1920, 1080}, {1280, 720}, {1137, 640}, {853, 480}}, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode.width) + "x" + std::to_string(c.mode.height));
    const Value list = videoInputTypesForDisplay(c.mode);
    // Fatal on purpose: the loops below index the list by a running count and would read past its
    // end if it were shorter.
    ASSERT_EQ(list.size(), c.sizes.size() * size_t(c.rate));
    size_t i = 0;
    for (auto [w, h] : c.sizes) {
      for (int fps = 1; fps <= c.rate; ++fps, ++i) {
        const Value& e = list[i];
        EXPECT_EQ(e["width"].get<int64_t>(), w);
        EXPECT_EQ(e["height"].get<int64_t>(), h);
        EXPECT_EQ(e["fps"].get<int64_t>(), fps);
        EXPECT_EQ(e["interlaceMode"], "progressive");
        EXPECT_EQ(e["colorspace"], "32BGRA");
        // Display entries lack this key altogether, whereas camera entries carry it as true or
        // false.
        EXPECT_FALSE(e.contains("compressed"));
        EXPECT_EQ(e["description"], std::to_string(w) + " " + std::to_string(h) + " p " + std::to_string(fps) +
                                        " 1111970369");
      }
    }
  }
}

TEST(VideoInputTypesDisplay, KnownModesAndEmptyCases) {
  const Value list = videoInputTypesForDisplay({1920, 1080, 60.0});
  // Four sizes times 60 rates make 240 entries, so index 60 is the first entry of the second size.
  ASSERT_EQ(list.size(), 240u);
  EXPECT_EQ(list[0]["description"], "1920 1080 p 1 1111970369");
  EXPECT_EQ(list[60]["description"], "1280 720 p 1 1111970369");
  // Keys in the order they are made.
  std::vector<std::string> keys;
  // This holds only while Value keeps its keys in insertion order; sorted keys would put
  // "colorspace" first.
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"interlaceMode", "fps", "width", "height", "colorspace", "description"}));

  // A height of 479 lies just under the lowest step, 480. Rates that are zero, negative, infinite
  // or not a number must give an empty list; the last two have no defined conversion to an
  // integer.
  for (DisplayMode mode : {DisplayMode{800, 479, 60.0}, DisplayMode{1920, 1080, 0.0}, DisplayMode{1920, 1080, NAN},
                           DisplayMode{1920, 1080, INFINITY}, DisplayMode{1920, 1080, -5}, DisplayMode{0, 0, 60}})
    EXPECT_TRUE(videoInputTypesForDisplay(mode).empty()) << mode.width << "x" << mode.height << "@" << mode.refreshRate;
}

// The array reference takes only literals of four characters plus the closing zero, so a code of
// another length does not compile. A `fieldCount` of 2 stands for an interlaced format.
CaptureDeviceFormatPtr cameraFormat(const char (&code)[5], int32_t w, int32_t h, std::vector<std::pair<double, double>> rates,
                                    int fieldCount = 1) {
  auto f = std::make_shared<CaptureDeviceFormat>();
  f->mediaType = MediaType::video;
  f->formatDescription = FormatDescription::makeVideo(fourCC(code), w, h, Value{{"FieldCount", fieldCount}});
  for (auto [lo, hi] : rates) f->videoSupportedFrameRateRanges.push_back({lo, hi, {}, {}});
  return f;
}

TEST(VideoInputTypesCamera, RatesSizesAndDescriptions) {
  // The lower bound is cut from 7.5 to 7, which gives 30 - 7 + 1 = 24 entries.
  const Value list = videoInputTypesForCamera({cameraFormat("420v", 1280, 720, {{7.5, 30}})}, {});
  ASSERT_EQ(list.size(), 24u);  // 7 ... 30
  EXPECT_EQ(list[0]["fps"].get<int64_t>(), 7);
  EXPECT_EQ(list[23]["description"], "1280 720 progressive 30 875704438");
  EXPECT_EQ(list[23]["colorspace"], "420YpCbCr8BiPlanarVideoRange");
  EXPECT_EQ(list[23]["compressed"], false);

  // A range of one fractional rate still yields one entry, with 29.97 cut to 29.
  const Value single = videoInputTypesForCamera({cameraFormat("2vuy", 640, 480, {{29.97, 29.97}}, 2)}, {});
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0]["description"], "640 480 interlaced 29 846624121");
  EXPECT_EQ(single[0]["interlaceMode"], "interlaced");
}

// The ranges overlap both within one format and between two formats. They would give 11 + 16 + 6 =
// 33 entries; 21 distinct ones remain, still in rising order.
TEST(VideoInputTypesCamera, DuplicatesAreListedOnce) {
  const Value list = videoInputTypesForCamera(
      {cameraFormat("420v", 640, 480, {{10, 20}, {15, 30}}), cameraFormat("420v", 640, 480, {{25, 30}})}, {});
  ASSERT_EQ(list.size(), 21u);  // 10 ... 30
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["fps"].get<int64_t>(), int64_t(10 + i));
}

TEST(VideoInputTypesCamera, CompressedFormatsMovedBehindByExchange) {
  // Made in the order U1, C1, U2, C2, U3.
  const Value list = videoInputTypesForCamera(
      {cameraFormat("yuvs", 1, 1, {{1, 1}}), cameraFormat("dmb1", 2, 2, {{1, 1}}), cameraFormat("yuvs", 3, 3, {{1, 1}}),
       cameraFormat("dmb1", 4, 4, {{1, 1}}), cameraFormat("yuvs", 5, 5, {{1, 1}})},
      {});
  std::vector<int64_t> widths;
  for (const Value& e : list) widths.push_back(e["width"].get<int64_t>());
  // The widths tell the entries apart. One exchange, of 2 with 5, turns 1 2 3 4 5 into 1 5 3 4 2.
  // A stable partition would give 1 3 5 2 4 and fail here, so the order within each group is part
  // of what is checked.
  EXPECT_EQ(widths, (std::vector<int64_t>{1, 5, 3, 4, 2}));
  EXPECT_EQ(list[4]["compressed"], true);
  EXPECT_EQ(list[4]["description"], "2 2 progressive 1 " + std::to_string(fourCC("dmb1")));

  // A list already in order must come back unchanged; `n` shows whether equal entries traded
  // places.
  Value sorted = Value::array({{{"compressed", false}, {"n", 1}}, {{"compressed", false}, {"n", 2}},
                               {{"compressed", true}, {"n", 3}}});
  moveUncompressedFirst(sorted);
  EXPECT_EQ(sorted[0]["n"], 1);
  EXPECT_EQ(sorted[1]["n"], 2);
  EXPECT_EQ(sorted[2]["n"], 3);
}

TEST(VideoInputTypesCamera, BlackListExcludesWithOneWarningEach) {
  struct Case {
    Value setting;
    // Counts the entries left of the 2vuy and 420v formats; the two yuvs rates are added in the
    // check below.
    size_t entries;
    // One for each excluded format, not for each code: two of the formats are 2vuy.
    int warnings;
  };
  // A code may stand bare or in single quotes. One element that is not a text makes the whole list
  // void, even beside a valid code.
  const std::vector<Case> cases = {
      {Value::array({"2vuy"}), 1, 2},
      {Value::array({"'2vuy'"}), 1, 2},
      {Value::array(), 3, 0},
      {Value(), 3, 0},
      {Value("2vuy"), 3, 0},           // not a list: nothing excluded
      {Value::array({"2vuy", 7}), 3, 0},  // not a list of texts
      {Value::array({"toolong"}), 3, 0},  // no code
  };
  const std::vector<CaptureDeviceFormatPtr> formats = {cameraFormat("2vuy", 640, 480, {{30, 30}}),
                                                       cameraFormat("420v", 640, 480, {{30, 30}}),
                                                       cameraFormat("2vuy", 320, 240, {{30, 30}}),
                                                       cameraFormat("yuvs", 320, 240, {{30, 30}, {15, 15}})};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.dump());
    std::vector<std::string> lines;
    // Other log lines are filtered out so that they cannot disturb the count.
    Log::setCaptureForTesting([&](const std::string& line) {
      if (line.find("found in black list") != std::string::npos) lines.push_back(line);
    });
    const Value list = videoInputTypesForCamera(formats, mediaTypeBlackList(c.setting));
    // The callback refers to `lines`, which ends with this pass of the loop, so it has to be
    // removed before then.
    Log::setCaptureForTesting(nullptr);
    EXPECT_EQ(list.size(), c.entries + 2);
    ASSERT_EQ(int(lines.size()), c.warnings);
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("<W> "), std::string::npos);
      EXPECT_NE(line.find(":getVideoInputTypeListForDevice() - pixel format 846624121 found in black list"),
                std::string::npos)
          << line;
    }
  }
  // The conversion itself takes only four characters within quotes and returns 0 otherwise, though
  // the black list above also accepts the bare form.
  EXPECT_EQ(hfsTypeCodeFromFileType("'2vuy'"), 846624121u);
  EXPECT_EQ(hfsTypeCodeFromFileType("2vuy"), 0u);
  EXPECT_EQ(hfsTypeCodeFromFileType("'2vu'"), 0u);
}

}  // namespace
}  // namespace brevant
