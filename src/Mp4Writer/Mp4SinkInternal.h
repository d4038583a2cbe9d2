// The sink of one recording: one input stream per media type in front of the MP4 file writer, the
// recording's state machine, and the interleaving of the streams' samples by decoding time.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Mp4Writer/Mp4Defs.h"
#include "Mp4Writer/Mp4Writer.h"
#include "Mp4Writer/Mp4WriterEventsDelegate.h"
#include "Platform/Media/FormatDescription.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/SampleBuffer.h"
#include "Platform/Value.h"
#include "Utils/DictRef.h"

namespace brevant {

class CMp4Sink;

// The operations that the sink validates against its state and queues as units of work.
enum class StreamOperation : uint32_t {
  OpStart = 0,
  OpStartTimeout = 1,
  OpRestart = 2,
  OpPause = 3,
  OpStop = 4,
  OpProcessSample = 5,
  OpPlaceMarker = 6,
  OpEndOfSegment = 7,
  OpFinalize = 8,
};
inline constexpr size_t kStreamOperationCount = 9;
const char* toString(StreamOperation op);

enum class SinkState : uint32_t {
  SS_Ready = 0,
  SS_Started = 1,
  SS_Paused = 2,
  SS_Stopped = 3,
  SS_Finalized = 4,
  SS_EndOfSegment = 5,
};
inline constexpr size_t SS_Count = 6;
const char* toString(SinkState state);

enum class eMarkerType : uint32_t {
  MFSTREAMSINK_MARKER_ENDOFSEGMENT = 0x736F6530,  // 'soe0'
};

// Makes the marker samples once per process; markers are recognised by identity (the same buffer).
// Immutable after construction, so any thread may use it.
class MarkerSampleFactory {
 public:
  MarkerSampleFactory();

  // The end-of-segment marker for that kind; empty for any other kind.
  SampleBufferPtr createMarkerSample(eMarkerType kind, const void* context) const;
  // *pKind = the marker's kind when pSample is a marker object itself, else 0. Always 0 (success).
  HRESULT getMarkerFromSample(const SampleBuffer* pSample, uint32_t* pKind) const;
  // A sample buffer without data, format, samples or timing.
  static HRESULT makeSpecialSample(SampleBufferPtr& spSample);

 private:
  std::vector<SampleBufferPtr> m_markers;  // entry 0: end of segment (empty when it could not be made)
};
extern const MarkerSampleFactory g_markerSampleFactory;

// The queue between one encoder and the sink's interleaver. Every operation runs under its sink's
// recursive lock, on the recording writer's queue (samples, markers, interleaving, shut-down).
class CMp4Stream : public std::enable_shared_from_this<CMp4Stream> {
 public:
  CMp4Stream(uint32_t dwStreamId, const DictRefPtr& settings, const std::shared_ptr<CMp4Sink>& spSink);
  ~CMp4Stream();
  CMp4Stream(const CMp4Stream&) = delete;
  CMp4Stream& operator=(const CMp4Stream&) = delete;

  static HRESULT CreateInstance(uint32_t dwStreamId, const DictRefPtr& settings,
                                const std::shared_ptr<CMp4Sink>& spSink,
                                std::shared_ptr<CMp4Stream>& spStream);
  HRESULT Initialize();

  HRESULT ProcessSample(const SampleBufferPtr& pSample);
  HRESULT PlaceMarker(eMarkerType kind, const void* context);
  HRESULT Flush();

  // Time of the next sample in 100 ns: 0 with a time, 1 when the segment has ended, -36 when nothing is
  // queued yet.
  HRESULT GetNextSampleTimestamp(int64_t* pllTime);
  HRESULT GetNextSample(SampleBufferPtr& spSample);
  // Puts a sample taken with GetNextSample back in front of the queue (one that was not written).
  void ReturnSample(SampleBufferPtr spSample);
  HRESULT TryFireMarkerEvent(HRESULT hrStatus);
  // Span in 100 ns from the front sample to the last sample queued before any marker; 0 for fewer than
  // two samples.
  int64_t GetQueuedSpan() const;
  int64_t GetMaxDrift() const { return m_llMaxDrift; }
  const DictRefPtr& Settings() const { return m_settings; }

  HRESULT OnStarted();
  HRESULT OnStopped();
  HRESULT OnPaused();

  HRESULT GetIdentifier(uint32_t* pdwIdentifier);
  HRESULT IsMediaTypeSupported(const FormatDescriptionPtr& pMediaType, FormatDescriptionPtr* ppMediaType);
  HRESULT GetMediaTypeCount(uint32_t* pdwTypeCount);
  HRESULT GetMediaTypeByIndex(uint32_t dwIndex, FormatDescriptionPtr* ppType);
  HRESULT GetCurrentMediaType(FormatDescriptionPtr* ppMediaType);
  HRESULT GetMajorType(MediaType* pMajorType);
  HRESULT SetCurrentMediaType(const FormatDescriptionPtr& pMediaType);

  HRESULT Shutdown();
  HRESULT CheckShutdown() const { return m_IsShutdown ? MF_E_SHUTDOWN : S_OK; }

  size_t QueuedCount() const;

 private:
  std::string SinkName() const;
  // Reports a refused sample to the sink's delegate once until a sample is accepted again.
  void ReportRefusal(HRESULT hr);

