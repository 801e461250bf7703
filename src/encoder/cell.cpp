// SPDX-License-Identifier: MIT
#include "encoder/cell.hpp"

#include "colour/colour.hpp"

namespace vicfit {

// Encodes the cell line by line, with each line's error feeding the targets of the line below. The
// carry is worked on as a copy, so trials of several codes can start from the same state. A trial
// still overwrites the cell's bitmap bytes and preview pixels; only `carry` is spared. Distances
// are measured against palette_linear, which must have been filled beforehand.
double encode_cell(CellPlace place, int code, GlobalColours colours, CellCarry& carry, bool trial,
                   const LinearRaster source, ScreenImage screen, Image& preview) {
    const std::array<int, 4> candidates = candidate_colours(code, colours);
    CellCarry work = carry;
    double error = 0.0;
    for (int i = 0; i < cell_height; ++i) {
        const int y = place.y + i;
        const std::int32_t* line = source[y] + 3 * place.x;
        std::uint8_t* shown = preview.rows[y] + 3 * place.x;

        // Error moves only downwards, so a whole line of targets can be fixed before any colour is
        // chosen. The clamp discards the excess: source 65000 plus carry 2000 becomes 65535, and
        // 1465 is lost.
        std::int32_t target[cell_width][3];
        for (int j = 0; j < cell_width; ++j)
            for (int ch = 0; ch < 3; ++ch) target[j][ch] = clamp_linear(line[3 * j + ch] + work[j][ch]);

        int chosen[cell_width];
        unsigned byte = 0;
        if (!is_multicolour(code)) {
            for (int j = 0; j < cell_width; ++j) {
                double best = pixel_search_start;
                int choice = 0;
                for (int k = 0; k < 2; ++k) {
                    const double distance = colour_distance(target[j], palette_linear[candidates[k]].data());
                    // The strict comparison leaves a tie with the earlier candidate.
                    if (distance < best) {
                        best = distance;
                        choice = k;
                    }
                }
                // The leftmost pixel ends in bit 7: choices 1,0,0,0,0,0,0,1 give 129.
                byte = byte * 2 + static_cast<unsigned>(choice);
                chosen[j] = candidates[choice];
                error += best;
            }
        } else {
            for (int p = 0; p < cell_width / 2; ++p) {
                double best = pair_search_start;
                int choice = 0;
                for (int k = 0; k < 4; ++k) {
                    const std::int32_t* colour = palette_linear[candidates[k]].data();
                    const double distance =
                        colour_distance(target[2 * p], colour) + colour_distance(target[2 * p + 1], colour);
                    if (distance < best) {
                        best = distance;
                        choice = k;
                    }
                }
                // Each pair takes two bits, so after four pairs the leftmost one sits in bits 7
                // and 6.
                byte = byte * 4 + pair_codes[choice];
                chosen[2 * p] = chosen[2 * p + 1] = candidates[choice];
                error += best;
            }
        }
        screen[bitmap_index(place.x, y)] = static_cast<std::uint8_t>(byte);

        for (int j = 0; j < cell_width; ++j) {
            const Rgb8& rgb = palette_rgb[chosen[j]];
            const Linear& colour = palette_linear[chosen[j]];
            for (int ch = 0; ch < 3; ++ch) {
                shown[3 * j + ch] = rgb[ch];
                // Target and colour both lie in 0..65535, so the error stays within 65535 either
                // way and adding it to a source value cannot overflow.
                work[j][ch] = target[j][ch] - colour[ch];
            }
        }
    }
    if (!trial) carry = work;
    return error;
}

}  // namespace vicfit
