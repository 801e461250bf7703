// SPDX-License-Identifier: MIT
// The colour choice search. For each of the 16 x 8 x 16 choices of bck, brd
// and aux, every cell of every strip takes the cell code with the smallest
// trial cell error (the lowest code on a tie), strips left to right and cells
// top to bottom, each cell starting from the carry its chosen neighbour above
// left; the picture error sums the chosen cell errors in that order. The
// choice with the smallest picture error wins (the first met on a tie), each
// improvement is reported, and the winner is evaluated once more so that the
// screen holds its cell codes.
//
// Two ways compute the same cell errors: the plain one, which calls the
// reference trial encoder 17 times a cell, and the fast one, which runs all
// 16 trials of a cell in one vector kernel and runs the rare code whose
// decisions that kernel cannot prove again in exact arithmetic.
#pragma once

#include "encoder/progress.hpp"
#include "encoder/screen.hpp"
#include "encoder/trials.hpp"
#include "image/image.hpp"

namespace vicfit {

enum class SearchPath {
    plain,     // the reference trial encoder
    portable,  // the vector kernel as any CPU runs it
    avx2,      // the vector kernel built for AVX2 and FMA (x86-64 only)
    avx512,    // the vector kernel built for AVX-512 (x86-64 only)
};

// Whether this build and CPU can take `path`.
[[nodiscard]] bool search_path_available(SearchPath path);

// The quickest path this CPU can take.
[[nodiscard]] SearchPath fastest_search_path();

// What the search reads: the linear picture, which the plain path reads, and
// the same laid out for the vector kernels, which the fast paths read (unused,
// and may be null, on the plain path).
struct SearchSource {
    LinearRaster linear;
    const float* layout;
};

// Stores the best code of every cell in the screen and returns the picture
// error. The plain path also writes the bitmap bytes and preview pixels of
// its committed encodings; the fast paths write neither, since the final pass
// rewrites them all.
double choose_cell_codes(GlobalColours colours, const SearchSource& source, ScreenImage screen, Image& preview,
                         SearchPath path);

// The kernel that runs the trials of a fast path; null for the plain path and
// for a kernel this build lacks.
[[nodiscard]] CellTrialKernel trial_kernel(SearchPath path);

// choose_cell_codes on a fast path whose trials `kernel` runs.
double choose_cell_codes_with(GlobalColours colours, const float* layout, ScreenImage screen, CellTrialKernel kernel);

// A run of the colour choices in the search's order, first to end - 1.
struct ChoiceRange {
    int first;
    int end;
};

// Choice k of the search's order: bck = k / 128, brd = k / 16 % 8, aux = k % 16.
[[nodiscard]] constexpr GlobalColours choice_colours(int k) { return {k / 128, k / 16 % 8, k % 16}; }

// The first choice of a run with its smallest picture error, and that error
// (bck = brd = aux = 0 and picture_search_start for an empty run).
struct RangeBest {
    GlobalColours colours;
    double error;
};

// Searches the choices of `range` as the whole search does: reports each
// choice that beats every earlier one of the run, and the count of the run's
// choices done after each. Runs that split the search merge into it: a run's
// improvement is one of the whole search where its error is below the best
// of every earlier run, and the whole search's winner is the first run's best
// whose error is below the best of every earlier run. Leaves the screen as
// its last choice left it.
RangeBest search_choice_range(const SearchSource& source, ScreenImage screen, Image& preview, SearchPath path,
                              const Progress& progress, ChoiceRange range);

// Returns the winning colours and leaves their cell codes in the screen.
// Reports each strict improvement, and the count of choices done after each.
GlobalColours search_global_colours(const SearchSource& source, ScreenImage screen, Image& preview, SearchPath path,
                                    const Progress& progress);

}  // namespace vicfit
