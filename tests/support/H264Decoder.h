// Decodes H.264 sample buffers (AVCC, 4-byte lengths, parameter sets in the format description) with
// libavcodec, frame for frame, for tests that check what the engine's H.264 session produced. Header
// only: test programs that include it link libavcodec through the codec library. Test thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "Platform/Media/SampleBuffer.h"

namespace brevant::testing {

struct DecodedFrame {
  int width = 0;
  int height = 0;
  bool key = false;   // the decoder saw an IDR picture
  double meanY = 0;   // mean of the luma plane
  int64_t index = 0;  // index of the sample it came from
};

struct DecodeResult {
  std::vector<DecodedFrame> frames;  // in presentation order
  int errors = 0;                    // packets or frames the decoder refused
  std::string firstError;
};

// The sample's NAL units with start codes instead of lengths, preceded by the format's parameter sets
// when `withParameterSets`.
inline std::vector<uint8_t> avccToAnnexB(const SampleBuffer& sample, bool withParameterSets) {
  static const uint8_t startCode[4] = {0, 0, 0, 1};
  std::vector<uint8_t> out;
  if (withParameterSets && sample.formatDescription()) {
    for (const auto& set : sample.formatDescription()->parameterSets()) {
      out.insert(out.end(), startCode, startCode + 4);
      out.insert(out.end(), set.begin(), set.end());
    }
  }
  std::vector<uint8_t> bytes =
      sample.dataBuffer() ? sample.dataBuffer()->contiguousCopy() : std::vector<uint8_t>{};
  size_t pos = 0;
  while (pos + 4 <= bytes.size()) {
    const size_t len = (size_t(bytes[pos]) << 24) | (size_t(bytes[pos + 1]) << 16) |
                       (size_t(bytes[pos + 2]) << 8) | size_t(bytes[pos + 3]);
    pos += 4;
    if (len > bytes.size() - pos) {
      out.clear();  // a broken length: let the decoder fail on an empty packet
      return out;
    }
    out.insert(out.end(), startCode, startCode + 4);
    out.insert(out.end(), bytes.begin() + long(pos), bytes.begin() + long(pos + len));
    pos += len;
  }
  if (pos != bytes.size()) out.clear();
  return out;
}

// Decodes the samples in order; parameter sets go in band whenever the format description changes.
inline DecodeResult decodeH264Samples(const std::vector<SampleBufferPtr>& samples) {
  DecodeResult result;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    result.errors = 1;
    result.firstError = "decoder did not open";
    return result;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto fail = [&](const std::string& what) {
    if (result.errors++ == 0) result.firstError = what;
  };
  auto drain = [&] {
    for (;;) {
      int rc = avcodec_receive_frame(ctx, frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) {
        fail("receive_frame " + std::to_string(rc));
        return;
      }
      if (frame->decode_error_flags) fail("decode_error_flags");
      DecodedFrame d;
      d.width = frame->width;
      d.height = frame->height;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
      d.key = (frame->flags & AV_FRAME_FLAG_KEY) != 0;
#else
      d.key = frame->key_frame != 0;
#endif
      d.index = frame->pts;
      double sum = 0;
      for (int y = 0; y < frame->height; ++y) {
        const uint8_t* row = frame->data[0] + ptrdiff_t(y) * frame->linesize[0];
        for (int x = 0; x < frame->width; ++x) sum += row[x];
      }
      d.meanY = frame->width && frame->height ? sum / (double(frame->width) * frame->height) : 0;
      result.frames.push_back(d);
      av_frame_unref(frame);
    }
  };
  const FormatDescription* lastFormat = nullptr;
  for (size_t i = 0; i < samples.size(); ++i) {
    const bool newFormat = samples[i]->formatDescription().get() != lastFormat;
    lastFormat = samples[i]->formatDescription().get();
    std::vector<uint8_t> bytes = avccToAnnexB(*samples[i], newFormat);
    if (bytes.empty()) {
      fail("sample " + std::to_string(i) + " is not AVCC");
      continue;
    }
    av_new_packet(packet, int(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), packet->data);
    packet->pts = int64_t(i);
    packet->dts = int64_t(i);
    int rc = avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    if (rc < 0) fail("send_packet " + std::to_string(i) + ": " + std::to_string(rc));
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return result;
}

// profile_idc and level_idc of an SPS NAL unit (header byte first).
inline std::pair<int, int> spsProfileLevel(const std::vector<uint8_t>& sps) {
  if (sps.size() < 4) return {0, 0};
  return {sps[1], sps[3]};
}

}  // namespace brevant::testing
