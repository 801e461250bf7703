// SPDX-License-Identifier: MIT
#include "image/heap.hpp"

#include <cstdlib>

namespace vicfit {

// malloc(0) may return null, which callers would take for exhausted memory.
void* heap_alloc(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void heap_release(void* block) { std::free(block); }

}  // namespace vicfit
