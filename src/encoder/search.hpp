// The colour choice search. For each of the 16 x 8 x 16 choices of bck, brd
// and aux, every cell of every strip takes the cell code with the smallest
// trial cell error (the lowest code on a tie), strips left to right and cells
// top to bottom, each cell starting from the carry its chosen neighbour above
// left; the picture error sums the chosen cell errors in that order. The
// choice with the smallest picture error wins (the first met on a tie), each
// improvement is reported, and the winner is evaluated once more so that the
// screen holds its cell codes.
#pragma once

#include "encoder/screen.hpp"
#include "image/image.hpp"

namespace vicfit {

// Stores the best code of every cell in the screen and returns the picture
// error; writes bitmap bytes and preview pixels of the committed encoding.
double choose_cell_codes(GlobalColours colours, const LinearRaster source, ScreenImage screen, Image& preview);

// Returns the winning colours and leaves their cell codes in the screen.
// Prints "bck=%d, brd=%d, aux=%d; error=%f\n" on each strict improvement.
GlobalColours search_global_colours(const LinearRaster source, ScreenImage screen, Image& preview);

}  // namespace vicfit
