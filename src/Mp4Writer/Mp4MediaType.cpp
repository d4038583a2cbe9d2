/*
 * Describes one track's media type, builds it from an encoder's settings and format description,
 * and stores it in a stream. Initialize fills the fixed fields, the codec's user data (H.264
 * parameter sets or the AAC configuration) and the archived encoder properties. Write puts these
 * three parts out in that order, and Read takes them back and refuses values that do not fit
 * together. Serialize defines the fixed part's byte layout, on which Write, Read and Compare all
 * depend, so a changed offset must be changed in Deserialize too and makes stored records
 * unreadable.
 */
#include "Mp4Writer/Mp4MediaType.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "Mp4Writer/Mp4Buffers.h"

namespace brevant {

// Constant for the life of the process: made at start-up, before any writer exists.
const std::array<uint32_t, 14> Mp4aFrequency = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                22050, 16000, 12000, 11025, 8000,  7350,  0};
// Indexed by the number of channels, giving the AAC channel configuration. Counts 1 to 6 map to
// themselves and 8 maps to 7. For 7 and for the larger counts the entry is 0, as no configuration
// number stands for them here.
const std::array<uint32_t, 17> Mp4aChannelConfig = {0, 1, 2, 3, 4, 5, 6, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {

// Written byte by byte, so the stored form does not depend on the machine's byte order. The value
// 0x01020304 is stored as 04 03 02 01.
void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// A number's integer value as a platform number object gives it: integers as they are, doubles
// truncated; anything else (texts, Booleans, null, out of range) is no number.
std::optional<uint64_t> NumberValue(const Value& v) {
  // Tested before the signed case, because values above the signed 64-bit maximum would not
  // survive the int64_t read below.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    return i < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(i));
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound is 2 to the power of 64, and converting a double at or above it would be
    // undefined. Below it the fraction is dropped, so 29.97 yields 29.
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

// A number above the 32-bit range is reported as no number instead of being cut to its low bits.
std::optional<uint32_t> NumberValue32(const Value& v) {
  auto n = NumberValue(v);
  if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// An empty prefix gives two digits per byte without gaps; any other prefix goes before each byte
// and the digits are not padded. The bytes 01 0a become "010a" or, with " 0x", " 0x1 0xa". The
// buffer has 8 bytes, so a prefix may have at most 5 characters.
std::string HexText(const uint8_t* p, size_t n, const char* prefix) {
  std::string s;
  char b[8];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), prefix[0] ? "%s%x" : "%s%02x", prefix, p[i]);
    s += b;
  }
  return s;
}

// Profile-level names of the compression properties, as the platform spells them.
const char* ProfileLevelName(uint8_t profile, uint8_t level) {
  switch (profile) {
    case 66:
      switch (level) {
        case 13:
          return "H264_Baseline_1_3";
        case 30:
          return "H264_Baseline_3_0";
        case 31:
          return "H264_Baseline_3_1";
        case 32:
          return "H264_Baseline_3_2";
        case 40:
          return "H264_Baseline_4_0";
        case 41:
          return "H264_Baseline_4_1";
        case 42:
          return "H264_Baseline_4_2";
        case 50:
          return "H264_Baseline_5_0";
        case 51:
          return "H264_Baseline_5_1";
        case 52:
          return "H264_Baseline_5_2";
        default:
          BLOG_WARN("unknown baseline profile value %d", level);
          return "H264_Baseline_AutoLevel";
      }
    case 77:
      switch (level) {
        case 30:
          return "H264_Main_3_0";
        case 31:
          return "H264_Main_3_1";
        case 32:
          return "H264_Main_3_2";
        case 40:
          return "H264_Main_4_0";
        case 41:
          return "H264_Main_4_1";
        case 42:
          return "H264_Main_4_2";
        case 50:
          return "H264_Main_5_0";
        case 51:
          return "H264_Main_5_1";
        case 52:
          return "H264_Main_5_2";
        default:
          BLOG_WARN("unknown main level value %d", level);
          return "H264_Main_AutoLevel";
      }
    case 100:
      switch (level) {
        case 30:
          return "H264_High_3_0";
        case 31:
          return "H264_High_3_1";
        case 32:
          return "H264_High_3_2";
        case 40:
          return "H264_High_4_0";
        case 41:
          return "H264_High_4_1";
        case 42:
          return "H264_High_4_2";
        case 50:
          return "H264_High_5_0";
        case 51:
          return "H264_High_5_1";
        case 52:
          return "H264_High_5_2";
        default:
          BLOG_WARN("unknown high profile value %d", level);
          return "H264_High_AutoLevel";
      }
    default:
      BLOG_WARN("unknown profile value %d", profile);
      return nullptr;
  }
}

}  // namespace

