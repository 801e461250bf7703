// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "colour/colour.hpp"
#include "encoder/cell.hpp"
#include "support/canvas.hpp"

namespace vicfit {
namespace {

using testing::Canvas;
using testing::distance;
using testing::linear_black;
using testing::linear_white;

constexpr double black_to_white = 4294836225000.0;  // 1000 * 65535^2

CellCarry uniform_carry(const Linear& value) {
    CellCarry carry;
    carry.fill(value);
    return carry;
}

// Paints every pixel of the cell at `place` with `colour(line, column)`.
template <typename F>
void paint_cell(Canvas& canvas, CellPlace place, F colour) {
    for (int i = 0; i < cell_height; ++i)
        for (int j = 0; j < cell_width; ++j) canvas.set(place.x + j, place.y + i, colour(i, j));
}

// The cell's own 16 bitmap bytes and 128 preview pixels are written; every
// other byte of the screen and pixel of the preview keeps its sentinel.
void expect_only_cell_written(Canvas& canvas, CellPlace place) {
    const int strip = place.x / 8;
    for (int s = 0; s < strip_count; ++s) {
        for (int at = 0; at < strip_bytes; ++at) {
            const bool own = s == strip && at >= place.y && at < place.y + cell_height;
            if (!own) {
                ASSERT_EQ(canvas.screen[442 * s + at], testing::screen_sentinel) << s << "," << at;
            }
        }
    }
    for (int y = 0; y < picture_height; ++y) {
        for (int x = 0; x < picture_width; ++x) {
            const bool own = x >= place.x && x < place.x + 8 && y >= place.y && y < place.y + 16;
            if (own) {
                ASSERT_NE(canvas.shown_colour(x, y), -1) << x << "," << y;
            } else {
                ASSERT_EQ(canvas.shown(x, y), (Rgb8{0x77, 0x77, 0x77})) << x << "," << y;
            }
        }
    }
}

TEST(EncodeCell, CharacterColourEqualToBackgroundShowsOnlyBackground) {
    // Whatever the source and the incoming carry, only bck can be shown; the
    // error is then the sum of distances to bck with the carry running down
    // each column at full weight, computed here column by column.
    struct Case {
        int bck;
        int code;
        CellPlace place;
    };
    const Case cases[] = {{0, 0, {0, 0}}, {5, 5, {32, 88}}, {7, 7, {400, 184}}, {3, 3, {208, 8}}};
    for (const Case& c : cases) {
        Canvas canvas;
        testing::Lcg random{static_cast<std::uint32_t>(c.code + 11)};
        paint_cell(canvas, c.place, [&](int, int) {
            return Linear{random.below(65536), random.below(65536), random.below(65536)};
        });
        CellCarry carry;
        for (auto& column : carry)
            for (auto& value : column) value = random.below(40001) - 20000;
        const CellCarry carry_in = carry;

        const Linear& k = palette_linear[c.bck];
        std::int64_t expected_error = 0;
        CellCarry expected_carry = carry_in;
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 16; ++i) {
                const Linear source = canvas.at(c.place.x + j, c.place.y + i);
                Linear target;
                for (int ch = 0; ch < 3; ++ch) target[ch] = testing::clamp_channel(source[ch] + expected_carry[j][ch]);
                expected_error += distance(target, k);
                for (int ch = 0; ch < 3; ++ch) expected_carry[j][ch] = target[ch] - k[ch];
            }

        const GlobalColours colours{c.bck, 2, 9};
        const double error = encode_cell(c.place, c.code, colours, carry, false, canvas.source,
                                         canvas.screen.data(), *canvas.preview);
        EXPECT_EQ(error, static_cast<double>(expected_error)) << c.code;
        EXPECT_EQ(carry, expected_carry) << c.code;
        for (int i = 0; i < 16; ++i) EXPECT_EQ(canvas.byte(c.place.x / 8, c.place.y + i), 0) << c.code << " line " << i;
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 8; ++j) ASSERT_EQ(canvas.shown_colour(c.place.x + j, c.place.y + i), c.bck);
        expect_only_cell_written(canvas, c.place);
    }
}

