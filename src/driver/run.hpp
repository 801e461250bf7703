// SPDX-License-Identifier: MIT
// One run of the converter:
//
//   vicfit SOURCE PREVIEW PROGRAM
//
// loads SOURCE.pgm, SOURCE.ppm or SOURCE.pfm (the first whose magic matches),
// accepts only a 192 x 416 "P6" picture, searches the colours and cell codes,
// renders the bitmap, writes PREVIEW.ppm and then the 10610-byte program file
// PROGRAM under its name unchanged, each replaced whole or not at all. Progress
// goes to standard error; nothing else is ever printed. Returns the exit
// status: 0 on success, 1 on any failure (wrong argument count, no acceptable
// picture, an output that is the source or the other output, exhausted
// memory, a program file that cannot be opened or written completely).
#pragma once

#include "encoder/search.hpp"

namespace vicfit {

// `path` picks how the search computes its trials; every path gives the
// same bytes.
[[nodiscard]] int run(int argc, const char* const* argv, SearchPath path);

}  // namespace vicfit
