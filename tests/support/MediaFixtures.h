// Real encoded media for tests: H.264 and AAC made at test time with the ffmpeg command-line tool, split
// into samples (Annex-B NAL splitter, ADTS splitter) and wrapped as the platform's sample buffers, plus
// small helpers to ask ffprobe about a file. Used from the test thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Media/SampleBuffer.h"

namespace brevant::fixtures {

// True when both ffmpeg and ffprobe can be run. (Temporary folders and shell commands: TestFiles.h.)
bool haveFfmpeg();

std::vector<uint8_t> readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// ---- H.264 -------------------------------------------------------------------------------------------
// NAL units of an Annex-B byte stream (start codes of 3 or 4 bytes removed).
std::vector<std::vector<uint8_t>> splitAnnexB(const uint8_t* data, size_t size);

struct H264Frame {
  std::vector<uint8_t> avcc;  // the frame's NAL units (no SPS/PPS/AUD), each behind a 4-byte length
  bool key = false;           // holds an IDR slice
};
struct H264Stream {
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  std::vector<H264Frame> frames;  // decoding order = presentation order (no B-frames)
  int width = 0;
  int height = 0;
  int fps = 0;
};
// Groups an Annex-B stream into access units.
H264Stream parseAnnexBStream(const std::vector<uint8_t>& annexB, int width, int height, int fps);
// Encodes `seconds` of ffmpeg's test pattern with libx264 (no B-frames, key frame every `gop` frames).
std::optional<H264Stream> makeH264(int width, int height, int fps, double seconds, int gop = 30);

// Sample buffers of the frames: frame i at (startFrame + i) / fps seconds, duration 1 / fps, not-sync
// attachments on the non-key frames; all share one H.264 format description.
std::vector<SampleBufferPtr> makeVideoSamples(const H264Stream& stream, int64_t startFrame = 0);

// ---- AAC ---------------------------------------------------------------------------------------------
struct AacStream {
  std::vector<std::vector<uint8_t>> frames;  // raw AAC frames (ADTS headers removed)
  int sampleRate = 0;
  int channels = 0;
  int objectType = 0;  // 2 = AAC LC
};
// Splits an ADTS stream; frames with a bad sync word end the split.
AacStream parseAdts(const std::vector<uint8_t>& adts);
// Encodes `seconds` of a sine tone with ffmpeg's native AAC encoder.
std::optional<AacStream> makeAac(int sampleRate, int channels, double seconds, int bitRate = 128000);

// Sample buffers of the frames: packet i at (startPacket + i) * 1024 / rate seconds, 1024 frames each;
// the format carries the bit rate per channel as extension, no magic cookie (as the engine's encoder).
std::vector<SampleBufferPtr> makeAudioSamples(const AacStream& stream, int bitRatePerChannel,
                                              int64_t startPacket = 0);

// ---- ffprobe -----------------------------------------------------------------------------------------
struct ProbeStream {
  std::string codecType;  // "video" / "audio"
  std::string codecName;  // "h264" / "aac"
  int64_t frames = 0;     // packets read (count_packets)
  double duration = 0;    // seconds
  int width = 0, height = 0;
  int sampleRate = 0, channels = 0;
};
struct ProbeResult {
  bool ok = false;
  std::vector<ProbeStream> streams;
  double formatDuration = 0;
  std::string raw;  // ffprobe's JSON output
};
ProbeResult probe(const std::string& path);
// Key-frame flags of the video packets, in order.
std::vector<bool> probeVideoKeyFlags(const std::string& path);
// `ffmpeg -v error -i path -f null -`: the lines it printed (empty when the file decodes cleanly).
std::vector<std::string> decodeErrors(const std::string& path);

}  // namespace brevant::fixtures
