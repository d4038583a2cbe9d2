// libFuzzer target: a recording's three files taken from the input, continued for appending (open mode
// "append if it exists"), given a few new samples and finalised; every file that finalises must pass a
// structural check, or the target aborts.
//
// Input: byte 0 the tracks (bits 0-1: 1 video, 2 audio, else both) and whether samples follow (bit 2);
// u16 LE length of `.mediatypes`, u16 LE length of `.metadata`, u8 length of the data file's head,
// u24 LE length of the data file; then the `.mediatypes` bytes, the `.metadata` bytes and the head. The
// data file is the head followed by a byte pattern up to its length (at most 256 KiB).
//
// With MP4_APPEND_FUZZER_SEED_DIR set, the program writes seed inputs made from small recordings into
// that folder and exits (fuzz/run.sh does this for the corpus).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Mp4Writer/Mp4Writer.h"
#include "Platform/Media/FormatDescription.h"
#include "Platform/Media/SampleBuffer.h"

namespace {

using namespace brevant;

// Set once by LLVMFuzzerInitialize, before any input runs. Every input uses the same fuzz.mp4 in
// this folder, so each run has to write its files afresh.
std::string gDir;
// The input's length field has 24 bits and could ask for almost 16 MiB; the cap keeps the file
// written for each input small.
constexpr size_t kMaxData = 256 * 1024;

using fuzzsupport::audioSettings;
using fuzzsupport::readFile;
using fuzzsupport::videoSettings;
using fuzzsupport::writeFile;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// `a` and `b` are values printed to help place the failure. The abort is what libFuzzer reports as
// a crash. Because the function never returns, callers may use a pointer right after `if (!p)
// fail(...)`.
[[noreturn]] void fail(const char* what, uint64_t a = 0, uint64_t b = 0) {
  std::fprintf(stderr, "structural check failed: %s (%llu, %llu)\n", what, static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b));
  std::abort();
}

// Built once and shared, so SetMediaType and the samples carry the same format object.
FormatDescriptionPtr videoFormat() {
  static const auto f = FormatDescription::makeH264(
      {{0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x3D}, {0x68, 0xCE, 0x3C, 0x80}}, 320, 240);
  return f;
}

FormatDescriptionPtr audioFormat() {
  static const auto f = [] {
    AudioStreamBasicDescription asbd;
    asbd.mSampleRate = 48000;
    asbd.mFormatID = kAudioFormatMPEG4AAC;
    // Must agree with the 1024-tick step between packets in audioSample.
    asbd.mFramesPerPacket = 1024;
    asbd.mChannelsPerFrame = 2;
    return FormatDescription::makeAudio(asbd, {}, Value{{AVEncoderBitRatePerChannelKey, 64000}});
  }();
  return f;
}

SampleBufferPtr videoSample(int64_t frame, size_t size) {
  SampleTimingInfo t{MediaTime(1, 30), MediaTime(frame, 30), MediaTime::invalid()};
  auto s = SampleBuffer::make(BlockBuffer::make(std::vector<uint8_t>(size, 1)), videoFormat(), 1, {t}, {});
  // Frames 0, 5, 10 and so on stay sync samples, the others are marked as not, so longer runs of
  // frames hold both kinds.
  if (frame % 5) s->setNotSync(true);
  return s;
}

SampleBufferPtr audioSample(int64_t packet, size_t size) {
  // Packet n starts at n * 1024 / 48000 s: packet 3 at 3072 / 48000 s, which is 64 ms.
  SampleTimingInfo t{MediaTime(1024, 48000), MediaTime(packet * 1024, 48000), MediaTime::invalid()};
  return SampleBuffer::make(BlockBuffer::make(std::vector<uint8_t>(size, 2)), audioFormat(), 1, {t}, {});
}

// The position in this list is the track's stream number: video is 0 when present, audio is 1
// behind it or 0 on its own. The callers derive `audioId` by the same rule, so the order must
// change in both places or not at all.
std::vector<DictRefPtr> settingsFor(uint8_t tracks) {
  if ((tracks & 3) == 1) return {videoSettings()};
  if ((tracks & 3) == 2) return {audioSettings()};
  return {videoSettings(), audioSettings()};
}

