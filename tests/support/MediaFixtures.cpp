/*
 * Makes short H.264 and AAC streams by running ffmpeg, cuts them into frames and wraps those as
 * timed sample buffers; it also inspects finished media files with ffprobe and ffmpeg. Encoded
 * output goes through a scratch file into the Annex B or ADTS parser, and the resulting stream
 * feeds the sample makers, which place frames on an even time grid. The parsers need no tools and
 * also take bytes from elsewhere. Where a tool is missing or fails, the makers return nullopt and
 * the probes an empty, not-ok or error result.
 */
#include "support/MediaFixtures.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "Mp4Writer/Mp4Defs.h"
#include "Platform/Value.h"
#include "support/TestFiles.h"

namespace brevant::fixtures {

using testing::runCommand;
using testing::shellQuote;

// Both tools must run. The answer is kept in a static, so they are started only on the first call.
bool haveFfmpeg() {
  static const bool have = runCommand("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0 &&
                           runCommand("ffprobe -hide_banner -version >/dev/null 2>&1") == 0;
  return have;
}

// A file that can't be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// A scratch file next to nothing else: made and removed by the caller's TempDir.
std::optional<std::vector<uint8_t>> runFfmpegToFile(const std::string& args, const std::string& ext) {
  testing::TempDir dir;
  const std::string out = dir.file("out." + ext);
  std::string log;
  // `args` goes to the shell as it stands, so callers must pass text that is already fit for it;
  // only the output path is quoted here. -nostdin keeps ffmpeg from taking input meant for the
  // test program.
  if (runCommand("ffmpeg -hide_banner -nostdin -v error -y " + args + " " + shellQuote(out), &log) != 0)
    return std::nullopt;
  // The bytes are copied out while `dir` is still in scope.
  return readFileBytes(out);
}

}  // namespace

// ---- H.264 --------------------------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> splitAnnexB(const uint8_t* data, size_t size) {
  // Cuts at each 00 00 01 and drops what comes before the first one. For example, 00 00 00 01 67
  // 42 00 00 01 68 gives the units {67 42} and {68}.
  std::vector<std::vector<uint8_t>> nals;
  size_t i = 0;
  auto startCodeAt = [&](size_t p) {
    return p + 3 <= size && data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1;
  };
  while (i < size && !startCodeAt(i)) ++i;
  // At the top of each round `i` is on a start code or at the end, so skipping three bytes stays
  // within the data.
  while (i < size) {
    i += 3;  // past 00 00 01
    const size_t begin = i;
    while (i < size && !startCodeAt(i)) ++i;
    size_t end = i;
    // A zero before the next 00 00 01 belongs to a four-byte start code (or is a trailing zero).
    while (end > begin && i < size && data[end - 1] == 0) --end;
    // Empty units are dropped, which lets parseAnnexBStream read the first byte of each one
    // unchecked.
    if (end > begin) nals.emplace_back(data + begin, data + end);
  }
  return nals;
}