// ---- CMp4MediaTypeBase --------------------------------------------------------------------------------

std::array<uint8_t, CMp4MediaTypeBase::kSize> CMp4MediaTypeBase::Serialize() const {
  // Starts zeroed, so bytes that no field covers are the same in every record and Compare can work
  // on the raw bytes.
  std::array<uint8_t, kSize> b{};
  PutLE32(&b[0], m_dwMajorType);
  PutLE32(&b[4], m_dwSubType);
  // Offsets 8 to 39 are shared: audio keeps its sample rate and bit rate in the first 8 bytes,
  // other types the compressor name. Writing both would let one overwrite the other.
  if (m_dwMajorType == kMp4MediaTypeAudio) {
    PutLE32(&b[8], m_dwSampleRate);
    PutLE32(&b[12], m_dwAvgBitRate);
  } else {
    std::memcpy(&b[8], m_szCompressorName.data(), m_szCompressorName.size());
  }
  PutLE32(&b[40], m_dwWidth);
  PutLE32(&b[44], m_dwHeight);
  PutLE32(&b[48], m_dwFrameRate);
  PutLE32(&b[52], m_dwFrameRateDen);
  PutLE32(&b[56], m_bAnnexB);
  return b;
}

// The caller must supply kSize bytes. The shared area is read both ways whatever the major type
// is, so the sample rate of a video record is just the first bytes of its compressor name. Nothing
// is validated here; Read does that afterwards.
void CMp4MediaTypeBase::Deserialize(const uint8_t* p) {
  m_dwMajorType = GetLE32(p);
  m_dwSubType = GetLE32(p + 4);
  std::memcpy(m_szCompressorName.data(), p + 8, m_szCompressorName.size());
  m_dwSampleRate = GetLE32(p + 8);
  m_dwAvgBitRate = GetLE32(p + 12);
  m_dwWidth = GetLE32(p + 40);
  m_dwHeight = GetLE32(p + 44);
  m_dwFrameRate = GetLE32(p + 48);
  m_dwFrameRateDen = GetLE32(p + 52);
  m_bAnnexB = GetLE32(p + 56);
}

// ---- Mp4aDescr ----------------------------------------------------------------------------------------

std::vector<std::pair<uint32_t, uint32_t>> Mp4aDescr::getFields() const {
  // The order is the order of the bits in the output, and the second number is the field's width
  // in bits.
  return {{objectType, object_type_bits}, {frequencyIndex, 4},     {channelConfiguration, 4},
          {frameLengthFlag, 1},           {dependsOnCoreCoder, 1}, {extensionFlag, 1}};
}

// Packs the fields with the highest bit first and lets them cross byte borders. If
// object_type_bits is 5, then object type 2, frequency index 4 and channel configuration 2 with
// zero flags give the bits 00010 0100 0010 000, which are the bytes 12 10 in hex. The bytes are
// appended, so earlier content of the vector stays.
void Mp4aDescr::write(std::vector<uint8_t>& out) const {
  uint32_t current = 0;
  uint32_t bitsFree = 8;
  for (auto [value, width] : getFields()) {
    uint32_t remaining = width;
    while (remaining > 0) {
      // Takes as many bits as still fit into the current byte, from the top of what remains. A
      // 4-bit value 4 (0100) with 3 bits free puts 010 into this byte and the last 0 at the top of
      // the next.
      const uint32_t take = remaining < bitsFree ? remaining : bitsFree;
      const uint32_t bits = (value >> (remaining - take)) & ((1u << take) - 1u);
      current |= bits << (bitsFree - take);
      bitsFree -= take;
      remaining -= take;
      if (bitsFree == 0) {
        out.push_back(static_cast<uint8_t>(current));
        current = 0;
        bitsFree = 8;
      }
    }
  }
  // A byte begun but not filled is written with zeros in its low bits; 8 free bits mean that
  // nothing is pending.
  if (bitsFree != 8) out.push_back(static_cast<uint8_t>(current));
}

// ---- codec helpers --------------------------------------------------------------------------------

