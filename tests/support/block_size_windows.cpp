// SPDX-License-Identifier: MIT
#include "support/block_size.hpp"

#include <malloc.h>

namespace vicfit::testing {

std::size_t usable_bytes(void* block) { return ::_msize(block); }

}  // namespace vicfit::testing