// Groups NAL units into pictures and turns start codes into lengths. The size and rate are taken
// from the caller and not checked against the parameter sets.
H264Stream parseAnnexBStream(const std::vector<uint8_t>& annexB, int width, int height, int fps) {
  H264Stream stream;
  stream.width = width;
  stream.height = height;
  stream.fps = fps;
  H264Frame current;
  bool currentHasSlice = false;
  // Units gathered without a slice, such as ones trailing the last picture, don't make a frame.
  // `current` is replaced after the move so that the next picture starts empty.
  auto flush = [&] {
    if (currentHasSlice) stream.frames.push_back(std::move(current));
    current = H264Frame{};
    currentHasSlice = false;
  };
  for (auto& nal : splitAnnexB(annexB.data(), annexB.size())) {
    // The low five bits are the unit type: 0x67 is 7 and 0x65 is 5.
    const int type = nal[0] & 0x1F;
    const bool vcl = type >= 1 && type <= 5;
    // A slice whose first_mb_in_slice is 0 (ue(v) "1") starts a picture; so does any non-VCL unit
    // after the picture's slices.
    if (currentHasSlice && (!vcl || (nal.size() > 1 && (nal[1] & 0x80)))) flush();
    // Parameter sets stay out of the frame data because makeVideoSamples puts them in the format
    // description. Only the first of each kind is kept.
    if (type == 7) {
      if (stream.sps.empty()) stream.sps = nal;
      continue;
    }
    if (type == 8) {
      if (stream.pps.empty()) stream.pps = nal;
      continue;
    }
    if (type == 9) continue;  // access unit delimiter
    const uint32_t len = static_cast<uint32_t>(nal.size());
    // Big-endian length of the unit: 300 bytes become 00 00 01 2C. Its four bytes must match the
    // length size given to makeH264 in makeVideoSamples.
    const uint8_t prefix[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
    current.avcc.insert(current.avcc.end(), prefix, prefix + 4);
    current.avcc.insert(current.avcc.end(), nal.begin(), nal.end());
    if (vcl) currentHasSlice = true;
    if (type == 5) current.key = true;
  }
  // No later unit closes the last picture, so it is flushed here.
  flush();
  return stream;
}

// -bf 0 turns B-frames off, so frames are stored in presentation order; makeVideoSamples relies on
// that when it numbers them by position. At most `gop` frames lie between key frames.
std::optional<H264Stream> makeH264(int width, int height, int fps, double seconds, int gop) {
  std::ostringstream args;
  args << "-f lavfi -i testsrc=size=" << width << "x" << height << ":rate=" << fps << " -t " << seconds
       << " -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 -g " << gop
       << " -bsf:v h264_mp4toannexb -f h264";
  auto bytes = runFfmpegToFile(args.str(), "h264");
  if (!bytes || bytes->empty()) return std::nullopt;
  H264Stream stream = parseAnnexBStream(*bytes, width, height, fps);
  if (stream.sps.empty() || stream.pps.empty() || stream.frames.empty()) return std::nullopt;
  return stream;
}

// Times count in units of 1/fps: startFrame 30 at 30 fps begins at 1 s. A continued track passes
// the number of frames already made. All samples share one format description.
std::vector<SampleBufferPtr> makeVideoSamples(const H264Stream& stream, int64_t startFrame) {
  auto format = FormatDescription::makeH264({stream.sps, stream.pps}, stream.width, stream.height, 4);
  std::vector<SampleBufferPtr> samples;
  for (size_t i = 0; i < stream.frames.size(); ++i) {
    const H264Frame& frame = stream.frames[i];
    SampleTimingInfo timing;
    timing.duration = MediaTime(1, stream.fps);
    timing.presentationTimeStamp = MediaTime(startFrame + static_cast<int64_t>(i), stream.fps);
    // Left invalid because decoding follows presentation order.
    timing.decodeTimeStamp = MediaTime::invalid();
    auto sample = SampleBuffer::make(BlockBuffer::make(frame.avcc), format, 1, {timing}, {frame.avcc.size()});
    if (!frame.key) sample->setNotSync(true);
    samples.push_back(std::move(sample));
  }
  return samples;
}

// ---- AAC ----------------------------------------------------------------------------------------------

AacStream parseAdts(const std::vector<uint8_t>& adts) {
  // Indexed by the four-bit rate field of the header: 4 means 44100. Values above 12 have no entry
  // and end the parsing below.
  static const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
  AacStream stream;
  size_t pos = 0;
  while (pos + 7 <= adts.size()) {
    const uint8_t* h = adts.data() + pos;
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) break;  // syncword
    // A clear bit means a two-byte CRC follows, making the header nine bytes instead of seven.
    const bool protectionAbsent = h[1] & 0x01;
    const int profile = (h[2] >> 6) & 0x03;
    const int freqIndex = (h[2] >> 2) & 0x0F;
    // The channel field is split over two bytes: with h[2] = 0x50 and h[3] = 0x80 it is 2, and the
    // same h[2] gives rate index 4.
    const int channels = ((h[2] & 0x01) << 2) | ((h[3] >> 6) & 0x03);
    // Thirteen bits over three bytes, counting the header too: low bits 0 in h[3], 0x20 in h[4]
    // and 0x1F in h[5] make 256.
    const size_t frameLength = (size_t(h[3] & 0x03) << 11) | (size_t(h[4]) << 3) | (h[5] >> 5);
    const size_t headerLength = protectionAbsent ? 7 : 9;
    // A length below the header size would give a reversed range or no progress. Parsing stops at
    // a broken or cut frame and keeps those before it.
    if (frameLength < headerLength || pos + frameLength > adts.size() || freqIndex > 12) break;
    stream.sampleRate = kRates[freqIndex];
    stream.channels = channels;
    // The header stores the object type less one, so AAC-LC is 1 there and 2 here.
    stream.objectType = profile + 1;
    stream.frames.emplace_back(h + headerLength, h + frameLength);
    pos += frameLength;
  }
  return stream;
}