Value updateCompressionPropsFromSPS(const Value& properties, const uint8_t* sps, size_t size) {
  // Bytes 1 and 3 are read below, so a shorter set leaves the properties as they were.
  if (!sps || size < 4) return properties;
  // sps[0] NAL header, sps[1] profile_idc, sps[3] level_idc (ITU-T H.264 7.3.2.1.1).
  const char* level = ProfileLevelName(sps[1], sps[3]);
  // An unknown profile keeps whatever profile level the settings already carried.
  if (!level) return properties;
  Value copy = properties.is_object() ? properties : Value::object();
  copy[AVVideoProfileLevelKey] = level;
  return copy;
}

// Appends the AAC configuration built from the stream description to the output vector, so a
// caller that wants only the configuration must pass an empty one.
HRESULT getMp4aConfig(const FormatDescriptionPtr& pMediaType, std::vector<uint8_t>& out) {
  const AudioStreamBasicDescription* abd = pMediaType ? pMediaType->audioStreamBasicDescription() : nullptr;
  CHECK_POINTER(abd);
  Mp4aDescr descr;
  const double rate = abd->mSampleRate;
  // Stops before the closing 0 of the table, so a rate of 0 does not match it. 44100 Hz gives
  // index 4. The comparison is exact, and a rate such as 44099.5 leaves the index at its default.
  for (uint32_t i = 0; i + 1 < Mp4aFrequency.size(); ++i) {
    if (static_cast<double>(Mp4aFrequency[i]) == rate) {
      descr.frequencyIndex = i;
      break;
    }
  }
  descr.channelConfiguration =
      abd->mChannelsPerFrame < Mp4aChannelConfig.size() ? Mp4aChannelConfig[abd->mChannelsPerFrame] : 0;
  descr.objectType = 2;  // AAC LC
  // Cleared only for packets of 1024 frames; a packet of 960 sets it to 1.
  descr.frameLengthFlag = abd->mFramesPerPacket != 1024 ? 1 : 0;
  descr.write(out);
  return S_OK;
}

// ---- CMp4MediaType -------------------------------------------------------------------------------------

