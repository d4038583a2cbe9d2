// The sink's input streams and the end-of-segment marker samples.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "Mp4Writer/Mp4SinkInternal.h"
#include "Utils/GlobalSettings.h"

namespace brevant {

namespace {

constexpr int64_t kDefaultMaxDriftMsec = 5000;

// Decoding time of a sample, else its presentation time, in 100 ns; 0 when it has neither.
int64_t sampleTime100Ns(const SampleBuffer& sample) {
  MediaTime t = sample.decodeTimeStamp();
  if (!t.isNumeric()) t = sample.presentationTimeStamp();
  if (!t.isNumeric()) return 0;
  // A time of 1.5 s gives 15,000,000. The range test below is written as a negation so that a NaN,
  // which fails the comparison, is caught too and yields the int64 maximum.
  const double units = t.seconds() * 10000000.0;
  // Far outside any recording; kept finite instead of overflowing the conversion.
  if (!(std::fabs(units) < 9.2e18))
    return units < 0 ? std::numeric_limits<int64_t>::min() + 1 : std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(units);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Markers

const MarkerSampleFactory g_markerSampleFactory;

// Builds the end-of-segment marker once, when g_markerSampleFactory is constructed. Slot 0 exists
// even after a failure, then holding null, so createMarkerSample and getMarkerFromSample can index
// it without a size check.
MarkerSampleFactory::MarkerSampleFactory() {
  SampleBufferPtr eosMarkerSample;
  const HRESULT hr = makeSpecialSample(eosMarkerSample);
  if (FAILED(hr)) LOG_HR_FAILED("makeSpecialSample(eosMarkerSample)", hr);
  m_markers.push_back(eosMarkerSample);
}

HRESULT MarkerSampleFactory::makeSpecialSample(SampleBufferPtr& spSample) {
  try {
    spSample = SampleBuffer::make(nullptr, nullptr, 0, {});
  } catch (const std::exception&) {
    spSample.reset();
  }
  if (!spSample) {
    LOG_HR_FAILED(
        "CMSampleBufferCreate(nullptr, nullptr, true, nullptr, nullptr, nullptr, 0, 0,nullptr, 0, nullptr, "
        "&pSample)",
        E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Hands out the same shared object for each end-of-segment request, so several queues may hold it
// at once and getMarkerFromSample can recognise it by pointer. Other kinds give null.
SampleBufferPtr MarkerSampleFactory::createMarkerSample(eMarkerType kind, const void* /*context*/) const {
  if (kind == eMarkerType::MFSTREAMSINK_MARKER_ENDOFSEGMENT) return m_markers[0];
  return nullptr;
}

// Compares addresses, not contents: an empty sample made elsewhere is no marker. Ordinary and null
// samples report kind 0.
HRESULT MarkerSampleFactory::getMarkerFromSample(const SampleBuffer* pSample, uint32_t* pKind) const {
  if (!pKind) return S_OK;
  *pKind = 0;
  if (pSample && m_markers[0] && pSample == m_markers[0].get())
    *pKind = static_cast<uint32_t>(eMarkerType::MFSTREAMSINK_MARKER_ENDOFSEGMENT);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Streams

CMp4Stream::CMp4Stream(uint32_t dwStreamId, const DictRefPtr& settings,
                       const std::shared_ptr<CMp4Sink>& spSink)
    : m_settings(settings),
      m_dwStreamId(dwStreamId),
      m_spSink(spSink),
      m_spLock(spSink ? spSink->Lock() : std::make_shared<std::recursive_mutex>()) {
  BLOG_INFO("stream %u %s", m_dwStreamId, SinkName().c_str());
}

CMp4Stream::~CMp4Stream() {
  BLOG_INFO("stream %u", m_dwStreamId);
}

// Shutdown releases the sink, and several methods log before they test for shutdown, so a missing
// sink must still give a printable name.
std::string CMp4Stream::SinkName() const {
  return m_spSink ? m_spSink->getName() : "<null>";
}

HRESULT CMp4Stream::CreateInstance(uint32_t dwStreamId, const DictRefPtr& settings,
                                   const std::shared_ptr<CMp4Sink>& spSink,
                                   std::shared_ptr<CMp4Stream>& spStream) {
  std::shared_ptr<CMp4Stream> pNew;
  try {
    pNew = std::make_shared<CMp4Stream>(dwStreamId, settings, spSink);
  } catch (const std::bad_alloc&) {
    BLOG_ERROR("new CMp4Stream failed");
    return E_OUTOFMEMORY;
  }
  CHECK_HR_TEXT("pNew->Initialize()", pNew->Initialize());
  spStream = std::move(pNew);
  return S_OK;
}

HRESULT CMp4Stream::Initialize() {
  BLOG_INFO("stream %u %s", m_dwStreamId, SinkName().c_str());
  CHECK_POINTER_NAMED(m_spSink.get(), "m_spSink.get()");
  CHECK_POINTER_NAMED(m_settings.get(), "m_settings.get()");
  int64_t maxDriftMsec = GlobalSettings::getInt64("maxDriftMsec").value_or(kDefaultMaxDriftMsec);
  // Negative settings become 0, and the upper bound keeps the multiplication by 10000
  // (milliseconds to 100 ns) from overflowing.
  maxDriftMsec = std::clamp<int64_t>(maxDriftMsec, 0, std::numeric_limits<int64_t>::max() / 10000);
  m_llMaxDrift = maxDriftMsec * 10000;
  return S_OK;
}

// Reports a run of identical refusals once: three samples in a row refused with the same code
// produce one ReportSampleRefused call. A different code is reported again, and ProcessSample
// resets the memory when a sample is queued.
void CMp4Stream::ReportRefusal(HRESULT hr) {
  if (hr == m_hrReportedRefusal || !m_spSink) return;
  m_hrReportedRefusal = hr;
  m_spSink->ReportSampleRefused(hr);
}

HRESULT CMp4Stream::ProcessSample(const SampleBufferPtr& pSample) {
  // The mutex is recursive because locked methods call each other, as here with
  // IsMediaTypeSupported and in Flush with PlaceMarker. It comes from the sink, so stream calls
  // are serialised with whatever else takes that lock.
  std::lock_guard lock(*m_spLock);
  CHECK_POINTER_NAMED(pSample, "pSample");
  BLOG_DEBUG("sample %p %u %s", static_cast<const void*>(pSample.get()), m_dwStreamId, SinkName().c_str());
  CHECK_HR(CheckShutdown());
  CHECK_HR_TEXT("m_spSink->ValidateOperation(OpProcessSample)",
                m_spSink->ValidateOperation(StreamOperation::OpProcessSample));

  // A sample whose media type the track refuses never enters the queue: writing it under another
  // track's description would make the file undecodable.
  const FormatDescriptionPtr& pMediaType = pSample->formatDescription();
  // The first sample that carries a description sets the track's type through the sink.
  // m_spMediaType is stored after the sink has accepted it, so a refusal leaves the next sample
  // free to try again. A sample without a description is queued even while no type is known.
  if (!m_spMediaType) {
    if (pMediaType) {
      const HRESULT hr = m_spSink->SetMediaType(m_dwStreamId, pMediaType);
      if (FAILED(hr)) {
        LOG_HR_FAILED("m_spSink->SetMediaType(m_dwStreamId,pMediaType)", hr);
        ReportRefusal(hr);
        return hr;
      }
      m_spMediaType = pMediaType;
    }
  } else if (pMediaType && pMediaType != m_spMediaType) {
    const HRESULT hr = IsMediaTypeSupported(pMediaType, nullptr);
    if (FAILED(hr)) {
      ReportRefusal(hr);
      return hr;
    }
  }
  // Queued before the sink is told, so that the processing it schedules can find the sample. If
  // scheduling fails, the error is returned but the sample stays in the queue.
  m_samples.push_back(pSample);
  m_hrReportedRefusal = S_OK;

  CHECK_HR_TEXT("m_spSink->ScheduleNewSampleProcessing(OpProcessSample)",
                m_spSink->ScheduleNewSampleProcessing(StreamOperation::OpProcessSample));
  return S_OK;
}

HRESULT CMp4Stream::PlaceMarker(eMarkerType kind, const void* context) {
  std::lock_guard lock(*m_spLock);
  BLOG_INFO("stream %u %s marker_type %u", m_dwStreamId, SinkName().c_str(), static_cast<uint32_t>(kind));
  CHECK_HR(CheckShutdown());
  CHECK_HR_TEXT("m_spSink->ValidateOperation(OpPlaceMarker)",
                m_spSink->ValidateOperation(StreamOperation::OpPlaceMarker));
  m_samples.push_back(g_markerSampleFactory.createMarkerSample(kind, context));
  CHECK_HR_TEXT("m_spSink->ScheduleNewSampleProcessing(OpPlaceMarker)",
                m_spSink->ScheduleNewSampleProcessing(StreamOperation::OpPlaceMarker));
  return S_OK;
}

// Drops nothing by itself: it queues an end-of-segment marker behind the waiting samples, which
// can still be taken before the segment ends.
HRESULT CMp4Stream::Flush() {
  std::lock_guard lock(*m_spLock);
  BLOG_INFO("stream %u %s", m_dwStreamId, SinkName().c_str());
  CHECK_HR_TEXT("PlaceMarker(MFSTREAMSINK_MARKER_ENDOFSEGMENT, nullptr)",
                PlaceMarker(eMarkerType::MFSTREAMSINK_MARKER_ENDOFSEGMENT, nullptr));
  return S_OK;
}

HRESULT CMp4Stream::TryFireMarkerEvent(HRESULT /*hrStatus*/) {
  std::lock_guard lock(*m_spLock);
  if (m_samples.empty()) return S_OK;
  const SampleBufferPtr& front = m_samples.front();
  // GetNextSampleTimestamp dereferences the front entry after this call, so a null entry has to be
  // turned into an error here.
  if (!front) return E_UNEXPECTED;
  uint32_t kind = 0;
  g_markerSampleFactory.getMarkerFromSample(front.get(), &kind);
  if (kind == static_cast<uint32_t>(eMarkerType::MFSTREAMSINK_MARKER_ENDOFSEGMENT)) {
    // The marker and whatever arrived behind it end this segment.
    m_bEndOfSegment = true;
    m_samples.clear();
  }
  return S_OK;
}

// Consumes a marker at the front first, so the time comes from a real sample. The outcomes are
// S_OK with a time, S_FALSE once the segment has ended, and E_NO_SAMPLE_QUEUED when the queue is
// empty for now. S_FALSE is a success code, so callers must compare with S_OK before using the
// time.
HRESULT CMp4Stream::GetNextSampleTimestamp(int64_t* pllTime) {
  std::lock_guard lock(*m_spLock);
  CHECK_POINTER(pllTime);
  CHECK_HR_TEXT("TryFireMarkerEvent(S_OK)", TryFireMarkerEvent(S_OK));
  if (!m_samples.empty()) {
    *pllTime = sampleTime100Ns(*m_samples.front());
    return S_OK;
  }
  return m_bEndOfSegment ? S_FALSE : E_NO_SAMPLE_QUEUED;
}

// Distance between the first and last sample ahead of the first marker. Decoding times 0, 400,000
// and 800,000 give 800,000; the last sample's own duration is not included, and a single sample
// gives 0.
int64_t CMp4Stream::GetQueuedSpan() const {
  std::lock_guard lock(*m_spLock);
  const SampleBuffer* first = nullptr;
  const SampleBuffer* last = nullptr;
  for (const SampleBufferPtr& s : m_samples) {
    uint32_t kind = 0;
    g_markerSampleFactory.getMarkerFromSample(s.get(), &kind);
    if (!s || kind != 0) break;
    if (!first) first = s.get();
    last = s.get();
  }
  if (!first || first == last) return 0;
  return sampleTime100Ns(*last) - sampleTime100Ns(*first);
}

// Moves the front entry out without checking for a marker, so GetNextSampleTimestamp should have
// returned S_OK beforehand.
HRESULT CMp4Stream::GetNextSample(SampleBufferPtr& spSample) {
  std::lock_guard lock(*m_spLock);
  if (m_samples.empty()) return E_UNEXPECTED;
  spSample = std::move(m_samples.front());
  m_samples.pop_front();
  return S_OK;
}

// Undoes GetNextSample: the sample goes back to the front, which keeps the queue order.
void CMp4Stream::ReturnSample(SampleBufferPtr spSample) {
  std::lock_guard lock(*m_spLock);
  m_samples.push_front(std::move(spSample));
}

// After a restart an empty queue means "nothing yet" again instead of "segment ended".
HRESULT CMp4Stream::OnStarted() {
  std::lock_guard lock(*m_spLock);
  m_bEndOfSegment = false;
  return S_OK;
}

HRESULT CMp4Stream::OnStopped() {
  std::lock_guard lock(*m_spLock);
  BLOG_INFO("stream %u %s", m_dwStreamId, SinkName().c_str());
  CHECK_HR_STEP("Flush", Flush());
  return S_OK;
}

HRESULT CMp4Stream::OnPaused() {
  return S_OK;
}

HRESULT CMp4Stream::GetIdentifier(uint32_t* pdwIdentifier) {
  std::lock_guard lock(*m_spLock);
  CHECK_HR(CheckShutdown());
  if (!pdwIdentifier) return E_INVALIDARG;
  *pdwIdentifier = m_dwStreamId;
  return S_OK;
}

// Accepts nothing until a first type is set, then descriptions equal to it. ppMediaType is
// optional and receives the stored object, not the caller's.
HRESULT CMp4Stream::IsMediaTypeSupported(const FormatDescriptionPtr& pMediaType,
                                         FormatDescriptionPtr* ppMediaType) {
  std::lock_guard lock(*m_spLock);
  CHECK_HR(CheckShutdown());
  if (!pMediaType || !m_spMediaType || !pMediaType->equals(*m_spMediaType)) {
    LOG_HR_FAILED("MF_E_INVALIDMEDIATYPE", MF_E_INVALIDMEDIATYPE);
    return MF_E_INVALIDMEDIATYPE;
  }
  if (ppMediaType) *ppMediaType = m_spMediaType;
  return S_OK;
}

HRESULT CMp4Stream::GetMediaTypeCount(uint32_t* pdwTypeCount) {
  std::lock_guard lock(*m_spLock);
  CHECK_HR(CheckShutdown());
  if (!pdwTypeCount) return E_INVALIDARG;
  *pdwTypeCount = 1;
  return S_OK;
}

HRESULT CMp4Stream::GetMediaTypeByIndex(uint32_t dwIndex, FormatDescriptionPtr* ppType) {
  std::lock_guard lock(*m_spLock);
  CHECK_HR(CheckShutdown());
  CHECK_POINTER(ppType);
  if (dwIndex != 0 || !m_spMediaType) return MF_E_NO_MORE_TYPES;
  *ppType = m_spMediaType;
  return S_OK;
}

HRESULT CMp4Stream::GetCurrentMediaType(FormatDescriptionPtr* ppMediaType) {
  std::lock_guard lock(*m_spLock);
  CHECK_HR(CheckShutdown());
  CHECK_POINTER(ppMediaType);
  if (!m_spMediaType) return MF_E_NO_MORE_TYPES;
  *ppMediaType = m_spMediaType;
  return S_OK;
}

HRESULT CMp4Stream::GetMajorType(MediaType* pMajorType) {
  std::lock_guard lock(*m_spLock);
  CHECK_HR(CheckShutdown());
  CHECK_POINTER(pMajorType);
  if (!m_spMediaType) return MF_E_NO_MORE_TYPES;
  *pMajorType = m_spMediaType->mediaType();
  return S_OK;
}

// A type gets through here only when it equals the one ProcessSample stored, so the first type has
// to arrive with a sample.
HRESULT CMp4Stream::SetCurrentMediaType(const FormatDescriptionPtr& pMediaType) {
  std::lock_guard lock(*m_spLock);
  CHECK_HR(CheckShutdown());
  if (!pMediaType) return E_INVALIDARG;
  CHECK_HR(IsMediaTypeSupported(pMediaType, nullptr));
  CHECK_HR(m_spSink->SetMediaType(m_dwStreamId, pMediaType));
  return S_OK;
}

// m_spLock holds its own reference to the mutex, so the lock taken here stays valid after the sink
// is released. Samples still queued are dropped.
HRESULT CMp4Stream::Shutdown() {
  std::lock_guard lock(*m_spLock);
  BLOG_INFO("stream %u %s", m_dwStreamId, SinkName().c_str());
  m_samples.clear();
  m_spSink.reset();  // breaks the cycle with the sink
  m_spMediaType.reset();
  m_IsShutdown = true;
  return S_OK;
}

size_t CMp4Stream::QueuedCount() const {
  std::lock_guard lock(*m_spLock);
  return m_samples.size();
}

}  // namespace brevant
