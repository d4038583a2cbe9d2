// File-level services around a recording: its JPEG thumbnail (from a recorded frame or from a finished
// file), the duration of a media file, and the removal of a recording with its thumbnail and side files.
// Stateless; every operation is class-level and may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "Platform/Media/MediaTime.h"
#include "Platform/Media/SampleBuffer.h"
#include "Platform/Promise/Promise.h"

namespace brevant {

class Mp4FileHelper {
 public:
  Mp4FileHelper() = delete;

  // The recording's path with its last extension replaced by "jpg".
  static std::string createThumbURLFromFilePath(const std::string& path);
  // Encodes one recorded frame as a JPEG fitted into the "thumbnail" box and writes it to `path`.
  static Promise<void> saveThumbFromSample(const SampleBufferPtr& sample, const std::string& path);
  // A thumbnail of the file at 0.5 s, next to it.
  static Promise<void> exportThumbFromMediaFile(const std::string& path);
  // Seconds.
  static Promise<double> getMediaFileDuration(const std::string& path);
  // Removes the file, its thumbnail and its two side files, those that exist; never rejected.
  static Promise<void> removeMediaFiles(const std::string& filename);
  static Promise<void> removeMediaFiles(const std::vector<std::string>& filelist);

 private:
  static Promise<void> exportThumb(const std::string& mediaPath, const std::string& jpegPath, const MediaTime& time);
};

}  // namespace brevant
