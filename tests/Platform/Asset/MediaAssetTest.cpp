/*
 * Makes media files on the spot, with ffmpeg or by writing raw bytes, and checks what MediaAsset
 * and AssetImageGenerator report about them. Loading a value and generating images asynchronously
 * both answer through a callback, so the code blocks on a mutex and condition variable until the
 * callback has stored its outcome. Each test works in a TempDir of its own, and the two tests that
 * encode clips need an ffmpeg program they can run.
 */
#include "Platform/Asset/MediaAsset.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "support/TestFiles.h"

namespace brevant {
namespace {

using testing::runCommand;
using testing::shellQuote;
using testing::TempDir;

// Loads "duration" and waits for the completion handler.
KeyValueStatus loadDuration(const MediaAssetPtr& asset, std::optional<Error>* error) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  asset->loadValuesAsynchronously({"duration"}, [&] {
    std::lock_guard lock(m);
    done = true;
    // Notifying while the lock is still held matters: the waiter cannot return and destroy m and
    // cv, which live on its stack, before this call is over.
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  return asset->statusOfValueForKey("duration", error);
}

// Has to return void, because a failing ASSERT_EQ leaves the function with a plain return. The
// command's output is added to the failure message.
void ffmpeg(const std::string& args) {
  std::string out;
  ASSERT_EQ(runCommand("ffmpeg -nostdin -hide_banner -loglevel error -y " + args, &out), 0) << out;
}

TEST(MediaAssetTest, DurationOfFilesMadeByFfmpeg) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string args;
    double seconds;
  };
  const Case cases[] = {
      {"av.mp4",
       "-f lavfi -i testsrc=size=160x120:rate=30:duration=1.5 -f lavfi -i sine=frequency=1000:duration=1.5 "
       "-c:v libx264 -preset ultrafast -c:a aac -shortest",
       1.5},
      {"audio.m4a", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=123.5 -c:a aac", 123.5},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    ffmpeg(c.args + " " + shellQuote(path));
    auto asset = MediaAsset::make(path, true);
    std::optional<Error> error;
    ASSERT_EQ(loadDuration(asset, &error), KeyValueStatus::loaded) << c.name;
    EXPECT_FALSE(error.has_value());
    // AAC priming and packet granularity: within one audio packet of what was asked.
    EXPECT_NEAR(asset->duration().seconds(), c.seconds, 1024.0 / 44100 + 1e-6) << c.name;
  }
}

TEST(MediaAssetTest, UnreadableFilesFailToLoadWithAnError) {
  TempDir dir;
  // A recording cut off before its index: the head of an MP4 file and some sample bytes, no "moov".
  const std::string noIndex = dir.file("noindex.mp4");
  {
    const unsigned char head[] = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                                  'i', 's', 'o', 'm', 'i', 's', 'o', '2', 0, 0, 0, 1, 'm', 'd', 'a', 't',
                                  0, 0, 0, 0, 0, 0, 0x10, 0x10};
    // The enclosing block closes the stream, so the bytes are on disk before the asset is loaded.
    std::ofstream f(noIndex, std::ios::binary);
    f.write(reinterpret_cast<const char*>(head), sizeof(head));
    for (int i = 0; i < 4096; ++i) f.put(static_cast<char>(i));
  }
  const std::string garbage = dir.file("garbage.mp4");
  std::ofstream(garbage) << "not a media file at all";

  struct Case {
    std::string path;
    std::string domain;
  };
  // A path with no file is expected under the Cocoa domain, a file that exists but cannot be
  // parsed under the AVFoundation one.
  const Case cases[] = {
      {dir.file("missing.mp4"), NSCocoaErrorDomain},
      {noIndex, "AVFoundationErrorDomain"},
      {garbage, "AVFoundationErrorDomain"},
  };
  for (const auto& c : cases) {
    auto asset = MediaAsset::make(c.path, true);
    std::optional<Error> error;
    EXPECT_EQ(loadDuration(asset, &error), KeyValueStatus::failed) << c.path;
    ASSERT_TRUE(error.has_value()) << c.path;
    EXPECT_EQ(error->domain(), c.domain) << c.path;
    EXPECT_FALSE(asset->duration().isValid());
  }
}

TEST(MediaAssetTest, ImageAtTimeShowsTheFrameOfThatTime) {
  TempDir dir;
  const std::string path = dir.file("colours.mp4");
  // One second of red then one of blue at 10 frames per second: red frames start at 0.0 to 0.9,
  // blue ones at 1.0 to 1.9.
  ffmpeg("-f lavfi -i color=c=red:s=160x120:r=10:d=1 -f lavfi -i color=c=blue:s=160x120:r=10:d=1 "
         "-filter_complex \"[0][1]concat=n=2:v=1\" -c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
         shellQuote(path));
  AssetImageGenerator generator(MediaAsset::make(path));
  struct Case {
    double seconds;
    bool red;
  };
  // The last case goes back to the start after a later frame was read, so the generator must also
  // cope with times that run backwards.
  for (const Case c : {Case{0.5, true}, Case{1.5, false}, Case{0.0, true}}) {
    MediaTime actual;
    ImagePtr image = generator.copyImageAtTime(MediaTime::makeWithSeconds(c.seconds, 600), &actual);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 160);
    EXPECT_EQ(image->height(), 120);
    // Centre pixel: row 60 of 120, column 80 of 160, four bytes each. Rows are stepped by
    // bytesPerRow, which may exceed width * 4.
    const uint8_t* px = image->data() + image->bytesPerRow() * 60 + 80 * 4;  // B, G, R, A
    if (c.red) {
      EXPECT_GT(px[2], 200) << c.seconds;
      EXPECT_LT(px[0], 60) << c.seconds;
    } else {
      EXPECT_GT(px[0], 200) << c.seconds;
      EXPECT_LT(px[2], 60) << c.seconds;
    }
    EXPECT_LE(actual.seconds(), c.seconds + 1e-9);
  }
}

TEST(MediaAssetTest, ImageGeneratorReportsAFailureThroughItsHandler) {
  TempDir dir;
  AssetImageGenerator generator(MediaAsset::make(dir.file("missing.mp4")));
  std::mutex m;
  std::condition_variable cv;
  std::optional<AssetImageGeneratorResult> result;
  std::optional<Error> error;
  generator.generateImagesAsynchronously({MediaTime(1, 2)}, [&](const MediaTime&, ImagePtr image, const MediaTime&,
                                                                AssetImageGeneratorResult r, std::optional<Error> e) {
    std::lock_guard lock(m);
    // An ASSERT here would leave the handler before result is set, and the wait below would never
    // end.
    EXPECT_FALSE(image);
    result = r;
    error = e;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return result.has_value(); });
  EXPECT_EQ(*result, AssetImageGeneratorResult::failed);
  ASSERT_TRUE(error.has_value());
}

}  // namespace
}  // namespace brevant