HRESULT CMp4MediaType::Initialize(const FormatDescriptionPtr& pMediaType, const DictRef* dict) {
  // The codec key selects video and wins if the format key is there as well; without it the format
  // key selects audio. Fields are assigned along the way, so after a failure the object may be
  // partly filled and must not be used.
  CHECK_POINTER(dict);
  BLOG_INFO("%s", dict->m_dict.dump().c_str());

  const Value codec = dict->valueForKey(AVVideoCodecKey);
  const Value format = dict->valueForKey(AVFormatIDKey);
  if (!codec.is_null()) {
    m_dwMajorType = kMp4MediaTypeVideo;
    if (!codec.is_string() || codec.get<std::string>() != AVVideoCodecH264) {
      BLOG_ERROR("unsupported video sub type %s", codec.dump().c_str());
      return E_FAIL;
    }
    m_bAnnexB = 0;
    m_dwSubType = kMp4SubTypeH264;
    const auto width = NumberValue32(dict->valueForKey(AVVideoWidthKey));
    const auto height = NumberValue32(dict->valueForKey(AVVideoHeightKey));
    if (!width || !height) {
      BLOG_ERROR("%s", "width and/or height are not specified");
      return E_FAIL;
    }
    // The sample entry stores them in 16 bits, the track header as 16.16 fixed point.
    if (*width == 0 || *height == 0 || *width > 0xFFFF || *height > 0xFFFF) {
      BLOG_ERROR("video size %ux%u cannot be stored", *width, *height);
      return E_INVALIDARG;
    }
    m_dwWidth = *width;
    m_dwHeight = *height;

    Value comressorProps = dict->valueForKey(AVVideoCompressionPropertiesKey);
    const bool hasProps = comressorProps.is_object();

    if (pMediaType) {
      // The sets are gathered in a local vector and moved in after the loop, so a failure halfway
      // leaves the user data empty and not cut short.
      m_userData.clear();
      size_t parameterSetCount = 0;
      // With null outputs this call only asks for the number of parameter sets.
      CHECK_HR_TEXT(
          "CMVideoFormatDescriptionGetH264ParameterSetAtIndex(pMediaType, 0, nullptr, nullptr, "
          "&parameterSetCount, nullptr)",
          pMediaType->h264ParameterSetAtIndex(0, nullptr, nullptr, &parameterSetCount, nullptr));
      std::vector<uint8_t> userData;
      for (size_t i = 0; i < parameterSetCount; ++i) {
        const uint8_t* psMemory = nullptr;
        size_t psSize = 0;
        int NALUnitHeaderLength = 0;
        CHECK_HR_TEXT(
            "CMVideoFormatDescriptionGetH264ParameterSetAtIndex(pMediaType, i, &psMemory, &psSize, "
            "nullptr, &NALUnitHeaderLength)",
            pMediaType->h264ParameterSetAtIndex(i, &psMemory, &psSize, nullptr, &NALUnitHeaderLength));
        // The first set is taken as the sequence parameter set. Its profile and level replace
        // those in the settings, so the archived properties describe what the encoder really
        // produced.
        if (i == 0 && hasProps)
          comressorProps = updateCompressionPropsFromSPS(comressorProps, psMemory, psSize);
        const size_t start = userData.size();
        // Puts a start code in front of each set, as long as the stream's NAL length field: a
        // length of 4 gives 00 00 00 01, and a length of 1 or less gives a single 01.
        const int zeros = NALUnitHeaderLength > 1 ? NALUnitHeaderLength - 1 : 0;
        userData.insert(userData.end(), static_cast<size_t>(zeros), 0);
        userData.push_back(1);
        userData.insert(userData.end(), psMemory, psMemory + psSize);
        if (Log::IsDEBUGEnabled()) {
          const std::string hex = HexText(userData.data() + start, userData.size() - start, "");
          BLOG_DEBUG("%p param set %s", static_cast<const void*>(this), hex.c_str());
        }
      }
      m_userData = std::move(userData);
    }

    std::optional<uint32_t> frameRate;
    if (hasProps) {
      frameRate = NumberValue32(comressorProps.contains(AVVideoExpectedSourceFrameRateKey)
                                    ? comressorProps[AVVideoExpectedSourceFrameRateKey]
                                    : Value());
      // Archived after the profile level was updated above; an earlier call would store the
      // requested level instead.
      CHECK_HR(SetEncoderProperties(&comressorProps));
    }
    // The rate comes only from the compression properties, so a video without them ends here even
    // if its size was given.
    if (!frameRate) {
      BLOG_ERROR("%s", "fps not specified");
      return E_FAIL;
    }
    m_dwFrameRate = *frameRate;
    // The rate is a whole number over 1, as fractions were already dropped: 29.97 is kept as 29/1.
    m_dwFrameRateDen = 1;
    // Clears what an earlier use of the object may have left, so that the serialised bytes depend
    // on this video alone.
    m_szCompressorName.fill(0);
    m_dwSampleRate = 0;
    m_dwAvgBitRate = 0;
    return S_OK;
  }

  if (format.is_null()) {
    BLOG_ERROR("%s", "invalid major type");
    return E_FAIL;
  }

  m_dwMajorType = kMp4MediaTypeAudio;
  const auto formatId = NumberValue32(format);
  if (formatId && *formatId == kAudioFormatMPEGLayer3)
    m_dwSubType = kMp4SubTypeMp3;
  else if (formatId && *formatId == kAudioFormatMPEG4AAC)
    m_dwSubType = kMp4SubTypeAac;
  else
    BLOG_ERROR("%s", "invalid audio sub type");

  uint32_t rate = 0;
  uint32_t bitRatePerChannel = 0;
  uint32_t channels = 0;
  // Without a format description all three numbers must be in the settings; with one, the settings
  // are not consulted for them.
  if (!pMediaType) {
    const auto sampleRateNum = NumberValue32(dict->valueForKey(AVSampleRateKey));
    const auto avgBitRateNum = NumberValue32(dict->valueForKey(AVEncoderBitRatePerChannelKey));
    const auto channelsNumberNum = NumberValue32(dict->valueForKey(AVNumberOfChannelsKey));
    CHECK_POINTER(sampleRateNum);
    CHECK_POINTER(avgBitRateNum);
    CHECK_POINTER(channelsNumberNum);
    rate = *sampleRateNum;
    bitRatePerChannel = *avgBitRateNum;
    channels = *channelsNumberNum;
  } else {
    const AudioStreamBasicDescription* audioDescr = pMediaType->audioStreamBasicDescription();
    CHECK_POINTER(audioDescr);
    // Converting a double outside the 32-bit range would be undefined, so such a rate becomes 0,
    // which the check further down refuses.
    rate = audioDescr->mSampleRate > 0 && audioDescr->mSampleRate < 4294967296.0
               ? static_cast<uint32_t>(audioDescr->mSampleRate)
               : 0;
    channels = audioDescr->mChannelsPerFrame;
    const Value& extensions = pMediaType->extensions();
    if (extensions.is_object() && !extensions.empty()) {
      const auto avgBitRateNum = NumberValue32(pMediaType->extension(AVEncoderBitRatePerChannelKey));
      CHECK_POINTER(avgBitRateNum);
      bitRatePerChannel = *avgBitRateNum;
    }
  }
  const uint32_t sampleRate = rate;
  const uint32_t avgBitRate = bitRatePerChannel;
  const uint32_t channelsNumber = channels;
  // Applied to plain numbers, the macro treats zero like a null pointer.
  CHECK_POINTER(sampleRate);
  CHECK_POINTER(avgBitRate);
  CHECK_POINTER(channelsNumber);

  m_dwSampleRate = sampleRate;
  // The settings give the bit rate per channel and the field holds the total: 2 channels at 64000
  // make 128000.
  m_dwAvgBitRate = channelsNumber * avgBitRate;
  if (!pMediaType) return S_OK;

  // Must be emptied first, since getMp4aConfig appends. For MP3 it stays empty.
  m_userData.clear();
  if (m_dwSubType == kMp4SubTypeAac) CHECK_HR(getMp4aConfig(pMediaType, m_userData));
  return S_OK;
}

