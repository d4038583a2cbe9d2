// One track of a recording: its media type, the conversion of sample times into track units, the
// one-sample delay that gives each sample its duration, the sample tables and the "trak" box
// (ISO/IEC 14496-12 8.3). Owned and called by its file writer only, one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Mp4Writer/Mp4Boxes.h"
#include "Mp4Writer/Mp4MediaType.h"

namespace brevant {

// A sample as the file writer describes it to its track (times in 100 ns units).
struct CMp4FullSample {
  uint64_t ullOffset = 0;
  uint32_t dwSize = 0;  // 0 marks "no sample"
  int64_t llDts = 0;
  int64_t llPts = 0;
  int64_t llDuration = 0;
  bool bSyncPoint = false;
};

class CTrakWriter final : public IAtomWriter {
 public:
  CTrakWriter(const CTrakWriter&) = delete;
  CTrakWriter& operator=(const CTrakWriter&) = delete;

  static HRESULT CreateInstance(const CMp4MediaType& mediaType, uint32_t dwTrackId,
                                std::unique_ptr<CTrakWriter>* ppTrack);

  HRESULT SetMediaType(const CMp4MediaType& mediaType);
  const CMp4MediaType& GetMediaType() const { return m_mediaType; }
  uint32_t getTrackId() const { return m_dwTrackId; }
  uint32_t GetTimescale() const { return m_dwTimescale; }
  uint64_t GetTrackDuration() const { return m_ullDuration; }  // track units
  HRESULT WriteMediaType(const std::shared_ptr<IByteStream>& spStream) const;
  HRESULT WriteSample(IByteStream* pStream, const uint8_t* pBuffer, uint32_t cbBuffer, uint32_t* pcbWritten);
  // 0: the previous pending sample is finished, indexed and described in *pOutput; 1: nothing was
  // pending.
  HRESULT AddSample(const CMp4FullSample* pSample, CMp4Sample* pOutput);
  // The time-line half of AddSample: makes `pSample` the pending sample and describes the one it
  // finishes in *pOutput (0), without indexing it; 1 when nothing was pending. The caller indexes the
  // description with AddSample(const CMp4Sample&) once its bytes are in the file.
  HRESULT StepSample(const CMp4FullSample* pSample, CMp4Sample* pOutput);
  // The pending sample and the jump state that StepSample moves on, so that a step whose bytes could
  // not be written can be taken back.
  struct Timeline {
    CMp4FullSample lastSample;
    bool bPendingJumped = false;
    int64_t llPendingStartUnits = 0;
    int64_t llIndexedDts = 0;
  };
  Timeline SaveTimeline() const {
    return {m_lastSample, m_bPendingJumped, m_llPendingStartUnits, m_llIndexedDts};
  }
  void RestoreTimeline(const Timeline& t);
  // Counts a sample whose bytes went into the file other than through WriteSample.
  void CountWrittenSample() { ++m_dwSampleCount; }
  // Samples of this track are stored converted from Annex B start codes to length prefixes.
  bool ConvertsAnnexB() const { return IsVideo() && m_mediaType.m_bAnnexB; }
  // Whether a sample with this decoding time (100 ns) may follow: it must lie after the pending sample,
  // or, while that one stands apart after a jump forward, after the sample indexed before it.
  bool AcceptsDecodeTime(int64_t llDts) const;
  // Whether a sample time (100 ns) lies on the track's time line: not before its start, and within
  // one sample duration (32 bits of track units) of its last sample, or of its end when none is pending.
  bool ReachesTime(int64_t llTime) const;
  // A record read back from the `.metadata` file.
  bool AddSample(const CMp4Sample& sample);
  void SetStartTime(int64_t llStartTime);
  // Milliseconds, rounded to the nearest.
  uint64_t GetDuration() const;
  HRESULT Finalize();
  // The track can go into the "moov" box: it holds samples and a usable sample description.
  bool CanWrite() const { return m_ullDuration != 0 && CanDescribe(); }
  // The sample description can be written (video: a decoder configuration is set).
  bool CanDescribe() const { return m_stblWriter.CanWrite(); }
  // The id the track carries in the "moov" box (the tracks written are numbered from 1).
  void SetMovieTrackId(uint32_t dwId) { m_dwMovieTrackId = dwId; }
  bool HasPendingSample() const { return m_lastSample.dwSize != 0; }
  const CMp4FullSample& GetPendingSample() const { return m_lastSample; }
  // Drops the pending sample (its bytes could not be kept in the data file).
  void DropPendingSample() { m_lastSample = CMp4FullSample{}; }

  uint32_t GetSize() const override;
  HRESULT Write(ISimpleWriteStream* pStream) const override;

  uint32_t TkhdGetSize() const { return 104; }
  uint32_t MdhdGetSize() const { return 44; }
  uint32_t MdiaGetSize() const;
  uint32_t MinfGetSize() const;
  HRESULT TkhdWrite(ISimpleWriteStream* pStream) const;
  HRESULT MdiaWrite(ISimpleWriteStream* pStream) const;
  HRESULT MdhdWrite(ISimpleWriteStream* pStream) const;
  HRESULT MinfWrite(ISimpleWriteStream* pStream) const;

  // max(a - b as signed 64 bits, minimum), kept in 32 bits.
  static uint32_t TimestampDiffCheckOverflow(uint64_t a, uint64_t b, uint32_t minimum);
  static HRESULT WriteAnnexbToMp4(IByteStream* pStream, const uint8_t* pBuffer, uint32_t cbBuffer,
                                  uint32_t* pcbWritten);
  // The same conversion into memory: `out` receives exactly the bytes WriteAnnexbToMp4 would write.
  static HRESULT AnnexbToMp4(const uint8_t* pBuffer, uint32_t cbBuffer, std::vector<uint8_t>& out);

 private:
  explicit CTrakWriter(uint32_t dwTrackId)
      : m_dwTrackId(dwTrackId), m_stblWriter(m_mediaType, dwTrackId), m_dwMovieTrackId(dwTrackId) {}

  int64_t Units(int64_t t) const;
  bool IsVideo() const { return m_mediaType.m_dwMajorType == kMp4MediaTypeVideo; }
  bool IsAudio() const { return m_mediaType.m_dwMajorType == kMp4MediaTypeAudio; }

  uint32_t m_dwTrackId;
  CMp4MediaType m_mediaType;
  uint32_t m_dwTimescale = 0;
  uint64_t m_ullDuration = 0;  // track units
  CStblWriter m_stblWriter;
  CMp4FullSample m_lastSample;  // written to the data file, not yet in the tables
  // The pending sample came a gap of kMaxGap or more after the one before, which was then indexed with
  // its own duration. Until the next sample shows whether the jump was real, the pending sample starts
  // at m_llPendingStartUnits (the end of the track) and m_llIndexedDts holds the one before it.
  bool m_bPendingJumped = false;
  int64_t m_llPendingStartUnits = 0;
  int64_t m_llIndexedDts = 0;
  uint32_t m_dwSampleCount = 0;
  uint32_t m_dwMovieTrackId;
};

}  // namespace brevant