// ---- the structural check --------------------------------------------------------------------------

struct Reader {
  // Refers to the caller's bytes, which must outlive the reader.
  const std::vector<uint8_t>& b;
  uint32_t u32(uint64_t at) const {
    // A read outside the file ends the run as a failed check, so callers can follow offsets found
    // in the file without testing them first.
    if (at + 4 > b.size()) fail("read past the end", at, b.size());
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
  }
  uint64_t u64(uint64_t at) const { return (uint64_t(u32(at)) << 32) | u32(at + 4); }
  std::string type(uint64_t at) const {
    if (at + 8 > b.size()) fail("box header past the end", at, b.size());
    return std::string(reinterpret_cast<const char*>(&b[at + 4]), 4);
  }
};

struct Box {
  std::string type;
  // `at` is an offset from the start of the file, and `size` counts the 8-byte header too: the
  // content runs from at + 8 to at + size.
  uint64_t at = 0, size = 0;
};

// The boxes that tile [begin, end) exactly.
std::vector<Box> children(const Reader& r, uint64_t begin, uint64_t end) {
  std::vector<Box> out;
  uint64_t at = begin;
  while (at < end) {
    if (end - at < 8) fail("trailing bytes inside a box", at, end);
    const uint64_t size = r.u32(at);
    // A size below 8 would not even cover the header, and 0 would keep the loop in place. The
    // special sizes 0 (to the end) and 1 (64-bit) are therefore refused here; checkFinalised reads
    // the 64-bit "mdat" header itself.
    if (size < 8 || size > end - at) fail("box outside its parent", at, size);
    out.push_back({r.type(at), at, size});
    at += size;
  }
  return out;
}

// Gives the first match, as a pointer into `boxes`; the list has to stay alive and unchanged while
// the pointer is used.
const Box* find(const std::vector<Box>& boxes, const char* type) {
  for (const Box& b : boxes)
    if (b.type == type) return &b;
  return nullptr;
}

// A full box with a 32-bit entry count and fixed-size entries; its entry count.
uint32_t entries(const Reader& r, const Box& box, uint32_t entrySize, uint64_t headerExtra = 0) {
  // Size, type, version with flags, and entry count take 4 bytes each. "stsz" has one more field
  // before its count, hence its extra 4: with three samples its box is 20 + 3 * 4 = 32 bytes.
  const uint64_t header = 16 + headerExtra;
  if (box.size < header) fail("table box too short", box.at, box.size);
  const uint32_t count = r.u32(box.at + 12 + headerExtra);
  // Computed in 64 bits, so a huge count cannot wrap into a matching size. The exact match is what
  // lets callers loop up to the returned count and stay inside the box.
  if (box.size != header + uint64_t(count) * entrySize) fail("table size and entry count disagree", box.size, count);
  return count;
}

