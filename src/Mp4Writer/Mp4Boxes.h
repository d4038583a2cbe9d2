// The box writers of a track's sample table ("stbl", ISO/IEC 14496-12 8.5) and of its sample description
// ("stsd" with "avc1"/"avcC", ISO/IEC 14496-15 5.3.3, or "mp4a"/"esds", ISO/IEC 14496-14 5.6). The
// tables grow in memory while recording and are written once, at finalisation. All numbers in the boxes
// are big-endian; all boxes are version 0, flags 0. Owned by one track writer, used on its thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Mp4Writer/Mp4Buffers.h"
#include "Mp4Writer/Mp4MediaType.h"

namespace brevant {

// The 32-byte record of the `.metadata` side file, little-endian:
//   0 offset (u64)  8 size (u32)  12 duration in track units (u32)  16 composition offset (s64)
//  24 sync flag (s16)  26 track id (u16, from 1)  28 reserved (u32, 0)
struct CMp4Sample {
  static constexpr size_t kSize = 32;

  uint64_t ullOffset = 0;
  uint32_t dwSize = 0;
  uint32_t dwDuration = 0;
  int64_t llCompositionOffset = 0;
  int16_t wSyncPoint = 0;
  uint16_t wTrackId = 0;
  uint32_t dwReserved = 0;

  std::array<uint8_t, kSize> Serialize() const;
  static CMp4Sample Deserialize(const uint8_t* p);
  bool IsSync() const { return (wSyncPoint & 0xFF) != 0; }
};

// A box writer of a track.
class IAtomWriter {
 public:
  virtual ~IAtomWriter() = default;
  virtual uint32_t GetSize() const = 0;
  virtual HRESULT Write(ISimpleWriteStream* pStream) const = 0;
};

// Full box with fixed-size entries: size, type, version/flags, entry count, entries.
class CAtomWriterBase : public IAtomWriter {
 public:
  explicit CAtomWriterBase(uint32_t cbEntrySize) : m_cbEntrySize(cbEntrySize) {}
  uint32_t GetSize() const override { return 16 + m_data.Size(); }
  uint32_t GetEntryCount() const { return m_data.Size() / m_cbEntrySize; }

 protected:
  HRESULT Write(ISimpleWriteStream* pStream, const char* szType) const;

  CBufferList m_data;
  uint32_t m_cbEntrySize;
};

// "stts" time-to-sample (8.6.1.2): runs of (sample count, sample delta).
class CSttsWriter final : public CAtomWriterBase {
 public:
  CSttsWriter() : CAtomWriterBase(8) {}
  bool AddSample(uint32_t dwDuration);
  HRESULT Write(ISimpleWriteStream* pStream) const override;

 private:
  uint32_t m_dwLastValue = 0;
  uint32_t m_dwRunCount = 0;
};

// "ctts" composition offsets (8.6.1.3): runs of (sample count, sample offset).
class CCttsWriter final : public CAtomWriterBase {
 public:
  CCttsWriter() : CAtomWriterBase(8) {}
  bool AddSample(uint32_t dwOffset);
  HRESULT Write(ISimpleWriteStream* pStream) const override;

 private:
  uint32_t m_dwLastValue = 0;
  uint32_t m_dwRunCount = 0;
};

// "stsz" sample sizes (8.7.3.2), one entry per sample.
class CStszWriter final : public IAtomWriter {
 public:
  bool AddSample(uint32_t dwSize) { return m_data.AppendBE32(dwSize); }
  uint32_t GetSize() const override { return 20 + m_data.Size(); }
  HRESULT Write(ISimpleWriteStream* pStream) const override;

 private:
  CBufferList m_data;
};

// "stss" sync samples (8.6.2): numbers, from 1, of the sync samples.
class CStssWriter final : public CAtomWriterBase {
 public:
  CStssWriter() : CAtomWriterBase(4) {}
  bool AddSample(bool bSync);
  HRESULT Write(ISimpleWriteStream* pStream) const override;

 private:
  uint32_t m_dwSampleNumber = 0;
};

// "co64" chunk offsets (8.7.5): one 64-bit offset per chunk. A chunk is a run of the track's samples
// whose bytes follow each other in the data file.
class CStcoWriter final : public CAtomWriterBase {
 public:
  CStcoWriter() : CAtomWriterBase(8) {}
  bool AddSample(uint64_t ullOffset, uint32_t dwSize);
  HRESULT Write(ISimpleWriteStream* pStream) const override;

