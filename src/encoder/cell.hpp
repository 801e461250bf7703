// SPDX-License-Identifier: MIT
// The cell trial encoder: the reference definition of how the colour search
// rates one 8 x 16 cell under one cell code and one choice of colours.
//
// Each line is encoded from the top. Every pixel's target is its linear
// source value plus the error carried straight down its own column, clamped
// to 0..65535; it takes the nearest candidate colour (a high-resolution pixel
// alone, a multicolour pair of two pixels together by the sum of their two
// distances), ties going to the earlier candidate. Its error, target minus
// colour, is carried to the pixel below. The cell error is the sum of the
// chosen distances. A commit call also hands the carry on to the next cell.
#pragma once

#include <array>
#include <cstdint>

#include "encoder/screen.hpp"
#include "image/image.hpp"

namespace vicfit {

// Error carried down each of the 8 pixel columns of a strip, R, G, B.
using CellCarry = std::array<std::array<std::int32_t, 3>, cell_width>;

// Largest-value starting points of the searches: above anything reachable.
inline constexpr double pixel_search_start = 4294967296000.0;        // 1000 * 2^32
inline constexpr double pair_search_start = 8589934592000.0;         // 1000 * 2^33
inline constexpr double cell_search_start = 549755813888000.0;       // 1000 * 2^39
inline constexpr double picture_search_start = 343047627866112000.0;  // 624 * 1000 * 2^39

struct CellPlace {
    int y;  // top line: 0, 16, ..., 400
    int x;  // strip column: 0, 8, ..., 184
};

// Encodes the cell at `place` under `code`, writing its 16 bitmap bytes and
// 128 preview pixels, and returns the cell error. In commit mode (trial
// false) the carry left by the cell's last line is written back to `carry`.
double encode_cell(CellPlace place, int code, GlobalColours colours, CellCarry& carry, bool trial,
                   const LinearRaster source, ScreenImage screen, Image& preview);

// The target of one channel: source plus carry, clamped to the linear scale.
[[nodiscard]] constexpr std::int32_t clamp_linear(std::int32_t value) {
    return value < 0 ? 0 : (value > 65535 ? 65535 : value);
}

}  // namespace vicfit
