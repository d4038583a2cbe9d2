// The crash-safe MP4 file writer: sample bytes go straight into the data file behind a fixed 48-byte
// head, the index lives in two side files (`<file>.metadata`, `<file>.mediatypes`) while recording, and
// the "moov" box is written at finalisation. An interrupted file is reopened or recovered from the side
// files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Mp4Writer/Mp4Defs.h"
#include "Mp4Writer/Mp4TrakWriter.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/SampleBuffer.h"
#include "Platform/Value.h"
#include "Utils/DictRef.h"

namespace brevant {

class ISimpleWriteStream;

// The files of one recording.
struct CMp4FileNames {
  std::string m_strDataFilename;        // the MP4 data file
  std::string m_strMetadataFilename;    // data path + ".metadata"
  std::string m_strMediaTypesFilename;  // data path + ".mediatypes"
  std::string m_strMedtaData;           // producer text that recovery writes into the user-data box

  CMp4FileNames() = default;
  // The names of the recording at `path`; `producerText` is empty for a recording.
  explicit CMp4FileNames(const std::string& path, std::string producerText = {})
      : m_strDataFilename(path),
        m_strMetadataFilename(path + ".metadata"),
        m_strMediaTypesFilename(path + ".mediatypes"),
        m_strMedtaData(std::move(producerText)) {}
};

// How a writer is opened.
enum class MF_FILE_OPENMODE : uint32_t {
  MF_FILE_OPENMODE_NEW = 0,           // create a new file (an existing one is emptied)
  MF_OPENMODE_APPEND_IF_EXIST = 1,    // continue the existing file; create it when missing
  MF_OPENMODE_FAIL_IF_NOT_EXIST = 2,  // continue the existing file; fail when it cannot be opened
};
// "MF_FILE_OPENMODE_NEW", "MF_OPENMODE_APPEND_IF_EXIST", "MF_OPENMODE_FAIL_IF_NOT_EXIST", else "Undefined".
const char* toString(MF_FILE_OPENMODE mode);

// Media kinds that GetTrakInfo reports.
inline constexpr uint32_t kMp4MajorTypeVideo = 0x76696465;  // 'vide'
inline constexpr uint32_t kMp4MajorTypeAudio = 0x736F756E;  // 'soun'

// A sample and the stream (track index) it belongs to.
struct CMp4StreamSample {
  uint32_t dwStreamId = 0;
  SampleBufferPtr spSample;
};

// What the sink drives. Stream id = track index (track id in the file = index + 1). Called by its sink
// under the sink's lock, one call at a time.
class IMp4FileWriter {
 public:
  virtual ~IMp4FileWriter() = default;
  // Start time in 100 ns units; the tracks only log it.
  virtual void SetStartTime(int64_t llStartTime) = 0;
  // Sets track `dwStreamId`'s media type from the sample format and the track's settings and rewrites
  // the `.mediatypes` file. -33 for an unknown id.
  virtual HRESULT SetMediaType(uint32_t dwStreamId, const FormatDescriptionPtr& pMediaType) = 0;
  // Appends the sample's bytes to the data file and writes the index record of the track's previous
  // sample to `.metadata`. -33 for an unknown id. A failed write leaves the file recoverable up to the
  // last good sample.
  virtual HRESULT WriteSample(uint32_t dwStreamId, const SampleBufferPtr& pSample) = 0;
  // Writes the samples in their order, each as WriteSample would. S_OK: all are written and *pcDone is
  // `count`. A failure is the status of sample *pcDone, the first that could not be written; the ones
  // before it are written, the ones after it are untouched (the caller may give them again).
  virtual HRESULT WriteSamples(const CMp4StreamSample* pSamples, size_t count, size_t* pcDone) {
    for (size_t i = 0; i < count; ++i) {
      const HRESULT hr = WriteSample(pSamples[i].dwStreamId, pSamples[i].spSample);
      if (FAILED(hr)) {
        *pcDone = i;
        return hr;
      }
    }
    *pcDone = count;
    return S_OK;
  }
  // Writes the index with `userData` (the recording's information, JSON text) as producer text and
  // removes the side files. On failure the side files stay, so the file can still be recovered.
  virtual HRESULT Finalize(const std::string& userData) = 0;
  // majorType: kMp4MajorTypeVideo / kMp4MajorTypeAudio; ullDuration in milliseconds. -33 past the last
  // track, -78 for a track that is neither.
  virtual HRESULT GetTrakInfo(uint32_t dwTrackIndex, uint32_t& majorType, uint64_t& ullDuration) = 0;
  // The encoder properties stored with the track's media type (an empty object when none). -33 past
  // the last track, -14 for a null out-pointer.
  virtual HRESULT GetTrakProperties(uint32_t dwTrackIndex, Value* ppProps) = 0;
};

// The writer of one recording file. It has no lock: its sink calls it under the sink's lock, and
// recovery owns its writer alone. Only its files' pushes to storage (save points, early write-back)
// run elsewhere, on each file stream's background queue.
class CMp4FileWriter final : public IMp4FileWriter {
 public:
  ~CMp4FileWriter() override;

