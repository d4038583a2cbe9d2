#include "Mp4Writer/Mp4Writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <new>

#include "Mp4Writer/Mp4Buffers.h"
#include "Mp4Writer/Mp4FileState.h"
#include "Mp4Writer/Mp4Internal.h"
#include "Mp4Writer/Mp4TrakWriter.h"

namespace brevant {

// The data file's head (ISO/IEC 14496-12 4.3, 8.1.1): a 32-byte "ftyp" box, then the header of an "mdat"
// box with a 64-bit size (0 while recording: to the end of the file).
// clang-format off
const uint8_t mp4Header[48] = {
    0x00, 0x00, 0x00, 0x20, 'f', 't', 'y', 'p',  // size 32, "ftyp"
    'i',  's',  'o',  'm',                       // major_brand
    0x00, 0x00, 0x02, 0x00,                      // minor_version 512
    'i',  's',  'o',  'm',  'i', 's', 'o', '2',  // compatible_brands
    'a',  'v',  'c',  '1',  'm', 'p', '4', '1',  //
    0x00, 0x00, 0x00, 0x01, 'm', 'd', 'a', 't',  // size 1: a 64-bit largesize follows
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// clang-format on
static_assert(sizeof(mp4Header) == kMp4HeaderSize);

namespace {

// The producer entry of the user-data box: type bytes A9 70 72 64 ("©prd" in ISO-8859-1).
const std::string kProducerKey("\xA9prd", 4);

// The largest save interval whose 100 ns count fits 32 bits.
constexpr uint32_t kMaxSaveIntervalMsec = std::numeric_limits<uint32_t>::max() / 10000;

bool FileExists(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0;
}

}  // namespace

const char* toString(MF_FILE_OPENMODE mode) {
  switch (mode) {
    case MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW:
      return "MF_FILE_OPENMODE_NEW";
    case MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST:
      return "MF_OPENMODE_APPEND_IF_EXIST";
    case MF_FILE_OPENMODE::MF_OPENMODE_FAIL_IF_NOT_EXIST:
      return "MF_OPENMODE_FAIL_IF_NOT_EXIST";
  }
  return "Undefined";
}

std::string filenameFromPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

int64_t CMTimeTo100NsUnits(const MediaTime& time) {
  constexpr int64_t kInvalid = std::numeric_limits<int64_t>::min();
  if (!time.isNumeric() || time.timescale <= 0) return kInvalid;
  // Wide arithmetic: a clock time in nanoseconds would overflow 64 bits when multiplied first.
  const __int128 units = (static_cast<__int128>(time.value) * 10000 / time.timescale) * 1000;
  if (units <= kInvalid || units > std::numeric_limits<int64_t>::max()) return kInvalid;
  return static_cast<int64_t>(units);
}

bool isKeyFrame(const SampleBuffer& sample) {
  const Value& attachments = sample.attachments();
  const Value* dict = &attachments;
  // One dictionary for the buffer, or a list of per-sample dictionaries of which the first counts.
  if (attachments.is_array()) {
    if (attachments.empty()) return true;
    dict = &attachments.front();
  }
  if (!dict->is_object()) return true;
  return !dict->contains(kCMSampleAttachmentKey_NotSync);
}

HRESULT Mp4FileWriterCreate(const CMp4FileNames& fileNames, MF_FILE_OPENMODE eOpenMode,
                            const std::vector<DictRefPtr>& settings, uint32_t saveIntervalMsec,
                            const std::string& name, std::unique_ptr<IMp4FileWriter>& ppWriter) {
  return CMp4FileWriter::CreateInstance(fileNames, eOpenMode, settings, saveIntervalMsec, name, ppWriter);
}

HRESULT Mp4FileWriterRecover(const CMp4FileNames& fileNames) {
  return CMp4FileWriter::Recover(fileNames);
}

// ---- creation -------------------------------------------------------------------------------------------

CMp4FileWriter::CMp4FileWriter(const CMp4FileNames& fileNames, const std::vector<DictRefPtr>& settings,
                               uint32_t saveIntervalMsec, const std::string& name)
    : m_metadataFilename(fileNames.m_strMetadataFilename),
      m_mediaTypesFilename(fileNames.m_strMediaTypesFilename),
      m_settings(settings),
      m_dwFlushInterval((saveIntervalMsec > kMaxSaveIntervalMsec ? kMaxSaveIntervalMsec : saveIntervalMsec) *
                        10000u),
      m_name(name) {}

HRESULT CMp4FileWriter::Make(const CMp4FileNames& fileNames, const std::vector<DictRefPtr>& settings,
                             uint32_t saveIntervalMsec, const std::string& name,
                             std::unique_ptr<CMp4FileWriter>& pObject) {
  pObject.reset(new (std::nothrow) CMp4FileWriter(fileNames, settings, saveIntervalMsec, name));
  if (!pObject) {
    BLOG_ERROR("%s", "new CMp4FileWriter failed");
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

CMp4FileWriter::~CMp4FileWriter() {
  MP4_TRACE_INFO();
  if (m_spDataStream) (void)m_spDataStream->Close();
  if (m_spMetadataStream) (void)m_spMetadataStream->Close();
}

HRESULT CMp4FileWriter::CreateInstance(const CMp4FileNames& fileNames, MF_FILE_OPENMODE eOpenMode,
                                       const std::vector<DictRefPtr>& settings, uint32_t saveIntervalMsec,
                                       const std::string& name, std::unique_ptr<IMp4FileWriter>& ppWriter) {
  if (fileNames.m_strDataFilename.empty() || fileNames.m_strMetadataFilename.empty() ||
      fileNames.m_strMediaTypesFilename.empty()) {
    BLOG_ERROR("%s", "missing file names");
    return E_INVALIDARG;
  }
  CHECK_HR(CheckFileNames(fileNames));
  // Records carry 16-bit track ids.
  if (settings.size() > 0xFFFF) {
    BLOG_ERROR("%zu tracks are more than a file can hold", settings.size());
    return E_INVALIDARG;
  }
  bool createNew = false;
  switch (eOpenMode) {
    case MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW:
      createNew = true;
      break;
    case MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST:
      // A data file that holds no sample (a creation cut short) loses nothing when made anew, whatever
      // side files it left.
      createNew = !FileExists(fileNames.m_strDataFilename) || DataFileHoldsNoSample(fileNames.m_strDataFilename);
      break;
    case MF_FILE_OPENMODE::MF_OPENMODE_FAIL_IF_NOT_EXIST:
      createNew = false;
      break;
    default:
      BLOG_ERROR("invalid open mode %u", static_cast<unsigned>(eOpenMode));
      return E_INVALIDARG;
  }
  if (!createNew) {
    // A finalisation cut short after its index was written leaves side files beside a complete file;
    // they are stale, and the file is refused below as any finalised file is.
    if (IsFinalisedDataFile(fileNames.m_strDataFilename) && RemoveSideFiles(fileNames))
      BLOG_WARN("%s is finalised: stale side files removed", name.c_str());
    std::unique_ptr<CMp4FileWriter> pObject;
    const HRESULT hr = OpenExisting(fileNames, settings, saveIntervalMsec, name, pObject);
    if (FAILED(hr)) return hr;
    ppWriter = std::move(pObject);
    return S_OK;
  }

  BLOG_INFO("%s", name.c_str());
  std::unique_ptr<CMp4FileWriter> pObject;
  CHECK_HR(Make(fileNames, settings, saveIntervalMsec, name, pObject));
  const HRESULT hr = pObject->CreateNew(fileNames, eOpenMode);
  if (FAILED(hr)) {
    BLOG_ERROR("%s error %x", "CreateNew", HrBits(hr));
    pObject->RemoveCreatedFiles(fileNames);
    return hr;
  }
  ppWriter = std::move(pObject);
  return S_OK;
}

HRESULT CMp4FileWriter::CreateNew(const CMp4FileNames& fileNames, MF_FILE_OPENMODE eOpenMode) {
  BLOG_INFO("%s", m_name.c_str());
  for (size_t i = 0; i < m_settings.size(); ++i) {
    CMp4MediaType mediaType;
    CHECK_HR_TEXT("mediaType.Initialize(nullptr,m_settings[i].get())",
                  mediaType.Initialize(nullptr, m_settings[i].get()));
    std::unique_ptr<CTrakWriter> p;
    CHECK_HR_TEXT("CTrakWriter::CreateInstance(mediaType, i + 1, &p)",
                  CTrakWriter::CreateInstance(mediaType, static_cast<uint32_t>(i + 1), &p));
    m_ppTracks.push_back(std::move(p));
  }
  BLOG_DEBUG("creating file: mode %s path <%s>", toString(eOpenMode), fileNames.m_strDataFilename.c_str());

  CHECK_HR_TEXT("IByteStream::createNewStream(fileNames.m_strDataFilename,m_spDataStream)",
                IByteStream::createNewStream(fileNames.m_strDataFilename, m_spDataStream));
  // From here the data file is this creation's (an earlier one is emptied), and so are the side files
  // next to it; before, an existing recording and its side files stay untouched.
  m_bCreatedFiles = true;
  CHECK_HR(WriteToStream(m_spDataStream.get(), mp4Header, sizeof(mp4Header)));
  m_ullDataSize = kMp4HeaderSize;
  CHECK_HR_TEXT("IByteStream::createNewStream(m_metadataFilename,m_spMetadataStream)",
                IByteStream::createNewStream(m_metadataFilename, m_spMetadataStream));
  m_ullMetadataSize = 0;
  CHECK_HR(WriteMediaTypes());
  return S_OK;
}

HRESULT CMp4FileWriter::CheckFileNames(const CMp4FileNames& fileNames) {
  // Each name is looked at, opened and removed by the system up to a NUL byte: another file.
  for (const std::string* name :
       {&fileNames.m_strDataFilename, &fileNames.m_strMetadataFilename, &fileNames.m_strMediaTypesFilename}) {
    if (name->find('\0') != std::string::npos) {
      BLOG_ERROR("%s", "a file name holds a NUL byte");
      return E_INVALIDARG;
    }
  }
  return S_OK;
}

void CMp4FileWriter::RemoveCreatedFiles(const CMp4FileNames& fileNames) {
  if (!m_bCreatedFiles) return;
  if (m_spDataStream) (void)m_spDataStream->Close();
  if (m_spMetadataStream) (void)m_spMetadataStream->Close();
  m_spDataStream.reset();
  m_spMetadataStream.reset();
  ::unlink(fileNames.m_strDataFilename.c_str());
  ::unlink(m_metadataFilename.c_str());
  ::unlink(m_mediaTypesFilename.c_str());
  ::unlink((m_mediaTypesFilename + ".temp").c_str());
}

// ---- samples --------------------------------------------------------------------------------------------

void CMp4FileWriter::SetStartTime(int64_t llStartTime) {
  for (auto& track : m_ppTracks) track->SetStartTime(llStartTime);
}

HRESULT CMp4FileWriter::SetMediaType(uint32_t dwStreamId, const FormatDescriptionPtr& pMediaType) {
  CHECK_HR(CheckNotFinalized());
  if (dwStreamId >= m_ppTracks.size() || dwStreamId >= m_settings.size()) return E_BOUNDS;
  CHECK_POINTER(pMediaType);
  CMp4MediaType mediaType;
  CHECK_HR_TEXT("mediaType.Initialize(pMediaType,m_settings[dwStreamId].get())",
                mediaType.Initialize(pMediaType, m_settings[dwStreamId].get()));
  CHECK_HR(m_ppTracks[dwStreamId]->SetMediaType(mediaType));
  CHECK_HR(WriteMediaTypes());
  return S_OK;
}

HRESULT CMp4FileWriter::WriteSample(uint32_t dwStreamId, const SampleBufferPtr& pSample) {
  BLOG_DEBUG("%s stream %u", m_name.c_str(), dwStreamId);
  CHECK_HR(CheckNotFinalized());
  if (dwStreamId >= m_ppTracks.size()) return E_BOUNDS;
  CHECK_POINTER(pSample);
  CHECK_HR(CheckWritable());
  const std::unique_ptr<CTrakWriter>& pTrack = m_ppTracks[dwStreamId];
  CHECK_HR(CheckSampleTime(pTrack.get(), pSample));
  const uint64_t ullSampleOffset = m_ullDataSize;
  uint32_t dwSampleSize = 0;
  CHECK_HR(WriteSampleData(pTrack.get(), pSample, &dwSampleSize));
  m_ullDataSize += dwSampleSize;
  m_spDataStream->WriteBackInBackground(m_ullDataSize);

  int64_t llTimestamp = 0;
  CHECK_HR(AddSample(pTrack.get(), pSample, ullSampleOffset, dwSampleSize, &llTimestamp));

  if (m_llNextFlushTime == std::numeric_limits<int64_t>::min()) {
    m_llNextFlushTime = llTimestamp + m_dwFlushInterval;
  } else if (llTimestamp > m_llNextFlushTime) {
    m_llNextFlushTime = llTimestamp + m_dwFlushInterval;
    // The sample path does not wait for the disk: the fsync runs on the stream's background queue.
    m_spMetadataStream->FlushInBackground();
  }
  // A failed save point or write-back fails the sample written after it, as a failed fsync in place
  // would: the recording fails visibly.
  CHECK_HR_TEXT("m_spMetadataStream->Flush()", m_spMetadataStream->TakeBackgroundError());
  CHECK_HR_TEXT("m_spDataStream->Flush()", m_spDataStream->TakeBackgroundError());
  return S_OK;
}

HRESULT CMp4FileWriter::StageSample(const CMp4StreamSample& s, uint64_t* pullEnd) {
  if (s.dwStreamId >= m_ppTracks.size()) return E_BOUNDS;
  const SampleBufferPtr& pSample = s.spSample;
  CHECK_POINTER(pSample);
  CTrakWriter* pTrack = m_ppTracks[s.dwStreamId].get();
  CHECK_HR(CheckSampleTime(pTrack, pSample));
  const BlockBufferPtr& dataBuffer = pSample->dataBuffer();
  CHECK_POINTER(dataBuffer);
  size_t cbLength = 0;
  const uint8_t* pbBuffer = nullptr;
  CHECK_HR_TEXT("CMBlockBufferGetDataPointer(dataBuffer, 0, &cbCurrentLength, nullptr, &pbBuffer)",
                dataBuffer->getDataPointer(0, &cbLength, nullptr, &pbBuffer));
  if (!dataBuffer->isContiguous()) {
    m_ownedBytes.push_back(dataBuffer->contiguousCopy());
    pbBuffer = m_ownedBytes.back().data();
    cbLength = m_ownedBytes.back().size();
  }
  if (cbLength > std::numeric_limits<uint32_t>::max()) {
    BLOG_ERROR("sample of %zu bytes is too large", cbLength);
    return E_INVALIDARG;
  }
  if (pTrack->ConvertsAnnexB()) {
    std::vector<uint8_t> converted;
    CHECK_HR(CTrakWriter::AnnexbToMp4(pbBuffer, static_cast<uint32_t>(cbLength), converted));
    if (converted.size() > std::numeric_limits<uint32_t>::max()) {
      BLOG_ERROR("sample of %zu bytes is too large", converted.size());
      return E_INVALIDARG;
    }
    m_ownedBytes.push_back(std::move(converted));  // the bytes stay where they are: a move keeps them
    pbBuffer = m_ownedBytes.back().data();
    cbLength = m_ownedBytes.back().size();
  }
  if (cbLength > 0) m_pieces.push_back(iovec{const_cast<uint8_t*>(pbBuffer), cbLength});

  StagedSample& st = m_staged.emplace_back();
  st.pTrack = pTrack;
  st.before = pTrack->SaveTimeline();
  st.full.ullOffset = *pullEnd;
  st.full.dwSize = static_cast<uint32_t>(cbLength);
  st.full.llDts = CMTimeTo100NsUnits(pSample->decodeTimeStamp());
  st.full.llPts = CMTimeTo100NsUnits(pSample->presentationTimeStamp());
  const int64_t duration = CMTimeTo100NsUnits(pSample->duration());
  st.full.llDuration = duration == std::numeric_limits<int64_t>::min() ? 0 : duration;
  st.full.bSyncPoint = isKeyFrame(*pSample);
  BLOG_DEBUG("file %s track %u sample: key %d dts %lld pts %lld dur %lld", m_name.c_str(),
             pTrack->getTrackId(), st.full.bSyncPoint ? 1 : 0, static_cast<long long>(st.full.llDts),
             static_cast<long long>(st.full.llPts), static_cast<long long>(st.full.llDuration));
  st.bRecord = pTrack->StepSample(&st.full, &st.record) == S_OK;
  *pullEnd += cbLength;
  return S_OK;
}

HRESULT CMp4FileWriter::WriteSamples(const CMp4StreamSample* pSamples, size_t count, size_t* pcDone) {
  *pcDone = 0;
  if (count == 0) return S_OK;
  if (count == 1) {
    const HRESULT hr = WriteSample(pSamples[0].dwStreamId, pSamples[0].spSample);
    if (SUCCEEDED(hr)) *pcDone = 1;
    return hr;
  }
  BLOG_DEBUG("%s %zu samples", m_name.c_str(), count);
  CHECK_HR(CheckNotFinalized());
  CHECK_HR(CheckWritable());
  m_staged.clear();
  m_pieces.clear();
  m_ownedBytes.clear();
  m_records.clear();

  // The checks and the tracks' time lines first, nothing written: a refused sample ends the run there.
  HRESULT hrStop = S_OK;
  uint64_t ullEnd = m_ullDataSize;
  while (m_staged.size() < count) {
    hrStop = StageSample(pSamples[m_staged.size()], &ullEnd);
    if (FAILED(hrStop)) break;
  }
  const size_t cStaged = m_staged.size();

  // The bytes of every staged sample, gathered; after a short write, the samples wholly in the file.
  size_t cWritten = cStaged;
  bool bCut = false;
  if (!m_pieces.empty()) {
    uint64_t cbWritten = 0;
    const HRESULT hrWrite = m_spDataStream->WriteGather(m_pieces.data(), m_pieces.size(), &cbWritten);
    if (FAILED(hrWrite)) {
      LOG_HR_FAILED("m_spDataStream->WriteGather(m_pieces.data(), m_pieces.size(), &cbWritten)", hrWrite);
      const uint64_t ullGoodEnd = m_ullDataSize + cbWritten;
      cWritten = 0;
      while (cWritten + 1 < cStaged &&
             m_staged[cWritten].full.ullOffset + m_staged[cWritten].full.dwSize <= ullGoodEnd)
        ++cWritten;
      hrStop = hrWrite;
      bCut = true;
    }
  }
  m_ullDataSize = ullEnd;

  // Index what is in the file, and gather the records it completes.
  bool bSavePoint = false;
  size_t cIndexed = 0;
  for (; cIndexed < cWritten; ++cIndexed) {
    StagedSample& st = m_staged[cIndexed];
    if (st.bRecord && !st.pTrack->AddSample(st.record)) {
      BLOG_ERROR("%s", "AddSample failed");
      hrStop = E_OUTOFMEMORY;
      bCut = true;
      break;
    }
    st.pTrack->CountWrittenSample();
    if (st.bRecord) {
      const auto bytes = st.record.Serialize();
      m_records.insert(m_records.end(), bytes.begin(), bytes.end());
    }
    if (m_llNextFlushTime == std::numeric_limits<int64_t>::min()) {
      m_llNextFlushTime = st.full.llPts + m_dwFlushInterval;
    } else if (st.full.llPts > m_llNextFlushTime) {
      m_llNextFlushTime = st.full.llPts + m_dwFlushInterval;
      bSavePoint = true;
    }
  }
  if (bCut) {
    // The samples from the first one not indexed on leave no trace: their tracks step back, and the data
    // file goes back to where that sample's bytes began.
    for (size_t i = cStaged; i-- > cIndexed;) m_staged[i].pTrack->RestoreTimeline(m_staged[i].before);
    m_ullDataSize = m_staged[cIndexed].full.ullOffset;
    (void)RollBack();
  }
  m_spDataStream->WriteBackInBackground(m_ullDataSize);

  if (!m_records.empty()) {
    const HRESULT hrWrite =
        WriteToStream(m_spMetadataStream.get(), m_records.data(), static_cast<uint32_t>(m_records.size()));
    if (FAILED(hrWrite)) {
      LOG_HR_FAILED("WriteToStream(m_spMetadataStream.get(), &sample, sizeof(sample))", hrWrite);
      // Cut off a partly written record; the samples stay indexed in memory for finalisation.
      (void)RollBack();
      if (SUCCEEDED(hrStop)) {
        *pcDone = cIndexed - 1;
        return hrWrite;
      }
    } else {
      m_ullMetadataSize += m_records.size();
    }
  }
  m_ownedBytes.clear();
  // The save point after the records it covers.
  if (bSavePoint) m_spMetadataStream->FlushInBackground();
  if (FAILED(hrStop)) {
    *pcDone = cIndexed;
    return hrStop;
  }
  *pcDone = count - 1;
  CHECK_HR_TEXT("m_spMetadataStream->Flush()", m_spMetadataStream->TakeBackgroundError());
  CHECK_HR_TEXT("m_spDataStream->Flush()", m_spDataStream->TakeBackgroundError());
  *pcDone = count;
  return S_OK;
}

HRESULT CMp4FileWriter::WriteSampleData(CTrakWriter* pTrack, const SampleBufferPtr& pSample,
                                        uint32_t* pdwSampleSize) {
  const BlockBufferPtr& dataBuffer = pSample->dataBuffer();
  CHECK_POINTER(dataBuffer);
  size_t cbCurrentLength = 0;
  const uint8_t* pbBuffer = nullptr;
  CHECK_HR_TEXT("CMBlockBufferGetDataPointer(dataBuffer, 0, &cbCurrentLength, nullptr, &pbBuffer)",
                dataBuffer->getDataPointer(0, &cbCurrentLength, nullptr, &pbBuffer));
  // A sample whose bytes lie in several pieces is written whole, piece after piece joined.
  std::vector<uint8_t> joined;
  if (!dataBuffer->isContiguous()) {
    joined = dataBuffer->contiguousCopy();
    pbBuffer = joined.data();
    cbCurrentLength = joined.size();
  }
  if (cbCurrentLength > std::numeric_limits<uint32_t>::max()) {
    BLOG_ERROR("sample of %zu bytes is too large", cbCurrentLength);
    return E_INVALIDARG;
  }
  uint32_t cbWritten = 0;
  uint32_t* pcbWritten = &cbWritten;
  const HRESULT hr =
      pTrack->WriteSample(m_spDataStream.get(), pbBuffer, static_cast<uint32_t>(cbCurrentLength), pcbWritten);
  if (FAILED(hr)) {
    LOG_HR_FAILED(
        "pTrack->WriteSample(m_spDataStream.get(), (unsigned char *)pbBuffer, cbCurrentLength, "
        "pcbWritten)",
        hr);
    // Put the data file back to its last good length so that the next sample lands where its record
    // will say.
    (void)RollBack();
    return hr;
  }
  *pdwSampleSize = cbWritten;
  return S_OK;
}

HRESULT CMp4FileWriter::AddSample(CTrakWriter* pTrack, const SampleBufferPtr& pSample,
                                  uint64_t ullSampleOffset, uint32_t dwSampleSize, int64_t* pllTimestamp) {
  CMp4FullSample sample;
  sample.ullOffset = ullSampleOffset;
  sample.dwSize = dwSampleSize;
  sample.llDts = CMTimeTo100NsUnits(pSample->decodeTimeStamp());
  sample.llPts = CMTimeTo100NsUnits(pSample->presentationTimeStamp());
  const int64_t duration = CMTimeTo100NsUnits(pSample->duration());
  sample.llDuration = duration == std::numeric_limits<int64_t>::min() ? 0 : duration;
  sample.bSyncPoint = isKeyFrame(*pSample);
  BLOG_DEBUG("file %s track %u sample: key %d dts %lld pts %lld dur %lld", m_name.c_str(),
             pTrack->getTrackId(), sample.bSyncPoint ? 1 : 0, static_cast<long long>(sample.llDts),
             static_cast<long long>(sample.llPts), static_cast<long long>(sample.llDuration));
  CHECK_HR(AddSample(pTrack, &sample));
  *pllTimestamp = sample.llPts;
  return S_OK;
}

HRESULT CMp4FileWriter::AddSample(CTrakWriter* pTrack, CMp4FullSample* pSample) {
  CMp4Sample sample;
  const HRESULT hr = pTrack->AddSample(pSample, &sample);
  if (FAILED(hr)) {
    BLOG_ERROR("%s error %x", "AddSample", HrBits(hr));
    return hr;
  }
  if (hr == S_OK) {
    const auto bytes = sample.Serialize();
    const HRESULT hrWrite =
        WriteToStream(m_spMetadataStream.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (FAILED(hrWrite)) {
      LOG_HR_FAILED("WriteToStream(m_spMetadataStream.get(), &sample, sizeof(sample))", hrWrite);
      // Cut off a partly written record; the samples stay indexed in memory for finalisation.
      (void)RollBack();
      return hrWrite;
    }
    m_ullMetadataSize += CMp4Sample::kSize;
  }
  return S_OK;
}

HRESULT CMp4FileWriter::RollBack() {
  HRESULT hr = S_OK;
  uint64_t qwPosition = 0;
  if (m_spDataStream) {
    if (FAILED(m_spDataStream->Truncate(m_ullDataSize)) ||
        FAILED(m_spDataStream->Seek(msoBegin, static_cast<int64_t>(m_ullDataSize), 0, &qwPosition)))
      hr = E_FAIL;
  }
  if (m_spMetadataStream) {
    if (FAILED(m_spMetadataStream->Truncate(m_ullMetadataSize)) ||
        FAILED(m_spMetadataStream->Seek(msoBegin, static_cast<int64_t>(m_ullMetadataSize), 0, &qwPosition)))
      hr = E_FAIL;
  }
  if (FAILED(hr)) {
    BLOG_ERROR("%s", "could not restore the files after a failed write");
    m_bBroken = true;
  }
  return hr;
}

// ---- queries --------------------------------------------------------------------------------------------

HRESULT CMp4FileWriter::GetTrakInfo(uint32_t dwTrackIndex, uint32_t& majorType, uint64_t& ullDuration) {
  if (dwTrackIndex >= m_ppTracks.size()) return E_BOUNDS;
  const CTrakWriter& track = *m_ppTracks[dwTrackIndex];
  switch (track.GetMediaType().m_dwMajorType) {
    case kMp4MediaTypeVideo:
      majorType = kMp4MajorTypeVideo;
      break;
    case kMp4MediaTypeAudio:
      majorType = kMp4MajorTypeAudio;
      break;
    default:
      return E_UNSUPPORTED_MEDIA;
  }
  ullDuration = track.GetDuration();
  return S_OK;
}

HRESULT CMp4FileWriter::GetTrakProperties(uint32_t dwTrackIndex, Value* ppProps) {
  if (dwTrackIndex >= m_ppTracks.size()) return E_BOUNDS;
  const std::unique_ptr<CTrakWriter>& pTrack = m_ppTracks[dwTrackIndex];
  CHECK_HR(pTrack->GetMediaType().GetEncoderProperties(ppProps));
  return S_OK;
}

// ---- finalisation ----------------------------------------------------------------------------------------

bool CMp4FileWriter::IsTrackWritable(size_t index) const {
  const CTrakWriter& track = *m_ppTracks[index];
  return (track.GetTrackDuration() != 0 || track.HasPendingSample()) && track.CanDescribe();
}

HRESULT CMp4FileWriter::Finalize(const std::string& userData) {
  BLOG_INFO("%s", m_name.c_str());
  CHECK_HR(CheckNotFinalized());
  if (!m_spDataStream) {
    LOG_NULL("m_spDataStream");
    return E_POINTER;
  }
  // A file none of whose tracks can be written is left untouched, so that nothing is lost.
  bool anyWritable = false;
  for (size_t i = 0; i < m_ppTracks.size(); ++i) anyWritable = anyWritable || IsTrackWritable(i);
  if (!anyWritable) {
    BLOG_ERROR("%s", "no track can be written");
    return E_FAIL;
  }
  if (m_spMetadataStream) {
    // Each track's last sample is indexed only now that no later one will come: its record goes to
    // `.metadata` before the index is written, so that a kill while the index is written loses none of
    // them. A record that cannot be written leaves the sample to the index alone.
    for (auto& track : m_ppTracks) (void)AddSample(track.get(), nullptr);
    // A save point that failed after the last sample fails the finalisation; the side files stay.
    CHECK_HR_TEXT("m_spMetadataStream->Flush()", m_spMetadataStream->WaitForBackground());
  }
  CHECK_HR(m_spDataStream->Flush());
  m_userData[kProducerKey] = userData;

  uint64_t qwPosition = 0;
  CHECK_HR_TEXT("m_spDataStream->Seek(msoBegin, sizeof(mp4Header) - sizeof(ULONGLONG), 0, &qwPosition)",
                m_spDataStream->Seek(msoBegin, kMp4HeaderSize - 8, 0, &qwPosition));
  CHECK_HR_TEXT(
      "bytestreamWriteBE64(m_spDataStream.get(), m_ullDataSize - (sizeof(mp4Header) - "
      "ATOM_HEADER64_SIZE))",
      bytestreamWriteBE64(m_spDataStream.get(), m_ullDataSize - (kMp4HeaderSize - 16)));
  CHECK_HR_TEXT("m_spDataStream->Seek(msoBegin, m_ullDataSize, 0, &qwPosition)",
                m_spDataStream->Seek(msoBegin, static_cast<int64_t>(m_ullDataSize), 0, &qwPosition));
  CSimpleWriteStream simpleStream(m_spDataStream);
  uint32_t cbMoovSize = 0;
  CHECK_HR_TEXT("MoovWrite(&simpleStream)", MoovWrite(&simpleStream, &cbMoovSize));
  // Nothing follows the "moov" box: bytes of an earlier, longer segment are cut off.
  CHECK_HR(m_spDataStream->Truncate(m_ullDataSize + cbMoovSize));
  CHECK_HR(m_spDataStream->Flush());

  if (m_spMetadataStream) (void)m_spMetadataStream->Close();
  m_bFinalized = true;
  ::unlink(m_metadataFilename.c_str());
  ::unlink(m_mediaTypesFilename.c_str());
  return S_OK;
}

HRESULT CMp4FileWriter::CheckWritable() const {
  if (!m_spDataStream || !m_spMetadataStream) {
    LOG_NULL("m_spDataStream");
    return E_POINTER;
  }
  if (m_bBroken) {
    BLOG_ERROR("%s", "the file could not be restored after a failed write");
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CMp4FileWriter::CheckNotFinalized() const {
  if (!m_bFinalized) return S_OK;
  BLOG_ERROR("%s is finalised", m_name.c_str());
  return E_INVALID_STATE;
}

HRESULT CMp4FileWriter::CheckSampleTime(const CTrakWriter* pTrack, const SampleBufferPtr& pSample) const {
  const int64_t llDts = CMTimeTo100NsUnits(pSample->decodeTimeStamp());
  const int64_t llPts = CMTimeTo100NsUnits(pSample->presentationTimeStamp());
  // A sample without a usable time cannot be placed on the track's time line.
  if (llDts == std::numeric_limits<int64_t>::min() || llPts == std::numeric_limits<int64_t>::min()) {
    BLOG_ERROR("%s", "sample without a valid time");
    return E_INVALIDARG;
  }
  // Nor one before the track's start or beyond what one sample duration reaches (a clock value taken
  // for a time): it would stretch the track and its neighbours' durations.
  if (!pTrack->ReachesTime(llDts) || !pTrack->ReachesTime(llPts)) {
    BLOG_ERROR("%s track %u sample refused: dts %lld pts %lld lies off the track's time line", m_name.c_str(),
               pTrack->getTrackId(), static_cast<long long>(llDts), static_cast<long long>(llPts));
    return E_INVALIDARG;
  }
  if (pTrack->AcceptsDecodeTime(llDts)) return S_OK;
  BLOG_ERROR("%s track %u sample dropped: decoding time %lld does not rise", m_name.c_str(), pTrack->getTrackId(),
             static_cast<long long>(llDts));
  return E_INVALIDARG;
}

uint32_t CMp4FileWriter::UdtaGetSize() const {
  uint64_t size = 8;
  for (const auto& it : m_userData) size += 8 + it.second.size();
  return static_cast<uint32_t>(size);
}

namespace {

HRESULT WriteUserData(CStaticBufferBase& buf, const std::string& key, const std::string& value) {
  if (key.size() != 4) return E_INVALIDARG;
  buf.WriteBE32(static_cast<uint32_t>(8 + value.size()));        // size
  buf.WriteAtomName(key.data());                                 // type
  buf.Write(value.data(), static_cast<uint32_t>(value.size()));  // the raw bytes, no language or length
  return S_OK;
}

}  // namespace

// UserDataBox (14496-12 8.10.1) with one plain box per entry.
HRESULT CMp4FileWriter::UdtaWrite(ISimpleWriteStream* pStream) {
  CDynamicBuffer buf(UdtaGetSize());
  buf.WriteAtomHeader("udta", UdtaGetSize());
  for (const auto& it : m_userData) CHECK_HR(WriteUserData(buf, it.first, it.second));
  CHECK_HR(buf.WriteToStream(pStream));
  return S_OK;
}

// MovieHeaderBox (14496-12 8.2.2), version 1.
HRESULT CMp4FileWriter::MvhdWrite(ISimpleWriteStream* pStream, uint64_t ullDurationMs,
                                  uint32_t dwNextTrackId) {
  CStaticBuffer<120> buf;
  buf.WriteAtomHeader("mvhd", 120);              // size, type
  buf.WriteByte(1);                              // version 1
  buf.WriteBE24(0);                              // flags
  buf.WriteBE64(0);                              // creation_time
  buf.WriteBE64(0);                              // modification_time
  buf.WriteBE32(1000);                           // timescale: milliseconds
  buf.WriteBE64(ullDurationMs);                  // duration: the longest track
  buf.WriteBE32(0x00010000);                     // rate 1.0
  buf.WriteBE16(0x0100);                         // volume 1.0
  buf.WriteBE16(0);                              // reserved
  buf.WriteBE64(0);                              // reserved[2]
  buf.WriteMatrix(1, 0, 0, 1, 0, 0);             // matrix: unity
  for (int i = 0; i < 6; ++i) buf.WriteBE32(0);  // pre_defined[6]
  buf.WriteBE32(dwNextTrackId);                  // next_track_ID
  return buf.WriteToStream(pStream);
}

// MovieBox (14496-12 8.2.1): "udta" first, then "mvhd" and the tracks that can be written.
HRESULT CMp4FileWriter::MoovWrite(ISimpleWriteStream* pStream, uint32_t* pcbMoovSize) {
  BLOG_INFO("%s", m_name.c_str());
  for (size_t i = 0; i < m_ppTracks.size(); ++i)
    CHECK_HR_TEXT("m_ppTracks[i]->Finalize()", m_ppTracks[i]->Finalize());

  // A track without samples or without a decoder configuration is left out; the written tracks are
  // numbered from 1 so that the next track id counts only them.
  std::vector<CTrakWriter*> written;
  uint64_t ullDurationMs = 0;
  uint64_t cbMoov = 8 + 120 + UdtaGetSize();
  for (size_t i = 0; i < m_ppTracks.size(); ++i) {
    CTrakWriter* pTrack = m_ppTracks[i].get();
    if (!pTrack->CanWrite()) {
      BLOG_WARN("track %u left out of the movie", pTrack->getTrackId());
      continue;
    }
    pTrack->SetMovieTrackId(static_cast<uint32_t>(written.size() + 1));
    written.push_back(pTrack);
    cbMoov += pTrack->GetSize();
    if (pTrack->GetDuration() > ullDurationMs) ullDurationMs = pTrack->GetDuration();
  }
  if (written.empty()) {
    BLOG_ERROR("%s", "no track can be written");
    return E_FAIL;
  }
  if (cbMoov > std::numeric_limits<uint32_t>::max()) {
    BLOG_ERROR("%s", "moov box too large");
    return E_FAIL;
  }
  const uint32_t cbMoovSize = static_cast<uint32_t>(cbMoov);
  CHECK_HR(bytestreamWriteAtomHeader(pStream, "moov", cbMoovSize));
  CHECK_HR(UdtaWrite(pStream));
  CHECK_HR_TEXT("MvhdWrite(pStream)",
                MvhdWrite(pStream, ullDurationMs, static_cast<uint32_t>(written.size() + 1)));
  for (CTrakWriter* pTrack : written) CHECK_HR_TEXT("m_ppTracks[i]->Write(pStream)", pTrack->Write(pStream));
  *pcbMoovSize = cbMoovSize;
  return S_OK;
}

}  // namespace brevant
