// SPDX-License-Identifier: MIT
// A heap for tests: counts the blocks it has handed out and not taken back,
// and can be told to refuse the k-th request from now on.
#pragma once

#include <cstddef>

namespace vicfit::testing {

// Blocks handed out and not yet released.
[[nodiscard]] std::size_t live_blocks();

// Makes request number k (0-based, counted from this call) fail; -1 for never.
void fail_allocation(long k);

// Requests made since the last fail_allocation call.
[[nodiscard]] long allocations_made();

}  // namespace vicfit::testing
