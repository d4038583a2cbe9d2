/*
 * Builds the lists of video input types and reads the pixel-format black list. Both list builders
 * expand a rate into one entry per integer fps and use the description text as the key that keeps
 * duplicates out. The camera list is finally partitioned by its "compressed" flags. The black list
 * setting goes through the four-character code parser, and the resulting codes are compared with
 * each format's subtype.
 */
#include "CaptureSession/VideoInputTypes.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "DisplayInputStream/CVPixelFormatHelper.h"
#include "DisplayInputStream/ScreenDevice.h"
#include "Utils/Ext.h"
#include "Utils/Log.h"

namespace brevant {

namespace {

// Truncation toward zero of a rate; rates that are not finite or do not fit count as none.
int64_t wholeRate(double rate) {
  // The range is tested before the cast, since converting a double that does not fit the integer
  // type is undefined. 59.94 gives 59.
  if (!std::isfinite(rate) || rate < 0 || rate > double(std::numeric_limits<int32_t>::max())) return 0;
  return int64_t(rate);
}

}  // namespace

Value videoInputTypesForDisplay(const DisplayMode& mode) {
  Value list = Value::array();
  const int64_t rate = wholeRate(mode.refreshRate);
  if (rate <= 0 || mode.width <= 0 || mode.height <= 0) return list;
  const float aspect = float(mode.width) / float(mode.height);
  std::unordered_set<std::string> seen;
  for (int h : kDisplayHeightLadder) {
    if (h > mode.height) continue;
    // The width is cut to a whole pixel: a 1920 x 1080 mode gives 853 for the height 480 (853.33).
    const int64_t w = int64_t(float(h) * aspect);
    for (int64_t fps = 1; fps <= rate; ++fps) {
      std::string description = std::to_string(w) + " " + std::to_string(h) + " p " + std::to_string(fps) + " " +
                                std::to_string(kScreenPixelFormat);
      // The set keeps its own copy of the text, so the original can be moved into the entry below.
      if (!seen.insert(description).second) continue;
      Value entry = Value::object();
      entry["interlaceMode"] = "progressive";
      entry["fps"] = fps;
      entry["width"] = w;
      entry["height"] = int64_t(h);
      entry["colorspace"] = "32BGRA";
      entry["description"] = std::move(description);
      list.push_back(std::move(entry));
    }
  }
  return list;
}

Value videoInputTypesForCamera(const std::vector<CaptureDeviceFormatPtr>& formats,
                               const std::vector<uint32_t>& blackList) {
  Value list = Value::array();
  std::unordered_set<std::string> seen;
  for (const CaptureDeviceFormatPtr& format : formats) {
    if (!format || format->mediaType != MediaType::video || !format->formatDescription) continue;
    const FormatDescription& desc = *format->formatDescription;
    const VideoDimensions size = desc.dimensions();
    const uint32_t code = desc.mediaSubType();
    const std::string interlace = interlacedSring(desc);
    bool excluded = false;
    for (uint32_t black : blackList) excluded = excluded || black == code;
    if (excluded) {
      Log::warning("pixel format " + std::to_string(code) + " found in black list", __FILE__,
                   "getVideoInputTypeListForDevice()");
      continue;
    }
    const std::string colorspace = CVPixelBufferGetPixelFormatName(code);
    const bool compressed = isCompressed(desc);
    for (const FrameRateRange& range : format->videoSupportedFrameRateRanges) {
      // Both ends are truncated, so a range of 29.97 to 59.94 offers 29 up to 59. An unusable
      // maximum becomes 0 and ends the loop before any positive rate.
      const int64_t lo = wholeRate(range.minFrameRate);
      const int64_t hi = wholeRate(range.maxFrameRate);
      for (int64_t fps = lo; fps <= hi; ++fps) {
        std::string description = std::to_string(size.width) + " " + std::to_string(size.height) + " " + interlace +
                                  " " + std::to_string(fps) + " " + std::to_string(code);
        // Ranges may overlap: 1 to 30 and 30 to 60 both yield 30, which is listed once.
        if (!seen.insert(description).second) continue;
        Value entry = Value::object();
        entry["interlaceMode"] = interlace;
        entry["fps"] = fps;
        entry["width"] = size.width;
        entry["height"] = size.height;
        entry["colorspace"] = colorspace;
        entry["description"] = std::move(description);
        entry["compressed"] = compressed;
        list.push_back(std::move(entry));
      }
    }
  }
  moveUncompressedFirst(list);
  return list;
}

void moveUncompressedFirst(Value& list) {
  if (!list.is_array()) return;
  // An entry without a boolean "compressed" counts as uncompressed and stays in front.
  auto compressed = [&](size_t i) {
    const Value& e = list[i];
    return e.is_object() && e.contains("compressed") && e["compressed"].is_boolean() && e["compressed"].get<bool>();
  };
  // Entries before `front` are uncompressed and entries from `back` on are compressed; `back` is
  // one past the unsorted part. Each round narrows that part from both sides until the two meet.
  size_t front = 0;
  size_t back = list.size();
  for (;;) {
    while (front < back && !compressed(front)) ++front;
    if (front >= back) return;
    --back;
    while (back > front && compressed(back)) --back;
    if (back <= front) return;
    std::swap(list[front], list[back]);
    ++front;
  }
}

uint32_t hfsTypeCodeFromFileType(const std::string& quoted) {
  if (quoted.size() != 6 || quoted.front() != '\'' || quoted.back() != '\'') return 0;
  uint32_t code = 0;
  // The cast to uint8_t keeps a byte above 0x7F from being sign-extended over the bytes already
  // shifted in. '2vuy' gives 0x32767579.
  for (size_t i = 1; i <= 4; ++i) code = (code << 8) | uint8_t(quoted[i]);
  return code;
}

std::vector<uint32_t> mediaTypeBlackList(const Value& setting) {
  std::vector<uint32_t> codes;
  if (!setting.is_array()) return codes;
  for (const Value& item : setting) {
    // One item that is no text discards the whole list, including the codes already read.
    if (!item.is_string()) return {};
    std::string text = item.get<std::string>();
    // Only the opening quote is looked at: a text that starts with one but lacks the closing one
    // stays as it is and gives 0.
    if (text.empty() || text.front() != '\'') text = "'" + text + "'";
    codes.push_back(hfsTypeCodeFromFileType(text));
  }
  return codes;
}

}  // namespace brevant
