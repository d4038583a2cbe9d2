// The common base of the recording's encoders: a private serial queue for all of an encoder's work,
// the segment bookkeeping of start and stop, the translation of input times onto the recording's time
// line, the gap limit and the one place where a failed sample is reported.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Error.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/SampleBuffer.h"
#include "Platform/Promise/Promise.h"

namespace brevant {

// Where encoded samples (none, sample) and failed samples (error, none) go, and an input sample the
// encoder refused by itself while its stream goes on (error, that input sample); always called on the
// encoder's worker queue, one call at a time.
using EncoderSampleCallback = std::function<void(std::optional<Error>, SampleBufferPtr)>;

// How the recording writer drives an encoder. Every operation may be called from any thread; it only
// logs and queues a step on the encoder's own queue.
class EncoderProtocol {
 public:
  virtual ~EncoderProtocol() = default;
  // Queues the sample and returns at once; nothing is reported to the caller.
  virtual void append(SampleBufferPtr sample) = 0;
  virtual Promise<void> start(MediaTime startTime, MediaTime sessionDuration, MediaTime streamDuration) = 0;
  virtual Promise<void> stop() = 0;
  virtual Promise<void> shutdown() = 0;
};

// Lives on its worker queue: every mutable field is read and written only there (the public operations
// may be called from any thread; the field accessors only from the worker queue). Subclasses override
// the handle* hooks and getDerivedType(). An encoder must be owned by a std::shared_ptr (make it with
// std::make_shared): each queued step holds the encoder until it has run.
class Encoder : public EncoderProtocol, public std::enable_shared_from_this<Encoder> {
 public:
  ~Encoder() override = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Field accessors (worker queue only).
  const std::optional<MediaTime>& startTime() const { return _startTime; }
  void setStartTime(std::optional<MediaTime> t) { _startTime = t; }
  const MediaTime& sessionDuration() const { return _sessionDuration; }
  void setSessionDuration(const MediaTime& t) { _sessionDuration = t; }
  const MediaTime& lastInputSampleTime() const { return _lastInputSampleTime; }
  void setLastInputSampleTime(const MediaTime& t) { _lastInputSampleTime = t; }
  const EncoderSampleCallback& sampleCallback() const { return _sampleCallback; }
  void setSampleCallback(EncoderSampleCallback cb) { _sampleCallback = std::move(cb); }

  // Fixed at creation; any thread.
  const std::string& name() const { return _name; }
  const DispatchQueuePtr& workerQueue() const { return _workerQueue; }

  // The longest gap a subclass may fill with padding: "maxPaddedDurationSec" of the global settings,
  // read at every call (5.0 s when absent or not a number), at timescale 1000.
  virtual MediaTime maxAllowedPadding() const;
  // The media word of the translation log line: empty here, "video" / "audio" in the subclasses.
  virtual std::string getDerivedType() const;

  // Subclass hooks, run on the worker queue; the base's throw "not implemented".
  virtual void handleStart();
  virtual void handleStop();
  virtual void handleAppend(const SampleBufferPtr& sample, const MediaTime& time);
  virtual void handleShutdown();

  // A new segment: sets _sessionDuration, _startTime and _lastInputSampleTime (= streamDuration, the
  // length the track already has in the file), then handleStart(); rejected with its error.
  Promise<void> start(MediaTime startTime, MediaTime sessionDuration, MediaTime streamDuration) override;
  // Empties _startTime, then handleStop().
  Promise<void> stop() override;
  // Empties _sampleCallback, then handleShutdown().
  Promise<void> shutdown() override;
  // Debug line: name, user, name, " ts ", pts, " dur ", duration, " jitter ", now - pts (seconds).
  virtual void addSampleDiagnostics(const SampleBufferPtr& sample, const std::string& user = "");
  void append(SampleBufferPtr sample) override;
  // (pts - _startTime) + _sessionDuration; throws "start not called" without a start time.
  virtual MediaTime translateSampleTime(const MediaTime& pts);

 protected:
  // The worker queue is labelled "com.tesmora.brevant.encoder." + name.
  Encoder(std::string name, EncoderSampleCallback sampleCallback);

  // The append step, on the worker queue.
  void appendStep(const SampleBufferPtr& sample);

  // Set by handleAppend for a sample that has no place on the recording's time line (before its
  // start): the end of the input then stays where it was.
  bool _sampleOffTimeLine = false;

  const DispatchQueuePtr _workerQueue;
  std::optional<MediaTime> _startTime;
  MediaTime _sessionDuration = MediaTime::zero();
  // File time at which the last accepted input sample ends; after a start, the stream's duration.
  MediaTime _lastInputSampleTime = MediaTime::zero();
  EncoderSampleCallback _sampleCallback;
  const std::string _name;
};

using EncoderPtr = std::shared_ptr<Encoder>;

}  // namespace brevant