// First makes each table agree with the sample count of "stsz", then walks the chunks through
// "stsc" and "co64" to place each sample in the file. The bounds are file offsets of the media
// data, the end exclusive.
void checkSampleTable(const Reader& r, const Box& stbl, uint64_t mdatBegin, uint64_t mdatEnd, bool video) {
  const auto boxes = children(r, stbl.at + 8, stbl.at + stbl.size);
  const Box* stsd = find(boxes, "stsd");
  const Box* stts = find(boxes, "stts");
  const Box* stsc = find(boxes, "stsc");
  const Box* stsz = find(boxes, "stsz");
  const Box* co64 = find(boxes, "co64");
  if (!stsd || !stts || !stsc || !stsz || !co64) fail("sample table without one of its boxes", stbl.at);
  if (stsd->size < 16 || r.u32(stsd->at + 12) != 1) fail("sample description count", stsd->at);
  // Called for its check alone: the sample entries must fill the rest of the box exactly.
  children(r, stsd->at + 16, stsd->at + stsd->size);

  // A nonzero value here would give all samples one size and leave out the per-sample table that
  // the walk below reads.
  if (r.u32(stsz->at + 12) != 0) fail("constant sample size", stsz->at);
  const uint32_t samples = entries(r, *stsz, 4, 4);
  if (samples == 0) fail("a track without samples");
  // Each entry is a count and a duration, and only the counts are added: 40 equally long samples
  // may be one entry of 40. The sum has 64 bits so that large counts cannot wrap.
  uint64_t timed = 0;
  const uint32_t runs = entries(r, *stts, 8);
  for (uint32_t i = 0; i < runs; ++i) timed += r.u32(stts->at + 16 + 8 * uint64_t(i));
  if (timed != samples) fail("stts counts and stsz count disagree", timed, samples);
  if (video) {
    const Box* stss = find(boxes, "stss");
    const Box* ctts = find(boxes, "ctts");
    if (!stss || !ctts) fail("video sample table without stss or ctts", stbl.at);
    const uint32_t syncs = entries(r, *stss, 4);
    // Sync samples are numbered from 1 and must rise strictly; starting at 0 makes the first
    // comparison refuse a sample number 0 as well.
    uint32_t last = 0;
    for (uint32_t i = 0; i < syncs; ++i) {
      const uint32_t n = r.u32(stss->at + 16 + 4 * uint64_t(i));
      if (n <= last || n > samples) fail("sync sample number", n, samples);
      last = n;
    }
    uint64_t offsets = 0;
    const uint32_t cruns = entries(r, *ctts, 8);
    for (uint32_t i = 0; i < cruns; ++i) offsets += r.u32(ctts->at + 16 + 8 * uint64_t(i));
    if (offsets != samples) fail("ctts counts and stsz count disagree", offsets, samples);
  }
  const uint32_t chunks = entries(r, *co64, 8);
  const uint32_t spans = entries(r, *stsc, 12);
  if (chunks == 0 || spans == 0) fail("no chunk", chunks, spans);
  // Every sample, chunk by chunk, lies inside "mdat".
  uint64_t sample = 0;
  for (uint32_t s = 0; s < spans; ++s) {
    const uint64_t e = stsc->at + 16 + 12 * uint64_t(s);
    const uint32_t first = r.u32(e), perChunk = r.u32(e + 4);
    // A run lasts until the first chunk of the next one, and the last run until the last chunk.
    // With 5 chunks and runs (1, 10 samples) and (5, 3 samples), chunks 1 to 4 hold 10 each and
    // chunk 5 holds 3, 43 in all.
    const uint32_t next = s + 1 < spans ? r.u32(e + 12) : chunks + 1;
    // Keeps the chunk numbers within 1 to `chunks`, so that the lookup in "co64" below stays
    // inside its table.
    if (first == 0 || first >= next || next > chunks + 1 || perChunk == 0) fail("stsc run", first, next);
    if (s == 0 && first != 1) fail("stsc does not start at chunk 1", first);
    for (uint32_t c = first; c < next; ++c) {
      // Chunks count from 1, table entries from 0. Samples of a chunk lie back to back, so `at`
      // then moves on by each sample's size.
      uint64_t at = r.u64(co64->at + 16 + 8 * uint64_t(c - 1));
      for (uint32_t k = 0; k < perChunk; ++k, ++sample) {
        if (sample >= samples) fail("more samples in chunks than in stsz", sample, samples);
        const uint32_t size = r.u32(stsz->at + 20 + 4 * sample);
        // The size is compared first so that the subtraction cannot wrap; adding `at` and `size`
        // instead could, as the offset is a full 64-bit value from the file.
        if (at < mdatBegin || size > mdatEnd || at > mdatEnd - size) fail("sample outside mdat", at, size);
        at += size;
      }
    }
  }
  // The loop stops on too many samples; this catches too few.
  if (sample != samples) fail("chunks hold fewer samples than stsz", sample, samples);
}

