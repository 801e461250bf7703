// SPDX-License-Identifier: MIT
#include "support/counting_heap.hpp"

#include <cstdlib>

#include "image/heap.hpp"

namespace {

std::size_t live = 0;
long made = 0;
long failing = -1;

}  // namespace

namespace vicfit {

void* heap_alloc(std::size_t bytes) {
    // Refused requests count too, so after fail_allocation(2) the third request fails and the
    // fourth goes through again.
    if (made++ == failing) return nullptr;
    // malloc(0) may return null, which would look like a refused request.
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block != nullptr) ++live;
    return block;
}

void heap_release(void* block) {
    if (block == nullptr) return;
    --live;
    std::free(block);
}

}  // namespace vicfit

namespace vicfit::testing {

std::size_t live_blocks() { return live; }

void fail_allocation(long k) {
    // live is left alone, so blocks already handed out still balance.
    failing = k;
    made = 0;
}

long allocations_made() { return made; }

}  // namespace vicfit::testing
