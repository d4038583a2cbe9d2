// The side files of a recording (`.metadata`, `.mediatypes`), reopening a file from them, and recovery.
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "Mp4Writer/Mp4Buffers.h"
#include "Mp4Writer/Mp4FileState.h"
#include "Mp4Writer/Mp4Internal.h"
#include "Mp4Writer/Mp4TrakWriter.h"
#include "Mp4Writer/Mp4Writer.h"

namespace brevant {

namespace {

// The smallest stored media-type record: 60 base bytes and two empty lengths.
constexpr uint64_t kMinMediaTypeRecord = CMp4MediaTypeBase::kSize + 8;
// Track ids are 16 bits in a `.metadata` record.
constexpr uint32_t kMaxTracks = 0xFFFF;

// Builds the value byte by byte, so the result does not depend on the byte order of the machine.
// The casts come before the shifts because a plain byte is promoted to a signed int, which a shift
// by 24 can overflow. The bytes 02 00 00 00 give 2. The caller must supply four readable bytes.
uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

// ---- `.mediatypes` -----------------------------------------------------------------------------------

HRESULT CMp4FileWriter::TransactWrite(const std::string& fileName,
                                      const std::function<HRESULT(const std::shared_ptr<IByteStream>&)>& fx) {
  // The temporary file lies beside its target, so the rename below stays within one file system
  // and replaces the old file in a single step.
  const std::string tempName = fileName + ".temp";
  auto spByteStream = std::make_shared<IByteStream>();
  IByteStream& byteStream = *spByteStream;
  CHECK_HR_TEXT("byteStream.Open(tempName,true)", byteStream.Open(tempName, true));
  // Until the rename, a failure removes the temporary file; the previous `.mediatypes` stays intact.
  HRESULT hr = fx(spByteStream);
  if (FAILED(hr)) {
    LOG_HR_FAILED("fx(&byteStream)", hr);
  } else {
    hr = byteStream.Flush();
    if (FAILED(hr)) LOG_HR_FAILED("byteStream.Flush()", hr);
  }
  // The stream is closed after a failure too. A close error counts only when nothing failed
  // earlier, so the caller gets the first cause.
  const HRESULT hrClose = byteStream.Close();
  if (SUCCEEDED(hr) && FAILED(hrClose)) {
    LOG_HR_FAILED("byteStream.Close()", hrClose);
    hr = hrClose;
  }
  if (FAILED(hr)) {
    ::unlink(tempName.c_str());
    return hr;
  }
  if (::rename(tempName.c_str(), fileName.c_str()) != 0) {
    BLOG_ERROR("rename %s failed error %u", tempName.c_str(), static_cast<unsigned>(errno));
    return E_FS_FAILURE;
  }
  return S_OK;
}

// Runs the callback on the opened file and closes it on both paths. The callback's error takes
// precedence over a close error, but a failed close after a good read still fails the call, so a
// caller must not take over what it read until this returns.
HRESULT CMp4FileWriter::TransactRead(const std::string& fileName,
                                     const std::function<HRESULT(const std::shared_ptr<IByteStream>&)>& fx) {
  auto spByteStream = std::make_shared<IByteStream>();
  IByteStream& byteStream = *spByteStream;
  CHECK_HR_TEXT("byteStream.Open(fileName)", byteStream.Open(fileName, false));
  const HRESULT hr = fx(spByteStream);
  if (FAILED(hr)) {
    LOG_HR_FAILED("fx(&byteStream)", hr);
    (void)byteStream.Close();
    return hr;
  }
  CHECK_HR(byteStream.Close());
  return S_OK;
}

// Stores the track count, then one record per track. Records carry no track id: ReadMediaTypes
// numbers them by position, so the order written here must be the order of the ids used in
// `.metadata`.
HRESULT CMp4FileWriter::WriteMediaTypes() {
  return TransactWrite(m_mediaTypesFilename, [this](const std::shared_ptr<IByteStream>& spStream) -> HRESULT {
    const uint32_t dwTracks = static_cast<uint32_t>(m_ppTracks.size());
    const uint8_t le[4] = {static_cast<uint8_t>(dwTracks), static_cast<uint8_t>(dwTracks >> 8),
                           static_cast<uint8_t>(dwTracks >> 16), static_cast<uint8_t>(dwTracks >> 24)};
    CHECK_HR_TEXT("WriteToStream(spStream, &dwTracks, sizeof(dwTracks))",
                  WriteToStream(spStream, le, sizeof(le)));
    for (size_t i = 0; i < m_ppTracks.size(); ++i)
      CHECK_HR_TEXT("m_ppTracks[i]->WriteMediaType(spStream)", m_ppTracks[i]->WriteMediaType(spStream));
    CHECK_HR(spStream->Flush());
    return S_OK;
  });
}

HRESULT CMp4FileWriter::ReadMediaTypes() {
  // The tracks are taken over only when the whole file reads back.
  std::vector<std::unique_ptr<CTrakWriter>> tracks;
  CHECK_HR(
      TransactRead(m_mediaTypesFilename, [&tracks](const std::shared_ptr<IByteStream>& spStream) -> HRESULT {
        uint8_t le[4];
        CHECK_HR_TEXT("ReadFromStream(spStream, &dwTracks, sizeof(dwTracks))",
                      ReadFromStream(spStream, le, sizeof(le)));
        const uint32_t dwTracks = GetLE32(le);
        uint64_t ullLength = 0;
        CHECK_HR(spStream->GetLength(&ullLength));
        // Checks the count before anything is created from it. Two tracks need at least 2 x 68 =
        // 136 bytes after the count, so a file shorter than 140 bytes is refused. The subtraction
        // cannot wrap, because the four count bytes were already read, and the product is formed
        // in 64 bits.
        if (dwTracks > kMaxTracks || uint64_t(dwTracks) * kMinMediaTypeRecord > ullLength - sizeof(le)) {
          BLOG_ERROR("invalid track count %u for a file of %llu bytes", dwTracks,
                     static_cast<unsigned long long>(ullLength));
          return E_FAIL;
        }
        // Records have variable length, so they can only be read one after another. Ids start at
        // 1, which leaves 0 as an invalid id in a sample record.
        for (uint32_t i = 0; i < dwTracks; ++i) {
          CMp4MediaType mediaType;
          CHECK_HR_TEXT("mediaType.Read(spStream)", mediaType.Read(spStream.get()));
          std::unique_ptr<CTrakWriter> p;
          CHECK_HR_TEXT("CTrakWriter::CreateInstance(mediaType, i + 1, &p)",
                        CTrakWriter::CreateInstance(mediaType, i + 1, &p));
          tracks.push_back(std::move(p));
        }
        return S_OK;
      }));
  m_ppTracks = std::move(tracks);
  return S_OK;
}

// ---- reopening ----------------------------------------------------------------------------------------

HRESULT CMp4FileWriter::OpenExisting(const CMp4FileNames& fileNames, const std::vector<DictRefPtr>& settings,
                                     uint32_t saveIntervalMsec, const std::string& name,
                                     std::unique_ptr<CMp4FileWriter>& ppWriter) {
  BLOG_INFO("%s", name.c_str());
  std::unique_ptr<CMp4FileWriter> pObject;
  // The writer is built in a local pointer and handed over at the end. When a step fails it is
  // destroyed here and the caller's pointer stays untouched.
  CHECK_HR(Make(fileNames, settings, saveIntervalMsec, name, pObject));
  CHECK_HR(pObject->OpenExisting(fileNames));
  ppWriter = std::move(pObject);
  return S_OK;
}

// The order matters: the tracks must exist before sample records can be assigned to them, and the
// length of the data file must be known before those records can be checked against it.
HRESULT CMp4FileWriter::OpenExisting(const CMp4FileNames& fileNames) {
  BLOG_INFO("%s", m_name.c_str());
  CHECK_HR(ReadMediaTypes());
  // Without settings, as in Recover, the tracks of the side file are taken as they are. With
  // settings, their number must equal the stored number of tracks.
  if (!m_settings.empty() && m_settings.size() != m_ppTracks.size()) {
    BLOG_ERROR("track count mismatch, new=%ld old=%u", static_cast<long>(m_settings.size()),
               static_cast<unsigned>(m_ppTracks.size()));
    return E_FAIL;
  }
  CHECK_HR_TEXT("IByteStream::createExistingStream(fileNames.m_strDataFilename,m_spDataStream)",
                IByteStream::createExistingStream(fileNames.m_strDataFilename, m_spDataStream));
  uint64_t ullFileSize = 0;
  CHECK_HR(m_spDataStream->GetLength(&ullFileSize));

  // Only a file this writer made is continued: its head up to the "mdat" size must be ours.
  uint8_t head[kMp4HeaderSize];
  uint64_t qwPosition = 0;
  // The length is tested first, so a file too short to hold the header is refused without reading
  // from it.
  if (ullFileSize < kMp4HeaderSize || FAILED(ReadFromStream(m_spDataStream.get(), head, sizeof(head))) ||
      std::memcmp(head, mp4Header, kMp4HeaderSize - 8) != 0) {
    BLOG_ERROR("%s is not a recording file of this writer", m_name.c_str());
    return E_FAIL;
  }
  CHECK_HR(AddSamplesFromFile(ullFileSize));
  // Uses the size AddSamplesFromFile has just derived. The position is the end of the accepted
  // samples, which can lie before the end of the file when data without an accepted record
  // follows.
  CHECK_HR(m_spDataStream->Seek(msoBegin, m_ullDataSize, 0, &qwPosition));
  // Records past the last accepted one (left by a loss of power) are never read back later.
  CHECK_HR(m_spMetadataStream->Truncate(m_ullMetadataSize));
  return S_OK;
}

// Replays `.metadata` into the tracks and derives where both files continue. A record with
// impossible numbers fails the whole call, while one that reaches past the end of the data file
// merely ends the replay, keeping the samples before it.
HRESULT CMp4FileWriter::AddSamplesFromFile(uint64_t ullFileSize) {
  BLOG_INFO("%s", m_name.c_str());
  uint64_t ullDataEnd = kMp4HeaderSize;
  bool bAccepted = false;
  uint64_t ullFramesLastOffset = 0;
  uint64_t ullRecordPosition = 0;
  CHECK_HR_TEXT("IByteStream::createExistingStream(m_metadataFilename,m_spMetadataStream)",
                IByteStream::createExistingStream(m_metadataFilename, m_spMetadataStream));

  // The chunk size must be a multiple of the record size. Otherwise the tail of a full chunk would
  // be dropped and the next chunk would begin in the middle of a record.
  std::vector<uint8_t> bChunk(kMetadataChunkSize);
  bool bStop = false;
  while (!bStop) {
    uint32_t cbRead = 0;
    CHECK_HR_TEXT("m_spMetadataStream->Read(bChunk, sizeof(bChunk), &cbRead)",
                  m_spMetadataStream->Read(bChunk.data(), static_cast<uint32_t>(bChunk.size()), &cbRead));
    if (cbRead == 0) break;
    // Only whole records; a trailing part shorter than a record is ignored.
    const uint32_t cbWhole = cbRead - cbRead % CMp4Sample::kSize;
    for (uint32_t pos = 0; pos < cbWhole; pos += CMp4Sample::kSize, ullRecordPosition += CMp4Sample::kSize) {
      const CMp4Sample sample = CMp4Sample::Deserialize(bChunk.data() + pos);
      // A record of an unknown track is skipped, but the loop still advances ullRecordPosition, so
      // the positions of later records stay right.
      if (sample.wTrackId == 0 || sample.wTrackId > m_ppTracks.size()) continue;
      // The second test keeps the sum below from wrapping: offset 2^64 - 10 with size 20 would
      // come out as 10 and pass for a sample inside the file.
      if (sample.ullOffset < kMp4HeaderSize ||
          sample.ullOffset > std::numeric_limits<uint64_t>::max() - sample.dwSize) {
        BLOG_ERROR("damaged record at %llu: offset %llu size %u",
                   static_cast<unsigned long long>(ullRecordPosition),
                   static_cast<unsigned long long>(sample.ullOffset), sample.dwSize);
        return E_FAIL;
      }
      const uint64_t ullEnd = sample.ullOffset + sample.dwSize;
      if (ullEnd > ullFileSize) {
        // The data file ends before this sample: storage lost data from here on.
        bStop = true;
        break;
      }
      CTrakWriter* pTrack = m_ppTracks[sample.wTrackId - 1].get();
      if (!pTrack->AddSample(sample)) {
        BLOG_ERROR("%s", "AddSample failed");
        return E_OUTOFMEMORY;
      }
      if (Log::IsINFOEnabled()) {
        const uint32_t ts = pTrack->GetTimescale();
        // Adding half the timescale rounds to the nearest millisecond: 2048 ticks at 48000 give
        // (2048000 + 24000) / 48000 = 43, where plain division gives 42. A timescale of 0 yields 0
        // instead of a division by zero.
        const long long durMs =
            ts ? static_cast<long long>((uint64_t(sample.dwDuration) * 1000 + ts / 2) / ts) : 0;
        BLOG_INFO("track %u dur %lld sz %u offset %llu", static_cast<unsigned>(sample.wTrackId), durMs,
                  sample.dwSize, static_cast<unsigned long long>(sample.ullOffset));
      }
      // Keeps the largest end seen, so the result holds even when records are not in the order of
      // their offsets.
      if (ullEnd > ullDataEnd) ullDataEnd = ullEnd;
      bAccepted = true;
      ullFramesLastOffset = ullRecordPosition;
    }
    // A read shorter than the chunk is taken as the end of the file.
    if (cbRead < bChunk.size()) break;
  }

  uint64_t qwPosition = 0;
  // The metadata continues behind the last accepted record: if that is the fourth, at 3 x kSize,
  // the next one goes to 4 x kSize. With none accepted it restarts at 0, and the data size stays
  // at the header size.
  const uint64_t ullNext = bAccepted ? ullFramesLastOffset + CMp4Sample::kSize : 0;
  CHECK_HR_TEXT(
      "m_spMetadataStream->Seek( msoBegin, ullFramesLastOffset + sizeof(CMp4Sample), 0, &qwPosition)",
      m_spMetadataStream->Seek(msoBegin, static_cast<int64_t>(ullNext), 0, &qwPosition));
  m_ullMetadataSize = ullNext;
  m_ullDataSize = ullDataEnd;
  return S_OK;
}

// ---- recovery -----------------------------------------------------------------------------------------

HRESULT CMp4FileWriter::Recover(const CMp4FileNames& fileNames) {
  MP4_TRACE_INFO();
  CHECK_HR(CheckFileNames(fileNames));
  // Interrupted after its index was written: the file is complete, only the side files are left over.
  // Rebuilding it from them would drop every track's last sample.
  if (IsFinalisedDataFile(fileNames.m_strDataFilename) && RemoveSideFiles(fileNames)) {
    BLOG_INFO("%s is finalised: side files removed", filenameFromPath(fileNames.m_strDataFilename).c_str());
    return S_OK;
  }
  // No settings are passed, so the track count check is skipped and the stored media types alone
  // define the tracks. Finalize then works on the samples accepted from `.metadata`.
  std::unique_ptr<CMp4FileWriter> pObject;
  CHECK_HR_TEXT(
      "CMp4FileWriter::OpenExisting( fileNames,{}, 0, filenameFromPath(fileNames.m_strDataFilename), "
      "pObject)",
      OpenExisting(fileNames, {}, 0, filenameFromPath(fileNames.m_strDataFilename), pObject));
  CHECK_HR(pObject->Finalize(fileNames.m_strMedtaData));
  return S_OK;
}

}  // namespace brevant