void checkFinalised(const std::string& path) {
  for (const char* ext : {".metadata", ".mediatypes", ".mediatypes.temp"})
    if (exists(path + ext)) fail("a side file is left after finalisation");
  const std::vector<uint8_t> bytes = readFile(path);
  const Reader r{bytes};
  // The smallest size that can pass: 32 bytes of "ftyp", 16 of "mdat" header and 8 of "moov"
  // header.
  if (bytes.size() < 56 || r.type(0) != "ftyp" || r.u32(0) != 32) fail("no ftyp box", bytes.size());
  // A 32-bit size of 1 says that the real size follows the type as 64 bits, here at offset 40.
  if (r.type(32) != "mdat" || r.u32(32) != 1) fail("no 64-bit mdat box");
  const uint64_t mdatSize = r.u64(40);
  // The size includes its own 16-byte header. The subtraction cannot wrap because at least 56
  // bytes are there.
  if (mdatSize < 16 || mdatSize > bytes.size() - 32) fail("mdat size", mdatSize, bytes.size());
  const uint64_t mdatEnd = 32 + mdatSize;
  const auto top = children(r, mdatEnd, bytes.size());
  if (top.size() != 1 || top[0].type != "moov") fail("the file does not end with exactly one moov box", top.size());
  const auto moov = children(r, top[0].at + 8, top[0].at + top[0].size);
  if (!find(moov, "mvhd")) fail("moov without mvhd");
  int tracks = 0;
  for (const Box& trak : moov) {
    if (trak.type != "trak") continue;
    ++tracks;
    const auto inTrak = children(r, trak.at + 8, trak.at + trak.size);
    const Box* mdia = find(inTrak, "mdia");
    if (!find(inTrak, "tkhd") || !mdia) fail("trak without tkhd or mdia", trak.at);
    const auto inMdia = children(r, mdia->at + 8, mdia->at + mdia->size);
    const Box* minf = find(inMdia, "minf");
    if (!find(inMdia, "mdhd") || !find(inMdia, "hdlr") || !minf) fail("mdia without its boxes", mdia->at);
    const auto inMinf = children(r, minf->at + 8, minf->at + minf->size);
    const Box* stbl = find(inMinf, "stbl");
    if (!stbl) fail("minf without stbl", minf->at);
    // The media data starts at 48, behind "ftyp" (32) and the "mdat" header (16). A "vmhd" box is
    // what marks the track as video.
    checkSampleTable(r, *stbl, 48, mdatEnd, find(inMinf, "vmhd") != nullptr);
  }
  if (tracks == 0) fail("moov without a track");
}

// ---- seeds ------------------------------------------------------------------------------------------

void put16(std::vector<uint8_t>& v, size_t n) {
  // Low byte first, as the target reads it back; only the lower 16 bits of `n` are kept.
  v.push_back(uint8_t(n));
  v.push_back(uint8_t(n >> 8));
}

