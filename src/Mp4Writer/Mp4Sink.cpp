// The sink of one recording: state machine, units of work on the writer queue, interleaving.
#include <algorithm>
#include <limits>
#include <new>

#include "Mp4Writer/Mp4SinkInternal.h"
#include "Platform/Error.h"

namespace brevant {

namespace {

// Means that no stream was picked. It cannot clash with a real index, since Initialize creates at
// most two streams.
constexpr uint32_t kNoStream = std::numeric_limits<uint32_t>::max();
// The most samples handed to the file writer at once (bounds the writer's scratch for one run).
constexpr size_t kMaxBatchSamples = 1024;

// Row: the current state; column: the operation; 1 = allowed.
constexpr uint8_t ValidStateMatrix[SS_Count][kStreamOperationCount] = {
    //            Start StartTO Restart Pause Stop Sample Marker EOS Finalize
    /* Ready    */ {1, 0, 0, 1, 1, 0, 1, 0, 1},
    /* Started  */ {1, 1, 0, 1, 1, 1, 1, 1, 1},
    /* Paused   */ {1, 0, 1, 1, 1, 1, 1, 0, 1},
    /* Stopped  */ {1, 0, 0, 0, 1, 1, 1, 1, 1},
    /* Final    */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* EndOfSeg */ {1, 0, 0, 1, 1, 0, 1, 0, 1},
};

// Maps the four-character media name to the major type of a track. Another name gives 0, which
// FindTrack refuses before it asks the file writer.
uint32_t majorTypeOfName(const std::string& mediaType) {
  if (mediaType == "vide") return kMp4MajorTypeVideo;
  if (mediaType == "soun") return kMp4MajorTypeAudio;
  return 0;
}

}  // namespace

// The switch has no default, so a compiler can warn when an operation is added without a name. A
// value outside the enumeration ends at the last return.
const char* toString(StreamOperation op) {
  switch (op) {
    case StreamOperation::OpStart:
      return "OpStart";
    case StreamOperation::OpStartTimeout:
      return "OpStartTimeout";
    case StreamOperation::OpRestart:
      return "OpRestart";
    case StreamOperation::OpPause:
      return "OpPause";
    case StreamOperation::OpStop:
      return "OpStop";
    case StreamOperation::OpProcessSample:
      return "OpProcessSample";
    case StreamOperation::OpPlaceMarker:
      return "OpPlaceMarker";
    case StreamOperation::OpEndOfSegment:
      return "OpEndOfSegment";
    case StreamOperation::OpFinalize:
      return "OpFinalize";
  }
  return "Undefined";
}

const char* toString(SinkState state) {
  switch (state) {
    case SinkState::SS_Ready:
      return "SS_Ready";
    case SinkState::SS_Started:
      return "SS_Started";
    case SinkState::SS_Paused:
      return "SS_Paused";
    case SinkState::SS_Stopped:
      return "SS_Stopped";
    case SinkState::SS_Finalized:
      return "SS_Finalized";
    case SinkState::SS_EndOfSegment:
      return "SS_EndOfSegment";
  }
  return "Undefined";
}

// Stores names and nothing else. Streams and the file writer are made in Initialize, because the
// streams need shared_from_this, which does not work before a shared_ptr owns the sink. The
// delegate is held weakly, so the sink does not keep it alive.
CMp4Sink::CMp4Sink(std::weak_ptr<Mp4WriterEventsDelegate> events, const CMp4FileNames& fileNames)
    : m_strDataFilename(fileNames.m_strDataFilename),
      m_strMetadataFilename(fileNames.m_strMetadataFilename),
      m_strMediaTypesFilename(fileNames.m_strMediaTypesFilename),
      m_events(std::move(events)),
      m_name(filenameFromPath(fileNames.m_strDataFilename)) {}

CMp4Sink::~CMp4Sink() {
  BLOG_INFO("%p %s", static_cast<const void*>(this), getName().c_str());
}

std::string CMp4Sink::getName() const {
  return m_name.empty() ? std::string("<null>") : m_name;
}

// Checks the arguments, constructs the sink and then initialises it. The output arguments are set
// only after success, so a caller's existing sink pointer survives a failure.
HRESULT CMp4Sink::CreateInstance(std::weak_ptr<Mp4WriterEventsDelegate> events,
                                 const CMp4FileNames& fileNames, MF_FILE_OPENMODE eOpenMode,
                                 const DictRefPtr& videoSettings, const DictRefPtr& audioSettings,
                                 std::shared_ptr<CMp4Sink>& spSink, uint32_t saveIntervalMsec,
                                 uint64_t* pullDuration) {
  if (fileNames.m_strDataFilename.empty() || fileNames.m_strMetadataFilename.empty() ||
      fileNames.m_strMediaTypesFilename.empty()) {
    BLOG_ERROR("missing file name argument");
    return E_INVALIDARG;
  }
  // Only a new file must be given settings here. A reopened one can take its tracks from
  // `.mediatypes`.
  if (eOpenMode == MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW && !videoSettings && !audioSettings) {
    BLOG_ERROR("no media types supplied");
    return E_INVALIDARG;
  }
  if (videoSettings && videoSettings->valueForKey(AVVideoCodecKey).is_null()) {
    BLOG_ERROR("invalid video major type");
    return E_INVALIDARG;
  }
  if (audioSettings && audioSettings->valueForKey(AVFormatIDKey).is_null()) {
    BLOG_ERROR("invalid audio major type");
    return E_INVALIDARG;
  }

  std::shared_ptr<CMp4Sink> pSinkNew;
  try {
    pSinkNew = std::make_shared<CMp4Sink>(std::move(events), fileNames);
  } catch (const std::bad_alloc&) {
    BLOG_ERROR("new CMp4Sink failed");
    return E_OUTOFMEMORY;
  }
  uint64_t ullDurationOffset = 0;
  CHECK_HR_TEXT(
      "pSinkNew->Initialize(eOpenMode, videoSettings, audioSettings, saveIntervalMsec, ullDurationOffset)",
      pSinkNew->Initialize(eOpenMode, videoSettings, audioSettings, saveIntervalMsec, &ullDurationOffset));
  if (pullDuration) *pullDuration = ullDurationOffset;
  spSink = std::move(pSinkNew);
  return S_OK;
}

// Creates the streams first and the file writer after them, because the writer is given the
// settings the streams hold. The lock is held throughout.
HRESULT CMp4Sink::Initialize(MF_FILE_OPENMODE eOpenMode, const DictRefPtr& videoSettings,
                             const DictRefPtr& audioSettings, uint32_t saveIntervalMsec,
                             uint64_t* pullDurationOffset) {
  std::lock_guard lock(*m_spLock);
  // Queued work and error reports both go through the delegate, so a sink whose delegate is
  // already gone is refused at once.
  CHECK_POINTER_NAMED(m_events.lock(), "m_events");
  BLOG_INFO("%p %s", static_cast<const void*>(this), getName().c_str());

  // Streams hold the sink strongly; a failed initialisation must not leave that cycle behind.
  struct StreamsGuard {
    // Refers to m_streams itself, so an early return shuts down and drops whatever was added so
    // far. The guard is declared after the lock and is therefore destroyed while the lock is still
    // held.
    std::vector<std::shared_ptr<CMp4Stream>>& streams;
    bool armed = true;
    ~StreamsGuard() {
      if (!armed) return;
      for (auto& s : streams) s->Shutdown();
      streams.clear();
    }
  } guard{m_streams};

  // Ids follow the order of creation: video 0 and audio 1, or 0 for a single stream. The same
  // number serves as the index in m_streams and as the track index given to the file writer, so
  // the three orders must stay equal.
  uint32_t dwStreamId = 0;
  std::shared_ptr<CMp4Stream> pStream;
  if (videoSettings) {
    CHECK_HR_TEXT(
        "CMp4Stream::CreateInstance( dwStreamId++, videoSettings, this->shared_from_this(), pStream)",
        CMp4Stream::CreateInstance(dwStreamId++, videoSettings, this->shared_from_this(), pStream));
    m_streams.push_back(pStream);
  }
  if (audioSettings) {
    CHECK_HR_TEXT(
        "CMp4Stream::CreateInstance( dwStreamId++, audioSettings, this->shared_from_this(), pStream)",
        CMp4Stream::CreateInstance(dwStreamId++, audioSettings, this->shared_from_this(), pStream));
    m_streams.push_back(pStream);
  }
  CHECK_HR_TEXT("CreateFileWriter(eOpenMode,saveIntervalMsec)",
                CreateFileWriter(eOpenMode, saveIntervalMsec));

  guard.armed = false;
  m_bIsShutdown = false;
  if (pullDurationOffset) *pullDurationOffset = 0;
  // The tracks are asked by index until the file writer refuses one. The longest duration becomes
  // the offset for the new material: tracks of 5000 and 4800 give 5000.
  if (eOpenMode == MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST) {
    uint64_t ullMax = 0;
    for (uint32_t i = 0;; ++i) {
      uint32_t majorType = 0;
      uint64_t ullDuration = 0;
      if (FAILED(m_pFileWriter->GetTrakInfo(i, majorType, ullDuration))) break;
      ullMax = std::max(ullMax, ullDuration);
    }
    // A file that already has content keeps its time base, so the first new sample must not set
    // the start time again. If the durations are all 0, the offset stays 0 and the pending flag is
    // left alone.
    if (ullMax != 0) {
      if (pullDurationOffset) *pullDurationOffset = ullMax;
      m_bStartTimePending = false;
    }
  }
  return S_OK;
}

HRESULT CMp4Sink::CreateFileWriter(MF_FILE_OPENMODE eOpenMode, uint32_t saveIntervalMsec) {
  BLOG_INFO("%p %s %lu %u msec", static_cast<const void*>(this), getName().c_str(),
            static_cast<unsigned long>(eOpenMode), saveIntervalMsec);
  std::vector<DictRefPtr> mediaSettings;
  // Collected in stream order, which makes the position of a setting the index of its track.
  for (const auto& s : m_streams) mediaSettings.push_back(s->Settings());
  CMp4FileNames fileNames;
  fileNames.m_strDataFilename = m_strDataFilename;
  fileNames.m_strMetadataFilename = m_strMetadataFilename;
  fileNames.m_strMediaTypesFilename = m_strMediaTypesFilename;
  CHECK_HR_TEXT(
      "Mp4FileWriterCreate( fileNames, eOpenMode, mediaSettings, saveIntervalMsec, m_name, m_pFileWriter)",
      Mp4FileWriterCreate(fileNames, eOpenMode, mediaSettings, saveIntervalMsec, m_name, m_pFileWriter));
  return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Control operations: the state changes at the call, the work follows on the writer queue.

HRESULT CMp4Sink::Start(const MediaTime& /*startTime*/) {
  std::lock_guard lock(*m_spLock);
  CHECK_HR(CheckShutdown());
  BLOG_INFO("%p %s", static_cast<const void*>(this), getName().c_str());
  CHECK_HR_TEXT("ValidateOperation(OpStart)", ValidateOperation(StreamOperation::OpStart));
  // Set before the work runs, so a further call is checked against the new state even while the
  // streams still wait for OnStarted.
  m_state = SinkState::SS_Started;
  CHECK_HR_TEXT("QueueAsyncOperation(OpStart)", QueueAsyncOperation(StreamOperation::OpStart));
  return S_OK;
}

HRESULT CMp4Sink::Stop(const MediaTime& /*time*/) {
  std::lock_guard lock(*m_spLock);
  CHECK_HR(CheckShutdown());
  BLOG_INFO("%p %s", static_cast<const void*>(this), getName().c_str());
  CHECK_HR_TEXT("ValidateOperation(OpStop)", ValidateOperation(StreamOperation::OpStop));
  m_state = SinkState::SS_Stopped;
  CHECK_HR_TEXT("QueueAsyncOperation(OpStop)", QueueAsyncOperation(StreamOperation::OpStop));
  return S_OK;
}

HRESULT CMp4Sink::BeginFinalize(const std::string& userData) {
  std::lock_guard lock(*m_spLock);
  BLOG_INFO("%p %s", static_cast<const void*>(this), getName().c_str());
  CHECK_HR(CheckShutdown());
  CHECK_HR_TEXT("ValidateOperation(OpFinalize)", ValidateOperation(StreamOperation::OpFinalize));
  // The matrix allows no operation in this state, so a second finalisation or a late start is
  // refused from here on, although the work has yet to run.
  m_state = SinkState::SS_Finalized;
  // Kept in the sink because a work item carries nothing but its operation; DispatchWorkItem reads
  // it back.
  m_finalizeUserData = userData;
  CHECK_HR_TEXT("QueueAsyncOperation(OpFinalize)", QueueAsyncOperation(StreamOperation::OpFinalize));
  return S_OK;
}

// Ends the sink without completing the file. Work items still in the queue hold the sink alive,
// but they find the shutdown flag set and return without touching the writer or the streams
// released here.
HRESULT CMp4Sink::Shutdown() {
  std::lock_guard lock(*m_spLock);
  CHECK_HR(CheckShutdown());
  BLOG_INFO("%p %s", static_cast<const void*>(this), getName().c_str());
  // A stream that fails to shut down is logged and the loop goes on, so the remaining streams and
  // the file writer are released regardless.
  for (const auto& s : m_streams) {
    const HRESULT hr = s->Shutdown();
    if (FAILED(hr)) BLOG_ERROR("Shutdown %x", HrBits(hr));
  }
  // Destroyed without finalising: the file and its side files stay recoverable.
  m_pFileWriter.reset();
  // Streams hold the sink strongly, so dropping them here breaks the reference cycle.
  m_streams.clear();
  m_bIsShutdown = true;
  return S_OK;
}

// Looks up the operation in the matrix: OpEndOfSegment gives 1 in the Started row and 0 in the
// Paused row, so a paused sink answers E_INVALID_STATE. The enumerators must keep the order of the
// rows and columns. Callers such as Start already hold the lock, so it must be a recursive one.
HRESULT CMp4Sink::ValidateOperation(StreamOperation op) {
  std::lock_guard lock(*m_spLock);
  if (m_bIsShutdown) return MF_E_SHUTDOWN;
  const auto row = static_cast<size_t>(m_state);
  const auto col = static_cast<size_t>(op);
  // The bounds are tested before the table is read, so an unexpected enumerator is refused instead
  // of indexing past the end.
  if (row < SS_Count && col < kStreamOperationCount && ValidStateMatrix[row][col]) return S_OK;
  BLOG_INFO("operation %s is not allowed in state %s ", toString(op), toString(m_state));
  return E_INVALID_STATE;
}

// Asks for one processing unit on the writer queue. While paused nothing is queued and the call
// still succeeds.
HRESULT CMp4Sink::ScheduleNewSampleProcessing(StreamOperation op) {
  std::lock_guard lock(*m_spLock);
  if (m_state == SinkState::SS_Paused) return S_OK;
  // A processing unit still waiting in the queue will see this sample or marker too: a backlog on the
  // writer queue does not multiply the units.
  if (m_bProcessingQueued) return S_OK;
  // The flag is set only after queueing succeeded, so a failure does not block later requests. The
  // lock held here keeps a unit on another thread from clearing the flag before it is set.
  CHECK_HR(QueueAsyncOperation(op));
  m_bProcessingQueued = true;
  return S_OK;
}

// The work item captures a strong reference, so the sink lives until the item has run or been
// discarded. Without a delegate there is no queue to use and the call fails.
HRESULT CMp4Sink::QueueAsyncOperation(StreamOperation op) {
  BLOG_DEBUG("%d", static_cast<int>(op));
  auto events = m_events.lock();
  CHECK_POINTER_NAMED(events, "m_events");
  std::shared_ptr<CMp4Sink> self = shared_from_this();
  events->queueAsyncOperation([self, op] { self->RunWorkItem(op); });
  return S_OK;
}

// Entry point of a queued item. The lock is held for the whole item, so calls from other threads
// that take it wait until the work is done.
void CMp4Sink::RunWorkItem(StreamOperation op) {
  std::lock_guard lock(*m_spLock);
  // Cleared before the work and before the shutdown test, so a failing unit cannot leave the flag
  // set and stop later samples from being scheduled.
  if (op == StreamOperation::OpProcessSample || op == StreamOperation::OpPlaceMarker)
    m_bProcessingQueued = false;
  if (m_bIsShutdown) return;
  const HRESULT hr = DispatchWorkItem(op);
  if (SUCCEEDED(hr)) return;
  if (op == StreamOperation::OpProcessSample || op == StreamOperation::OpPlaceMarker) {
    // A failing disk fails every following sample the same way: one report until a write succeeds.
    if (hr == m_hrReportedWriteError) return;
    m_hrReportedWriteError = hr;
  }
  ReportError(hr);
}

// Reports a failure of the recording itself. If the delegate is gone, the error is dropped.
void CMp4Sink::ReportError(HRESULT hr) {
  if (auto events = m_events.lock()) events->onError(Error(NSOSStatusErrorDomain, hr));
}

// Reports a single lost sample through a callback of its own, so the delegate can tell it from a
// failure of the recording.
void CMp4Sink::ReportSampleRefused(HRESULT hr) {
  if (auto events = m_events.lock()) events->onSampleRefused(Error(NSOSStatusErrorDomain, hr));
}

// Runs one operation and returns its result to RunWorkItem, which does the reporting. Samples and
// markers share one path, because both only mean that the streams have something new to look at.
HRESULT CMp4Sink::DispatchWorkItem(StreamOperation op) {
  BLOG_DEBUG("%d", static_cast<int>(op));
  switch (op) {
    case StreamOperation::OpStart:
      CHECK_HR(Start());
      return S_OK;
    case StreamOperation::OpStop:
      CHECK_HR(Stop());
      return S_OK;
    case StreamOperation::OpPause:
      CHECK_HR(Pause());
      return S_OK;
    case StreamOperation::OpProcessSample:
    case StreamOperation::OpPlaceMarker: {
      const HRESULT hr = ProcessStreamSamples();
      // A lack of samples in one stream is the normal wait of interleaving, not an error. The next
      // sample or marker brings another unit.
      if (FAILED(hr) && hr != E_NO_SAMPLE_QUEUED) {
        LOG_HR_FAILED("ProcessStreamSamples()", hr);
        return hr;  // a sample that cannot be written fails the recording visibly
      }
      return S_OK;
    }
    case StreamOperation::OpFinalize:
      CHECK_HR(Finalize(m_finalizeUserData));
      return S_OK;
    // OpStartTimeout, OpRestart and OpEndOfSegment have no work body and end here when queued.
    default:
      LOG_HR_FAILED("E_UNEXPECTED", E_UNEXPECTED);
      return E_UNEXPECTED;
  }
}

// ---------------------------------------------------------------------------------------------------
// Work bodies (writer queue, lock held).

HRESULT CMp4Sink::Start() {
  BLOG_INFO("%p %s", static_cast<const void*>(this), getName().c_str());
  // The first failing stream ends the loop, so those behind it are not notified. The error goes
  // back to RunWorkItem.
  for (size_t i = 0; i < m_streams.size(); ++i)
    CHECK_HR_TEXT("m_streams[i]->OnStarted()", m_streams[i]->OnStarted());
  return S_OK;
}

HRESULT CMp4Sink::Stop() {
  BLOG_INFO("%p %s", static_cast<const void*>(this), getName().c_str());
  for (const auto& stream : m_streams) CHECK_HR(stream->OnStopped());
  return S_OK;
}

HRESULT CMp4Sink::Pause() {
  BLOG_INFO("%p %s", static_cast<const void*>(this), getName().c_str());
  for (const auto& stream : m_streams) CHECK_HR(stream->OnPaused());
  return S_OK;
}

// Moves samples from the streams to the file writer in time order, one batch per outer pass. It
// returns S_OK when the streams have ended and E_NO_SAMPLE_QUEUED when one of them is still
// awaited; bDrain turns off the holding back for a missing stream.
HRESULT CMp4Sink::ProcessStreamSamples(bool bDrain) {
  for (;;) {
    // What is ready goes to the file writer in one run: a backed-up queue costs few system calls. The
    // samples are held no longer than they would have waited in their streams.
    m_batch.clear();
    HRESULT hrNext = S_OK;
    bool bSegmentEnded = false;
    bool bMore = false;
    for (;;) {
      uint32_t nEarliestSampleStream = kNoStream;
      hrNext = GetEarliestSampleStream(&nEarliestSampleStream, bDrain, &bSegmentEnded);
      if (FAILED(hrNext) || nEarliestSampleStream == kNoStream) break;
      SampleBufferPtr spSample;
      hrNext = m_streams[nEarliestSampleStream]->GetNextSample(spSample);
      if (FAILED(hrNext)) {
        LOG_HR_FAILED("m_streams[nEarliestSampleStream]->GetNextSample(spSample)", hrNext);
        break;
      }
      BLOG_INFO("stream %d  sample %.3f %.3f", static_cast<int>(nEarliestSampleStream),
                spSample->presentationTimeStamp().seconds(), spSample->duration().seconds());
      m_batch.push_back({nEarliestSampleStream, std::move(spSample)});
      // A full batch is written before more is taken: 2500 ready samples go out as 1024, 1024 and
      // 452.
      if (m_batch.size() >= kMaxBatchSamples) {
        bMore = true;
        break;
      }
    }
    // Written before hrNext is examined, because the batch holds samples already taken from their
    // streams. Returning first would lose them whenever a stream runs empty or fails.
    CHECK_HR(WriteBatch());
    // Comes after the write, so the end of a segment is reported once its samples have been passed
    // to the file writer.
    if (bSegmentEnded) EndSegment();
    if (hrNext == E_NO_SAMPLE_QUEUED) return hrNext;
    CHECK_HR_STEP("GetEarliestSampleStream", hrNext);
    if (!bMore) return S_OK;
  }
}

// Writes the batch, resuming after each refused sample. With five samples, if the writer takes two
// and refuses the third with E_INVALIDARG, the next call starts at index 3. With another error at
// the same place, the samples at 3 and 4 go back to their streams.
HRESULT CMp4Sink::WriteBatch() {
  size_t at = 0;
  HRESULT hr = S_OK;
  while (at < m_batch.size()) {
    size_t done = 0;
    hr = m_pFileWriter->WriteSamples(m_batch.data() + at, m_batch.size() - at, &done);
    // A write that got through ends the run of equal errors, so the same error is reported again
    // if it returns later.
    if (done > 0) m_hrReportedWriteError = S_OK;
    at += done;
    if (SUCCEEDED(hr)) continue;
    ++at;  // the sample that failed is gone
    if (hr == E_INVALIDARG) {
      (void)ReportDroppedSample(hr);
      continue;
    }
    // The loop below hands samples back last first, the order that restores a queue when each one
    // is put at its front.
    LOG_HR_FAILED("m_pFileWriter->WriteSample(nEarliestSampleStream, spSample.get())", hr);
    // The ones after it were not touched: they wait in their streams for the next unit of work.
    for (size_t i = m_batch.size(); i-- > at;)
      m_streams[m_batch[i].dwStreamId]->ReturnSample(std::move(m_batch[i].spSample));
    break;
  }
  m_batch.clear();
  // When the last sample of the batch was the refused one, hr still holds E_INVALIDARG. It has
  // been dealt with by then, so it counts as success.
  return SUCCEEDED(hr) || hr == E_INVALIDARG ? S_OK : hr;
}

// Picks the stream whose next sample has the lowest time, without removing that sample. It
// distinguishes a stream that has ended, which no longer matters, from one that is merely empty
// and may still deliver an earlier sample.
HRESULT CMp4Sink::GetEarliestSampleStream(uint32_t* pnStream, bool bDrain, bool* pbSegmentEnded) {
  *pnStream = kNoStream;
  *pbSegmentEnded = false;
  int64_t llEarliest = 0;
  size_t ended = 0;
  bool waiting = false;
  for (uint32_t i = 0; i < m_streams.size(); ++i) {
    int64_t llTime = 0;
    const HRESULT hr = m_streams[i]->GetNextSampleTimestamp(&llTime);
    // S_FALSE marks a stream whose segment has ended. It is counted, not waited for, so the other
    // streams can go on without it.
    if (hr == S_FALSE) {
      ++ended;
      continue;
    }
    if (hr == E_NO_SAMPLE_QUEUED) {
      waiting = true;
      continue;
    }
    CHECK_HR_STEP("GetNextSampleTimestamp", hr);
    // On equal times the later stream wins: with video and audio both at 1000, audio goes first.
    // The first candidate is taken whatever its time, so the initial 0 in llEarliest plays no part
    // and negative times work.
    if (*pnStream == kNoStream || llTime <= llEarliest) {
      *pnStream = i;
      llEarliest = llTime;
    }
  }
  // A live stream without samples holds the others back, but only while what they have queued spans
  // no more than the allowed drift (and never while the file is being finalised).
  if (waiting && *pnStream != kNoStream && !bDrain) {
    // The longest span is held against the smallest drift limit among the streams that have
    // samples. With a limit of 20000000 (2 s), a queued span of 10000000 keeps waiting, while
    // 30000000 releases the earliest sample.
    int64_t llSpan = 0;  // longest queued span of the streams that have samples, 100 ns
    int64_t llMaxDrift = std::numeric_limits<int64_t>::max();
    for (const auto& s : m_streams) {
      if (s->QueuedCount() == 0) continue;
      llSpan = std::max(llSpan, s->GetQueuedSpan());
      llMaxDrift = std::min(llMaxDrift, s->GetMaxDrift());
    }
    if (llSpan <= llMaxDrift) *pnStream = kNoStream;
  }
  // Leaves before the start time is touched, so that is not settled while the samples are still
  // held back.
  if (waiting && *pnStream == kNoStream) return E_NO_SAMPLE_QUEUED;

  // The time comes from the last stream, which is audio when both exist, and is passed on before
  // the first batch is written.
  if (m_bStartTimePending && !m_streams.empty()) {
    int64_t llStart = 0;
    if (m_streams.back()->GetNextSampleTimestamp(&llStart) == S_OK) m_pFileWriter->SetStartTime(llStart);
    m_bStartTimePending = false;
  }

  *pbSegmentEnded = ended == m_streams.size();
  // When the streams have ended, none was picked, so the caller sees S_OK with kNoStream and
  // leaves its loop. A sink without streams also counts as ended, since 0 equals 0.
  return S_OK;
}

void CMp4Sink::EndSegment() {
  // The segment of an earlier stop, written out after the next start was already called (its stop had
  // failed early): the new segment keeps its state, and its own end is the one to report.
  if (m_state == SinkState::SS_Started) {
    BLOG_INFO("%p %s: an earlier segment ended after the next one started", static_cast<const void*>(this),
              getName().c_str());
    return;
  }
  // With Started handled above, the matrix lets only Stopped through. A repeated pass over ended
  // streams therefore reports nothing twice, and the pass made by Finalize does not replace the
  // final state.
  if (ValidateOperation(StreamOperation::OpEndOfSegment) != S_OK) return;
  m_state = SinkState::SS_EndOfSegment;
  if (auto events = m_events.lock()) events->onEndOfSegment();
}

// Shares m_hrReportedWriteError with RunWorkItem. Three refused samples in a row give one report;
// once a sample is written, the next refusal is reported again.
HRESULT CMp4Sink::ReportDroppedSample(HRESULT hr) {
  // The writer refused this one sample (its time or size) and wrote nothing: the others go on. A run of
  // them is reported once.
  if (hr != m_hrReportedWriteError) {
    m_hrReportedWriteError = hr;
    ReportSampleRefused(hr);
  }
  return S_OK;
}

HRESULT CMp4Sink::Finalize(const std::string& userData) {
  BLOG_INFO("%p %s", static_cast<const void*>(this), getName().c_str());
  // The first pass still interleaves by the usual rules, and only what it leaves waiting is
  // drained. After the drain, E_NO_SAMPLE_QUEUED merely says that a stream which never ended is
  // now empty.
  HRESULT hr = ProcessStreamSamples();
  // Nothing more will arrive: what still waits behind a stream without samples is written too.
  if (hr == E_NO_SAMPLE_QUEUED) hr = ProcessStreamSamples(true);
  if (FAILED(hr) && hr != E_NO_SAMPLE_QUEUED) {
    BLOG_ERROR("%s error %x", "ProcessStreamSamples", HrBits(hr));
    // Returns before the file writer is finalised, so the delegate gets this error through
    // RunWorkItem and no onFinalize.
    return hr;
  }
  CHECK_HR_TEXT("m_pFileWriter->Finalize(userData)", m_pFileWriter->Finalize(userData));
  // Sent only after the file writer has finished, so the delegate can take it as the sign of a
  // completed file.
  if (auto events = m_events.lock()) events->onFinalize();
  return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Media types, streams and tracks.

HRESULT CMp4Sink::SetMediaType(uint32_t dwStreamId, const FormatDescriptionPtr& pMediaType) {
  std::lock_guard lock(*m_spLock);
  BLOG_INFO("%p %s %u", static_cast<const void*>(this), getName().c_str(), dwStreamId);
  CHECK_HR(CheckShutdown());
  CHECK_HR_TEXT("m_pFileWriter->SetMediaType(dwStreamId, pMediaType)",
                m_pFileWriter->SetMediaType(dwStreamId, pMediaType));
  return S_OK;
}

// Finds the stream through its track: the stream's id is used as the track index and the track's
// major type is compared with that of the format. The first match wins, and the output is left
// unchanged when there is none.
HRESULT CMp4Sink::GetStreamForMediaType(const FormatDescriptionPtr& type,
                                        std::shared_ptr<CMp4Stream>& spStream) {
  std::lock_guard lock(*m_spLock);
  if (m_bIsShutdown) return MF_E_SHUTDOWN;
  CHECK_POINTER_NAMED(type, "type");
  const auto wanted = static_cast<uint32_t>(type->mediaType());
  for (const auto& s : m_streams) {
    uint32_t dwId = 0;
    CHECK_HR_TEXT("s->GetIdentifier(&dwId)", s->GetIdentifier(&dwId));
    uint32_t majorType = 0;
    uint64_t ullDuration = 0;
    CHECK_HR_TEXT("m_pFileWriter->GetTrakInfo(dwId, majorType, ullDuration)",
                  m_pFileWriter->GetTrakInfo(dwId, majorType, ullDuration));
    if (majorType == wanted) {
      spStream = s;
      return S_OK;
    }
  }
  return E_FAIL;
}

// Expects the caller to hold the lock and to have ruled out a shutdown, since the file writer is
// gone after one. The outputs are written only for a match, and a track that cannot be queried is
// passed over.
HRESULT CMp4Sink::FindTrack(const std::string& mediaType, uint32_t* pdwTrack, uint64_t* pullDuration) {
  const uint32_t wanted = majorTypeOfName(mediaType);
  if (wanted == 0) return E_FAIL;
  for (uint32_t i = 0; i < m_streams.size(); ++i) {
    uint32_t majorType = 0;
    uint64_t ullDuration = 0;
    if (SUCCEEDED(m_pFileWriter->GetTrakInfo(i, majorType, ullDuration)) && majorType == wanted) {
      *pdwTrack = i;
      *pullDuration = ullDuration;
      return S_OK;
    }
  }
  return E_FAIL;
}

// The result is set to 0 before the other checks, so a caller that ignores the return code reads 0
// for an unknown kind or a closed sink.
HRESULT CMp4Sink::GetStreamDurationForMediaType(const std::string& mediaType, uint64_t* pullDurationMsec) {
  std::lock_guard lock(*m_spLock);
  CHECK_POINTER(pullDurationMsec);
  *pullDurationMsec = 0;
  if (m_bIsShutdown) return MF_E_SHUTDOWN;
  uint32_t dwTrack = 0;
  return FindTrack(mediaType, &dwTrack, pullDurationMsec);
}

HRESULT CMp4Sink::GetStreamPropertiesForMediaType(const std::string& mediaType,
                                                  std::optional<Value>* ppProps) {
  std::lock_guard lock(*m_spLock);
  if (m_bIsShutdown) return MF_E_SHUTDOWN;
  CHECK_POINTER_NAMED(ppProps, "ppProps");
  // Emptied first, so after a failure the result holds no value. A track that was found gives a
  // value, even if its dictionary is empty.
  ppProps->reset();
  uint32_t i = 0;
  uint64_t ullDuration = 0;
  const HRESULT hr = FindTrack(mediaType, &i, &ullDuration);
  if (FAILED(hr)) return hr;
  Value props;
  CHECK_HR_TEXT("m_pFileWriter->GetTrakProperties(i,ppProps)", m_pFileWriter->GetTrakProperties(i, &props));
  *ppProps = std::move(props);
  return S_OK;
}

// Gives the longest track duration. After Shutdown the file writer no longer exists and the answer
// is 0, not an error.
uint64_t CMp4Sink::getDuration() {
  std::lock_guard lock(*m_spLock);
  if (!m_pFileWriter) return 0;
  uint64_t ullMax = 0;
  for (uint32_t i = 0; i < m_streams.size(); ++i) {
    uint32_t majorType = 0;
    uint64_t ullDuration = 0;
    if (FAILED(m_pFileWriter->GetTrakInfo(i, majorType, ullDuration))) break;
    ullMax = std::max(ullMax, ullDuration);
  }
  return ullMax;
}

SinkState CMp4Sink::StateForTesting() {
  std::lock_guard lock(*m_spLock);
  return m_state;
}

}  // namespace brevant
