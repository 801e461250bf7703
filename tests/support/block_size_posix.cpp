// SPDX-License-Identifier: MIT
#include "support/block_size.hpp"

#include <malloc.h>

namespace vicfit::testing {

// A null block gives 0; any other must be live from malloc.
std::size_t usable_bytes(void* block) { return ::malloc_usable_size(block); }

}  // namespace vicfit::testing
