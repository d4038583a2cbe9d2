/*
 * Turns a track's samples into the big-endian boxes of its MP4 sample table, and converts single
 * sample records to and from a little-endian form. A sample enters at CStblWriter::AddSample and
 * is spread over the table writers, which grow compact entries in memory. The chunk counts become
 * "stsc" entries only in Finalize, so the order is samples, Finalize, then GetSize and Write. A
 * separate path describes the codec: UpdateMediaType parses the video user data into "avcC", while
 * "esds" reads the shared media type at the moment it is written. Box sizes go out ahead of the
 * contents, so each GetSize has to count exactly the bytes its Write emits.
 */
#include "Mp4Writer/Mp4Boxes.h"

#include <cstring>

namespace brevant {

namespace {

// Shifting makes the result independent of the host's byte order. Bits above the requested width
// are dropped: 0x0102 in 2 bytes becomes 02 01. The width may be at most 8.
void PutLE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads from the highest byte down, so each step shifts earlier bytes up. The result is
// zero-extended; a signed field gets its sign back from the caller's cast to the field's own
// width.
uint64_t GetLE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// ---- CMp4Sample ---------------------------------------------------------------------------------------

std::array<uint8_t, CMp4Sample::kSize> CMp4Sample::Serialize() const {
  std::array<uint8_t, kSize> b{};
  PutLE(&b[0], ullOffset, 8);
  PutLE(&b[8], dwSize, 4);
  PutLE(&b[12], dwDuration, 4);
  PutLE(&b[16], static_cast<uint64_t>(llCompositionOffset), 8);
  PutLE(&b[24], static_cast<uint16_t>(wSyncPoint), 2);
  PutLE(&b[26], wTrackId, 2);
  PutLE(&b[28], dwReserved, 4);
  return b;
}

// Reads exactly kSize bytes from p and has no length to check against, so the caller must have the
// whole record in memory. The offsets have to stay in step with Serialize.
CMp4Sample CMp4Sample::Deserialize(const uint8_t* p) {
  CMp4Sample s;
  s.ullOffset = GetLE(p, 8);
  s.dwSize = static_cast<uint32_t>(GetLE(p + 8, 4));
  s.dwDuration = static_cast<uint32_t>(GetLE(p + 12, 4));
  s.llCompositionOffset = static_cast<int64_t>(GetLE(p + 16, 8));
  // Narrowing to 16 bits before the signed conversion restores negative values: FF FF reads as
  // 65535 and becomes -1.
  s.wSyncPoint = static_cast<int16_t>(GetLE(p + 24, 2));
  s.wTrackId = static_cast<uint16_t>(GetLE(p + 26, 2));
  s.dwReserved = static_cast<uint32_t>(GetLE(p + 28, 4));
  return s;
}

// ---- full boxes with fixed-size entries ---------------------------------------------------------------

HRESULT CAtomWriterBase::Write(ISimpleWriteStream* pStream, const char* szType) const {
  // The 16 header bytes here are the 16 that GetSize adds to the entries. The entry count is the
  // data size divided by the entry size, so for the run-length tables it is the number of runs,
  // not of samples.
  CStaticBuffer<16> buf;
  buf.WriteBE32(GetSize());        // size
  buf.WriteAtomName(szType);       // type
  buf.WriteBE32(0);                // version 0, flags 0
  buf.WriteBE32(GetEntryCount());  // entry_count
  CHECK_HR(buf.WriteToStream(pStream));
  CHECK_HR(m_data.WriteToStream(pStream));
  return S_OK;
}

namespace {

// One run-length step shared by "stts" and "ctts": extend the last run in place or open a new one.
bool AddRunValue(CBufferList& data, uint32_t& lastValue, uint32_t& runCount, uint32_t value) {
  // The run count has to be tested as well as the value: lastValue starts at 0, so a first sample
  // with value 0 would otherwise match a run that has no entry yet. The values 100, 100, 50 give
  // the entries (2, 100) and (1, 50).
  if (runCount >= 1 && value == lastValue) {
    ++runCount;
    data.UpdateBE32(8, runCount);  // the count of the last (count, value) entry
    return true;
  }
  if (!data.AppendBE32(1) || !data.AppendBE32(value)) return false;
  lastValue = value;
  runCount = 1;
  return true;
}

}  // namespace

bool CSttsWriter::AddSample(uint32_t dwDuration) {
  MP4_TRACE_DEBUG();
  return AddRunValue(m_data, m_dwLastValue, m_dwRunCount, dwDuration);
}

HRESULT CSttsWriter::Write(ISimpleWriteStream* pStream) const {
  MP4_TRACE_DEBUG();
  return CAtomWriterBase::Write(pStream, "stts");
}

bool CCttsWriter::AddSample(uint32_t dwOffset) {
  MP4_TRACE_DEBUG();
  return AddRunValue(m_data, m_dwLastValue, m_dwRunCount, dwOffset);
}

HRESULT CCttsWriter::Write(ISimpleWriteStream* pStream) const {
  return CAtomWriterBase::Write(pStream, "ctts");
}

// Does not use the shared header writer, because this box has the sample_size field between the
// flags and the count. That makes its header 20 bytes instead of 16.
HRESULT CStszWriter::Write(ISimpleWriteStream* pStream) const {
  MP4_TRACE_DEBUG();
  CStaticBuffer<20> buf;
  buf.WriteBE32(GetSize());          // size
  buf.WriteAtomName("stsz");         // type
  buf.WriteBE32(0);                  // version 0, flags 0
  buf.WriteBE32(0);                  // sample_size 0: every sample has its own entry
  buf.WriteBE32(m_data.Size() / 4);  // sample_count
  CHECK_HR(buf.WriteToStream(pStream));
  CHECK_HR(m_data.WriteToStream(pStream));
  return S_OK;
}

bool CStssWriter::AddSample(bool bSync) {
  MP4_TRACE_DEBUG();
  // Counts non-sync samples too, because the entries are positions among all samples of the track.
  // Sync, non-sync, non-sync, sync stores 1 and 4.
  ++m_dwSampleNumber;
  if (!bSync) return true;
  return m_data.AppendBE32(m_dwSampleNumber);
}

HRESULT CStssWriter::Write(ISimpleWriteStream* pStream) const {
  MP4_TRACE_DEBUG();
  return CAtomWriterBase::Write(pStream, "stss");
}

bool CStcoWriter::AddSample(uint64_t ullOffset, uint32_t dwSize) {
  MP4_TRACE_DEBUG();
  // An offset is stored only where the bytes do not continue the previous sample. Samples at 1000
  // (200 bytes), 1200 (50 bytes) and 2000 store 1000 and 2000, as the second begins exactly where
  // the first ends. The initial UINT64_MAX makes the first sample open a chunk.
  if (ullOffset != m_ullNextOffset && !m_data.AppendBE64(ullOffset)) return false;
  m_ullNextOffset = ullOffset + dwSize;
  return true;
}

HRESULT CStcoWriter::Write(ISimpleWriteStream* pStream) const {
  MP4_TRACE_DEBUG();
  return CAtomWriterBase::Write(pStream, "co64");
}

bool CStscWriter::AddSample(uint64_t ullOffset, uint32_t dwSize) {
  MP4_TRACE_DEBUG();
  // This is the same test as in CStcoWriter::AddSample and must remain so: "stsc" refers to chunks
  // by their position in "co64", and a different split would map samples to the wrong offsets.
  if (ullOffset != m_ullNextOffset) {
    // The count is 0 only before the first sample, when there is no finished chunk to record.
    if (m_dwCurrentChunkSamples != 0) m_chunkSamples.push_back(m_dwCurrentChunkSamples);
    m_dwCurrentChunkSamples = 1;
  } else {
    ++m_dwCurrentChunkSamples;
  }
  m_ullNextOffset = ullOffset + dwSize;
  return true;
}

HRESULT CStscWriter::Finalize() {
  MP4_TRACE_INFO();
  // Starting from an empty table lets this run again after more samples. The open chunk is
  // likewise left in m_dwCurrentChunkSamples and not pushed to the finished ones, so it can still
  // grow.
  m_data.Clear();
  auto append = [this](uint32_t firstChunk, uint32_t samplesPerChunk) {
    return m_data.AppendBE32(firstChunk) &&       // first_chunk
           m_data.AppendBE32(samplesPerChunk) &&  // samples_per_chunk
           m_data.AppendBE32(1);                  // sample_description_index
  };
  // Zero matches no finished chunk, as each holds at least one sample, so the first chunk always
  // gets an entry. An entry covers the chunks after it until the next entry: finished counts 3, 3,
  // 2 with 2 samples in the open chunk give (1, 3) and (3, 2).
  uint32_t lastCount = 0;
  uint32_t i = 0;
  for (; i < m_chunkSamples.size(); ++i) {
    if (m_chunkSamples[i] != lastCount) {
      if (!append(i + 1, m_chunkSamples[i])) return E_OUTOFMEMORY;
      lastCount = m_chunkSamples[i];
    }
  }
  // After the loop i equals the number of finished chunks, so i + 1 is the number of the open
  // chunk. With no samples at all the table stays empty.
  if (m_dwCurrentChunkSamples != 0 && m_dwCurrentChunkSamples != lastCount) {
    if (!append(i + 1, m_dwCurrentChunkSamples)) return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CStscWriter::Write(ISimpleWriteStream* pStream) const {
  MP4_TRACE_INFO();
  return CAtomWriterBase::Write(pStream, "stsc");
}

// ---- "avcC" -----------------------------------------------------------------------------------------------

const uint8_t* ff_avc_find_startcode(const uint8_t* p, const uint8_t* end) {
  const uint8_t* const start = p;
  // Looks at the third byte first, since its value often rules out several start positions at
  // once. A value above 1 fits nowhere in 00 00 01, so three positions are skipped; a non-zero
  // middle byte rules out the two that need it to be zero.
  while (p + 3 <= end) {
    if (p[2] > 1) {
      p += 3;  // no start code can end at p[2]
    } else if (p[1] != 0) {
      p += 2;
    } else if (p[0] != 0 || p[2] != 1) {
      ++p;
    } else {
      // Including the preceding zero keeps it out of the NAL unit before a four-byte start code.
      // The comparison with start prevents a read in front of the range.
      return (p > start && p[-1] == 0) ? p - 1 : p;
    }
  }
  // With no start code left the end is returned, which callers use as the end of the last NAL
  // unit.
  return end;
}

void CAvcCWriter::GetSpsPps(const uint8_t* pData, uint32_t cbSize, std::vector<Buffer>& sps,
                            std::vector<Buffer>& pps) {
  // The collected buffers point into pData and copy nothing, so they are valid only as long as the
  // input is. Bytes ahead of the first start code are ignored.
  const uint8_t* const end = pData + cbSize;
  const uint8_t* p = ff_avc_find_startcode(pData, end);
  for (;;) {
    while (p < end && *p == 0) ++p;
    if (p >= end) break;
    ++p;  // the 1 that ends the start code
    if (p >= end) break;
    const uint8_t* nalEnd = ff_avc_find_startcode(p, end);
    const Buffer nal{p, static_cast<uint32_t>(nalEnd - p)};
    // The low five bits of the first byte are the NAL unit type: 0x67 gives 7 and 0x68 gives 8.
    // Other types are passed over.
    switch (*p & 0x1F) {
      case 7:
        sps.push_back(nal);
        break;  // sequence parameter set
      case 8:
        pps.push_back(nal);
        break;  // picture parameter set
      default:
        break;
    }
    p = nalEnd;
  }
}

HRESULT CAvcCWriter::SetSequenceHeader(const uint8_t* pbSeqHeader, uint32_t cbSeqHeader) {
  BLOG_DEBUG("%x %u", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pbSeqHeader)), cbSeqHeader);
  // Empty input counts as success and keeps whatever record is already there.
  if (cbSeqHeader == 0) {
    BLOG_INFO("%s", "cbSeqHeader <= 0");
    return S_OK;
  }
  std::vector<Buffer> sps;
  std::vector<Buffer> pps;
  GetSpsPps(pbSeqHeader, cbSeqHeader, sps, pps);
  if (sps.empty() || pps.empty()) {
    BLOG_ERROR("%s", "did not find sps/pps");
    return E_FAIL;
  }
  // Up to here a failure leaves the earlier record in place. From here on a failure leaves it
  // empty, so HasConfig turns false and Write refuses.
  m_data.clear();
  // Four bytes are the NAL header and the three bytes copied into the record below. An SPS
  // starting 67 42 00 1E supplies 42 00 1E.
  if (sps[0].cbSize < 4) {
    BLOG_ERROR("%s", "sps size too small");
    return E_FAIL;  // the track has no valid configuration now
  }
  // Counts and lengths must fit their fields: 5 bits of SPS count, 8 of PPS count, 16-bit lengths.
  bool fits = sps.size() <= 31 && pps.size() <= 255;
  for (const auto& b : sps) fits = fits && b.cbSize <= 0xFFFF;
  for (const auto& b : pps) fits = fits && b.cbSize <= 0xFFFF;
  if (!fits) {
    BLOG_ERROR("%s", "sps/pps do not fit the decoder configuration");
    return E_FAIL;
  }
  std::vector<uint8_t> data;
  data.push_back(1);                                            // configurationVersion
  data.insert(data.end(), sps[0].pData + 1, sps[0].pData + 4);  // profile, compatibility, level
  // The length size tells a reader that NAL units inside the samples are prefixed with 4-byte
  // lengths, so the sample data has to be stored that way.
  data.push_back(0xFF);                                         // 6 bits reserved, lengthSizeMinusOne = 3
  data.push_back(static_cast<uint8_t>(0xE0 | sps.size()));      // 3 bits reserved, numOfSequenceParameterSets
  for (const auto& b : sps) {
    ByteArrayAppendBE16(data, static_cast<uint16_t>(b.cbSize));  // sequenceParameterSetLength
    data.insert(data.end(), b.pData, b.pData + b.cbSize);
  }
  data.push_back(static_cast<uint8_t>(pps.size()));  // numOfPictureParameterSets
  for (const auto& b : pps) {
    ByteArrayAppendBE16(data, static_cast<uint16_t>(b.cbSize));  // pictureParameterSetLength
    data.insert(data.end(), b.pData, b.pData + b.cbSize);
  }
  // The record is replaced only when complete, so a half-built one is never visible to HasConfig
  // or GetSize.
  m_data = std::move(data);
  return S_OK;
}

HRESULT CAvcCWriter::Write(ISimpleWriteStream* pStream) const {
  MP4_TRACE_DEBUG();
  // Must come before the header is written: nothing has reached the stream yet, and front() on an
  // empty vector is undefined.
  if (m_data.empty()) {
    BLOG_ERROR("%s", "codec config was not set");
    return E_FAIL;
  }
  CHECK_HR_TEXT("bytestreamWriteAtomHeader(pStream, \"avcC\", GetSize())",
                bytestreamWriteAtomHeader(pStream, "avcC", GetSize()));
  CHECK_HR_TEXT("pStream->Write(&m_data.front(), (ULONG)m_data.size())",
                pStream->Write(&m_data.front(), m_data.size()));
  return S_OK;
}

// ---- "esds" -----------------------------------------------------------------------------------------------

uint32_t CEsdsWriter::GetSize() const {
  const uint32_t n = static_cast<uint32_t>(m_mediaType.m_userData.size());
  // The 35 bytes are 12 of box header, 5 for the ES descriptor, 15 for the decoder configuration
  // and 3 for the SL configuration. User data adds its own 2-byte descriptor header, so n = 2
  // gives 39.
  return n > 0 ? n + 37 : 35;
}

uint8_t CEsdsWriter::GetObjectTypeId() const {
  switch (m_mediaType.m_dwSubType) {
    case kMp4SubTypeAac:
      return 0x40;  // Audio ISO/IEC 14496-3
    case kMp4SubTypeMp3:
      return m_mediaType.m_dwSampleRate <= 24000 ? 0x69 : 0x6B;  // 13818-3 / 11172-3
    default:
      return 0xE6;
  }
}

// Uses the one-byte length form, which holds 7 bits. The largest length written is that of the
// outer descriptor, 21 + n + 2, which fits while n is at most 104; this is why the user data size
// is checked before any descriptor is written.
void CEsdsWriter::WriteDescriptor(CStaticBufferBase& buf, uint8_t tag, uint32_t cbLength) {
  BLOG_DEBUG("%p %c %d", static_cast<const void*>(&buf), tag, static_cast<int>(cbLength));
  buf.WriteByte(tag);
  buf.WriteByte(static_cast<uint8_t>(cbLength & 0x7F));
}

HRESULT CEsdsWriter::Write(ISimpleWriteStream* pStream) const {
  MP4_TRACE_DEBUG();
  const uint32_t n = static_cast<uint32_t>(m_mediaType.m_userData.size());
  if (n > CMp4MediaType::kMaxAudioUserData) {
    BLOG_ERROR("audio user data of %u bytes does not fit the descriptors", n);
    return E_FAIL;
  }
  // The DecoderSpecificInfo, header included, lies inside both outer descriptors, so both lengths
  // grow by it. With n = 2, d is 4 and the lengths become 25 and 17.
  const uint32_t d = n > 0 ? n + 2 : 0;
  CStaticBuffer<37> buf;
  buf.WriteBE32(GetSize());                           // size
  buf.WriteAtomName("esds");                          // type
  buf.WriteBE32(0);                                   // version 0, flags 0
  WriteDescriptor(buf, 3, 21 + d);                    // ES_Descriptor
  buf.WriteBE16(static_cast<uint16_t>(m_dwTrackId));  // ES_ID
  buf.WriteByte(0);                                   // no dependence, URL or OCR stream; priority 0
  WriteDescriptor(buf, 4, 13 + d);                    // DecoderConfigDescriptor
  buf.WriteByte(GetObjectTypeId());                   // objectTypeIndication
  buf.WriteByte(0x15);                                // streamType 5 (audio), upStream 0, reserved 1
  buf.WriteBE24(0);                                   // bufferSizeDB
  buf.WriteBE32(m_mediaType.m_dwAvgBitRate);          // maxBitrate
  buf.WriteBE32(m_mediaType.m_dwAvgBitRate);          // avgBitrate
  if (n > 0) {
    WriteDescriptor(buf, 5, n);  // DecoderSpecificInfo: the AudioSpecificConfig follows
    CHECK_HR(buf.WriteToStream(pStream));
    CHECK_HR_TEXT("pStream->Write(&m_mediaType.m_userData.front(), (ULONG)m_mediaType.m_userData.size())",
                  pStream->Write(&m_mediaType.m_userData.front(), m_mediaType.m_userData.size()));
    // The first 34 bytes are already in the stream; without the reset they would be sent again
    // together with the SL descriptor.
    buf.Reset();
  }
  WriteDescriptor(buf, 6, 1);  // SLConfigDescriptor
  buf.WriteByte(2);            // predefined 2: reserved for MP4 files
  CHECK_HR(buf.WriteToStream(pStream));
  return S_OK;
}

// ---- "stsd" -----------------------------------------------------------------------------------------------

HRESULT CStsdWriter::UpdateMediaType() {
  MP4_TRACE_INFO();
  // Only video needs a rebuild, because "avcC" keeps a parsed copy while "esds" refers to the
  // media type itself. Call this after changing the video user data. Empty video data succeeds
  // without creating a configuration, which CanWrite then reveals.
  if (m_mediaType.m_dwMajorType == kMp4MediaTypeVideo && !m_mediaType.m_userData.empty()) {
    CHECK_HR_TEXT(
        "m_avcCWriter.SetSequenceHeader( &m_mediaType.m_userData.front(), "
        "(UINT32)m_mediaType.m_userData.size())",
        m_avcCWriter.SetSequenceHeader(&m_mediaType.m_userData.front(),
                                       static_cast<uint32_t>(m_mediaType.m_userData.size())));
  }
  // CEsdsWriter::Write applies the same limit, but testing it here reports the problem when the
  // media type is updated and not only when the boxes are written.
  if (m_mediaType.m_dwMajorType == kMp4MediaTypeAudio &&
      m_mediaType.m_userData.size() > CMp4MediaType::kMaxAudioUserData) {
    BLOG_ERROR("audio user data of %zu bytes does not fit the descriptors", m_mediaType.m_userData.size());
    return E_FAIL;
  }
  return S_OK;
}

// The 86 and 36 are the fixed parts of the sample entries and equal the buffer sizes in WriteVideo
// and WriteAudio. A field added there has to be counted here too.
uint32_t CStsdWriter::GetTagSize() const {
  switch (m_mediaType.m_dwMajorType) {
    case kMp4MediaTypeVideo:
      return 86 + m_avcCWriter.GetSize();
    case kMp4MediaTypeAudio:
      return 36 + m_esdsWriter.GetSize();
    default:
      return 0;
  }
}

// Tests the conditions under which Write would give up, so a caller can find out before any bytes
// are in the stream.
bool CStsdWriter::CanWrite() const {
  switch (m_mediaType.m_dwMajorType) {
    case kMp4MediaTypeVideo:
      return m_avcCWriter.HasConfig();
    case kMp4MediaTypeAudio:
      return m_mediaType.m_userData.size() <= CMp4MediaType::kMaxAudioUserData;
    default:
      return false;
  }
}

HRESULT CStsdWriter::Write(ISimpleWriteStream* pStream) const {
  MP4_TRACE_INFO();
  CStaticBuffer<16> buf;
  buf.WriteBE32(GetSize());   // size
  buf.WriteAtomName("stsd");  // type
  buf.WriteBE32(0);           // version 0, flags 0
  buf.WriteBE32(1);           // entry_count
  CHECK_HR(buf.WriteToStream(pStream));
  // The box header has already been written at this point, so an unknown media type fails with a
  // partial box behind it.
  switch (m_mediaType.m_dwMajorType) {
    case kMp4MediaTypeVideo:
      return WriteVideo(pStream);
    case kMp4MediaTypeAudio:
      return WriteAudio(pStream);
    default:
      return E_UNEXPECTED;
  }
}

// VisualSampleEntry (14496-12 12.1.3) of type "avc1" (14496-15 5.3.4), then its "avcC" box.
HRESULT CStsdWriter::WriteVideo(ISimpleWriteStream* pStream) const {
  MP4_TRACE_INFO();
  CStaticBuffer<86> buf;
  buf.WriteBE32(86 + m_avcCWriter.GetSize());  // size
  buf.WriteAtomName("avc1");                   // type
  buf.WriteBE32(0);                            // reserved (6 bytes)
  buf.WriteBE16(0);
  buf.WriteBE16(1);  // data_reference_index
  buf.WriteBE16(0);  // pre_defined
  buf.WriteBE16(0);  // reserved
  buf.WriteBE32(0);  // pre_defined[3]
  buf.WriteBE32(0);
  buf.WriteBE32(0);
  buf.WriteBE16(static_cast<uint16_t>(m_mediaType.m_dwWidth));   // width
  buf.WriteBE16(static_cast<uint16_t>(m_mediaType.m_dwHeight));  // height
  buf.WriteBE32(0x00480000);                                     // horizresolution 72 dpi
  buf.WriteBE32(0x00480000);                                     // vertresolution 72 dpi
  buf.WriteBE32(0);                                              // reserved
  buf.WriteBE16(1);                                              // frame_count
  // The field is 32 bytes in total, so the stated length stops at 31 even if the name has no
  // terminator by then. The copy takes 31 bytes whatever the length, so the name array must hold
  // at least that many.
  const char* name = m_mediaType.m_szCompressorName.data();
  uint8_t nameLength = 0;
  while (nameLength < 31 && name[nameLength] != 0) ++nameLength;
  buf.WriteByte(nameLength);  // compressorname: length byte, then 31 bytes
  buf.Write(name, 31);
  buf.WriteBE16(0x0018);  // depth
  buf.WriteBE16(0xFFFF);  // pre_defined = -1
  CHECK_HR(buf.WriteToStream(pStream));
  CHECK_HR(m_avcCWriter.Write(pStream));
  return S_OK;
}

// AudioSampleEntry (14496-12 12.2.3) of type "mp4a" (14496-14 5.6), then its "esds" box.
HRESULT CStsdWriter::WriteAudio(ISimpleWriteStream* pStream) const {
  MP4_TRACE_INFO();
  CStaticBuffer<36> buf;
  buf.WriteBE32(36 + m_esdsWriter.GetSize());  // size
  buf.WriteAtomName("mp4a");                   // type
  buf.WriteBE32(0);                            // reserved (6 bytes)
  buf.WriteBE16(0);
  buf.WriteBE16(1);  // data_reference_index
  buf.WriteBE32(0);  // reserved[2]
  buf.WriteBE32(0);
  buf.WriteBE16(2);   // channelcount: 2 whatever the track; the real count is in the AudioSpecificConfig
  buf.WriteBE16(16);  // samplesize
  buf.WriteBE16(0);   // pre_defined
  buf.WriteBE16(0);   // reserved
  // The whole rate goes in the upper half and the fraction stays zero: 44100 is 0xAC44 and is
  // written as 0xAC440000.
  buf.WriteBE32(static_cast<uint32_t>(static_cast<uint16_t>(m_mediaType.m_dwSampleRate)) << 16);  // 16.16
  CHECK_HR(buf.WriteToStream(pStream));
  CHECK_HR(m_esdsWriter.Write(pStream));
  return S_OK;
}

// ---- "stbl" -----------------------------------------------------------------------------------------------

bool CStblWriter::AddSample(const CMp4Sample& sample) {
  MP4_TRACE_DEBUG();
  // Audio gets neither table: its samples are presented in decoding order, and a track without
  // "stss" is read as having only sync samples.
  if (IsVideo()) {
    // A version-0 "ctts" cannot hold a negative offset (presentation before decoding); such a sample
    // is presented at its decoding time.
    const uint32_t offset =
        sample.llCompositionOffset < 0 ? 0u : static_cast<uint32_t>(sample.llCompositionOffset);
    if (!m_cttsWriter.AddSample(offset)) return false;
    if (!m_stssWriter.AddSample(sample.IsSync())) return false;
  }
  // Both chunk writers receive the same offset and size, since their tables have to agree on where
  // each chunk begins. The chain stops at the first table that cannot grow.
  return m_sttsWriter.AddSample(sample.dwDuration) && m_stszWriter.AddSample(sample.dwSize) &&
         m_stcoWriter.AddSample(sample.ullOffset, sample.dwSize) &&
         m_stscWriter.AddSample(sample.ullOffset, sample.dwSize);
}

HRESULT CStblWriter::UpdateMediaType() {
  MP4_TRACE_INFO();
  return m_stsdWriter.UpdateMediaType();
}

// Only "stsc" is derived at the end; the other tables are complete after each sample. Run this
// after the last AddSample and before GetSize, because the entries it creates change the size of
// this box and of those around it.
HRESULT CStblWriter::Finalize() {
  MP4_TRACE_INFO();
  return m_stscWriter.Finalize();
}

uint32_t CStblWriter::GetSize() const {
  uint32_t size = 8 + m_sttsWriter.GetSize() + m_stszWriter.GetSize() + m_stcoWriter.GetSize() +
                  m_stscWriter.GetSize() + m_stsdWriter.GetSize();
  // The condition has to match the one in Write; counting a table that is not written, or the
  // reverse, would make the stated box size wrong.
  if (IsVideo()) size += m_cttsWriter.GetSize() + m_stssWriter.GetSize();
  return size;
}

HRESULT CStblWriter::Write(ISimpleWriteStream* pStream) const {
  CHECK_HR_TEXT("bytestreamWriteAtomHeader(pStream, \"stbl\", GetSize())",
                bytestreamWriteAtomHeader(pStream, "stbl", GetSize()));
  CHECK_HR(m_stsdWriter.Write(pStream));
  CHECK_HR(m_sttsWriter.Write(pStream));
  if (IsVideo()) {
    CHECK_HR(m_stssWriter.Write(pStream));
    CHECK_HR(m_cttsWriter.Write(pStream));
  }
  CHECK_HR(m_stscWriter.Write(pStream));
  CHECK_HR(m_stszWriter.Write(pStream));
  CHECK_HR(m_stcoWriter.Write(pStream));
  return S_OK;
}

}  // namespace brevant