// The user data counts only if both sides have some, so a type built without a format description
// matches one built with it. Equality is therefore not transitive: two types with different user
// data can both match a third that has none. Encoder properties are not compared.
bool CMp4MediaType::Compare(const CMp4MediaType& other) const {
  if (Serialize() != other.Serialize()) return false;
  if (m_userData.empty() || other.m_userData.empty()) return true;
  return m_userData == other.m_userData;
}

// Stores the dictionary as its JSON text, byte for byte; GetEncoderProperties parses it back.
HRESULT CMp4MediaType::SetEncoderProperties(const Value* pDict) {
  CHECK_POINTER(pDict);
  const std::string archive = pDict->dump();
  m_encoderProperties.assign(archive.begin(), archive.end());
  return S_OK;
}

HRESULT CMp4MediaType::GetEncoderProperties(Value* ppDict) const {
  CHECK_POINTER(ppDict);
  // Having no stored properties is a valid state and yields an empty object, not an error.
  if (m_encoderProperties.empty()) {
    *ppDict = Value::object();
    return S_OK;
  }
  // The final false turns parse exceptions off, so damaged text comes back as a discarded value.
  // The caller's object is assigned only once the result has proved to be an object.
  Value decoded = Value::parse(m_encoderProperties.begin(), m_encoderProperties.end(), nullptr, false);
  if (decoded.is_discarded() || !decoded.is_object()) {
    BLOG_ERROR("%s", "stored encoder properties do not decode");
    return E_FAIL;
  }
  *ppDict = std::move(decoded);
  return S_OK;
}

// After the fixed part come two blocks, user data and then encoder properties, each with a 4-byte
// little-endian length in front. An empty block still writes its length of 0, because Read expects
// both. The payload is skipped then, as front() must not be called on an empty vector.
HRESULT CMp4MediaType::Write(IByteStream* pStream) const {
  MP4_TRACE_DEBUG();
  const auto base = Serialize();
  CHECK_HR_TEXT("WriteToStream(pStream, this, sizeof(CMp4MediaTypeBase))",
                WriteToStream(pStream, base.data(), static_cast<uint32_t>(base.size())));
  uint32_t dwSize = static_cast<uint32_t>(m_userData.size());
  uint8_t le[4];
  PutLE32(le, dwSize);
  CHECK_HR_TEXT("WriteToStream(pStream, &dwSize, sizeof(dwSize))", WriteToStream(pStream, le, sizeof(le)));
  if (dwSize)
    CHECK_HR_TEXT("WriteToStream(pStream, &m_userData.front(), dwSize)",
                  WriteToStream(pStream, &m_userData.front(), dwSize));
  dwSize = static_cast<uint32_t>(m_encoderProperties.size());
  PutLE32(le, dwSize);
  CHECK_HR_TEXT("WriteToStream(pStream, &dwSize, sizeof(dwSize))", WriteToStream(pStream, le, sizeof(le)));
  if (dwSize)
    CHECK_HR_TEXT("WriteToStream(pStream, &m_encoderProperties.front(), dwSize)",
                  WriteToStream(pStream, &m_encoderProperties.front(), dwSize));
  return S_OK;
}

