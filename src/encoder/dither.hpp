// SPDX-License-Identifier: MIT
// The final pass: serpentine Floyd-Steinberg error diffusion in linear light.
//
// Lines run alternately right to left (line 0 first) and left to right, one
// 8-pixel segment (one bitmap byte) at a time, each under the cell code the
// search left. A pixel's value is its source plus its share of the diffused
// error, (E + 8) >> 4 of the sixteenths gathered for it, clamped; it takes the
// nearest candidate, and its error goes 7/16 ahead, 3/16 behind below, 5/16
// below and 1/16 ahead below. The two pixels of a multicolour pair share one
// colour, chosen for both together, the second already carrying 7/16 of the
// first one's error for each candidate.
#pragma once

#include <array>
#include <cstdint>

#include "encoder/progress.hpp"
#include "encoder/screen.hpp"
#include "image/image.hpp"

namespace vicfit {

// Error in sixteenths for columns -1..192: entry i belongs to column i - 1;
// the two end entries are guards that catch what falls off the picture.
using ErrorRow = std::array<std::array<std::int32_t, 3>, picture_width + 2>;

// Renders pixels x..x+7 of line y in direction d (+1 or -1), updating both
// rows, the bitmap byte of strip x / 8 for line y and the 8 preview pixels.
void dither_segment(int y, int x, int d, ErrorRow& current, ErrorRow& next, const LinearRaster source,
                    ScreenImage screen, Image& preview, GlobalColours colours);

// Renders all 416 lines, reporting each line before it.
void dither_picture(const LinearRaster source, ScreenImage screen, Image& preview, GlobalColours colours,
                    const Progress& progress);

}  // namespace vicfit
