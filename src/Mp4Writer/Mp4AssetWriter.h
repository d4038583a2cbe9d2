// The recording writer: one MP4 file, with one encoder per media type in front of the crash-safe sink.
//
// Created and opened by the capture session; every step of its operations, the handling of encoded
// samples and every unit of work of its sink run on its own serial writer queue. The operations may be
// called from any thread; their promises settle on the writer queue.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Mp4Writer/Encoders/EncoderCommon.h"
#include "Mp4Writer/Mp4PathClaim.h"
#include "Mp4Writer/Mp4SinkImpl.h"
#include "Mp4Writer/Mp4WriterEventsDelegate.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/SampleBuffer.h"
#include "Platform/Promise/Promise.h"
#include "Platform/Value.h"
#include "Utils/Atomic.h"
#include "Utils/DictRef.h"

namespace brevant {

class Mp4AssetWriter : public Mp4WriterEventsDelegate, public std::enable_shared_from_this<Mp4AssetWriter> {
 public:
  static std::shared_ptr<Mp4AssetWriter> make();
  ~Mp4AssetWriter() override = default;

  // The save interval of recordings: "movieFragmentIntervalSec" (whole seconds, 5 by default) with
  // timescale 1000.
  static MediaTime movieFragmentInterval();

  // Creates or continues the file; fulfilled with the length the file already had (timescale 1000).
  // A path that holds a NUL byte, or names a file that another live writer of this process holds, is
  // refused before anything is made. The writer holds its file until it is over: finalised, shut down,
  // or its opening failed.
  Promise<MediaTime> open(std::shared_ptr<AppEventsDelegate> events, const std::string& urlPath,
                          std::optional<DictRef> videoSettings, std::optional<DictRef> audioSettings,
                          const MediaTime& saveInterval);
  // Where the file ends on its time line: the longest track already in it (timescale 1000), or the end
  // of the last sample handed to the sink when that reaches further (the sink counts a track's last
  // sample only once the next one settles its length). Zero without a sink. Any thread.
  MediaTime duration() const;
  // Any thread.
  MediaTime saveInterval() const;
  void setSaveInterval(const MediaTime& interval);

  // A new segment from `startTime` (capture clock). It goes on the file's time line at the aligner's
  // offset, the common end of the recordings made side by side: a track whose last sample reaches past
  // it has that sample cut there; a track that already holds more (a sample before the offset is
  // settled) moves the offset to its end.
  Promise<void> start(const MediaTime& startTime);
  // Where the latest segment begins on the file's time line: the offset its start applied (timescale of
  // the aligner's durations); zero before the first start. Any thread.
  MediaTime appliedOffset() const { return _appliedOffset.value(); }
  // Queues a captured sample for the encoder of its media type (AVMediaTypeVideo / AVMediaTypeAudio).
  void append(const SampleBufferPtr& sample, const std::string& mediaType);
  // Closes the segment once every frame the encoders hold has reached the sink; rejected with an
  // error the sink or an encoder reported since the start. A failed thumbnail does not fail it.
  Promise<void> stop();
  // Writes the index with the information as compact JSON ("{}" without).
  Promise<void> finalize(const std::optional<Value>& info);
  // Shuts the sink and then every encoder down (the encoders whatever the sink gave), drops them and
  // reports the first failure. The file is left recoverable; a file that holds no sample (nothing was
  // ever written to it, by this writer or before) is removed with its side files.
  Promise<void> shutdown();

  // Closes an interrupted file from its side files with the information as its text ("{}" without).
  // Refused for a file that a live writer holds.
  static Promise<void> recover(std::shared_ptr<AppEventsDelegate> events, const std::string& filename,
                               const std::optional<Value>& info);

  // AppEventsDelegate: forwarded to the events delegate.
  void onSuccess(std::optional<Value> result) override;
  void onError(const Error& error) override;
  void onRaiseEvent(const std::string& name, const Value& data) override;
  void onShutdown() override;
  // Mp4WriterEventsDelegate: the sink's work and reports.
  void queueAsyncOperation(std::function<void()> operation) override;
  void onEndOfSegment() override;
  void onFinalize() override;
  void onSampleRefused(const Error& error) override;

  const DispatchQueuePtr& writerQueue() const { return _writerQueue; }

 private:
  Mp4AssetWriter();

  Promise<MediaTime> openFileSink(const std::string& urlPath, const MediaTime& saveInterval);
  Promise<void> exportThumb(const SampleBufferPtr& sample);
  EncoderSampleCallback makeSampleHandler(const std::string& fileName, const std::string& mediaType);
  void cleanup();
  // Shuts the sink down after a failed opening and removes the files when this opening created them.
  void discardOpenedFile();
  // The data file and its side files.
  void removeRecordingFiles();
  std::shared_ptr<Mp4SinkImpl> sink() const;
  void setSink(std::shared_ptr<Mp4SinkImpl> sink);
  std::pair<Promise<void>, Resolver<void>> newPending();
  // A sample failed in an encoder or was refused by the sink: the operation in progress fails, the sink
  // goes on and still ends its segment.
  void onSampleFailed(const Error& error);

  const DispatchQueuePtr _writerQueue;
  // Guards _sink, _saveInterval and _heldEnd, which callers read on their own threads while the
  // writer queue may be setting them.
  mutable std::mutex _sinkLock;
  std::shared_ptr<Mp4SinkImpl> _sink;
  std::map<std::string, std::shared_ptr<EncoderProtocol>> _streams;
  MediaTime _saveInterval = MediaTime::invalid();
  std::shared_ptr<AppEventsDelegate> _events;
  std::pair<Promise<void>, Resolver<void>> _opPending;
  // Settled when the sink has written the segment out (or failed): an error about one sample rejects
  // _opPending at once, but a stop still waits for this before a new segment may start.
  std::pair<Promise<void>, Resolver<void>> _segmentEnd;
  bool _isNewSession = false;
  int64_t _frameToThumb = 0;
  std::optional<std::string> _filePath;
  // Held from the opening until the writer is over (writer queue).
  std::unique_ptr<Mp4PathClaim> _pathClaim;
  Promise<void> _thumbCreate = Promise<void>::fulfilled();
  DictRefPtr _videoSettings;
  DictRefPtr _audioSettings;
  // Per media type, where the last encoded sample handed to the sink ends on the file's time line.
  std::map<std::string, MediaTime> _heldEnd;
  Atomic<MediaTime> _appliedOffset{MediaTime(0, 1000)};
};

}  // namespace brevant