namespace {

// The bytes left in the stream after its position; a stored length beyond them is damage.
HRESULT RemainingBytes(IByteStream* pStream, uint64_t* pcbRemaining) {
  uint64_t length = 0;
  uint64_t position = 0;
  CHECK_HR(pStream->GetLength(&length));
  // Moving by 0 from the current position changes nothing and only reports where the stream
  // stands.
  CHECK_HR(pStream->Seek(msoCurrent, 0, 0, &position));
  *pcbRemaining = position <= length ? length - position : 0;
  return S_OK;
}

}  // namespace

// Replaces the object's contents as it goes, so a failure leaves a mixture of new and cleared
// fields that must be discarded.
HRESULT CMp4MediaType::Read(IByteStream* pStream) {
  MP4_TRACE_DEBUG();
  CHECK_POINTER(pStream);
  uint8_t base[kSize];
  CHECK_HR_TEXT("ReadFromStream(pStream, (unsigned char *)this, sizeof(CMp4MediaTypeBase))",
                ReadFromStream(pStream, base, sizeof(base)));
  Deserialize(base);
  m_userData.clear();
  m_encoderProperties.clear();

  for (int field = 0; field < 2; ++field) {
    uint8_t le[4];
    CHECK_HR_TEXT("ReadFromStream(pStream, (unsigned char *)&dwSize, sizeof(dwSize))",
                  ReadFromStream(pStream, le, sizeof(le)));
    const uint32_t dwSize = GetLE32(le);
    uint64_t cbRemaining = 0;
    CHECK_HR(RemainingBytes(pStream, &cbRemaining));
    // Checked before the vector is resized: a damaged length of 0xFFFFFFFF would otherwise ask for
    // about 4 GiB of memory.
    if (dwSize > cbRemaining) {
      BLOG_ERROR("stored length %u exceeds the %llu bytes left in the file", dwSize,
                 static_cast<unsigned long long>(cbRemaining));
      return E_FAIL;
    }
    // The two vectors differ only in the texts their steps are logged with.
    std::vector<uint8_t>& target = field == 0 ? m_userData : m_encoderProperties;
    const char* readText = field == 0 ? "ReadFromStream(pStream, &m_userData.front(), dwSize)"
                                      : "ReadFromStream(pStream, &m_encoderProperties.front(), dwSize)";
    target.resize(dwSize);
    if (dwSize) CHECK_HR_TEXT(readText, ReadFromStream(pStream, &target.front(), dwSize));
    if (Log::IsDEBUGEnabled()) {
      const std::string hex = HexText(target.data(), target.size(), " 0x");
      BLOG_DEBUG(field == 0 ? "%p user data: %s" : "%p encoderCookie data: %s",
                 static_cast<const void*>(this), hex.c_str());
    }
  }

  // A record this system wrote is always video or audio; anything else is a damaged file.
  if (m_dwMajorType != kMp4MediaTypeVideo && m_dwMajorType != kMp4MediaTypeAudio) {
    BLOG_ERROR("invalid stored major type %u", m_dwMajorType);
    return E_FAIL;
  }
  // Only video is held to this, as audio does not use a frame rate and Initialize does not set one
  // for it.
  if (m_dwMajorType == kMp4MediaTypeVideo && m_dwFrameRateDen == 0) {
    BLOG_ERROR("%s", "stored frame rate denominator is 0");
    return E_FAIL;
  }
  if (m_dwMajorType == kMp4MediaTypeAudio && m_userData.size() > kMaxAudioUserData) {
    BLOG_ERROR("stored audio user data of %zu bytes is longer than its field", m_userData.size());
    return E_FAIL;
  }
  // Decodes the properties once and drops the result, so that damaged text fails the load here and
  // not at some later GetEncoderProperties call.
  if (!m_encoderProperties.empty()) {
    Value props;
    CHECK_HR(GetEncoderProperties(&props));
  }
  return S_OK;
}

}  // namespace brevant
