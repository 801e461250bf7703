// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "colour/colour.hpp"
#include "encoder/dither.hpp"
#include "support/canvas.hpp"

namespace vicfit {
namespace {

using testing::Canvas;
using testing::distance;
using testing::grey;

using Entry = std::array<std::int32_t, 3>;

// The entry of pixel column p (-1 and 192 are the guards).
Entry& column(ErrorRow& row, int p) { return row[static_cast<std::size_t>(p + 1)]; }

Entry times(int weight, const Linear& e) { return {weight * e[0], weight * e[1], weight * e[2]}; }

// One segment on a black picture, every cell under `code`.
struct Segment {
    explicit Segment(int code) {
        for (int s = 0; s < strip_count; ++s)
            for (int r = 0; r < cell_rows; ++r) canvas.code(s, r) = static_cast<std::uint8_t>(code);
    }
    void run(int y, int x, int d, GlobalColours colours) {
        dither_segment(y, x, d, current, next, canvas.source, canvas.screen.data(), *canvas.preview, colours);
    }
    Canvas canvas;
    ErrorRow current{};
    ErrorRow next{};
};

TEST(DitherSegment, CorrectionIsRoundedSixteenthsHalvesUp) {
    // Pixel 103, the last one of segment 96 from the left, holds 1000 plus the
    // rounded correction; the others hold 0 and take black exactly. Black is
    // nearer, so the error is the value itself and shows in the four shares.
    struct Case {
        std::int32_t sixteenths;
        std::int32_t correction;
    };
    const Case cases[] = {{0, 0},   {7, 0},   {8, 1},    {-8, 0},   {-9, -1}, {23, 1},
                          {24, 2},  {-24, -1}, {-25, -2}, {40, 3},  {-40, -2}};
    for (const Case& c : cases) {
        Segment segment(1);
        segment.canvas.set(103, 5, grey(1000));
        column(segment.current, 103) = {c.sixteenths, c.sixteenths, c.sixteenths};
        segment.run(5, 96, +1, {0, 0, 0});
        const Linear e = grey(1000 + c.correction);
        EXPECT_EQ(column(segment.current, 104), times(7, e)) << c.sixteenths;
        EXPECT_EQ(column(segment.next, 102), times(3, e)) << c.sixteenths;
        EXPECT_EQ(column(segment.next, 103), times(5, e)) << c.sixteenths;
        EXPECT_EQ(column(segment.next, 104), times(1, e)) << c.sixteenths;
        EXPECT_EQ(segment.canvas.byte(12, 5), 0);
    }
}

TEST(DitherSegment, ValueIsClampedAndTheExcessLost) {
    // One channel of pixel 103 is pushed 5000 past the scale by its entry.
    // The error is measured from the clamped value.
    struct Case {
        const char* what;
        int bck;
        int code;
        Linear source;
        Entry sixteenths;
        Linear e;
        std::uint8_t byte;
    };
    const Case cases[] = {
        {"above, white shown", 0, 1, {65535, 65000, 65535}, {0, 16 * 5000, 0}, {0, 0, 0}, 0x01},
        {"below, black shown", 0, 1, {0, 1000, 0}, {0, -16 * 5000, 0}, {0, 0, 0}, 0x00},
        {"above, black only", 0, 0, {65535, 65000, 65535}, {0, 16 * 5000, 0}, {65535, 65535, 65535}, 0x00},
        {"below, white only", 1, 1, {0, 1000, 0}, {0, -16 * 5000, 0}, {-65535, -65535, -65535}, 0x00},
    };
    for (const Case& c : cases) {
        Segment segment(c.code);
        segment.canvas.set(103, 9, c.source);
        for (int p = 96; p < 103; ++p) segment.canvas.set(p, 9, palette_linear[c.bck]);
        column(segment.current, 103) = c.sixteenths;
        segment.run(9, 96, +1, {c.bck, 0, 0});
        EXPECT_EQ(column(segment.current, 104), times(7, c.e)) << c.what;
        EXPECT_EQ(column(segment.next, 103), times(5, c.e)) << c.what;
        EXPECT_EQ(segment.canvas.byte(12, 9), c.byte) << c.what;
    }
}

TEST(DitherSegment, ExactColoursGiveTheirBitsInBothDirectionsAndReplaceTheByte) {
    // Pixels exactly on candidate colours leave no error, so each takes its
    // own colour whatever the direction. The byte before holds the complement,
    // so that a merge with it would show.
    struct Case {
        const char* what;
        int code;
        GlobalColours colours;
        std::array<int, 8> pixel;  // left to right
        std::uint8_t byte;
    };
    const Case cases[] = {
        {"hi-res", 3, {6, 0, 0}, {3, 6, 3, 3, 6, 6, 6, 3}, 0b10110001},
        {"hi-res, only the leftmost", 0, {1, 0, 0}, {0, 1, 1, 1, 1, 1, 1, 1}, 0b10000000},
        {"multicolour", 13, {0, 2, 1}, {0, 0, 5, 5, 2, 2, 1, 1}, 0b00'10'01'11},
        {"multicolour, brd == bck", 10, {3, 3, 5}, {3, 3, 2, 2, 5, 5, 3, 3}, 0b00'10'11'00},
        {"multicolour, aux == character", 14, {0, 4, 6}, {6, 6, 4, 4, 0, 0, 6, 6}, 0b10'01'00'10},
        {"multicolour, character == bck", 15, {7, 1, 2}, {7, 7, 1, 1, 2, 2, 7, 7}, 0b00'01'11'00},
    };
    for (const Case& c : cases) {
        for (int d : {+1, -1}) {
            Segment segment(c.code);
            const int x = 40;
            const int y = 100;
            for (int k = 0; k < 8; ++k) segment.canvas.set(x + k, y, palette_linear[c.pixel[k]]);
            segment.canvas.byte(x / 8, y) = static_cast<std::uint8_t>(~c.byte);
            segment.run(y, x, d, c.colours);
            EXPECT_EQ(segment.canvas.byte(x / 8, y), c.byte) << c.what << " d=" << d;
            for (int k = 0; k < 8; ++k) EXPECT_EQ(segment.canvas.shown(x + k, y), palette_rgb[c.pixel[k]]) << c.what;
            EXPECT_EQ(segment.current, ErrorRow{}) << c.what;
            EXPECT_EQ(segment.next, ErrorRow{}) << c.what;
        }
    }
}

TEST(DitherSegment, EquidistantPixelTakesBck) {
    // The last pixel in travel order lies exactly as far from bck as from the
    // character colour (checked first); it gets bit 0 and shows bck, and its
    // error against bck is spread. The other pixels are bck exactly.
    struct Case {
        int bck;
        int code;
        Linear value;
    };
    const Case cases[] = {
        {0, 1, {32082, 32700, 34913}},  // 299*(2r-65535) + 587*(2g-65535) + 114*(2b-65535) = 0
        {6, 1, {33108, 34130, 65535}},  // the midpoint of blue and white
        {1, 6, {33108, 34130, 65535}},
        {8, 2, {37254, 4040, 549}},     // the midpoint of orange and red
    };
    for (const Case& c : cases) {
        ASSERT_EQ(distance(c.value, palette_linear[c.bck]), distance(c.value, palette_linear[c.code]));
        for (int d : {+1, -1}) {
            Segment segment(c.code);
            const int last = d > 0 ? 71 : 64;
            for (int p = 64; p < 72; ++p) segment.canvas.set(p, 30, palette_linear[c.bck]);
            segment.canvas.set(last, 30, c.value);
            segment.run(30, 64, d, {c.bck, 0, 0});
            EXPECT_EQ(segment.canvas.byte(8, 30), 0) << c.bck << "/" << c.code << " d=" << d;
            EXPECT_EQ(segment.canvas.shown(last, 30), palette_rgb[c.bck]);
            Linear e;
            for (int ch = 0; ch < 3; ++ch) e[ch] = c.value[ch] - palette_linear[c.bck][ch];
            EXPECT_EQ(column(segment.next, last), times(5, e));
        }
    }
}

TEST(DitherSegment, RepeatedCandidatesNeverWinLater) {
    // Arbitrary values and incoming error: a candidate that repeats an earlier
    // one never gives its own bits. A hi-res cell whose character colour is bck
    // is all 0 bits.
    struct Case {
        const char* what;
        int code;
        GlobalColours colours;
        std::array<bool, 4> allowed;  // pair codes 00, 01, 10, 11
    };
    const Case cases[] = {
        {"hi-res, character == bck", 4, {4, 1, 2}, {true, false, false, false}},
        {"character == bck: no 10", 13, {5, 1, 2}, {true, true, false, true}},
        {"brd == bck: no 01", 10, {3, 3, 14}, {true, false, true, true}},
        {"aux == bck: no 11", 9, {12, 6, 12}, {true, true, true, false}},
        {"aux == brd: no 11", 11, {0, 6, 6}, {true, true, true, false}},
        {"aux == character: no 11", 10, {9, 6, 2}, {true, true, true, false}},
    };
    for (const Case& c : cases) {
        testing::Lcg random{static_cast<std::uint32_t>(c.code * 31 + c.colours.bck)};
        Segment segment(c.code);
        for (int round = 0; round < 40; ++round) {
            segment.current = ErrorRow{};
            segment.next = ErrorRow{};
            const int d = round % 2 == 0 ? -1 : +1;
            const int x = 8 * (round % 24);
            for (int k = 0; k < 8; ++k)
                segment.canvas.set(x + k, 200, {random.below(65536), random.below(65536), random.below(65536)});
            for (int p = x - 1; p <= x + 8; ++p)
                column(segment.current, p) = {random.below(200001) - 100000, random.below(200001) - 100000,
                                              random.below(200001) - 100000};
            segment.run(200, x, d, c.colours);
            const std::uint8_t byte = segment.canvas.byte(x / 8, 200);
            if (c.code < 8) {
                EXPECT_EQ(byte, 0) << c.what;
            } else {
                for (int pair = 0; pair < 4; ++pair) EXPECT_TRUE(c.allowed[(byte >> (6 - 2 * pair)) & 3]) << c.what;
            }
        }
    }
}

TEST(DitherSegment, PairDecidesItsFirstPixelInTravelOrderFirst) {
    // Pixels 102 and 103 are greys 2000 and 64000 in a multicolour cell
    // whose candidates are black and white; the others are black. Per channel,
    // with the first pixel's 7/16 in the second (distances over 1000):
    //   left first (d = +1): black 2000^2 + 64875^2 = 4212765625
    //                        white 63535^2 + 29332^2 = 4897062449   -> black
    //   right first (d = -1): black 64000^2 + 30000^2 = 4996000000
    //                         white 1535^2 + 64207^2 = 4124895074   -> white
    // The pair sits at offsets 6 and 7, bits 1 and 0, in both directions.
    struct Case {
        int d;
        int colour;
        std::uint8_t byte;
        std::array<std::pair<int, Entry>, 4> next;  // column, entry
        std::pair<int, Entry> current;
    };
    const Case cases[] = {
        // e1 = 2000 (pixel 102), e2 = 64875 (pixel 103).
        {+1, 0, 0x00,
         {{{101, grey(6000)}, {102, grey(204625)}, {103, grey(326375)}, {104, grey(64875)}}},
         {104, grey(454125)}},
        // e1 = -1535 (pixel 103), e2 = 1328 - 65535 = -64207 (pixel 102).
        {-1, 1, 0x02,
         {{{104, grey(-4605)}, {103, grey(-200296)}, {102, grey(-322570)}, {101, grey(-64207)}}},
         {101, grey(-449449)}},
    };
    for (const Case& c : cases) {
        Segment segment(9);
        segment.canvas.set(102, 50, grey(2000));
        segment.canvas.set(103, 50, grey(64000));
        segment.run(50, 96, c.d, {0, 0, 0});
        EXPECT_EQ(segment.canvas.byte(12, 50), c.byte) << c.d;
        EXPECT_EQ(segment.canvas.shown(102, 50), palette_rgb[c.colour]) << c.d;
        EXPECT_EQ(segment.canvas.shown(103, 50), palette_rgb[c.colour]) << c.d;
        for (int p = 96; p < 102; ++p) EXPECT_EQ(segment.canvas.shown(p, 50), palette_rgb[0]) << c.d;
        // The other pairs are black and, where error reaches them, clamped
        // back to black: nothing else gets any share.
        ErrorRow next{};
        for (const auto& [p, entry] : c.next) column(next, p) = entry;
        ErrorRow current{};
        column(current, c.current.first) = c.current.second;
        EXPECT_EQ(segment.next, next) << c.d;
        EXPECT_EQ(segment.current, current) << c.d;
    }
}

TEST(DitherSegment, SecondPixelRoundsItsEntryAndTheFirstPixelsShareTogether) {
    // Pair at offsets 6 and 7 from the left, every candidate black, so each
    // error is the pixel's value. The second value is 100 + (E2 + 7 e1 + 8) >> 4;
    // rounding the entry and the share apart would lose the sum's carry.
    struct Case {
        std::int32_t first_source;
        std::int32_t first_entry;
        std::int32_t second_entry;
        std::int32_t first_value;
        std::int32_t second_value;
    };
    const Case cases[] = {
        {1, 0, 4, 1, 101},   // 4 + 7 + 8 = 19; apart: 0 and 0
        {0, 8, 0, 1, 100},   // 7 + 8 = 15
        {3, 0, 0, 3, 101},   // 21 + 8 = 29
        {0, 0, -8, 0, 100},  // 0
        {0, 0, -9, 0, 99},   // -1
        {1, 0, 1, 1, 101},   // 1 + 7 + 8 = 16; apart: (1 + 8) >> 4 = 0 and (7 + 8) >> 4 = 0
    };
    for (const Case& c : cases) {
        Segment segment(8);
        segment.canvas.set(102, 60, grey(c.first_source));
        segment.canvas.set(103, 60, grey(100));
        column(segment.current, 102) = grey(c.first_entry);
        column(segment.current, 103) = grey(c.second_entry);
        segment.run(60, 96, +1, {0, 0, 0});
        const Linear e1 = grey(c.first_value);
        const Linear e2 = grey(c.second_value);
        EXPECT_EQ(column(segment.next, 101), times(3, e1)) << c.second_entry;
        EXPECT_EQ(column(segment.next, 102), (Entry{5 * e1[0] + 3 * e2[0], 5 * e1[1] + 3 * e2[1], 5 * e1[2] + 3 * e2[2]}));
        EXPECT_EQ(column(segment.next, 103), (Entry{e1[0] + 5 * e2[0], e1[1] + 5 * e2[1], e1[2] + 5 * e2[2]}));
        EXPECT_EQ(column(segment.next, 104), times(1, e2));
        EXPECT_EQ(column(segment.current, 104), times(7, e2));
        // The first pixel's share went into the second value only.
        EXPECT_EQ(column(segment.current, 103), grey(c.second_entry));
    }
}

TEST(DitherSegment, GuardsTakeTheErrorOffTheEdgesAndAreNeverApplied) {
    // The edge pixel is grey 30000 and takes black; the current row's guard
    // beside it starts at 16 * 40000, which would turn it white if it were
    // applied. The guard in the travel direction gets 7 e and the next row's
    // 1 e (edge pixel last); the guard behind gets 3 e (edge pixel first).
    struct Case {
        int x;
        int d;
        int edge;
        int guard;
        bool edge_last;
        std::uint8_t edge_bit;
    };
    const Case cases[] = {
        {0, -1, 0, -1, true, 0x80},
        {0, +1, 0, -1, false, 0x80},
        {184, +1, 191, 192, true, 0x01},
        {184, -1, 191, 192, false, 0x01},
    };
    const Linear e = grey(30000);
    const Entry preload = grey(16 * 40000);
    for (const Case& c : cases) {
        Segment segment(1);
        segment.canvas.set(c.edge, 80, e);
        column(segment.current, c.guard) = preload;
        segment.run(80, c.x, c.d, {0, 0, 0});
        EXPECT_EQ(segment.canvas.byte(c.x / 8, 80) & c.edge_bit, 0) << c.x << " d=" << c.d;
        EXPECT_EQ(segment.canvas.shown(c.edge, 80), palette_rgb[0]);
        if (c.edge_last) {
            const Entry moved{preload[0] + 7 * e[0], preload[1] + 7 * e[1], preload[2] + 7 * e[2]};
            EXPECT_EQ(column(segment.current, c.guard), moved) << c.x << " d=" << c.d;
            EXPECT_EQ(column(segment.next, c.guard), times(1, e));
            EXPECT_EQ(column(segment.next, c.edge), times(5, e));
            EXPECT_EQ(column(segment.next, c.edge - c.d), times(3, e));
        } else {
            EXPECT_EQ(column(segment.current, c.guard), preload) << c.x << " d=" << c.d;
            EXPECT_EQ(column(segment.next, c.guard), times(3, e));
        }
    }
}

TEST(DitherPicture, EvenLinesRunRightToLeftAndOddLinesLeftToRight) {
    // Each test line holds greys 25000, 20000, 25000 across a segment edge,
    // all else black, every cell hi-res white on black. The pixel met first
    // passes 7/16 of 25000 to the middle (30938, still black), which passes
    // 7/16 of 30938 on to the pixel met last: 25000 + 13535 = 38535, white.
    // So the white one marks the far end in travel order, and only then if
    // the segments too are visited in travel order.
    struct Case {
        int line;
        int middle;
        int white;
    };
    const Case cases[] = {{0, 104, 103}, {1, 47, 48}, {2, 160, 159}, {3, 15, 16}, {414, 88, 87}, {415, 136, 137}};
    Canvas canvas;
    for (int s = 0; s < strip_count; ++s)
        for (int r = 0; r < cell_rows; ++r) canvas.code(s, r) = 1;
    for (const Case& c : cases) {
        canvas.set(c.middle - 1, c.line, grey(25000));
        canvas.set(c.middle, c.line, grey(20000));
        canvas.set(c.middle + 1, c.line, grey(25000));
    }
    ::testing::internal::CaptureStderr();
    dither_picture(canvas.source, canvas.screen.data(), *canvas.preview, {0, 3, 5}, printed_progress);
    const std::string progress = ::testing::internal::GetCapturedStderr();

    std::string expected_progress;
    for (int y = 0; y < picture_height; ++y) expected_progress += "Line " + std::to_string(y) + " ...\n";
    EXPECT_EQ(progress, expected_progress);
    // The small positive errors elsewhere stay well below white, and the
    // negative ones are clamped away at black pixels.
    for (int y = 0; y < picture_height; ++y)
        for (int x = 0; x < picture_width; ++x) {
            bool white = false;
            for (const Case& c : cases) white = white || (y == c.line && x == c.white);
            ASSERT_EQ(canvas.shown_colour(x, y), white ? 1 : 0) << x << "," << y;
            ASSERT_EQ((canvas.byte(x / 8, y) >> (7 - x % 8)) & 1, white ? 1 : 0) << x << "," << y;
        }
}

}  // namespace
}  // namespace vicfit
