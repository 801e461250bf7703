// SPDX-License-Identifier: MIT
#include "encoder/progress.hpp"

#include <cstdio>

namespace vicfit {

namespace {

void print_started(void*) { std::fprintf(stderr, "Starting ...\n"); }

void print_improved(void*, GlobalColours colours, double error) {
    std::fprintf(stderr, "bck=%d, brd=%d, aux=%d; error=%f\n", colours.bck, colours.brd, colours.aux, error);
}

void print_line(void*, int y) { std::fprintf(stderr, "Line %d ...\n", y); }

}  // namespace

// Because searched is null and search_choice_range tests that pointer before calling, the count of
// choices done prints nothing. The context can be null since none of these functions reads it.
const Progress printed_progress{nullptr, print_started, print_improved, nullptr, print_line};

}  // namespace vicfit