TEST(EncodeCell, ExactHighResolutionCellSetsBitsWhereTheCharacterColourIs) {
    // Every pixel is exactly bck or the character colour and nothing is
    // carried in: no error, a set bit exactly at each character-colour pixel
    // (bit 7 leftmost) and nothing carried out.
    struct Case {
        int bck;
        int code;
        CellPlace place;
    };
    const Case cases[] = {{6, 3, {160, 40}}, {1, 0, {0, 0}}, {15, 7, {400, 184}}, {0, 2, {16, 8}}};
    for (const Case& c : cases) {
        Canvas canvas;
        std::array<std::uint8_t, 16> pattern;
        for (int i = 0; i < 16; ++i) pattern[i] = static_cast<std::uint8_t>((0x1D * (i + 1)) ^ 0x96);
        pattern[0] = 0x80;  // only the leftmost pixel
        pattern[1] = 0x01;  // only the rightmost pixel
        paint_cell(canvas, c.place, [&](int i, int j) {
            return palette_linear[(pattern[i] >> (7 - j)) & 1 ? c.code : c.bck];
        });
        CellCarry carry{};
        const double error = encode_cell(c.place, c.code, {c.bck, 4, 12}, carry, false, canvas.source,
                                         canvas.screen.data(), *canvas.preview);
        EXPECT_EQ(error, 0.0);
        EXPECT_EQ(carry, CellCarry{});
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(canvas.byte(c.place.x / 8, c.place.y + i), pattern[i]) << "line " << i;
            for (int j = 0; j < 8; ++j)
                EXPECT_EQ(canvas.shown(c.place.x + j, c.place.y + i),
                          palette_rgb[(pattern[i] >> (7 - j)) & 1 ? c.code : c.bck]);
        }
        expect_only_cell_written(canvas, c.place);
    }
}

