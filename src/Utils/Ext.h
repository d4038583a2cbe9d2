// Small helpers used across the engine: the engine's serial queues, running a block while a queue is
// held, seconds as log text, and questions asked of a video format. None keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Media/FormatDescription.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/NumberText.h"

namespace brevant {

// A new serial queue with user-initiated priority: every private queue of the engine is made here.
DispatchQueuePtr makeQueue(const std::string& label);

// Runs `fn` on the calling thread while `queue` is suspended (it starts no further block), resuming it on
// every way out, also when fn throws. A block the queue is running at the moment of the call is not
// waited for, and calling this on the queue's own thread is fine.
template <class F>
auto ssync(const DispatchQueuePtr& queue, F&& fn) -> std::invoke_result_t<F&> {
  struct Resume {
    DispatchQueue* q;
    ~Resume() { q->resume(); }
  };
  queue->suspend();
  Resume resume{queue.get()};
  return std::forward<F>(fn)();
}

// When called on the main queue runs fn at once, otherwise runs it synchronously on `queue`; an
// exception of fn reaches the caller in both cases.
void syncMain(const DispatchQueuePtr& queue, const std::function<void()>& fn);

// A file path taken relative to a base folder: an absolute path stays as it is.
std::string relFilePath(const std::string& path, const std::string& base);

// True for the compressed camera formats 'dmb1', 'jpeg' and 'mjpg', in any mix of cases.
bool isCompressedVideo(uint32_t subType);
// "interlaced" unless the field-count extension is absent, not an integer or 1 ("progressive").
std::string interlacedSring(const FormatDescription& format);
bool isCompressed(const FormatDescription& format);

}  // namespace brevant
