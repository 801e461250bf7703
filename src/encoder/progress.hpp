// SPDX-License-Identifier: MIT
// What a conversion reports while it runs: a plain record of callbacks, each
// of which may be null, all handed the record's context. The command line's
// record (printed_progress) prints the converter's standard-error text:
//   started    "Starting ..."                         the work begins
//   improved   "bck=%d, brd=%d, aux=%d; error=%f"     a colour choice beats the best so far
//   searched   nothing                                so many of the colour_choices are done
//   line       "Line %d ..."                          the final pass starts line y
// The web page's entry reports improved, searched and line to the page's
// scripts under these same names.
#pragma once

#include "encoder/screen.hpp"

namespace vicfit {

inline constexpr int colour_choices = 16 * 8 * 16;

struct Progress {
    void* context;
    void (*started)(void* context);
    void (*improved)(void* context, GlobalColours colours, double error);
    void (*searched)(void* context, int choices_done);
    void (*line)(void* context, int y);
};

// Prints each line above on standard error.
extern const Progress printed_progress;

}  // namespace vicfit
