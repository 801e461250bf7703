// SPDX-License-Identifier: MIT
#include "encoder/dither.hpp"

#include "colour/colour.hpp"
#include "encoder/cell.hpp"

namespace vicfit {

namespace {

using Entry = std::array<std::int32_t, 3>;

// The value of pixel p on the line: source plus the rounded sixteenths of
// `sixteenths`, clamped. The clamp comes last, so excess error is lost.
Linear pixel_value(const std::int32_t* line, int p, const Entry& sixteenths, const Linear& extra) {
    // Adding 8 before the shift rounds to the nearest whole unit, with halves going up: 24
    // sixteenths give 2, and -24 give -1.
    Linear value;
    for (int ch = 0; ch < 3; ++ch) value[ch] = clamp_linear(line[3 * p + ch] + ((sixteenths[ch] + extra[ch] + 8) >> 4));
    return value;
}

Linear difference(const Linear& a, const Linear& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// Entries stay in undivided sixteenths. As the weights 7, 3, 5 and 1 add up to 16, a pixel's whole
// error is passed on, and rounding waits until pixel_value reads the sum.
void spread(Entry& entry, int weight, const Linear& e) {
    for (int ch = 0; ch < 3; ++ch) entry[ch] += weight * e[ch];
}

void show(Image& preview, int p, int y, int colour) {
    std::uint8_t* pixel = preview.rows[y] + 3 * p;
    for (int ch = 0; ch < 3; ++ch) pixel[ch] = palette_rgb[colour][ch];
}

// Entry of column p in a row.
Entry& at(ErrorRow& row, int p) { return row[static_cast<std::size_t>(p + 1)]; }

constexpr Linear no_extra{0, 0, 0};

}  // namespace

// Reads the cell code from the screen, so the codes must be in place first. Error is pushed ahead
// into `current` beyond the segment's edge, so the segments of a line must be rendered in the
// order of travel `d`.
void dither_segment(int y, int x, int d, ErrorRow& current, ErrorRow& next, const LinearRaster source,
                    ScreenImage screen, Image& preview, GlobalColours colours) {
    const int code = screen[code_index(x, y)];
    const std::array<int, 4> candidates = candidate_colours(code, colours);
    const std::int32_t* line = source[y];
    unsigned byte = 0;

    if (!is_multicolour(code)) {
        for (int k = 0; k < cell_width; ++k) {
            // `k` counts in the order of travel and `offset` from the left edge: with d = -1, k =
            // 0 is the rightmost pixel, offset 7, which lands in bit 0.
            const int offset = d > 0 ? k : cell_width - 1 - k;
            const int p = x + offset;
            const Linear value = pixel_value(line, p, at(current, p), no_extra);
            double best = pixel_search_start;
            int choice = 0;
            for (int i = 0; i < 2; ++i) {
                const double distance = colour_distance(value.data(), palette_linear[candidates[i]].data());
                if (distance < best) {
                    best = distance;
                    choice = i;
                }
            }
            byte |= static_cast<unsigned>(choice) << (7 - offset);
            show(preview, p, y, candidates[choice]);
            const Linear e = difference(value, palette_linear[candidates[choice]]);
            // At the picture's edge p + d is 192 or -1, which falls in a guard entry.
            spread(at(current, p + d), 7, e);
            spread(at(next, p - d), 3, e);
            spread(at(next, p), 5, e);
            spread(at(next, p + d), 1, e);
        }
    } else {
        for (int k = 0; k < cell_width / 2; ++k) {
            // With d = -1 and k = 0 the pair is entered at x + 7 and left at x + 6, so p1 is its
            // right pixel.
            const int first = d > 0 ? 2 * k : cell_width - 1 - 2 * k;
            const int p1 = x + first;
            const int p2 = p1 + d;
            const Linear v1 = pixel_value(line, p1, at(current, p1), no_extra);
            // The second pixel of the pair for candidate colour K: it already
            // carries 7/16 of the first pixel's error against K.
            const auto second = [&](const Linear& e1) {
                // The first pixel's share is passed as an extra instead of being added to
                // `current`, so each candidate can be tried without undoing the one before. It is
                // summed with the gathered sixteenths before the single rounding.
                return pixel_value(line, p2, at(current, p2), {7 * e1[0], 7 * e1[1], 7 * e1[2]});
            };
            double best = pair_search_start;
            int choice = 0;
            for (int i = 0; i < 4; ++i) {
                const Linear& colour = palette_linear[candidates[i]];
                const Linear v2 = second(difference(v1, colour));
                const double distance = colour_distance(v1.data(), colour.data()) + colour_distance(v2.data(), colour.data());
                if (distance < best) {
                    best = distance;
                    choice = i;
                }
            }
            // Taking the smaller column makes the bit position independent of direction: offset 0
            // goes to bits 7 and 6, offset 6 to bits 1 and 0.
            const int pair = (p1 < p2 ? p1 : p2) - x;  // even offset of the pair's left pixel
            byte |= pair_codes[choice] << (6 - pair);
            show(preview, p1, y, candidates[choice]);
            show(preview, p2, y, candidates[choice]);
            const Linear& colour = palette_linear[candidates[choice]];
            const Linear e1 = difference(v1, colour);
            // Worked out again for the winner, since the loop does not keep the second pixel's
            // value. This must come before the spreads below, which change the error rows.
            const Linear e2 = difference(second(e1), colour);
            // Only the second pixel's error goes ahead here; the first one's 7/16 is already
            // inside e2 through `second`.
            spread(at(current, p2 + d), 7, e2);
            spread(at(next, p1 - d), 3, e1);
            spread(at(next, p1), 5, e1);
            // The column below p1 receives from both pixels: it lies directly below the first and
            // behind the second, hence weights 5 and 3.
            spread(at(next, p1), 3, e2);
            spread(at(next, p2), 1, e1);
            spread(at(next, p2), 5, e2);
            spread(at(next, p2 + d), 1, e2);
        }
    }
    // Replaces the bitmap byte that the search left for this line.
    screen[bitmap_index(x, y)] = static_cast<std::uint8_t>(byte);
}

// Keeps two error rows, one for the line being rendered and one for the line below. Each segment
// updates both, so lines must run from the top and each must be complete before the rows move on.
void dither_picture(const LinearRaster source, ScreenImage screen, Image& preview, GlobalColours colours,
                    const Progress& progress) {
    ErrorRow current{};
    ErrorRow next{};
    for (int y = 0; y < picture_height; ++y) {
        if (progress.line != nullptr) progress.line(progress.context, y);
        // Segment order and pixel direction turn together; otherwise the error sent ahead would
        // reach pixels already rendered.
        if (y % 2 == 1) {
            for (int x = 0; x < picture_width; x += cell_width)
                dither_segment(y, x, +1, current, next, source, screen, preview, colours);
        } else {
            for (int x = picture_width - cell_width; x >= 0; x -= cell_width)
                dither_segment(y, x, -1, current, next, source, screen, preview, colours);
        }
        current = next;
        // Cleared because spread adds to what is there; old error would otherwise be counted again
        // two lines further down.
        next = ErrorRow{};
    }
}

}  // namespace vicfit