// A recording of `frames` samples per track, dropped without finalising, as one input.
void writeSeed(const std::string& seedDir, const std::string& name, uint8_t tracks, int frames) {
  const std::string path = gDir + "/seed.mp4";
  const auto settings = settingsFor(tracks);
  const bool video = (tracks & 3) != 2, audio = (tracks & 3) != 1;
  {
    // The inner block destroys the writer before the files are read back below.
    std::unique_ptr<IMp4FileWriter> w;
    if (FAILED(Mp4FileWriterCreate(CMp4FileNames(path), MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, settings, 1000,
                                   "seed.mp4", w)))
      std::exit(1);
    const uint32_t audioId = video ? 1 : 0;
    if (video) w->SetMediaType(0, videoFormat());
    if (audio) w->SetMediaType(audioId, audioFormat());
    for (int i = 0; i < frames; ++i) {
      // The multiplication comes before the remainder, so sizes stay within 300 to 499: frame 16
      // has 300 + 208 % 200 = 308 bytes.
      if (video) w->WriteSample(0, videoSample(i, 300 + i * 13 % 200));
      if (audio) w->WriteSample(audioId, audioSample(i, 120));
    }
  }
  const auto types = readFile(path + ".mediatypes");
  const auto meta = readFile(path + ".metadata");
  const auto data = readFile(path);
  // Bit 2 is set so that a seed also takes the path that appends samples.
  std::vector<uint8_t> seed = {static_cast<uint8_t>(tracks | 4)};
  put16(seed, types.size());
  put16(seed, meta.size());
  // Only "ftyp" and the "mdat" header go into the seed; the target fills the rest with its pattern
  // up to the length stored next.
  seed.push_back(48);
  seed.push_back(uint8_t(data.size()));
  seed.push_back(uint8_t(data.size() >> 8));
  seed.push_back(uint8_t(data.size() >> 16));
  seed.insert(seed.end(), types.begin(), types.end());
  seed.insert(seed.end(), meta.begin(), meta.end());
  seed.insert(seed.end(), data.begin(), data.begin() + 48);
  writeFile(seedDir + "/" + name, seed.data(), seed.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = fuzzsupport::makeScratchFolder("mp4-append-fuzz");
  if (const char* seedDir = std::getenv("MP4_APPEND_FUZZER_SEED_DIR")) {
    writeSeed(seedDir, "video-audio", 0, 40);
    writeSeed(seedDir, "video-only", 1, 12);
    writeSeed(seedDir, "audio-only", 2, 12);
    writeSeed(seedDir, "empty-tracks", 0, 0);
    // An orderly exit, so the handler that removes the scratch folder still runs.
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 9;
  if (size < kHeader) return 0;
  const uint8_t flags = data[0];
  size_t typesLength = data[1] | (size_t(data[2]) << 8);
  size_t metaLength = data[3] | (size_t(data[4]) << 8);
  size_t headLength = data[5];
  size_t dataLength = data[6] | (size_t(data[7]) << 8) | (size_t(data[8]) << 16);
  size_t rest = size - kHeader;
  // Each length is cut to what the earlier parts left, so any header gives a usable split. With 11
  // bytes after the header and lengths 8, 10 and 5, the parts become 8, 3 and 0.
  typesLength = std::min(typesLength, rest);
  rest -= typesLength;
  metaLength = std::min(metaLength, rest);
  rest -= metaLength;
  headLength = std::min(headLength, rest);
  dataLength = std::min(dataLength, kMaxData);
  const uint8_t* p = data + kHeader;

  const std::string path = gDir + "/fuzz.mp4";
  const CMp4FileNames names(path);
  ::unlink((path + ".mediatypes.temp").c_str());
  std::vector<uint8_t> file(p + typesLength + metaLength, p + typesLength + metaLength + headLength);
  // Cuts the head when the wanted length is shorter than it; the pattern loop then has nothing to
  // do.
  file.resize(dataLength);
  for (size_t i = headLength; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7);
  writeFile(path, file.data(), file.size());
  writeFile(names.m_strMediaTypesFilename, p, typesLength);
  writeFile(names.m_strMetadataFilename, p + typesLength, metaLength);

  std::unique_ptr<IMp4FileWriter> w;
  const auto settings = settingsFor(flags);
  if (FAILED(Mp4FileWriterCreate(names, MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST, settings, 0, "fuzz.mp4", w))) {
    // Refusing damaged files is a valid outcome, but the recording's data must then be byte for
    // byte what it was.
    if (readFile(path) != file) fail("a refused reopening changed the data file");
    return 0;
  }
  if (flags & 4) {
    // A few samples per track after what the file holds.
    const bool video = (flags & 3) != 2, audio = (flags & 3) != 1;
    const uint32_t audioId = video ? 1 : 0;
    uint32_t major = 0;
    uint64_t videoMs = 0, audioMs = 0;
    if (video) (void)w->GetTrakInfo(0, major, videoMs);
    if (audio) (void)w->GetTrakInfo(audioId, major, audioMs);
    if (video) (void)w->SetMediaType(0, videoFormat());
    if (audio) (void)w->SetMediaType(audioId, audioFormat());
    // Division rounds down, so adding 1 starts the new samples after the reported time: 410 ms
    // gives frame 12 + 1 = 13, at 433 ms, and 256 ms gives packet 12 + 1 = 13, at 277 ms.
    const int64_t firstFrame = int64_t(videoMs) * 30 / 1000 + 1, firstPacket = int64_t(audioMs) * 48 / 1024 + 1;
    for (int i = 0; i < 4; ++i) {
      // Results are ignored because a refused sample is no failure; what counts is whether a file
      // that finalises has a sound structure.
      if (video) (void)w->WriteSample(0, videoSample(firstFrame + i, 64 + 16 * i));
      if (audio) (void)w->WriteSample(audioId, audioSample(firstPacket + i, 32 + i));
    }
  }
  if (SUCCEEDED(w->Finalize(R"({"fuzz":true})"))) {
    // The writer is destroyed before its file is read back and checked.
    w.reset();
    checkFinalised(path);
  }
  return 0;
}
