// Internals shared by the dispatch and promise code of the platform layer.
#pragma once

#include <memory>

#include "Platform/Dispatch/DispatchQueue.h"

namespace brevant::detail {

// asyncAfter without holding the queue until the deadline: the block is dropped if the queue is gone
// by then.
void asyncAfterWeak(std::weak_ptr<DispatchQueue> queue, DispatchQueue::Clock::time_point deadline,
                    DispatchQueue::Block block);

// Reports on stderr an error that cannot travel further (a block's escaping exception, a stray resume).
void reportDropped(const char* where, const char* what) noexcept;

}  // namespace brevant::detail
