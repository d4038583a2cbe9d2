/*
 * Fetches a sample's buffer list in two steps, a size query and then a fill, into storage reused
 * between samples. prepare() must come first, because fetch() and silenceInto() write into the
 * storage it has grown.
 */
#include "Mp4Writer/Encoders/AudioBufferListHelper.h"

#include <limits>

#include "Utils/EngineError.h"

namespace brevant {

namespace {
constexpr const char* kGetListCall = "CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer";
}

size_t AudioBufferListHelper::prepare(const SampleBufferPtr& sample) {
  size_t size = _buffer.size();
  const OSStatus st =
      sampleBufferGetAudioBufferListWithRetainedBlockBuffer(sample.get(), &size, nullptr, size, nullptr);
  if (st != noErr) throw EngineError::osError(kGetListCall, st);
  // A size below the bare header could not even hold mNumberBuffers, which silenceInto() reads.
  if (size < AudioBufferList::byteSize(0))
    throw EngineError::unspecified(std::string(kGetListCall) + ": empty buffer list");
  // Growing discards the old contents and may move the storage, so earlier list pointers end here.
  if (_buffer.size() < size) _buffer.assign(size, 0);
  return size;
}

BlockBufferPtr AudioBufferListHelper::fetch(const SampleBufferPtr& sample, size_t size) {
  BlockBufferPtr block;
  size_t needed = size;
  const OSStatus st = sampleBufferGetAudioBufferListWithRetainedBlockBuffer(sample.get(), &needed, list(),
                                                                            _buffer.size(), &block);
  if (st != noErr) throw EngineError::osError(kGetListCall, st);
  return block;
}

std::vector<uint8_t> AudioBufferListHelper::silenceInto(const SampleBufferPtr& sample, size_t size,
                                                        int64_t pad) {
  // The cast turns a negative pad into a huge value, so this one test refuses it too.
  if (uint64_t(pad) > std::numeric_limits<uint32_t>::max())
    throw EngineError::unspecified("silence of " + std::to_string(pad) + " bytes does not fit a buffer");
  // The layout is this sample's own; its data block is not kept, since no pointer into it is left.
  fetch(sample, size);
  std::vector<uint8_t> zeros(size_t(pad), 0);
  AudioBufferList* l = list();
  for (uint32_t i = 0; i < l->mNumberBuffers; ++i) {
    l->buffer(i).mData = zeros.data();
    l->buffer(i).mDataByteSize = uint32_t(pad);
  }
  // The caller must keep this vector alive while the list is used; returning it leaves its heap
  // block, and so mData, in place.
  return zeros;
}

}  // namespace brevant