std::optional<AacStream> makeAac(int sampleRate, int channels, double seconds, int bitRate) {
  std::ostringstream args;
  args << "-f lavfi -i sine=frequency=440:sample_rate=" << sampleRate << " -t " << seconds << " -ac "
       << channels << " -c:a aac -b:a " << bitRate << " -f adts";
  auto bytes = runFfmpegToFile(args.str(), "aac");
  if (!bytes) return std::nullopt;
  AacStream stream = parseAdts(*bytes);
  if (stream.frames.empty()) return std::nullopt;
  return stream;
}

// Times count in audio samples, 1024 to a packet: startPacket 10 at 48000 Hz begins at 10240/48000
// s. The bit rate is only recorded in the format's extensions and isn't compared with the stream.
std::vector<SampleBufferPtr> makeAudioSamples(const AacStream& stream, int bitRatePerChannel,
                                              int64_t startPacket) {
  AudioStreamBasicDescription asbd;
  asbd.mSampleRate = stream.sampleRate;
  asbd.mFormatID = kAudioFormatMPEG4AAC;
  asbd.mFramesPerPacket = 1024;
  asbd.mChannelsPerFrame = static_cast<uint32_t>(stream.channels);
  Value extensions = Value::object();
  extensions[AVEncoderBitRatePerChannelKey] = bitRatePerChannel;
  auto format = FormatDescription::makeAudio(asbd, {}, extensions);
  std::vector<SampleBufferPtr> samples;
  for (size_t i = 0; i < stream.frames.size(); ++i) {
    SampleTimingInfo timing;
    timing.duration = MediaTime(1024, stream.sampleRate);
    timing.presentationTimeStamp =
        MediaTime((startPacket + static_cast<int64_t>(i)) * 1024, stream.sampleRate);
    timing.decodeTimeStamp = MediaTime::invalid();
    samples.push_back(SampleBuffer::make(BlockBuffer::make(stream.frames[i]), format, 1, {timing},
                                         {stream.frames[i].size()}));
  }
  return samples;
}

// ---- ffprobe ------------------------------------------------------------------------------------------

namespace {

// ffprobe writes some numbers as JSON strings, such as a duration of "2.000000". Text that isn't a
// number, like "N/A", and missing values give 0.
double NumberOrText(const Value& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      return std::stod(v.get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

ProbeResult probe(const std::string& path) {
  ProbeResult result;
  std::string out;
  const int rc = runCommand(
      "ffprobe -v error -count_packets -show_entries "
      "stream=codec_type,codec_name,nb_read_packets,duration,width,height,sample_rate,"
      "channels:format=duration -of json " +
          shellQuote(path) + " 2>/dev/null",
      &out);
  // Stored before any check, so a failed probe still shows what was printed.
  result.raw = out;
  if (rc != 0) return result;
  // With exceptions off, broken JSON comes back as a discarded value.
  Value json = Value::parse(out, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return result;
  for (const auto& s : json.value("streams", Value::array())) {
    ProbeStream ps;
    ps.codecType = s.value("codec_type", "");
    ps.codecName = s.value("codec_name", "");
    // This is the number of packets read, without decoding them.
    ps.frames = static_cast<int64_t>(NumberOrText(s.value("nb_read_packets", Value())));
    ps.duration = NumberOrText(s.value("duration", Value()));
    ps.width = s.value("width", 0);
    ps.height = s.value("height", 0);
    ps.sampleRate = static_cast<int>(NumberOrText(s.value("sample_rate", Value())));
    ps.channels = s.value("channels", 0);
    result.streams.push_back(ps);
  }
  if (json.contains("format"))
    result.formatDuration = NumberOrText(json["format"].value("duration", Value()));
  result.ok = true;
  return result;
}

// One flag per packet of the first video stream, in the order ffprobe lists them. The exit status
// isn't looked at, so a failed run usually shows as an empty or short list.
std::vector<bool> probeVideoKeyFlags(const std::string& path) {
  std::string out;
  runCommand("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " +
                 shellQuote(path) + " 2>/dev/null",
             &out);
  std::vector<bool> flags;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) flags.push_back(line[0] == 'K');
  return flags;
}

// Decodes the file and throws the output away. An empty result means ffmpeg printed nothing and
// exited with 0; a silent failure still gives one line with the exit status.
std::vector<std::string> decodeErrors(const std::string& path) {
  std::string out;
  const int rc =
      runCommand("ffmpeg -hide_banner -nostdin -v error -i " + shellQuote(path) + " -f null - 2>&1", &out);
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  if (rc != 0 && lines.empty()) lines.push_back("ffmpeg exit status " + std::to_string(rc));
  return lines;
}

}  // namespace brevant::fixtures
