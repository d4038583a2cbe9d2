// One record stream on one source, at one sample spec. Made and stopped on the owner's thread; samples
// and the error are handed on on the main loop's thread. A source that goes away (the stream may not
// move to another one) ends the stream with one error.
#pragma once

#include <pulse/stream.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Capture/Pulse/PulseMainLoop.h"

namespace brevant {

class PulseRecordStream : public CaptureStream {
 public:
  // Connects the stream (held back until start). Throws PlatformException when there is no server, the
  // description cannot be recorded, or the source does not take the stream. The channels are those of
  // `sourceMap` when it has as many (none remixed), otherwise the server's default order for the count.
  PulseRecordStream(PulseMainLoopPtr loop, std::string sourceName, const AudioStreamBasicDescription& asbd,
                    const pa_channel_map& sourceMap = {});
  ~PulseRecordStream() override;

  void start(CaptureSampleHandler onSample, CaptureErrorHandler onError) override;
  void stop() override;

 private:
  static void onState(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, size_t bytes, void* self);
  void deliver(const uint8_t* data, size_t bytes, size_t pending);
  void skip(size_t bytes);
  void fail(const std::string& why);
  void close();

  const PulseMainLoopPtr _loop;
  const std::string _sourceName;
  AudioStreamBasicDescription _asbd;
  FormatDescriptionPtr _format;
  const int32_t _rate;
  const size_t _frameBytes;

  // Under the loop's lock.
  pa_stream* _stream = nullptr;
  CaptureSampleHandler _onSample;
  CaptureErrorHandler _onError;
  bool _failed = false;
  std::vector<uint8_t> _partial;  // the start of a frame split across reads
  // Presentation times run on from an anchor by whole frames, so that consecutive buffers join; the
  // anchor is taken again when the clock less the latency drifts away from it.
  bool _anchored = false;
  int64_t _anchorFrames = 0;  // on the engine clock, in frames
  int64_t _framesSinceAnchor = 0;
};

}  // namespace brevant
