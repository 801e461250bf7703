// SPDX-License-Identifier: MIT
// The converter's one door to the heap. Every block the image, colour and
// encoder code owns comes from heap_alloc and goes back through heap_release,
// so that a test build can link its own version and fail the k-th request.
#pragma once

#include <cstddef>

namespace vicfit {

// Returns a block of `bytes` bytes (a non-null block even for 0), or null
// when memory is exhausted.
[[nodiscard]] void* heap_alloc(std::size_t bytes);

// Releases a block from heap_alloc; null is ignored.
void heap_release(void* block);

}  // namespace vicfit
