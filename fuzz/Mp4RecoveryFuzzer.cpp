// libFuzzer target: arbitrary bytes as the `.mediatypes` and `.metadata` side files of a recording,
// recovered with the writer's recovery. Input: a 16-bit little-endian length L, L bytes of `.mediatypes`,
// the rest `.metadata`; the data file is a fixed head and 64 KiB of sample bytes.
//
// With MP4_RECOVERY_FUZZER_SEED_DIR set, the program instead writes seed inputs made from real side
// files of small recordings into that folder and exits (fuzz/run.sh does this for the corpus).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Mp4Writer/Mp4Writer.h"
#include "Platform/Media/FormatDescription.h"
#include "Platform/Media/SampleBuffer.h"

namespace {

std::string gDir;

using fuzzsupport::audioSettings;
using fuzzsupport::readFile;
using fuzzsupport::videoSettings;
using fuzzsupport::writeFile;

std::vector<uint8_t> dataFile() {
  static const uint8_t head[48] = {0,   0,   0,   0x20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm',
                                   0,   0,   2,   0,    'i', 's', 'o', 'm', 'i', 's', 'o', '2',
                                   'a', 'v', 'c', '1',  'm', 'p', '4', '1', 0,   0,   0,   1,
                                   'm', 'd', 'a', 't',  0,   0,   0,   0,   0,   0,   0,   0};
  std::vector<uint8_t> d(head, head + 48);
  d.resize(48 + 65536);
  for (size_t i = 48; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7);
  return d;
}

using namespace brevant;

// One seed: a recording of `frames` video frames and/or audio packets, dropped without finalising.
void writeSeed(const std::string& seedDir, const std::string& name, bool video, bool audio, int frames) {
  const std::string path = gDir + "/seed.mp4";
  std::vector<DictRefPtr> settings;
  if (video) settings.push_back(videoSettings());
  if (audio) settings.push_back(audioSettings());
  {
    std::unique_ptr<IMp4FileWriter> w;
    if (FAILED(Mp4FileWriterCreate(CMp4FileNames(path), MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, settings,
                                   1000, "seed.mp4", w)))
      std::exit(1);
    const auto vf = FormatDescription::makeH264(
        {{0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x3D}, {0x68, 0xCE, 0x3C, 0x80}}, 320, 240);
    AudioStreamBasicDescription asbd;
    asbd.mSampleRate = 48000;
    asbd.mFormatID = kAudioFormatMPEG4AAC;
    asbd.mFramesPerPacket = 1024;
    asbd.mChannelsPerFrame = 2;
    const auto af = FormatDescription::makeAudio(asbd, {}, Value{{AVEncoderBitRatePerChannelKey, 64000}});
    const uint32_t audioId = video ? 1 : 0;
    if (video) w->SetMediaType(0, vf);
    if (audio) w->SetMediaType(audioId, af);
    for (int i = 0; i < frames; ++i) {
      if (video) {
        SampleTimingInfo t{MediaTime(1, 30), MediaTime(i, 30), MediaTime::invalid()};
        auto s = SampleBuffer::make(BlockBuffer::make(std::vector<uint8_t>(300 + i * 13 % 200, 1)), vf, 1,
                                    {t}, {});
        if (i % 5) s->setNotSync(true);
        w->WriteSample(0, s);
      }
      if (audio) {
        SampleTimingInfo t{MediaTime(1024, 48000), MediaTime(i * 1024, 48000), MediaTime::invalid()};
        w->WriteSample(audioId,
                       SampleBuffer::make(BlockBuffer::make(std::vector<uint8_t>(120, 2)), af, 1, {t}, {}));
      }
    }
  }
  const auto types = readFile(path + ".mediatypes");
  const auto meta = readFile(path + ".metadata");
  std::vector<uint8_t> seed = {static_cast<uint8_t>(types.size()), static_cast<uint8_t>(types.size() >> 8)};
  seed.insert(seed.end(), types.begin(), types.end());
  seed.insert(seed.end(), meta.begin(), meta.end());
  writeFile(seedDir + "/" + name, seed.data(), seed.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = fuzzsupport::makeScratchFolder("mp4-recovery-fuzz");
  if (const char* seedDir = std::getenv("MP4_RECOVERY_FUZZER_SEED_DIR")) {
    writeSeed(seedDir, "video-audio", true, true, 40);
    writeSeed(seedDir, "video-only", true, false, 12);
    writeSeed(seedDir, "audio-only", false, true, 12);
    writeSeed(seedDir, "empty-tracks", true, true, 0);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t typesLength = data[0] | (size_t(data[1]) << 8);
  if (typesLength > size - 2) typesLength = size - 2;
  const std::string path = gDir + "/fuzz.mp4";
  static const std::vector<uint8_t> kData = dataFile();
  writeFile(path, kData.data(), kData.size());
  writeFile(path + ".mediatypes", data + 2, typesLength);
  writeFile(path + ".metadata", data + 2 + typesLength, size - 2 - typesLength);
  (void)Mp4FileWriterRecover(CMp4FileNames(path, R"({"fuzz":true})"));
  return 0;
}
