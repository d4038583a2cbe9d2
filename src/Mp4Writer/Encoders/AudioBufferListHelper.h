// Lends the PCM of one audio sample buffer to a body as an AudioBufferList, without copying the audio,
// optionally preceded by a list of silence. Used only on the audio encoder's worker queue; not safe for
// concurrent use, and a body must not use the same instance again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Platform/Codec/AudioConverter.h"
#include "Platform/Media/SampleBuffer.h"

namespace brevant {

class AudioBufferListHelper {
 public:
  AudioBufferListHelper() = default;

  // With pad > 0 the body first runs on a list in the sample's own layout whose every buffer points at
  // the same pad zero bytes (its result is dropped; a failure ends the call), then on the sample's own
  // list. Returns the result of the last run. The pointers are valid only during each run of the body.
  template <class F>
  auto withUnsafeABL(const SampleBufferPtr& sample, int64_t pad, F&& body)
      -> std::invoke_result_t<F&, AudioBufferList*> {
    using R = std::invoke_result_t<F&, AudioBufferList*>;
    const size_t size = prepare(sample);
    if (pad > 0) {
      std::vector<uint8_t> zeros = silenceInto(sample, size, pad);
      invokeWithABL(body);
    }
    BlockBufferPtr block = fetch(sample, size);
    if constexpr (std::is_void_v<R>) {
      invokeWithABL(body);
    } else {
      return invokeWithABL(body);
    }
  }

  // Runs the body once on the storage viewed as an AudioBufferList.
  template <class F>
  auto invokeWithABL(F&& body) -> std::invoke_result_t<F&, AudioBufferList*> {
    return body(list());
  }

  // Byte size of the list storage (it only grows).
  size_t storageSize() const { return _buffer.size(); }

 private:
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(_buffer.data()); }
  // Size query and growth; returns the byte size of the sample's list.
  size_t prepare(const SampleBufferPtr& sample);
  // Writes the sample's list into the storage; the returned block holds the data its pointers name.
  BlockBufferPtr fetch(const SampleBufferPtr& sample, size_t size);
  // Writes the sample's layout with every buffer pointing at the returned zero bytes.
  std::vector<uint8_t> silenceInto(const SampleBufferPtr& sample, size_t size, int64_t pad);

  // Heap storage from operator new is aligned for any fundamental type, so for an AudioBufferList.
  std::vector<uint8_t> _buffer;
};

}  // namespace brevant
