// The sink bridge of the recording writer.
#include "Mp4Writer/Mp4SinkImpl.h"

#include "Mp4Writer/Mp4SinkInternal.h"

namespace brevant {

// Owns the link to one CMp4Sink and turns each call into a call on it. The constructor creates the
// sink, and m_sink stays empty if that fails. Later instance calls copy the shared_ptr under
// m_lock and use the copy after the lock is released, so the sink outlives a call that overlaps
// shutdown(). After shutdown() the calls find no sink and return their empty results. recover() is
// static and works on the file names alone.
Mp4SinkImpl::Mp4SinkImpl(std::weak_ptr<Mp4WriterEventsDelegate> events, const std::string& filePath,
                         MF_FILE_OPENMODE fileOpenMode, DictRefPtr videoSettings, DictRefPtr audioSettings,
                         uint32_t saveIntervalMsec, const Callback& callback) {
  MP4_TRACE_INFO();
  const CMp4FileNames fileNames(filePath);
  std::shared_ptr<CMp4Sink> spSink;
  uint64_t ullDuration = 0;
  const HRESULT hr = CMp4Sink::CreateInstance(std::move(events), fileNames, fileOpenMode, videoSettings,
                                              audioSettings, spSink, saveIntervalMsec, &ullDuration);
  if (FAILED(hr)) {
    if (callback) callback(Error(NSOSStatusErrorDomain, hr), 0);
    return;
  }
  {
    std::lock_guard lock(m_lock);
    m_sink = spSink;
  }
  if (callback) callback(std::nullopt, ullDuration);
}

Mp4SinkImpl::~Mp4SinkImpl() = default;

std::shared_ptr<CMp4Sink> Mp4SinkImpl::sink() const {
  std::lock_guard lock(m_lock);
  return m_sink;
}

namespace {

// Any success code, not just S_OK, gives no error; a failing status such as -45 is carried
// unchanged as the error's code.
std::optional<Error> refusal(HRESULT hr) {
  if (SUCCEEDED(hr)) return std::nullopt;
  return Error(NSOSStatusErrorDomain, hr);
}

}  // namespace

std::optional<Error> Mp4SinkImpl::start(const MediaTime& startTime) {
  MP4_TRACE_INFO();
  auto s = sink();
  return s ? refusal(s->Start(startTime)) : std::nullopt;
}

std::optional<Error> Mp4SinkImpl::stop() {
  MP4_TRACE_INFO();
  auto s = sink();
  return s ? refusal(s->Stop(MediaTime::zero())) : std::nullopt;
}

void Mp4SinkImpl::append(const SampleBufferPtr& sample) {
  MP4_TRACE_DEBUG();
  auto s = sink();
  if (!s) {
    BLOG_WARN("self->m_sink.get() is nil");
    return;
  }
  // A null sample leaves by the same path as one without a format, since the format is what
  // selects the stream.
  FormatDescriptionPtr format = sample ? sample->formatDescription() : nullptr;
  if (!format) {
    BLOG_WARN("no format descriptor for sample!");
    return;
  }
  std::shared_ptr<CMp4Stream> stream;
  if (FAILED(s->GetStreamForMediaType(format, stream)) || !stream) {
    BLOG_WARN("stream not forund for sample");
    return;
  }
  // The status is not returned to the caller; the stream reports refusals through the sink's
  // delegate.
  stream->ProcessSample(sample);
}

MediaTime Mp4SinkImpl::getStreamDurationForType(const std::string& mediaType) {
  auto s = sink();
  if (!s) return MediaTime::invalid();
  uint64_t ullDuration = 0;
  if (FAILED(s->GetStreamDurationForMediaType(mediaType, &ullDuration))) return MediaTime::invalid();
  // With timescale 1000 the millisecond count is used as is: 2500 becomes 2500/1000, or 2.5 s.
  return MediaTime::make(static_cast<int64_t>(ullDuration), 1000);
}

std::optional<Value> Mp4SinkImpl::getStreamPropertiesForType(const std::string& mediaType) {
  auto s = sink();
  if (!s) return std::nullopt;
  std::optional<Value> props;
  if (FAILED(s->GetStreamPropertiesForMediaType(mediaType, &props))) return std::nullopt;
  return props;
}

std::optional<Error> Mp4SinkImpl::finalize(const std::optional<std::string>& text) {
  MP4_TRACE_INFO();
  auto s = sink();
  return s ? refusal(s->BeginFinalize(text.value_or(std::string()))) : std::nullopt;
}

void Mp4SinkImpl::shutdown() {
  MP4_TRACE_INFO();
  std::shared_ptr<CMp4Sink> s;
  {
    std::lock_guard lock(m_lock);
    // Emptying m_sink under the lock means a second shutdown() finds nothing to do.
    s = std::move(m_sink);
    m_sink.reset();
  }
  // Runs outside m_lock so that sink() never waits for it. Dropping the reference alone would not
  // do, because the streams hold shared pointers back to the sink until they are shut down.
  if (s) s->Shutdown();
}

MediaTime Mp4SinkImpl::getDuration() const {
  auto s = sink();
  if (!s) return MediaTime::zero();
  return MediaTime::make(static_cast<int64_t>(s->getDuration()), 1000);
}

bool Mp4SinkImpl::recover(const std::string& filePath, const std::optional<std::string>& info,
                          std::optional<Error>& error) {
  error.reset();
  const CMp4FileNames fileNames(filePath, info.value_or(std::string()));
  const HRESULT hr = Mp4FileWriterRecover(fileNames);
  // Stricter than FAILED: any status other than S_OK counts as a failed recovery.
  if (hr != S_OK) {
    BLOG_ERROR(" Mp4FileWriterRecover failed with error %ul", HrBits(hr));
    error = Error(NSCocoaErrorDomain, hr);
    return false;
  }
  return true;
}

}  // namespace brevant
