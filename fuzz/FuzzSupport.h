// What the fuzz targets share: whole-file reads and writes, the scratch folder each run works in (made
// at start-up, removed at exit) and the settings of the recordings they make. Single-threaded, as
// libFuzzer calls its targets.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Mp4Writer/Mp4Writer.h"

namespace fuzzsupport {

inline void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A new folder under /tmp named after `prefix`, removed with its contents when the process exits.
inline std::string makeScratchFolder(const char* prefix) {
  static std::string folder;
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  folder = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) std::fprintf(stderr, "could not remove %s\n", folder.c_str());
  });
  return folder;
}

// The settings of the small recordings the targets make: 320x240 H.264 at 30 fps, 48 kHz stereo AAC.
inline brevant::DictRefPtr videoSettings() {
  using namespace brevant;
  Value v = {{AVVideoCodecKey, AVVideoCodecH264},
             {AVVideoWidthKey, 320},
             {AVVideoHeightKey, 240},
             {AVVideoCompressionPropertiesKey, {{AVVideoExpectedSourceFrameRateKey, 30}, {"AverageBitRate", 500000}}}};
  return std::make_shared<DictRef>(v);
}

inline brevant::DictRefPtr audioSettings() {
  using namespace brevant;
  Value v = {{AVFormatIDKey, kAudioFormatMPEG4AAC},
             {AVSampleRateKey, 48000.0},
             {AVNumberOfChannelsKey, 2},
             {AVEncoderBitRatePerChannelKey, 64000}};
  return std::make_shared<DictRef>(v);
}

}  // namespace fuzzsupport
