/*
 * Looks into recorded files by running ffprobe and ffmpeg and turning what they print or write
 * into numbers and pixels. The two decoders let ffmpeg write raw pictures into a temporary
 * directory, read the result whole and measure it by width times height, so the caller must pass
 * the size the file really has. Their failures are non-fatal to the running test, and the caller
 * still gets a result, perhaps an empty one.
 */
#include "SessionTestSupport.h"

#include <algorithm>
#include <sstream>

namespace brevant::test {

std::vector<double> packetTimes(const std::string& path, const std::string& stream) {
  std::string out;
  testing::runCommand("ffprobe -v error -select_streams " + stream +
                          " -show_entries packet=pts_time -of csv=p=0 " + testing::shellQuote(path) +
                          " 2>/dev/null",
                      &out);
  std::vector<double> times;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line == "N/A") continue;
    try {
      times.push_back(std::stod(line));
    } catch (const std::exception&) {
    }
  }
  // Packets are listed in stored order, which differs from presentation order when frames are
  // reordered for coding.
  std::sort(times.begin(), times.end());
  return times;
}

std::vector<std::vector<uint8_t>> decodeLuma(const std::string& path, int width, int height) {
  testing::TempDir dir;
  const std::string raw = dir.file("frames.gray");
  std::string out;
  const int rc = testing::runCommand("ffmpeg -v error -i " + testing::shellQuote(path) +
                                         " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt gray " +
                                         testing::shellQuote(raw) + " 2>&1",
                                     &out);
  EXPECT_EQ(rc, 0) << out;
  const auto bytes = fixtures::readFileBytes(raw);
  const size_t frameSize = size_t(width) * size_t(height);
  std::vector<std::vector<uint8_t>> frames;
  // At 320 x 240 a picture takes 76800 bytes; a shorter rest at the end is dropped.
  for (size_t at = 0; at + frameSize <= bytes.size(); at += frameSize)
    frames.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + frameSize));
  return frames;
}

std::vector<uint8_t> decodeRgbFrame(const std::string& path, double at, int width, int height) {
  testing::TempDir dir;
  const std::string raw = dir.file("frame.rgb");
  std::string out;
  const int rc = testing::runCommand(
      "ffmpeg -v error -ss " + std::to_string(at) + " -i " + testing::shellQuote(path) +
          " -map 0:v:0 -frames:v 1 -f rawvideo -pix_fmt rgb24 " + testing::shellQuote(raw) + " 2>&1",
      &out);
  EXPECT_EQ(rc, 0) << out;
  auto bytes = fixtures::readFileBytes(raw);
  // RGB24 takes three bytes a pixel, so 320 x 240 needs exactly 230400.
  if (bytes.size() != size_t(width) * size_t(height) * 3) {
    ADD_FAILURE() << "decoded frame of " << bytes.size() << " bytes";
    return {};
  }
  return bytes;
}

}  // namespace brevant::test
