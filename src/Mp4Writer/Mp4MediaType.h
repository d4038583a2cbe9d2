// The media type record of one track: kind, coding, picture size or sample rate, frame rate, the codec
// configuration the sample description needs and the encoder's settings. Kept by its track writer and
// stored, byte by byte, in the `.mediatypes` side file. Used on the writer's thread only.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "Mp4Writer/Mp4Defs.h"
#include "Platform/Media/FormatDescription.h"
#include "Platform/Value.h"
#include "Utils/DictRef.h"

namespace brevant {

// Major and sub types of the record.
inline constexpr uint32_t kMp4MediaTypeVideo = 1;
inline constexpr uint32_t kMp4MediaTypeAudio = 2;
inline constexpr uint32_t kMp4SubTypeH264 = 1;
inline constexpr uint32_t kMp4SubTypeMp3 = 2;
inline constexpr uint32_t kMp4SubTypeAac = 3;

// The fixed 60-byte part of the record. In the side file, little-endian, no padding:
//   0  major type        4  sub type
//   8  video: compressor name (32 chars, zero-filled)
//      audio: sample rate (Hz) at 8, average bit rate (bit/s) at 12, 24 zero bytes
//  40  width  44  height  48  frame rate  52  frame rate denominator  56  Annex-B flag
struct CMp4MediaTypeBase {
  static constexpr size_t kSize = 60;

  uint32_t m_dwMajorType = 0;  // 0: no media type set
  uint32_t m_dwSubType = 0;
  std::array<char, 32> m_szCompressorName{};  // video
  uint32_t m_dwSampleRate = 0;                // audio
  uint32_t m_dwAvgBitRate = 0;                // audio: channels x bit rate per channel
  uint32_t m_dwWidth = 0;
  uint32_t m_dwHeight = 0;
  uint32_t m_dwFrameRate = 0;
  uint32_t m_dwFrameRateDen = 0;
  uint32_t m_bAnnexB = 0;  // samples arrive as H.264 byte streams with start codes

  // The 60 stored bytes; for an audio record offset 8 holds rate and bit rate, otherwise the name.
  std::array<uint8_t, kSize> Serialize() const;
  void Deserialize(const uint8_t* p);
};

// The fields of an AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1), in writing order.
struct Mp4aDescr {
  uint32_t objectType = 0;            // 5 bits
  uint32_t frequencyIndex = 0;        // 4 bits
  uint32_t channelConfiguration = 0;  // 4 bits
  uint32_t frameLengthFlag = 0;       // 1 bit
  uint32_t dependsOnCoreCoder = 0;    // 1 bit
  uint32_t extensionFlag = 0;         // 1 bit

  static constexpr uint32_t object_type_bits = 5;
  std::vector<std::pair<uint32_t, uint32_t>> getFields() const;  // (value, width)
  // Packs the fields most significant bit first; a last partial byte is padded with zero bits.
  void write(std::vector<uint8_t>& out) const;
};

// The AAC sampling frequencies by index (0..12, then 0) and the channel configuration by channel count.
extern const std::array<uint32_t, 14> Mp4aFrequency;
extern const std::array<uint32_t, 17> Mp4aChannelConfig;

class CMp4MediaType : public CMp4MediaTypeBase {
 public:
  // Largest user data an audio track can describe with one-byte descriptor lengths.
  static constexpr uint32_t kMaxAudioUserData = 104;

  CMp4MediaType() = default;

  // Fills the record from the track's settings and, when given, the first sample's format.
  HRESULT Initialize(const FormatDescriptionPtr& pMediaType, const DictRef* dict);
  // True when the two describe the same media: equal base bytes, and equal user data when both have
  // some. Encoder properties are not compared.
  bool Compare(const CMp4MediaType& other) const;
  HRESULT SetEncoderProperties(const Value* pDict);
  // The stored properties, or an empty dictionary; E_FAIL for a blob that does not decode.
  HRESULT GetEncoderProperties(Value* ppDict) const;
  // The record at the stream's position (60 base bytes, n, user data, m, encoder properties).
  HRESULT Write(IByteStream* pStream) const;
  // Replaces the record with one read at the stream's position. A damaged record (a length past the end
  // of the file, user data longer than its field, an unknown kind, a frame-rate denominator of 0, an
  // undecodable properties blob) fails and leaves the record unusable.
  HRESULT Read(IByteStream* pStream);

  std::vector<uint8_t> m_userData;           // video: Annex-B SPS/PPS; AAC: AudioSpecificConfig
  std::vector<uint8_t> m_encoderProperties;  // archived compression properties (JSON text)
};

// The compression properties to keep: a copy with the profile-level entry the SPS names, or the given
// ones (unknown profile, or fewer than 4 bytes).
Value updateCompressionPropsFromSPS(const Value& properties, const uint8_t* sps, size_t size);
// Appends the AudioSpecificConfig of an audio format to `out`.
HRESULT getMp4aConfig(const FormatDescriptionPtr& pMediaType, std::vector<uint8_t>& out);

}  // namespace brevant
