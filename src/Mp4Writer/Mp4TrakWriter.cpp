/*
 * Writes one MP4 track: sample bytes go out through WriteSample, while AddSample feeds the sample
 * table in m_stblWriter. A sample's length is known once the next decoding time arrives, so
 * AddSample holds its sample back in m_lastSample and records the one before it; Finalize passes
 * null to push out the last. Times come in as 100 ns and are converted to the timescale that
 * SetMediaType derives, so the type has to be set first. The size methods must match what the
 * write methods emit, because a box header states its size ahead of the content.
 */
#include "Mp4Writer/Mp4TrakWriter.h"

#include <algorithm>
#include <limits>
#include <new>

namespace brevant {

namespace {

// The longest gap in a track's decoding times that is laid over the sample before it (100 ns): the
// longest gap the encoders pad by default ("maxPaddedDurationSec"). A longer one is a jump.
constexpr int64_t kMaxGap = 5 * 10000000LL;

// HandlerBox (14496-12 8.4.3): size 45, "hdlr", version/flags 0, pre_defined 0, handler_type,
// reserved[3] (the first four bytes "tesm"), name with its terminating zero.
// clang-format off
constexpr uint8_t videoHdlrAtom[45] = {
    0x00, 0x00, 0x00, 0x2D, 'h', 'd', 'l', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 'v', 'i', 'd', 'e', 't', 'e', 's',
    'm', 0, 0, 0, 0, 0, 0, 0, 0, 'V', 'i', 'd', 'e', 'o', 'H', 'a', 'n', 'd', 'l', 'e', 'r', 0};
// Same layout as the video box with handler type "soun". MdiaGetSize counts 45 bytes for either
// one, so both arrays must keep that length.
constexpr uint8_t audioHdlrAtom[45] = {
    0x00, 0x00, 0x00, 0x2D, 'h', 'd', 'l', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 's', 'o', 'u', 'n', 't', 'e', 's',
    'm', 0, 0, 0, 0, 0, 0, 0, 0, 'S', 'o', 'u', 'n', 'd', 'H', 'a', 'n', 'd', 'l', 'e', 'r', 0};
// VideoMediaHeaderBox (12.1.2): version 0, flags 1, graphicsmode 0, opcolor 0, 0, 0.
constexpr uint8_t vmhdAtom[20] = {0x00, 0x00, 0x00, 0x14, 'v', 'm', 'h', 'd', 0, 0, 0, 1,
                                  0,    0,    0,    0,    0,   0,   0,   0};
// SoundMediaHeaderBox (12.2.2): version 0, flags 0, balance 0, reserved 0.
constexpr uint8_t smhdAtom[16] = {0x00, 0x00, 0x00, 0x10, 's', 'm', 'h', 'd', 0, 0, 0, 0, 0, 0, 0, 0};
// DataInformationBox (8.7.1) holding a DataReferenceBox (8.7.2) with one "url " entry, flags 1: the
// media lie in this file.
constexpr uint8_t dinfAtom[36] = {0x00, 0x00, 0x00, 0x24, 'd', 'i', 'n', 'f',                    //
                                  0x00, 0x00, 0x00, 0x1C, 'd', 'r', 'e', 'f', 0, 0, 0, 0, 0, 0, 0, 1,  //
                                  0x00, 0x00, 0x00, 0x0C, 'u', 'r', 'l', ' ', 0, 0, 0, 1};

// clang-format on

}  // namespace

HRESULT CTrakWriter::CreateInstance(const CMp4MediaType& mediaType, uint32_t dwTrackId,
                                    std::unique_ptr<CTrakWriter>* ppTrack) {
  MP4_TRACE_INFO();
  CHECK_POINTER(ppTrack);
  std::unique_ptr<CTrakWriter> p(new (std::nothrow) CTrakWriter(dwTrackId));
  if (!p) {
    BLOG_ERROR("%s", "new CTrakWriter failed");
    return E_OUTOFMEMORY;
  }
  CHECK_HR_STEP("SetMediaType", p->SetMediaType(mediaType));
  *ppTrack = std::move(p);
  return S_OK;
}

HRESULT CTrakWriter::SetMediaType(const CMp4MediaType& mediaType) {
  MP4_TRACE_INFO();
  // A major type of 0 means no type has been set yet. A different type is refused once
  // m_ullDuration is non-zero, because the durations recorded so far are counted in the old
  // timescale.
  if (m_mediaType.m_dwMajorType != 0) {
    if (!m_mediaType.Compare(mediaType)) {
      if (m_ullDuration != 0) {
        BLOG_ERROR("%s", "changing the media type is not allowed");
        return E_FAIL;
      }
      BLOG_INFO("%s", "media type has changed");
    }
    if (mediaType.m_userData.empty()) return S_OK;
  }
  // Timescale: video frame rate x 1000 / denominator, audio sample rate; at least 1000.
  uint64_t timescale = 0;
  if (mediaType.m_dwMajorType == kMp4MediaTypeVideo) {
    if (mediaType.m_dwFrameRateDen == 0) {
      BLOG_ERROR("%s", "frame rate denominator is 0");
      return E_FAIL;
    }
    // 30000/1001 gives 30,000,000 / 1001 = 29970 units per second, so one frame lasts about 1000
    // units; 25/1 gives 25000. The product is taken in 64 bits so that it cannot wrap.
    timescale = uint64_t(mediaType.m_dwFrameRate) * 1000 / mediaType.m_dwFrameRateDen;
  } else if (mediaType.m_dwMajorType == kMp4MediaTypeAudio) {
    timescale = mediaType.m_dwSampleRate;
  }
  if (timescale < 1000) timescale = 1000;
  if (timescale > uint64_t(std::numeric_limits<int32_t>::max())) {
    BLOG_ERROR("timescale %llu out of range", static_cast<unsigned long long>(timescale));
    return E_FAIL;
  }
  // Both members change after the checks above have passed, so a refused type leaves the track as
  // it was.
  m_mediaType = mediaType;
  m_dwTimescale = static_cast<uint32_t>(timescale);
  return m_stblWriter.UpdateMediaType();
}

HRESULT CTrakWriter::WriteMediaType(const std::shared_ptr<IByteStream>& spStream) const {
  MP4_TRACE_INFO();
  return m_mediaType.Write(spStream.get());
}

// The size reported in pcbWritten can differ from cbBuffer, since the Annex B conversion changes
// the length; an index entry has to use the written size.
HRESULT CTrakWriter::WriteSample(IByteStream* pStream, const uint8_t* pBuffer, uint32_t cbBuffer,
                                 uint32_t* pcbWritten) {
  if (IsVideo() && m_mediaType.m_bAnnexB) {
    CHECK_HR(WriteAnnexbToMp4(pStream, pBuffer, cbBuffer, pcbWritten));
  } else {
    CHECK_HR(WriteToStream(pStream, pBuffer, cbBuffer));
    if (pcbWritten) *pcbWritten = cbBuffer;
  }
  // Counts samples written as data, not those indexed: one that StepSample later drops is still
  // included.
  ++m_dwSampleCount;
  return S_OK;
}

HRESULT CTrakWriter::WriteAnnexbToMp4(IByteStream* pStream, const uint8_t* pBuffer, uint32_t cbBuffer,
                                      uint32_t* pcbWritten) {
  std::vector<uint8_t> converted;
  CHECK_HR(AnnexbToMp4(pBuffer, cbBuffer, converted));
  CHECK_HR(WriteToStream(pStream, converted.data(), static_cast<uint32_t>(converted.size())));
  if (pcbWritten) *pcbWritten = static_cast<uint32_t>(converted.size());
  return S_OK;
}

// Replaces start codes with four-byte big-endian lengths. 00 00 00 01 65 88 00 00 01 41 9A becomes
// 00 00 00 02 65 88 00 00 00 02 41 9A: two units of two bytes. Input without a start code gives an
// empty result and still S_OK.
HRESULT CTrakWriter::AnnexbToMp4(const uint8_t* pBuffer, uint32_t cbBuffer, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(size_t(cbBuffer) + 16);
  const uint8_t* const end = pBuffer + cbBuffer;
  const uint8_t* p = ff_avc_find_startcode(pBuffer, end);
  for (;;) {
    while (p < end && *p == 0) ++p;
    if (p >= end) break;
    ++p;  // the 1 of the start code
    if (p >= end) break;
    const uint8_t* pNalStart = p;
    const uint8_t* nalEnd = ff_avc_find_startcode(p, end);
    const auto nNalSize = static_cast<uint32_t>(nalEnd - pNalStart);
    const uint8_t prefix[4] = {uint8_t(nNalSize >> 24), uint8_t(nNalSize >> 16), uint8_t(nNalSize >> 8),
                               uint8_t(nNalSize)};
    out.insert(out.end(), prefix, prefix + 4);
    out.insert(out.end(), pNalStart, nalEnd);
    p = nalEnd;
  }
  return S_OK;
}

// Converts 100 ns to track units, rounding non-negative times to the nearest. At 48000, t =
// 213,333 gives 10,244,984,000 / 10,000,000 = 1024, where plain truncation would give 1023. The
// 128-bit product cannot overflow, and results outside int64 are clamped.
int64_t CTrakWriter::Units(int64_t t) const {
  // (t x timescale + 5,000,000) / 10,000,000 in wide arithmetic, truncating toward zero.
  const __int128 v = (static_cast<__int128>(t) * m_dwTimescale + 5000000) / 10000000;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Returns a - b limited to the range from minimum to the uint32 maximum. The unsigned subtraction
// may wrap, and the cast then reads it as signed: a = 1000, b = 1500 is -500 and yields minimum.
uint32_t CTrakWriter::TimestampDiffCheckOverflow(uint64_t a, uint64_t b, uint32_t minimum) {
  const int64_t diff = static_cast<int64_t>(a - b);
  if (diff < static_cast<int64_t>(minimum)) return minimum;
  // A distance beyond 32 bits of track units cannot be described; it is kept at the largest one.
  if (diff > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(diff);
}

bool CTrakWriter::AcceptsDecodeTime(int64_t llDts) const {
  // A dwSize of 0 in m_lastSample stands for "no sample held back", here and in StepSample. When
  // the held sample came after a jump, the limit is the last indexed time, so that StepSample gets
  // to see a sample that exposes the jump as stray.
  if (m_lastSample.dwSize == 0) return true;
  return llDts > (m_bPendingJumped ? m_llIndexedDts : m_lastSample.llDts);
}

// Tells whether llTime lies close enough for its distance to fit a 32-bit duration, measured from
// the held sample or, without one, from the end of the track. At 48000 units per second that is
// nearly 25 hours.
bool CTrakWriter::ReachesTime(int64_t llTime) const {
  if (llTime < 0) return false;
  const int64_t from =
      m_lastSample.dwSize != 0 ? Units(m_lastSample.llDts) : static_cast<int64_t>(m_ullDuration);
  return Units(llTime) - from <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max());
}

HRESULT CTrakWriter::AddSample(const CMp4FullSample* pSample, CMp4Sample* pOutput) {
  MP4_TRACE_DEBUG();
  // StepSample replaces the held sample before the table has taken the record, so a failure there
  // needs this copy to go back to. S_FALSE means that no record came out, as with the first
  // sample.
  const Timeline before = SaveTimeline();
  CMp4Sample record;
  if (StepSample(pSample, &record) != S_OK) return S_FALSE;
  if (!AddSample(record)) {
    BLOG_ERROR("%s", "AddSample failed");
    RestoreTimeline(before);
    return E_OUTOFMEMORY;
  }
  if (pOutput) *pOutput = record;
  return S_OK;
}

// m_ullDuration needs no restoring, because the AddSample overload that raises it does so after
// the table has accepted the record.
void CTrakWriter::RestoreTimeline(const Timeline& t) {
  m_lastSample = t.lastSample;
  m_bPendingJumped = t.bPendingJumped;
  m_llPendingStartUnits = t.llPendingStartUnits;
  m_llIndexedDts = t.llIndexedDts;
}

HRESULT CTrakWriter::StepSample(const CMp4FullSample* pSample, CMp4Sample* pOutput) {
  HRESULT result = S_FALSE;
  uint32_t duration = 0;
  bool jumped = false;
  // Example with samples 400,000 long: times 0, 400,000, 900,000,000, 800,000. The third is a
  // jump, so m_llIndexedDts is 400,000. The fourth lies between that and the held time, so the
  // third is dropped and the fourth is held in its place.
  if (m_lastSample.dwSize != 0 && pSample && m_bPendingJumped && pSample->llDts <= m_lastSample.llDts &&
      pSample->llDts > m_llIndexedDts) {
    // The sample after a jump forward lies before it again: the jump was one stray time. Its sample
    // stays out of the index (its bytes are left unused in the data file) and the track goes on as
    // before it.
    BLOG_ERROR("track %d sample at %lld dropped: its time is out of line with the samples around it",
               static_cast<int>(m_dwTrackId), static_cast<long long>(m_lastSample.llDts));
    m_bPendingJumped = false;
    m_lastSample = *pSample;
    return S_FALSE;
  }
  if (m_lastSample.dwSize != 0) {
    CMp4Sample record;
    record.ullOffset = m_lastSample.ullOffset;
    record.dwSize = m_lastSample.dwSize;
    record.wSyncPoint = m_lastSample.bSyncPoint ? 1 : 0;
    record.wTrackId = static_cast<uint16_t>(m_dwTrackId);
    const int64_t ownEnd = m_lastSample.llDts + std::max<int64_t>(m_lastSample.llDuration, 0);
    // A sample after a jump starts where the record before it ended, not at its own time. If an
    // ordinary sample follows, the length runs from that start to the follower's time, so the gap
    // lands on the jumped sample's record and the follower is back on its own time.
    const int64_t d = m_bPendingJumped ? m_llPendingStartUnits : Units(m_lastSample.llDts);
    const int64_t p = Units(m_lastSample.llPts);
    // A jump forward of kMaxGap or more (more than an encoder pads) is not laid over this sample; a last
    // sample that came after a jump keeps its own length as well.
    jumped = pSample && pSample->llDts > ownEnd && pSample->llDts - ownEnd >= kMaxGap;
    const bool ownLength = jumped || (!pSample && m_bPendingJumped);
    const int64_t next = pSample && !ownLength ? pSample->llDts : ownEnd;
    const int64_t n = ownLength ? d + (Units(ownEnd) - Units(m_lastSample.llDts)) : Units(next);
    // Subtracting two rounded positions, rather than rounding each length, keeps rounding errors
    // from adding up. The minimum of 1 prevents records of zero length when times repeat or go
    // back.
    duration = TimestampDiffCheckOverflow(static_cast<uint64_t>(n), static_cast<uint64_t>(d), 1);
    record.dwDuration = duration;
    // Taken from the sample's own decoding time, not from d, so a jump does not distort the
    // presentation delay. At 25000, a presentation time 800,000 later gives 2000.
    record.llCompositionOffset = p - Units(m_lastSample.llDts);
    BLOG_DEBUG("pOutput track %d off %lld pts_delay %d dur %u dts %lld", static_cast<int>(m_dwTrackId),
               static_cast<long long>(record.ullOffset), static_cast<int>(record.llCompositionOffset),
               duration, static_cast<long long>(d));
    if (pOutput) *pOutput = record;
    result = S_OK;
    if (jumped) {
      BLOG_WARN("track %d decoding time jumps from %lld to %lld: the gap is not laid over the sample before",
                static_cast<int>(m_dwTrackId), static_cast<long long>(m_lastSample.llDts),
                static_cast<long long>(pSample->llDts));
      m_llPendingStartUnits = d + duration;
      // Remembered so that the next call, and AcceptsDecodeTime, can tell whether the sample now
      // arriving belongs before the jump.
      m_llIndexedDts = m_lastSample.llDts;
    }
  }
  m_bPendingJumped = jumped;
  if (pSample) {
    CMp4FullSample next = *pSample;
    if (m_lastSample.dwSize != 0 && next.llDts <= m_lastSample.llDts) {
      // Moves a repeated or earlier time to the end of the record just made. At 25000 with the
      // held sample at 400,000 and another at 400,000, duration is 1, which is 400 in 100 ns, so
      // the new time becomes 400,400. The presentation time is left alone.
      const int64_t repaired =
          m_lastSample.llDts + (int64_t(duration) * 10000000 + m_dwTimescale / 2) / m_dwTimescale;
      BLOG_WARN("pOutput track %d sample timestamp non monotonical increase %lld <= %lld  updating to %lld",
                static_cast<int>(m_dwTrackId), static_cast<long long>(pSample->llDts),
                static_cast<long long>(m_lastSample.llDts), static_cast<long long>(repaired));
      next.llDts = repaired;
    }
    m_lastSample = next;
  } else {
    // Nothing is held any more, so a second call with null yields no record and returns S_FALSE.
    m_lastSample = CMp4FullSample{};
  }
  return result;
}

bool CTrakWriter::AddSample(const CMp4Sample& sample) {
  if (!m_stblWriter.AddSample(sample)) return false;
  m_ullDuration += sample.dwDuration;
  return true;
}

void CTrakWriter::SetStartTime(int64_t llStartTime) {
  BLOG_INFO("%lld", static_cast<long long>(llStartTime));
}

uint64_t CTrakWriter::GetDuration() const {
  // Result is in milliseconds, rounded to the nearest: 1024 units at 48000 give 21. Before a type
  // is set the timescale may be 0, which must not reach the division.
  if (m_dwTimescale == 0) return 0;
  return (m_ullDuration * 1000 + m_dwTimescale / 2) / m_dwTimescale;
}

HRESULT CTrakWriter::Finalize() {
  if (m_dwSampleCount == 0)
    BLOG_ERROR("No samples were written, trackId=%u", m_dwTrackId);
  else
    BLOG_INFO("Wrote %u samples, trackId=%u", m_dwSampleCount, m_dwTrackId);
  CMp4Sample sample;
  // The last sample is still held back at this point. It has to be recorded with its own length
  // before the table is finalized, or it would be missing from the index.
  CHECK_HR_TEXT("AddSample(NULL, &sample)", AddSample(nullptr, &sample));
  return m_stblWriter.Finalize();
}

// ---- boxes --------------------------------------------------------------------------------------------

uint32_t CTrakWriter::MinfGetSize() const {
  // The 8 is the box header. A track that is not video counts the sound header, the same choice
  // MinfWrite makes; the two must change together.
  return 8 + (IsVideo() ? sizeof(vmhdAtom) : sizeof(smhdAtom)) + sizeof(dinfAtom) + m_stblWriter.GetSize();
}

uint32_t CTrakWriter::MdiaGetSize() const {
  return 8 + MdhdGetSize() + ((IsVideo() || IsAudio()) ? 45 : 0) + MinfGetSize();
}

uint32_t CTrakWriter::GetSize() const {
  return 8 + TkhdGetSize() + MdiaGetSize();
}

// TrackBox (8.3.1): "tkhd", "mdia".
HRESULT CTrakWriter::Write(ISimpleWriteStream* pStream) const {
  CHECK_HR_TEXT("bytestreamWriteAtomHeader(pStream, \"trak\", GetSize())",
                bytestreamWriteAtomHeader(pStream, "trak", GetSize()));
  CHECK_HR(TkhdWrite(pStream));
  CHECK_HR(MdiaWrite(pStream));
  return S_OK;
}

// TrackHeaderBox (8.3.2), version 1.
HRESULT CTrakWriter::TkhdWrite(ISimpleWriteStream* pStream) const {
  // The 104 bytes are 60 up to the matrix, 36 for the matrix and 8 for width and height. Version 1
  // stores times and duration in 64 bits.
  CStaticBuffer<104> buf;
  buf.WriteBE32(TkhdGetSize());                                 // size
  buf.WriteAtomName("tkhd");                                    // type
  buf.WriteByte(1);                                             // version 1
  buf.WriteBE24(3);                                             // flags: track_enabled | track_in_movie
  buf.WriteBE64(0);                                             // creation_time
  buf.WriteBE64(0);                                             // modification_time
  buf.WriteBE32(m_dwMovieTrackId);                              // track_ID
  buf.WriteBE32(0);                                             // reserved
  buf.WriteBE64(GetDuration());                                 // duration in the movie timescale (1000)
  buf.WriteBE64(0);                                             // reserved[2]
  buf.WriteBE16(0);                                             // layer
  buf.WriteBE16(0);                                             // alternate_group
  buf.WriteBE16(IsAudio() ? 0x0100 : 0);                        // volume 1.0 for audio
  buf.WriteBE16(0);                                             // reserved
  buf.WriteMatrix(1, 0, 0, 1, 0, 0);                            // matrix: unity
  // Width 1920 is stored as 0x07800000, with the whole pixels in the upper 16 bits.
  buf.WriteBE32(IsVideo() ? m_mediaType.m_dwWidth << 16 : 0);   // width, 16.16
  buf.WriteBE32(IsVideo() ? m_mediaType.m_dwHeight << 16 : 0);  // height, 16.16
  return buf.WriteToStream(pStream);
}

// MediaBox (8.4.1): "mdhd", "hdlr", "minf".
HRESULT CTrakWriter::MdiaWrite(ISimpleWriteStream* pStream) const {
  CHECK_HR_TEXT("bytestreamWriteAtomHeader(pStream, \"mdia\", MdiaGetSize())",
                bytestreamWriteAtomHeader(pStream, "mdia", MdiaGetSize()));
  CHECK_HR(MdhdWrite(pStream));
  if (IsVideo()) CHECK_HR(pStream->Write(videoHdlrAtom, sizeof(videoHdlrAtom)));
  if (IsAudio()) CHECK_HR(pStream->Write(audioHdlrAtom, sizeof(audioHdlrAtom)));
  CHECK_HR(MinfWrite(pStream));
  return S_OK;
}

// MediaHeaderBox (8.4.2), version 1.
HRESULT CTrakWriter::MdhdWrite(ISimpleWriteStream* pStream) const {
  CStaticBuffer<44> buf;
  buf.WriteBE32(MdhdGetSize());  // size
  buf.WriteAtomName("mdhd");     // type
  buf.WriteByte(1);              // version 1
  buf.WriteBE24(0);              // flags
  buf.WriteBE64(0);              // creation_time
  buf.WriteBE64(0);              // modification_time
  buf.WriteBE32(m_dwTimescale);  // timescale
  // Same length as in the track header but in another scale: 50,000 units at 25000 appear here as
  // 50,000 and there as 2000.
  buf.WriteBE64(m_ullDuration);  // duration in track units
  buf.WriteBE16(0);              // pad, language
  buf.WriteBE16(0);              // pre_defined
  return buf.WriteToStream(pStream);
}

// MediaInformationBox (8.4.4): "vmhd" or "smhd", "dinf", "stbl".
HRESULT CTrakWriter::MinfWrite(ISimpleWriteStream* pStream) const {
  CHECK_HR_TEXT("bytestreamWriteAtomHeader(pStream, \"minf\", MinfGetSize())",
                bytestreamWriteAtomHeader(pStream, "minf", MinfGetSize()));
  if (IsVideo())
    CHECK_HR(pStream->Write(vmhdAtom, sizeof(vmhdAtom)));
  else
    CHECK_HR(pStream->Write(smhdAtom, sizeof(smhdAtom)));
  CHECK_HR(pStream->Write(dinfAtom, sizeof(dinfAtom)));
  // Its size is already part of the headers written above, so no record may be added between
  // sizing and writing the track.
  CHECK_HR(m_stblWriter.Write(pStream));
  return S_OK;
}

}  // namespace brevant