  // Mode 0 creates a new file; mode 1 continues an existing file or creates one; mode 2 continues an
  // existing file. Any other mode: -22. `saveIntervalMsec` is the least presentation time between two
  // fsyncs of `.metadata`.
  static HRESULT CreateInstance(const CMp4FileNames& fileNames, MF_FILE_OPENMODE eOpenMode,
                                const std::vector<DictRefPtr>& settings, uint32_t saveIntervalMsec,
                                const std::string& name, std::unique_ptr<IMp4FileWriter>& ppWriter);
  // Reopens an existing file from its side files for appending. With settings, their number must
  // match the stored track count.
  static HRESULT OpenExisting(const CMp4FileNames& fileNames, const std::vector<DictRefPtr>& settings,
                              uint32_t saveIntervalMsec, const std::string& name,
                              std::unique_ptr<CMp4FileWriter>& ppWriter);
  // Reopens and finalises an interrupted file with `fileNames.m_strMedtaData` as producer text.
  static HRESULT Recover(const CMp4FileNames& fileNames);

  void SetStartTime(int64_t llStartTime) override;
  HRESULT SetMediaType(uint32_t dwStreamId, const FormatDescriptionPtr& pMediaType) override;
  HRESULT WriteSample(uint32_t dwStreamId, const SampleBufferPtr& pSample) override;
  // Several samples with one gathered write of their bytes, then one write of the records they
  // complete: a record never reaches `.metadata` before the bytes it names are in the data file.
  HRESULT WriteSamples(const CMp4StreamSample* pSamples, size_t count, size_t* pcDone) override;
  HRESULT Finalize(const std::string& userData) override;
  HRESULT GetTrakInfo(uint32_t dwTrackIndex, uint32_t& majorType, uint64_t& ullDuration) override;
  HRESULT GetTrakProperties(uint32_t dwTrackIndex, Value* ppProps) override;

  // Offset at which the next sample's bytes go (the end of the indexed data).
  uint64_t GetDataSize() const { return m_ullDataSize; }
  size_t GetTrackCount() const { return m_ppTracks.size(); }
  const CTrakWriter* GetTrack(size_t index) const {
    return index < m_ppTracks.size() ? m_ppTracks[index].get() : nullptr;
  }

 private:
  CMp4FileWriter(const CMp4FileNames& fileNames, const std::vector<DictRefPtr>& settings,
                 uint32_t saveIntervalMsec, const std::string& name);

  // Allocates a writer ("new CMp4FileWriter failed" and -12 when that fails).
  static HRESULT Make(const CMp4FileNames& fileNames, const std::vector<DictRefPtr>& settings,
                      uint32_t saveIntervalMsec, const std::string& name,
                      std::unique_ptr<CMp4FileWriter>& pObject);
  HRESULT CreateNew(const CMp4FileNames& fileNames, MF_FILE_OPENMODE eOpenMode);
  HRESULT OpenExisting(const CMp4FileNames& fileNames);
  void RemoveCreatedFiles(const CMp4FileNames& fileNames);
  // E_INVALIDARG for a name that holds a NUL byte.
  static HRESULT CheckFileNames(const CMp4FileNames& fileNames);

  HRESULT WriteMediaTypes();
  HRESULT ReadMediaTypes();
  HRESULT TransactWrite(const std::string& fileName,
                        const std::function<HRESULT(const std::shared_ptr<IByteStream>&)>& fx);
  HRESULT TransactRead(const std::string& fileName,
                       const std::function<HRESULT(const std::shared_ptr<IByteStream>&)>& fx);
  HRESULT AddSamplesFromFile(uint64_t ullFileSize);

