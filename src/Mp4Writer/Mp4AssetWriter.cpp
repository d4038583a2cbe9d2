#include "Mp4Writer/Mp4AssetWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <vector>

#include "Mp4Writer/Encoders/AudioEncoder.h"
#include "Mp4Writer/Encoders/VideoEncoder.h"
#include "Mp4Writer/Mp4FileHelper.h"
#include "Mp4Writer/Mp4FileState.h"
#include "Mp4Writer/TimeAligner.h"
#include "Utils/EngineError.h"
#include "Utils/Ext.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"
#include "Utils/PromiseSafe.h"
#include "Utils/TryCatch.h"

namespace brevant {
namespace {

constexpr const char* kWriterQueueLabel = "com.tesmora.brevant.Mp4AssetWriter";
constexpr const char* kOpenFunction = "open(_:urlPath:videoSettings:audioSettings:saveInterval:)";
// How far past a track's settled length (whole milliseconds) the segment offset must lie for the
// track's last sample to be cut at the offset rather than kept whole.
const MediaTime kSettledLengthSlack(1, 1000);

// An unspecified engine error naming the writer's operation as its origin.
Error writerError(const std::string& message, const char* function, int line) {
  return EngineError::generate(EngineError::Values::unspecified, message, __FILE__, line, function);
}

std::string lastPathComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string describe(const DictRefPtr& settings) { return settings ? settings->m_dict.dump() : "nil"; }

// The information dictionary as compact JSON; anything that is not a dictionary counts as none.
std::string infoText(const std::optional<Value>& info) {
  if (!info || !info->is_object()) return "{}";
  return info->dump(-1, ' ', false, Value::error_handler_t::replace);
}

// Joins the promises of a list of encoder operations; fulfilled at once for none, rejected as soon as
// one is.
Promise<void> joinAll(const std::vector<Promise<void>>& promises) { return when(promises); }

// Waits until every promise has settled, then is rejected with the first failure in list order (or
// fulfilled). The bookkeeping runs on `queue`, which is serial.
Promise<void> joinSettled(const std::vector<Promise<void>>& promises, const DispatchQueuePtr& queue) {
  auto errors = std::make_shared<std::vector<std::optional<Error>>>(promises.size());
  std::vector<Promise<void>> settled;
  settled.reserve(promises.size());
  for (size_t i = 0; i < promises.size(); ++i) {
    settled.push_back(catch_safe(promises[i], [errors, i](const Error& e) { (*errors)[i] = e; }, queue,
                                 CatchPolicy::allErrors));
  }
  return then_safe(when(settled), queue, [errors] {
    for (const auto& e : *errors) {
      if (e) throw *e;
    }
  });
}

// Stops an encoder and lets the frames it completed while stopping reach the writer queue first. Those
// frames are handed over by blocks that the encoder queues on its worker queue before its stop settles;
// one more step there runs after them, so by then they have been posted to the writer queue, ahead of
// whatever the writer queues next (the end of the segment), and none of them misses its segment.
Promise<void> stopAndDrain(const std::shared_ptr<EncoderProtocol>& encoder) {
  Promise<void> stopped = encoder->stop();
  auto base = std::dynamic_pointer_cast<Encoder>(encoder);
  if (!base) return stopped;
  return then_safe(stopped, base->workerQueue(), [] {});
}

}  // namespace

std::shared_ptr<Mp4AssetWriter> Mp4AssetWriter::make() { return std::shared_ptr<Mp4AssetWriter>(new Mp4AssetWriter()); }

Mp4AssetWriter::Mp4AssetWriter()
    : _writerQueue(makeQueue(kWriterQueueLabel)),
      _opPending(Promise<void>::pending()),
      _segmentEnd(Promise<void>::pending()) {
  _opPending.second.fulfill();
  _segmentEnd.second.fulfill();
}

MediaTime Mp4AssetWriter::movieFragmentInterval() {
  const int32_t seconds = GlobalSettings::getInt32("movieFragmentIntervalSec").value_or(5);
  return MediaTime(int64_t(seconds) * 1000, 1000);
}

std::shared_ptr<Mp4SinkImpl> Mp4AssetWriter::sink() const {
  std::lock_guard lock(_sinkLock);
  return _sink;
}

void Mp4AssetWriter::setSink(std::shared_ptr<Mp4SinkImpl> sink) {
  std::lock_guard lock(_sinkLock);
  _sink = std::move(sink);
}

MediaTime Mp4AssetWriter::duration() const {
  auto s = sink();
  if (!s) return MediaTime(0, 1000);
  MediaTime length = s->duration();
  std::lock_guard lock(_sinkLock);
  for (const auto& [mediaType, end] : _heldEnd) {
    if (end.isValid() && end > length) length = end;
  }
  return length;
}

MediaTime Mp4AssetWriter::saveInterval() const {
  std::lock_guard lock(_sinkLock);
  return _saveInterval;
}

void Mp4AssetWriter::setSaveInterval(const MediaTime& interval) {
  std::lock_guard lock(_sinkLock);
  _saveInterval = interval;
}

std::pair<Promise<void>, Resolver<void>> Mp4AssetWriter::newPending() {
  _opPending = Promise<void>::pending();
  return _opPending;
}

void Mp4AssetWriter::discardOpenedFile() {
  if (auto s = sink()) s->shutdown();
  setSink(nullptr);
  if (_isNewSession && _filePath) {
    BLOG_INFO("removing %s, made by a refused opening", _filePath->c_str());
    removeRecordingFiles();
  }
  _pathClaim.reset();
}

void Mp4AssetWriter::removeRecordingFiles() {
  for (const char* ext : {"", ".metadata", ".mediatypes", ".mediatypes.temp"}) ::unlink((*_filePath + ext).c_str());
}

void Mp4AssetWriter::cleanup() {
  setSink(nullptr);
  _streams.clear();
  _pathClaim.reset();
}

EncoderSampleCallback Mp4AssetWriter::makeSampleHandler(const std::string& fileName, const std::string& mediaType) {
  auto self = shared_from_this();
  return [self, fileName, mediaType](std::optional<Error> error, SampleBufferPtr sample) {
    asyncSafe(self->_writerQueue, [self, fileName, mediaType, error = std::move(error), sample = std::move(sample)] {
      if (error) {
        BLOG_INFO("%s %s", fileName.c_str(), error->localizedDescription().c_str());
        // One input sample the encoder left out (a stray time): reported, and the recording goes on.
        if (sample) {
          if (self->_events) self->_events->onError(*error);
          return;
        }
        self->onSampleFailed(*error);
        return;
      }
      if (!sample) {
        BLOG_ERROR("%s encoded sample is nil!", fileName.c_str());
        return;
      }
      BLOG_INFO("%s encoded sample ts: %s duration: %s", fileName.c_str(),
                secondsText(sample->presentationTimeStamp()).c_str(), secondsText(sample->duration()).c_str());
      if (auto s = self->sink()) {
        s->append(sample);
        const MediaTime end = sample->presentationTimeStamp() + sample->duration();
        std::lock_guard lock(self->_sinkLock);
        auto& held = self->_heldEnd[mediaType];
        if (end.isValid() && (!held.isValid() || held < end)) held = end;
      } else {
        BLOG_INFO("%s sink is not set", fileName.c_str());
      }
    });
  };
}

Promise<MediaTime> Mp4AssetWriter::open(std::shared_ptr<AppEventsDelegate> events, const std::string& urlPath,
                                        std::optional<DictRef> videoSettings, std::optional<DictRef> audioSettings,
                                        const MediaTime& saveInterval) {
  _videoSettings = videoSettings ? std::make_shared<DictRef>(std::move(*videoSettings)) : nullptr;
  _audioSettings = audioSettings ? std::make_shared<DictRef>(std::move(*audioSettings)) : nullptr;
  BLOG_INFO("file: %s saveInterval: %s videoSettings %s audioSettings %s", urlPath.c_str(),
            secondsText(saveInterval).c_str(), describe(_videoSettings).c_str(), describe(_audioSettings).c_str());
  const std::string fileName = lastPathComponent(urlPath);
  EncoderSampleCallback audioHandler = makeSampleHandler(fileName, AVMediaTypeAudio);
  EncoderSampleCallback videoHandler = makeSampleHandler(fileName, AVMediaTypeVideo);
  auto self = shared_from_this();

  auto step1 = then_safe(Promise<void>::fulfilled(), _writerQueue, [self, events, fileName, handler = audioHandler] {
    if (!self->_videoSettings && !self->_audioSettings) {
      throw writerError("either video or audio settings should be present", kOpenFunction, __LINE__);
    }
    self->_events = events;
    if (!self->_audioSettings) {
      BLOG_ERROR("audioSettings are missing - no audio stream will be created");
      return;
    }
    auto audio = AudioEncoder::make(fileName, self->_audioSettings, handler);
    self->_streams[AVMediaTypeAudio] = audio;
    self->_audioSettings->updateValue(Value(audio->currentOutputBitratePerChannel()), AVEncoderBitRatePerChannelKey);
  });
  auto step2 = then_safe(step1, _writerQueue, [self, urlPath, saveInterval]() -> Promise<MediaTime> {
    if (self->sink()) throw writerError("mp4sink already initialized", kOpenFunction, __LINE__);
    return self->openFileSink(urlPath, saveInterval);
  });
  return then_safe(step2, _writerQueue, [self, fileName, handler = videoHandler](MediaTime length) {
    if (!self->_videoSettings) {
      BLOG_ERROR("videoSettings are missing - no video stream will be created");
      return length;
    }
    if (auto s = self->sink()) {
      std::optional<Value> stored = s->getStreamPropertiesForType(AVMediaTypeVideo);
      Value props = self->_videoSettings->get(AVVideoCompressionPropertiesKey);
      if (stored && stored->is_object() && props.is_object()) {
        for (auto it = stored->begin(); it != stored->end(); ++it) props[it.key()] = it.value();
        self->_videoSettings->updateValue(props, AVVideoCompressionPropertiesKey);
      }
    }
    try {
      self->_streams[AVMediaTypeVideo] = VideoEncoder::make(fileName, self->_videoSettings, handler);
    } catch (...) {
      self->discardOpenedFile();
      throw;
    }
    BLOG_DEBUG("_videoSettings=%s", describe(self->_videoSettings).c_str());
    return length;
  });
}

Promise<MediaTime> Mp4AssetWriter::openFileSink(const std::string& urlPath, const MediaTime& saveInterval) {
  BLOG_INFO("%s", "");
  auto self = shared_from_this();
  return then_safe(Promise<void>::fulfilled(), _writerQueue, [self, urlPath, saveInterval]() {
    return promise_execute_safe<MediaTime>([self, urlPath, saveInterval](Resolver<MediaTime> resolver) {
      if (pathHoldsNul(urlPath))
        throw writerError(kPathHoldsNulText, "openFileSink(_:urlPath:saveInterval:)", __LINE__);
      // Two writers of one file would write their samples over each other's.
      self->_pathClaim = Mp4PathClaim::tryClaim(urlPath);
      if (!self->_pathClaim) {
        throw writerError(pathInUseText(urlPath), "openFileSink(_:urlPath:saveInterval:)", __LINE__);
      }
      const bool exists = fileExists(urlPath);
      self->_filePath = urlPath;
      self->setSaveInterval(saveInterval);
      self->_isNewSession = !exists;
      int64_t countdown = 3;
      if (auto thumb = GlobalSettings::getDict("thumbnail")) {
        auto it = thumb->find("minimumFrameIndex");
        if (it != thumb->end()) countdown = asInt64(*it).value_or(3);
      }
      self->_frameToThumb = countdown;
      // Whole milliseconds; an interval that has none (negative, infinite, not a number) saves at every
      // sample rather than never.
      const double ms = saveInterval.seconds() * 1000.0;
      const uint32_t saveMsec = std::isfinite(ms) && ms > 0 ? static_cast<uint32_t>(std::min(ms, 4294967295.0)) : 0;
      auto sinkCallback = [self, resolver](const std::optional<Error>& error, uint64_t durationMsec) {
        asyncSafe(self->_writerQueue, [self, resolver, error, durationMsec] {
          if (!error) {
            resolver.fulfill(MediaTime(static_cast<int64_t>(durationMsec), 1000));
            return;
          }
          if (auto s = self->sink()) s->shutdown();
          self->cleanup();
          resolver.reject(*error);
        });
      };
      auto created = std::make_shared<Mp4SinkImpl>(
          std::weak_ptr<Mp4WriterEventsDelegate>(self), urlPath,
          exists ? MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST : MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, self->_videoSettings, self->_audioSettings,
          saveMsec, sinkCallback);
      self->setSink(created);
      if (!self->sink()) {
        self->_pathClaim.reset();
        throw writerError("mp4sink failed to create", "openFileSink(_:urlPath:saveInterval:)", __LINE__);
      }
    });
  });
}

Promise<void> Mp4AssetWriter::start(const MediaTime& startTime) {
  BLOG_INFO("%s", secondsText(startTime).c_str());
  auto self = shared_from_this();
  auto step1 = then_safe(Promise<void>::fulfilled(), _writerQueue, [self, startTime] {
    auto s = self->sink();
    if (!s) throw writerError("mp4sink not initialized", "start(_:)", __LINE__);
    // Without a time the encoders cannot place a single frame on the file's time line.
    if (!startTime.isValid() || !startTime.isNumeric()) {
      throw writerError("invalid start time " + secondsText(startTime), "start(_:)", __LINE__);
    }
    if (auto refused = s->start(startTime)) throw *refused;
  });
  return then_safe(step1, _writerQueue, [self, startTime]() -> Promise<void> {
    auto s = self->sink();
    if (!s) throw writerError("mp4sink not initialized", "start(_:)", __LINE__);
    self->newPending();
    self->_segmentEnd = Promise<void>::pending();
    std::optional<MediaTime> sessionDuration = TimeAligner::instance().sessionDurationMax();
    if (!sessionDuration) throw writerError("maxSessionDuration is undefined", "start(_:)", __LINE__);
    // The aligner gives the common end of the recordings side by side (the shortest of them). A track
    // whose last sample reaches past it has that sample cut there (its length is settled by the next
    // sample), so every file's next segment begins at the same point and the files stay in step. A
    // segment never begins inside what a track has settled, though: where the offset lies before a
    // track's last sample, that track's end moves the offset. One offset for all tracks keeps the
    // tracks of this file in step with each other.
    const MediaTime common = *sessionDuration;
    MediaTime offset = common;
    std::map<std::string, MediaTime> trackEnds;
    for (const auto& [mediaType, encoder] : self->_streams) {
      MediaTime settled = s->getStreamDurationForType(mediaType);
      if (!settled.isValid()) {
        BLOG_WARN("failed to retrieve exact track duration");
        settled = MediaTime(0, 1000);
      }
      MediaTime end = settled;
      {
        std::lock_guard lock(self->_sinkLock);
        if (auto held = self->_heldEnd.find(mediaType); held != self->_heldEnd.end() && held->second > end) {
          end = held->second;
        }
      }
      trackEnds[mediaType] = end;
      // The settled length is in whole milliseconds: the last sample starts at most half of one later.
      const bool cutsLastSample = common > settled + kSettledLengthSlack;
      const MediaTime floor = end <= common || cutsLastSample ? common : end;
      if (floor > offset) offset = floor;
    }
    self->_appliedOffset.setValue(offset);
    if (offset != common) {
      BLOG_INFO("segment offset %s raised to %s, the end of what the file holds", secondsText(common).c_str(),
                secondsText(offset).c_str());
    }
    std::map<std::string, MediaTime> trackDurations;
    for (const auto& [mediaType, end] : trackEnds) trackDurations[mediaType] = end < offset ? end : offset;
    std::vector<Promise<void>> starts;
    for (auto& [mediaType, encoder] : self->_streams) {
      const MediaTime& trackDuration = trackDurations[mediaType];
      BLOG_INFO("stream %s starttime %s stream_dur %s prev_segment_dur %s", mediaType.c_str(),
                secondsText(startTime).c_str(), secondsText(trackDuration).c_str(), secondsText(offset).c_str());
      starts.push_back(encoder->start(startTime, offset, trackDuration));
    }
    return joinAll(starts);
  });
}

void Mp4AssetWriter::append(const SampleBufferPtr& sample, const std::string& mediaType) {
  auto self = shared_from_this();
  asyncSafe(_writerQueue, [self, sample, mediaType] {
    BLOG_DEBUG("append %s", mediaType.c_str());
    auto it = self->_streams.find(mediaType);
    if (it == self->_streams.end()) {
      BLOG_WARN("encoder not initialized");
      return;
    }
    if (self->_frameToThumb >= 0) --self->_frameToThumb;
    if (self->_isNewSession && mediaType == AVMediaTypeVideo && !self->_thumbCreate.isPending() &&
        self->_frameToThumb < 0) {
      auto exported = self->exportThumb(sample);
      self->_thumbCreate = always_safe(
          catch_safe(exported, [](const Error& e) { BLOG_WARN("failed to create thumb - %s", e.localizedDescription().c_str()); },
                     self->_writerQueue, CatchPolicy::allErrors),
          [self] { self->_isNewSession = false; }, self->_writerQueue);
    }
    it->second->append(sample);
  });
}

Promise<void> Mp4AssetWriter::exportThumb(const SampleBufferPtr& sample) {
  BLOG_INFO("%s", "");
  if (!_filePath) return Promise<void>::rejected(writerError("save path not specified", "exportThumb(_:)", __LINE__));
  const std::string path = Mp4FileHelper::createThumbURLFromFilePath(*_filePath);
  // A recording named like its thumbnail (x.jpg) would be overwritten by it.
  if (path == *_filePath) {
    return Promise<void>::rejected(
        writerError("thumbnail path is the recording's own path " + path, "exportThumb(_:)", __LINE__));
  }
  return Mp4FileHelper::saveThumbFromSample(sample, path);
}

Promise<void> Mp4AssetWriter::stop() {
  BLOG_INFO("%s", "");
  auto self = shared_from_this();
  auto step1 = then_safe(Promise<void>::fulfilled(), _writerQueue, [self]() -> Promise<void> {
    std::vector<Promise<void>> stops;
    for (auto& [mediaType, encoder] : self->_streams) stops.push_back(stopAndDrain(encoder));
    return joinAll(stops);
  });
  return then_safe(step1, _writerQueue, [self]() -> Promise<void> {
    auto s = self->sink();
    if (!s) throw writerError("mp4sink not initialized", "stop()", __LINE__);
    if (auto refused = s->stop()) throw *refused;
    // Settles once the sink has ended the segment, even when an error about one sample failed the
    // operation before: the next start must not find the sink still writing this segment out.
    return joinSettled({self->_opPending.first, self->_thumbCreate, self->_segmentEnd.first}, self->_writerQueue);
  });
}

Promise<void> Mp4AssetWriter::finalize(const std::optional<Value>& info) {
  BLOG_INFO("%s", "");
  auto self = shared_from_this();
  const std::string text = infoText(info);
  return then_safe(Promise<void>::fulfilled(), _writerQueue, [self, text]() -> Promise<void> {
    auto s = self->sink();
    if (!s) throw writerError("mp4sink not initialized", "finalize(_:)", __LINE__);
    // A refused finalisation settles nothing later: it is rejected here, and the pending operation
    // that a stop joins stays the one before.
    if (auto refused = s->finalize(text)) throw *refused;
    auto pending = self->newPending();
    return pending.first;
  });
}

Promise<void> Mp4AssetWriter::shutdown() {
  BLOG_INFO("%s", "");
  auto self = shared_from_this();
  // Whether this shut-down closed the file (a second one finds no sink).
  auto closedFile = std::make_shared<bool>(false);
  auto sinkDown = then_safe(Promise<void>::fulfilled(), _writerQueue, [self, closedFile] {
    if (auto s = self->sink()) {
      s->shutdown();
      *closedFile = true;
    }
  });
  // The encoders go down whatever the sink's shut-down gave: each holds the writer through its sample
  // handler until then.
  auto afterSink = catch_safe(sinkDown, [](const Error&) {}, _writerQueue, CatchPolicy::allErrors);
  auto encodersDown = then_safe(afterSink, _writerQueue, [self]() -> Promise<void> {
    std::vector<Promise<void>> downs;
    for (auto& [mediaType, encoder] : self->_streams) downs.push_back(encoder->shutdown());
    return joinSettled(downs, self->_writerQueue);
  });
  // The sink's failure first, then the first encoder's. A file without a sample is no recording (a
  // player shows nothing, recovery refuses it): it goes before another writer may take the path.
  return always_safe(
      joinSettled({sinkDown, encodersDown}, _writerQueue),
      [self, closedFile] {
        if (*closedFile && self->_filePath && DataFileHoldsNoSample(*self->_filePath)) {
          BLOG_INFO("removing %s: nothing was written to it", self->_filePath->c_str());
          self->removeRecordingFiles();
        }
        self->cleanup();
      },
      _writerQueue);
}

Promise<void> Mp4AssetWriter::recover(std::shared_ptr<AppEventsDelegate>, const std::string& filename,
                                      const std::optional<Value>& info) {
  const std::string text = infoText(info);
  return then_safe(Promise<void>::fulfilled(), DispatchQueue::global(), [filename, text] {
    if (pathHoldsNul(filename)) throw writerError(kPathHoldsNulText, "recover(_:filename:with:)", __LINE__);
    // Closing a file that a recording still writes would mix its index with later samples.
    auto claim = Mp4PathClaim::tryClaim(filename);
    if (!claim) throw writerError(pathInUseText(filename), "recover(_:filename:with:)", __LINE__);
    std::optional<Error> error;
    if (!Mp4SinkImpl::recover(filename, text, error)) {
      throw error.value_or(EngineError::unspecified("recovery failed"));
    }
  });
}

void Mp4AssetWriter::onSuccess(std::optional<Value> result) {
  if (_events) _events->onSuccess(std::move(result));
}

void Mp4AssetWriter::onError(const Error& error) {
  // The sink's own failure: it may never end the segment, so nothing waits for that any longer.
  _segmentEnd.second.reject(error);
  onSampleFailed(error);
}

void Mp4AssetWriter::onSampleRefused(const Error& error) { onSampleFailed(error); }

void Mp4AssetWriter::onSampleFailed(const Error& error) {
  _opPending.second.reject(error);
  if (_events) _events->onError(error);
}

void Mp4AssetWriter::onRaiseEvent(const std::string& name, const Value& data) {
  if (_events) _events->onRaiseEvent(name, data);
}

void Mp4AssetWriter::onShutdown() {
  if (_events) _events->onShutdown();
}

void Mp4AssetWriter::queueAsyncOperation(std::function<void()> operation) {
  asyncSafe(_writerQueue, std::move(operation));
}

void Mp4AssetWriter::onEndOfSegment() {
  BLOG_INFO("%s", "");
  _opPending.second.fulfill();
  _segmentEnd.second.fulfill();
}

void Mp4AssetWriter::onFinalize() {
  BLOG_INFO("%s", "");
  // A finalised file is complete: nothing of this writer goes into it any more.
  _pathClaim.reset();
  _opPending.second.fulfill();
  _segmentEnd.second.fulfill();
}

}  // namespace brevant