  DictRefPtr m_settings;
  uint32_t m_dwStreamId;
  std::shared_ptr<CMp4Sink> m_spSink;
  // The sink's lock, kept past the shut-down that drops m_spSink.
  std::shared_ptr<std::recursive_mutex> m_spLock;
  FormatDescriptionPtr m_spMediaType;
  std::list<SampleBufferPtr> m_samples;  // samples and markers, oldest first
  bool m_IsShutdown = false;
  bool m_bEndOfSegment = false;
  int64_t m_llMaxDrift = 0;  // 100 ns
  HRESULT m_hrReportedRefusal = S_OK;
};

// Stands between the encoders and the MP4 file writer of one recording. Created on the recording
// writer's queue; every unit of work runs there too. getDuration may be called from any thread: one
// recursive lock orders the streams, the state and the file writer.
class CMp4Sink : public std::enable_shared_from_this<CMp4Sink> {
 public:
  CMp4Sink(std::weak_ptr<Mp4WriterEventsDelegate> events, const CMp4FileNames& fileNames);
  virtual ~CMp4Sink();
  CMp4Sink(const CMp4Sink&) = delete;
  CMp4Sink& operator=(const CMp4Sink&) = delete;

  static HRESULT CreateInstance(std::weak_ptr<Mp4WriterEventsDelegate> events, const CMp4FileNames& fileNames,
                                MF_FILE_OPENMODE eOpenMode, const DictRefPtr& videoSettings,
                                const DictRefPtr& audioSettings, std::shared_ptr<CMp4Sink>& spSink,
                                uint32_t saveIntervalMsec, uint64_t* pullDuration);

  HRESULT Start(const MediaTime& startTime);
  HRESULT Stop(const MediaTime& time);
  HRESULT BeginFinalize(const std::string& userData);
  HRESULT Shutdown();

  HRESULT SetMediaType(uint32_t dwStreamId, const FormatDescriptionPtr& pMediaType);
  HRESULT ValidateOperation(StreamOperation op);
  HRESULT ScheduleNewSampleProcessing(StreamOperation op);

  HRESULT GetStreamForMediaType(const FormatDescriptionPtr& type, std::shared_ptr<CMp4Stream>& spStream);
  HRESULT GetStreamDurationForMediaType(const std::string& mediaType, uint64_t* pullDurationMsec);
  HRESULT GetStreamPropertiesForMediaType(const std::string& mediaType, std::optional<Value>* ppProps);
  uint64_t getDuration();
  std::string getName() const;
  HRESULT CheckShutdown() const { return m_bIsShutdown ? MF_E_SHUTDOWN : S_OK; }

  // Reports a failure to the events delegate as an error of the OS-status domain.
  void ReportError(HRESULT hr);
  void ReportSampleRefused(HRESULT hr);

  const std::shared_ptr<std::recursive_mutex>& Lock() const { return m_spLock; }
  SinkState StateForTesting();

 private:
  HRESULT Initialize(MF_FILE_OPENMODE eOpenMode, const DictRefPtr& videoSettings,
                     const DictRefPtr& audioSettings, uint32_t saveIntervalMsec,
                     uint64_t* pullDurationOffset);
  HRESULT CreateFileWriter(MF_FILE_OPENMODE eOpenMode, uint32_t saveIntervalMsec);
  HRESULT QueueAsyncOperation(StreamOperation op);
  HRESULT DispatchWorkItem(StreamOperation op);
  void RunWorkItem(StreamOperation op);

  HRESULT Start();
  HRESULT Stop();
  HRESULT Pause();
  HRESULT ProcessStreamSamples(bool bDrain = false);
  HRESULT Finalize(const std::string& userData);
  // *pbSegmentEnded: every stream has reached its end-of-segment marker; the caller ends the segment
  // once the samples before it are written (EndSegment).
  HRESULT GetEarliestSampleStream(uint32_t* pnStream, bool bDrain, bool* pbSegmentEnded);
  void EndSegment();
  // Writes m_batch in its order; on a failure the samples after the failed one go back to their streams.
  HRESULT WriteBatch();
  // A sample the writer refused alone is dropped and reported; S_OK, so that the others are written.
  HRESULT ReportDroppedSample(HRESULT hr);
  HRESULT FindTrack(const std::string& mediaType, uint32_t* pdwTrack, uint64_t* pullDuration);

  std::string m_strDataFilename;
  std::string m_strMetadataFilename;
  std::string m_strMediaTypesFilename;
  SinkState m_state = SinkState::SS_Ready;
  bool m_bIsShutdown = true;
  std::vector<std::shared_ptr<CMp4Stream>> m_streams;
  std::unique_ptr<IMp4FileWriter> m_pFileWriter;
  bool m_bStartTimePending = true;
  std::string m_finalizeUserData;
  std::weak_ptr<Mp4WriterEventsDelegate> m_events;  // not owned: the recording writer outlives the sink
  std::string m_name;
  // Status of the last failed write already reported; cleared by the next sample written.
  HRESULT m_hrReportedWriteError = S_OK;
  // A sample-processing unit is queued and has not started yet.
  bool m_bProcessingQueued = false;
  // The samples taken from the streams in one unit of work, in file order; empty between units.
  std::vector<CMp4StreamSample> m_batch;
  std::shared_ptr<std::recursive_mutex> m_spLock = std::make_shared<std::recursive_mutex>();
};

}  // namespace brevant
