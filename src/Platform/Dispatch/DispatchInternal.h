// Internals shared by the dispatch and promise code of the platform layer.
#pragma once

namespace brevant::detail {

// Reports on stderr an error that cannot travel further (a block's escaping exception, a stray resume).
void reportDropped(const char* where, const char* what) noexcept;

}  // namespace brevant::detail