 private:
  uint64_t m_ullNextOffset = UINT64_MAX;  // none yet
};

// "stsc" sample-to-chunk (8.7.4): (first chunk, samples per chunk, description index 1), built at
// Finalize from the per-chunk counts.
class CStscWriter final : public CAtomWriterBase {
 public:
  CStscWriter() : CAtomWriterBase(12) {}
  bool AddSample(uint64_t ullOffset, uint32_t dwSize);
  HRESULT Finalize();
  HRESULT Write(ISimpleWriteStream* pStream) const override;

 private:
  uint64_t m_ullNextOffset = UINT64_MAX;  // none yet
  std::vector<uint32_t> m_chunkSamples;   // counts of the finished chunks
  uint32_t m_dwCurrentChunkSamples = 0;
};

// "avcC" AVCDecoderConfigurationRecord (ISO/IEC 14496-15 5.3.3.1).
class CAvcCWriter final : public IAtomWriter {
 public:
  struct Buffer {
    const uint8_t* pData = nullptr;
    uint32_t cbSize = 0;
  };

  // Rebuilds the record from Annex-B SPS/PPS bytes.
  HRESULT SetSequenceHeader(const uint8_t* pbSeqHeader, uint32_t cbSeqHeader);
  static void GetSpsPps(const uint8_t* pData, uint32_t cbSize, std::vector<Buffer>& sps,
                        std::vector<Buffer>& pps);
  uint32_t GetSize() const override { return 8 + static_cast<uint32_t>(m_data.size()); }
  HRESULT Write(ISimpleWriteStream* pStream) const override;
  bool HasConfig() const { return !m_data.empty(); }
  const std::vector<uint8_t>& Data() const { return m_data; }

 private:
  std::vector<uint8_t> m_data;
};

// "esds" elementary stream descriptor (ISO/IEC 14496-14 5.6, descriptors of 14496-1 7.2.6).
class CEsdsWriter final : public IAtomWriter {
 public:
  CEsdsWriter(const CMp4MediaType& mediaType, uint32_t dwTrackId)
      : m_mediaType(mediaType), m_dwTrackId(dwTrackId) {}
  uint32_t GetSize() const override;
  HRESULT Write(ISimpleWriteStream* pStream) const override;
  static void WriteDescriptor(CStaticBufferBase& buf, uint8_t tag, uint32_t cbLength);
  uint8_t GetObjectTypeId() const;

 private:
  const CMp4MediaType& m_mediaType;
  uint32_t m_dwTrackId;
};

// "stsd" sample description (8.5.2) with exactly one entry: "avc1" or "mp4a".
class CStsdWriter final : public IAtomWriter {
 public:
  CStsdWriter(const CMp4MediaType& mediaType, uint32_t dwTrackId)
      : m_mediaType(mediaType), m_esdsWriter(mediaType, dwTrackId) {}
  HRESULT UpdateMediaType();
  uint32_t GetTagSize() const;
  uint32_t GetSize() const override { return 16 + GetTagSize(); }
  HRESULT Write(ISimpleWriteStream* pStream) const override;
  // The description can be written: video with a decoder configuration, audio with user data that fits.
  bool CanWrite() const;

 private:
  HRESULT WriteVideo(ISimpleWriteStream* pStream) const;
  HRESULT WriteAudio(ISimpleWriteStream* pStream) const;

  const CMp4MediaType& m_mediaType;
  CAvcCWriter m_avcCWriter;
  CEsdsWriter m_esdsWriter;
};

// The position of the next start code (00 00 01, or the 00 before it of 00 00 00 01) in [p, end).
const uint8_t* ff_avc_find_startcode(const uint8_t* p, const uint8_t* end);

// The sample table of one track.
class CStblWriter {
 public:
  CStblWriter(const CMp4MediaType& mediaType, uint32_t dwTrackId)
      : m_mediaType(mediaType), m_stsdWriter(mediaType, dwTrackId) {}
  bool AddSample(const CMp4Sample& sample);
  HRESULT UpdateMediaType();
  HRESULT Finalize();
  uint32_t GetSize() const;
  HRESULT Write(ISimpleWriteStream* pStream) const;
  bool CanWrite() const { return m_stsdWriter.CanWrite(); }

 private:
  bool IsVideo() const { return m_mediaType.m_dwMajorType == kMp4MediaTypeVideo; }

  const CMp4MediaType& m_mediaType;
  CSttsWriter m_sttsWriter;
  CCttsWriter m_cttsWriter;
  CStszWriter m_stszWriter;
  CStcoWriter m_stcoWriter;
  CStssWriter m_stssWriter;
  CStscWriter m_stscWriter;
  CStsdWriter m_stsdWriter;
};

}  // namespace brevant