  HRESULT WriteSampleData(CTrakWriter* pTrack, const SampleBufferPtr& pSample, uint32_t* pdwSampleSize);
  HRESULT AddSample(CTrakWriter* pTrack, const SampleBufferPtr& pSample, uint64_t ullSampleOffset,
                    uint32_t dwSampleSize, int64_t* pllTimestamp);
  HRESULT AddSample(CTrakWriter* pTrack, CMp4FullSample* pSample);
  // One sample of a gathered write, between its checks and its indexing.
  struct StagedSample {
    CTrakWriter* pTrack = nullptr;
    CTrakWriter::Timeline before;  // the track's time line before this sample was stepped in
    CMp4FullSample full;
    CMp4Sample record;  // the record this sample completes, when bRecord
    bool bRecord = false;
  };
  // Checks a sample as WriteSample does, adds its bytes to m_pieces and steps it into its track's
  // time line; `*pullEnd` is where its bytes go and moves past them. Nothing is written.
  HRESULT StageSample(const CMp4StreamSample& s, uint64_t* pullEnd);
  HRESULT RollBack();
  // E_INVALID_STATE once the file is finalised: nothing may change it any more.
  HRESULT CheckNotFinalized() const;
  // Both files open and not left broken by a failed write that could not be undone.
  HRESULT CheckWritable() const;
  // E_INVALIDARG for a sample whose decoding time does not rise on its track; nothing is written.
  HRESULT CheckSampleTime(const CTrakWriter* pTrack, const SampleBufferPtr& pSample) const;

  HRESULT MoovWrite(ISimpleWriteStream* pStream, uint32_t* pcbMoovSize);
  HRESULT UdtaWrite(ISimpleWriteStream* pStream);
  static HRESULT MvhdWrite(ISimpleWriteStream* pStream, uint64_t ullDurationMs, uint32_t dwNextTrackId);
  uint32_t UdtaGetSize() const;
  bool IsTrackWritable(size_t index) const;

  std::shared_ptr<IByteStream> m_spDataStream;      // the open data file
  std::shared_ptr<IByteStream> m_spMetadataStream;  // the open `.metadata` file
  uint64_t m_ullDataSize = 48;                      // where the next sample's bytes go
  uint64_t m_ullMetadataSize = 0;                   // where the next `.metadata` record goes
  std::vector<std::unique_ptr<CTrakWriter>> m_ppTracks;
  int64_t m_llNextFlushTime = INT64_MIN;  // 100 ns; INT64_MIN until the first sample
  std::string m_metadataFilename;
  std::string m_mediaTypesFilename;
  std::map<std::string, std::string> m_userData;  // "udta" entries: 4-byte box type -> bytes
  std::vector<DictRefPtr> m_settings;             // one per track, in stream order; empty for recovery
  uint32_t m_dwFlushInterval = 0;                 // 100 ns
  std::string m_name;                             // the data file's last path component
  bool m_bBroken = false;                         // a write failed and could not be rolled back
  bool m_bCreatedFiles = false;                   // this writer's creation made the files
  bool m_bFinalized = false;                      // the index is written and the side files are gone
  // Scratch of WriteSamples, kept for its capacity.
  std::vector<StagedSample> m_staged;
  std::vector<iovec> m_pieces;
  std::vector<std::vector<uint8_t>> m_ownedBytes;  // joined or converted copies that m_pieces point into
  std::vector<uint8_t> m_records;
};

// Entry points used by the sink and its bridge.
HRESULT Mp4FileWriterCreate(const CMp4FileNames& fileNames, MF_FILE_OPENMODE eOpenMode,
                            const std::vector<DictRefPtr>& settings, uint32_t saveIntervalMsec,
                            const std::string& name, std::unique_ptr<IMp4FileWriter>& ppWriter);
HRESULT Mp4FileWriterRecover(const CMp4FileNames& fileNames);
// The path's last component.
std::string filenameFromPath(const std::string& path);

// A media time in 100 ns units, kept to 0.1 ms: (value * 10000 / timescale) * 1000; INT64_MIN for an
// invalid time.
int64_t CMTimeTo100NsUnits(const MediaTime& time);
// True unless the sample's attachments hold the not-sync key (whatever its value).
bool isKeyFrame(const SampleBuffer& sample);

}  // namespace brevant
