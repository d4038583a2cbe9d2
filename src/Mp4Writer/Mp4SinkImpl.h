// The bridge between the recording writer and the sink of its file: platform values (paths, media
// times, sample buffers, dictionaries, error values) in, the sink's status codes turned into errors out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Mp4Writer/Mp4Writer.h"
#include "Mp4Writer/Mp4WriterEventsDelegate.h"
#include "Platform/Error.h"
#include "Platform/Media/MediaSettingsKeys.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/SampleBuffer.h"
#include "Platform/Value.h"
#include "Utils/DictRef.h"

namespace brevant {

class CMp4Sink;

// The media types by which the recording writer names its streams (the platform's four-character
// texts of a format's media type).

// Lives on the recording writer's queue (every method but duration(), which any thread may call).
// Only the sink reference is guarded here; the sink orders its own work under its lock.
class Mp4SinkImpl {
 public:
  // (error or none, the existing file's longest track in milliseconds; 0 on failure or for a new file)
  using Callback = std::function<void(const std::optional<Error>& error, uint64_t durationMsec)>;

  // Creates the sink and reports through `callback` on the calling thread before returning.
  Mp4SinkImpl(std::weak_ptr<Mp4WriterEventsDelegate> events, const std::string& filePath,
              MF_FILE_OPENMODE fileOpenMode, DictRefPtr videoSettings, DictRefPtr audioSettings,
              uint32_t saveIntervalMsec, const Callback& callback);
  ~Mp4SinkImpl();
  Mp4SinkImpl(const Mp4SinkImpl&) = delete;
  Mp4SinkImpl& operator=(const Mp4SinkImpl&) = delete;

  // start, stop and finalize hand back the sink's refusal (an error of the OS-status domain, e.g. -45
  // for an operation its state does not allow); none when it took the operation or there is no sink.
  std::optional<Error> start(const MediaTime& startTime);
  std::optional<Error> stop();
  // Queues an encoded sample on the stream of its media type.
  void append(const SampleBufferPtr& sample);
  // The track's duration (milliseconds, timescale 1000); invalid on any failure.
  MediaTime getStreamDurationForType(const std::string& mediaType);
  // The track's stored encoder properties; none on any failure.
  std::optional<Value> getStreamPropertiesForType(const std::string& mediaType);
  // Finalises with the text as the file's information (empty when none).
  std::optional<Error> finalize(const std::optional<std::string>& text);
  void shutdown();
  // The longest track in milliseconds, timescale 1000; zero without a sink.
  MediaTime getDuration() const;
  MediaTime duration() const { return getDuration(); }

  // Closes an interrupted file from its side files, writing `info` as its information. On failure
  // returns false with `error` of the Cocoa domain carrying the status.
  static bool recover(const std::string& filePath, const std::optional<std::string>& info,
                      std::optional<Error>& error);

  std::shared_ptr<CMp4Sink> sinkForTesting() const { return sink(); }

 private:
  std::shared_ptr<CMp4Sink> sink() const;

  mutable std::mutex m_lock;  // guards m_sink only
  std::shared_ptr<CMp4Sink> m_sink;
};

}  // namespace brevant
