// SPDX-License-Identifier: MIT
// How many bytes a block from malloc really holds, from the C library's own
// books: at least as many as were asked for.
#pragma once

#include <cstddef>

namespace vicfit::testing {

[[nodiscard]] std::size_t usable_bytes(void* block);

}  // namespace vicfit::testing