TEST(EncodeCell, MulticolourPairsTakeTheFirstOfEqualCandidates) {
    // Each pair of pixels is exactly one candidate colour. Where two of the
    // four candidates are the same colour, the earlier one in the order bck,
    // character colour, brd, aux gives the pair its code (00, 10, 01, 11).
    struct Case {
        GlobalColours colours;
        int code;
        std::array<int, 4> pair_colour;  // left to right
        std::uint8_t byte;
        CellPlace place;
    };
    const Case cases[] = {
        {{0, 2, 1}, 13, {0, 5, 2, 1}, 0b00'10'01'11, {0, 0}},    // four distinct colours
        {{3, 3, 5}, 10, {3, 2, 5, 3}, 0b00'10'11'00, {48, 16}},  // brd == bck: never 01
        {{0, 4, 6}, 14, {6, 4, 0, 6}, 0b10'01'00'10, {96, 64}},  // aux == character colour: never 11
        {{7, 1, 2}, 15, {7, 1, 2, 7}, 0b00'01'11'00, {400, 184}},  // character colour == bck: never 10
        {{0, 3, 3}, 9, {3, 1, 3, 0}, 0b01'10'01'00, {224, 120}},   // aux == brd: never 11
        {{4, 4, 4}, 12, {4, 4, 4, 4}, 0, {128, 8}},                // all four the same
    };
    for (const Case& c : cases) {
        Canvas canvas;
        paint_cell(canvas, c.place, [&](int, int j) { return palette_linear[c.pair_colour[j / 2]]; });
        CellCarry carry{};
        const double error = encode_cell(c.place, c.code, c.colours, carry, false, canvas.source,
                                         canvas.screen.data(), *canvas.preview);
        EXPECT_EQ(error, 0.0) << c.code;
        EXPECT_EQ(carry, CellCarry{}) << c.code;
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(canvas.byte(c.place.x / 8, c.place.y + i), c.byte) << c.code << " line " << i;
            for (int j = 0; j < 8; ++j)
                EXPECT_EQ(canvas.shown(c.place.x + j, c.place.y + i), palette_rgb[c.pair_colour[j / 2]]);
        }
        expect_only_cell_written(canvas, c.place);
    }
}

TEST(EncodeCell, TargetIsClampedBeforeDistanceAndCarry) {
    // Line 0 receives the incoming carry; lines 1..15 hold `rest`. The excess
    // beyond 0..65535 is lost: it enters neither the distance nor the carry.
    struct Case {
        const char* what;
        int bck;
        int code;
        Linear carry_in;
        Linear line0;
        Linear rest;
        double error;
        Linear carry_out;
        std::uint8_t byte;
    };
    const Case cases[] = {
        // 1000 - 5000 gives target 0, black: no error and carry 0, not -4000.
        {"below zero, black chosen", 0, 1, {-5000, 0, 0}, {1000, 0, 0}, linear_black, 0.0, {0, 0, 0}, 0x00},
        // 65000 + 5000 gives target 65535, white: no error and carry 0, not 4465.
        {"above top, white chosen", 0, 1, {0, 5000, 0}, {65535, 65000, 65535}, linear_white, 0.0, {0, 0, 0}, 0xFF},
        // Target 0 against white only: every pixel of every line is 65535 short.
        {"below zero, white only", 1, 1, {-5000, 0, 0}, {1000, 0, 0}, linear_black, 128 * black_to_white,
         {-65535, -65535, -65535}, 0x00},
        // Target 65535 against black only: every pixel is 65535 over.
        {"above top, black only", 0, 0, {0, 5000, 0}, {65535, 65000, 65535}, linear_white, 128 * black_to_white,
         {65535, 65535, 65535}, 0x00},
    };
    for (const Case& c : cases) {
        Canvas canvas;
        const CellPlace place{64, 24};
        paint_cell(canvas, place, [&](int i, int) { return i == 0 ? c.line0 : c.rest; });
        CellCarry carry = uniform_carry(c.carry_in);
        const double error = encode_cell(place, c.code, {c.bck, 0, 0}, carry, false, canvas.source,
                                         canvas.screen.data(), *canvas.preview);
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(carry, uniform_carry(c.carry_out)) << c.what;
        for (int i = 0; i < 16; ++i) EXPECT_EQ(canvas.byte(3, 64 + i), c.byte) << c.what << " line " << i;
    }
}

TEST(EncodeCell, PairDistanceIsTheSumOfBothPixelsNotOfTheirMean) {
    // Line 0 alternates black and white pixels inside every pair; lines below
    // are black. The white columns carry 65535 down, so every line has the
    // same targets. A pair of black and white scores 1000 * 65535^2 against
    // black (the white pixel alone); the mean grey would score half that.
    // With white also a candidate it ties, and the earlier bck (00) wins.
    struct Case {
        int code;
        bool white_first;
    };
    const Case cases[] = {{8, false}, {8, true}, {9, false}, {9, true}};
    for (const Case& c : cases) {
        Canvas canvas;
        const CellPlace place{16, 8};
        paint_cell(canvas, place, [&](int i, int j) {
            return i == 0 && (j % 2 == 0) == c.white_first ? linear_white : linear_black;
        });
        CellCarry carry{};
        const double error = encode_cell(place, c.code, {0, 0, 0}, carry, false, canvas.source,
                                         canvas.screen.data(), *canvas.preview);
        EXPECT_EQ(error, 64 * black_to_white) << c.code << " " << c.white_first;
        for (int i = 0; i < 16; ++i) EXPECT_EQ(canvas.byte(1, 16 + i), 0) << c.code << " line " << i;
        for (int j = 0; j < 8; ++j) {
            const bool white_column = (j % 2 == 0) == c.white_first;
            EXPECT_EQ(carry[j], white_column ? linear_white : linear_black) << j;
        }
    }
}

TEST(EncodeCell, TrialLeavesTheCarryAndCommitWritesIt) {
    // For every code, on an arbitrary cell with an arbitrary incoming carry:
    // a trial returns the error and leaves the caller's carry alone; a commit
    // with the same code and carry returns the same error, writes the same
    // bytes and pixels, and hands on the carry of the last line. That carry is
    // rebuilt here from the preview: each target is source plus the carry from
    // above, clamped, and each carry is the target minus the colour shown. The
    // cell error is the sum of the distances of those targets to those colours.
    for (int code = 0; code < 16; ++code) {
        Canvas canvas;
        const CellPlace place{112, 72};
        const GlobalColours colours{9, 5, 14};
        testing::Lcg random{static_cast<std::uint32_t>(1000 + code)};
        paint_cell(canvas, place, [&](int, int) {
            return Linear{random.below(65536), random.below(65536), random.below(65536)};
        });
        CellCarry carry;
        for (auto& column : carry)
            for (auto& value : column) value = random.below(60001) - 30000;
        const CellCarry carry_in = carry;

        const double trial = encode_cell(place, code, colours, carry, true, canvas.source, canvas.screen.data(),
                                         *canvas.preview);
        EXPECT_EQ(carry, carry_in) << code;
        const std::vector<std::uint8_t> trial_screen = canvas.screen;
        std::vector<Rgb8> trial_preview;
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 8; ++j) trial_preview.push_back(canvas.shown(place.x + j, place.y + i));

        const double commit = encode_cell(place, code, colours, carry, false, canvas.source, canvas.screen.data(),
                                          *canvas.preview);
        EXPECT_EQ(commit, trial) << code;
        EXPECT_EQ(canvas.screen, trial_screen) << code;
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 8; ++j) EXPECT_EQ(canvas.shown(place.x + j, place.y + i), trial_preview[8 * i + j]);

        CellCarry rebuilt = carry_in;
        std::int64_t rebuilt_error = 0;
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 8; ++j) {
                const int shown = canvas.shown_colour(place.x + j, place.y + i);
                ASSERT_NE(shown, -1);
                const Linear source = canvas.at(place.x + j, place.y + i);
                Linear target;
                for (int ch = 0; ch < 3; ++ch) target[ch] = testing::clamp_channel(source[ch] + rebuilt[j][ch]);
                rebuilt_error += distance(target, palette_linear[shown]);
                for (int ch = 0; ch < 3; ++ch) rebuilt[j][ch] = target[ch] - palette_linear[shown][ch];
            }
        EXPECT_EQ(carry, rebuilt) << code;
        EXPECT_EQ(commit, static_cast<double>(rebuilt_error)) << code;
    }
}

}  // namespace
}  // namespace vicfit
