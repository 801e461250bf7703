// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "colour/colour.hpp"
#include "encoder/cell.hpp"
#include "encoder/search.hpp"
#include "encoder/trials.hpp"
#include "image/heap.hpp"
#include "support/canvas.hpp"

namespace vicfit {
namespace {

using testing::Canvas;

double choose(Canvas& canvas, GlobalColours colours) {
    return choose_cell_codes(colours, {canvas.source, nullptr}, canvas.screen.data(), *canvas.preview, SearchPath::plain);
}

void fill(Canvas& canvas, const Linear& value) {
    for (int y = 0; y < picture_height; ++y)
        for (int x = 0; x < picture_width; ++x) canvas.set(x, y, value);
}

TEST(ChooseCellCodes, TiesKeepTheLowestCode) {
    // A picture of one colour that several codes show exactly: every cell
    // takes the lowest of them and the picture error is 0.
    struct Case {
        const char* what;
        int colour;
        GlobalColours colours;
        int code;
        std::uint8_t byte;
    };
    const Case cases[] = {
        {"every code shows black", 0, {0, 0, 0}, 0, 0x00},
        {"hi-res 2 before every multicolour code (brd red)", 2, {0, 2, 0}, 2, 0xFF},
        {"hi-res 1 before every multicolour code (aux white)", 1, {0, 0, 1}, 1, 0xFF},
        {"only multicolour codes reach light orange through aux", 9, {0, 0, 9}, 8, 0xFF},
        {"code 0 shows bck green", 5, {5, 3, 6}, 0, 0x00},
    };
    for (const Case& c : cases) {
        Canvas canvas;
        fill(canvas, palette_linear[c.colour]);
        EXPECT_EQ(choose(canvas, c.colours), 0.0) << c.what;
        for (int s = 0; s < strip_count; ++s) {
            for (int r = 0; r < cell_rows; ++r) ASSERT_EQ(canvas.code(s, r), c.code) << c.what;
            for (int y = 0; y < picture_height; ++y) ASSERT_EQ(canvas.byte(s, y), c.byte) << c.what;
        }
    }
}

TEST(ChooseCellCodes, StoresEachCodeAfterTheLinesOfItsStrip) {
    // Cell (s, r) is entirely colour (3s + r) mod 8, which only that
    // high-resolution code and higher ones show exactly under black colours;
    // the code lands at byte 442 s + 416 + r and the committed bitmap and
    // preview show the cell.
    Canvas canvas;
    const auto colour_of = [](int s, int r) { return (3 * s + r) % 8; };
    for (int y = 0; y < picture_height; ++y)
        for (int x = 0; x < picture_width; ++x) canvas.set(x, y, palette_linear[colour_of(x / 8, y / 16)]);
    EXPECT_EQ(choose(canvas, {0, 0, 0}), 0.0);
    for (int s = 0; s < strip_count; ++s)
        for (int r = 0; r < cell_rows; ++r) {
            const int colour = colour_of(s, r);
            EXPECT_EQ(canvas.code(s, r), colour) << s << "," << r;
            for (int i = 0; i < 16; ++i) ASSERT_EQ(canvas.byte(s, 16 * r + i), colour == 0 ? 0x00 : 0xFF);
            for (int i = 0; i < 16; ++i)
                for (int j = 0; j < 8; ++j) ASSERT_EQ(canvas.shown_colour(8 * s + j, 16 * r + i), colour);
        }
}

TEST(ChooseCellCodes, CarryRunsDownItsStripAndRestartsAtTheNextStrip) {
    // The picture is black but for line 15 of strip 0, a dark grey of 3000 in
    // every channel. Black is the nearest candidate of every code for such a
    // grey, so every cell takes code 0 and every pixel shows black. That line
    // leaves a carry of 3000 under each of its 8 columns; every line below it
    // in strip 0 (16..415) then has the same target and hands the same carry
    // on. Strip 1 starts from zero again and scores nothing. So 401 lines of 8
    // pixels score 1000 * 3000^2 each. A carry that stopped at the cell edge
    // would give 1 line; one that passed into strip 1 would add 416 more.
    Canvas canvas;
    for (int x = 0; x < 8; ++x) canvas.set(x, 15, testing::grey(3000));
    EXPECT_EQ(choose(canvas, {0, 0, 0}), 401.0 * 8 * 1000 * 3000 * 3000);
    for (int s = 0; s < strip_count; ++s)
        for (int r = 0; r < cell_rows; ++r) ASSERT_EQ(canvas.code(s, r), 0);
    for (int y = 0; y < picture_height; ++y)
        for (int x = 0; x < picture_width; ++x) ASSERT_EQ(canvas.shown_colour(x, y), 0);
}

TEST(ChooseCellCodes, PictureErrorAddsCellsStripByStripFromTheTop) {
    // On a noisy picture the total passes 2^53, where the order of the double
    // additions shows. The committed cell errors are replayed here with the
    // stored codes, each strip from a zero carry, and added cell by cell,
    // strips left to right and each strip from the top. Other orders give other
    // totals on this picture (checked first, so that the test can tell).
    Canvas canvas;
    testing::Lcg random{7};
    for (int y = 0; y < picture_height; ++y)
        for (int x = 0; x < picture_width; ++x)
            canvas.set(x, y, {random.below(65536), random.below(65536), random.below(65536)});
    const GlobalColours colours{9, 5, 14};
    const double total = choose(canvas, colours);

    std::vector<double> cell_error(strip_count * cell_rows);
    Canvas scratch;
    for (int s = 0; s < strip_count; ++s) {
        CellCarry carry{};
        for (int r = 0; r < cell_rows; ++r) {
            cell_error[s * cell_rows + r] = encode_cell({16 * r, 8 * s}, canvas.code(s, r), colours, carry, false,
                                                        canvas.source, scratch.screen.data(), *scratch.preview);
        }
    }
    double strip_major = 0.0;
    for (int s = 0; s < strip_count; ++s)
        for (int r = 0; r < cell_rows; ++r) strip_major += cell_error[s * cell_rows + r];
    double row_major = 0.0;
    for (int r = 0; r < cell_rows; ++r)
        for (int s = 0; s < strip_count; ++s) row_major += cell_error[s * cell_rows + r];
    double by_strip_totals = 0.0;
    for (int s = 0; s < strip_count; ++s) {
        double strip = 0.0;
        for (int r = 0; r < cell_rows; ++r) strip += cell_error[s * cell_rows + r];
        by_strip_totals += strip;
    }
    ASSERT_GT(strip_major, 9007199254740992.0);
    ASSERT_NE(strip_major, row_major);
    ASSERT_NE(strip_major, by_strip_totals);
    EXPECT_EQ(total, strip_major);
}

TEST(ChooseCellCodes, LeavesNothingOfAnEarlierChoiceBehind) {
    // The search tries every choice on the same buffers and re-runs the
    // winner at the end; that re-run must give exactly what the winner gave
    // on fresh buffers, whatever choice ran in between.
    Canvas canvas;
    testing::Lcg random{3};
    for (int y = 0; y < picture_height; ++y)
        for (int x = 0; x < picture_width; ++x)
            canvas.set(x, y, {random.below(65536), (x * 341) % 65536, (y * 157) % 65536});
    const GlobalColours first{6, 3, 1};
    const double fresh = choose(canvas, first);
    const std::vector<std::uint8_t> fresh_screen = canvas.screen;
    std::vector<Rgb8> fresh_preview;
    for (int y = 0; y < picture_height; ++y)
        for (int x = 0; x < picture_width; ++x) fresh_preview.push_back(canvas.shown(x, y));

    const double other = choose(canvas, {15, 7, 15});
    EXPECT_NE(canvas.screen, fresh_screen);  // the other choice did change the buffers
    EXPECT_NE(other, fresh);

    EXPECT_EQ(choose(canvas, first), fresh);
    EXPECT_EQ(canvas.screen, fresh_screen);
    for (int y = 0; y < picture_height; ++y)
        for (int x = 0; x < picture_width; ++x) ASSERT_EQ(canvas.shown(x, y), fresh_preview[y * picture_width + x]);
}

// What a run of the search reported: its improvements and its counts done.
struct Reported {
    std::vector<RangeBest> improvements;
    std::vector<int> searched;
};

Reported& reported(void* context) { return *static_cast<Reported*>(context); }

Progress reporting(Reported& into) {
    return {&into, nullptr,
            [](void* c, GlobalColours colours, double error) { reported(c).improvements.push_back({colours, error}); },
            [](void* c, int done) { reported(c).searched.push_back(done); }, nullptr};
}

bool operator==(const RangeBest& a, const RangeBest& b) {
    return a.colours.bck == b.colours.bck && a.colours.brd == b.colours.brd && a.colours.aux == b.colours.aux &&
           a.error == b.error;
}

std::string shown(const RangeBest& b) {
    return std::to_string(b.colours.bck) + "," + std::to_string(b.colours.brd) + "," + std::to_string(b.colours.aux) +
           " error " + std::to_string(b.error);
}

TEST(SearchChoiceRange, RunsThatSplitTheSearchMergeIntoIt) {
    // Each picture's search over the first choices against the same choices
    // split into runs, merged as the page merges its workers' runs: a run's
    // improvement counts where it is below the best of every earlier run,
    // and the winner is the first run's best below every earlier run's. Light
    // orange everywhere is shown exactly (error 0) by every choice with aux 9
    // (choices 9, 25, 41, ...): after the first, each is a tie that opens a
    // later run as that run's own improvement, and must neither count nor
    // win. The noisy picture has a new best at many choices.
    struct Fixture {
        const char* what;
        Linear (*pixel)(int x, int y);
    };
    const Fixture fixtures[] = {
        {"light orange", [](int, int) { return palette_linear[9]; }},
        {"noise", [](int x, int y) {
             testing::Lcg random{static_cast<std::uint32_t>(7919 * y + x)};
             return Linear{random.below(65536), random.below(65536), random.below(65536)};
         }},
    };
    // The first 48 choices hold three of those ties and keep the test short
    // under an emulator.
    constexpr int window = 48;
    const std::vector<std::vector<int>> splits{
        {0, window},                          // one run
        {0, 9, window},                       // the first tie opens the second run
        {0, 10, 25, 26, 40, window},          // runs of one choice, a tie alone in its run
        {0, 0, 1, 30, 30, 41, window},        // empty runs, a tie opening the last
        {0, 6, 12, 18, 24, 30, 36, 42, window},
    };
    for (const Fixture& fixture : fixtures) {
        testing::Canvas canvas;
        for (int y = 0; y < picture_height; ++y)
            for (int x = 0; x < picture_width; ++x) canvas.set(x, y, fixture.pixel(x, y));
        float* layout = alloc_search_raster();
        ASSERT_NE(layout, nullptr);
        fill_search_raster(canvas.source, layout);
        const SearchSource source{canvas.source, layout};
        const SearchPath path = fastest_search_path();

        Reported whole;
        const RangeBest whole_best =
            search_choice_range(source, canvas.screen.data(), *canvas.preview, path, reporting(whole), {0, window});
        ASSERT_GE(whole.improvements.size(), 1u) << fixture.what;
        EXPECT_TRUE(whole.improvements.back() == whole_best) << fixture.what;

        for (const std::vector<int>& split : splits) {
            std::string what = fixture.what;
            for (const int at : split) what.append(" ").append(std::to_string(at));
            RangeBest merged{{0, 0, 0}, picture_search_start};
            std::vector<RangeBest> improvements;
            for (std::size_t i = 0; i + 1 < split.size(); ++i) {
                Reported run;
                const RangeBest best = search_choice_range(source, canvas.screen.data(), *canvas.preview, path,
                                                           reporting(run), {split[i], split[i + 1]});
                for (const RangeBest& improvement : run.improvements)
                    if (improvement.error < merged.error) improvements.push_back(improvement);
                if (best.error < merged.error) merged = best;
                ASSERT_EQ(run.searched.size(), static_cast<std::size_t>(split[i + 1] - split[i])) << what;
                for (std::size_t k = 0; k < run.searched.size(); ++k)
                    ASSERT_EQ(run.searched[k], static_cast<int>(k) + 1) << what;
            }
            EXPECT_TRUE(merged == whole_best) << what << ": " << shown(merged) << " against " << shown(whole_best);
            ASSERT_EQ(improvements.size(), whole.improvements.size()) << what;
            for (std::size_t k = 0; k < improvements.size(); ++k)
                EXPECT_TRUE(improvements[k] == whole.improvements[k])
                    << what << ": " << shown(improvements[k]) << " against " << shown(whole.improvements[k]);
        }
        heap_release(layout);
    }
}

TEST(SearchChoiceRange, TakesTheChoicesInTheSearchsOrder) {
    // A run of one choice k evaluates bck = k / 128, brd = k / 16 % 8,
    // aux = k % 16, the order of the whole search's nested loops.
    testing::Canvas canvas;
    testing::Lcg random{11};
    for (int y = 0; y < picture_height; ++y)
        for (int x = 0; x < picture_width; ++x)
            canvas.set(x, y, {random.below(65536), random.below(65536), random.below(65536)});
    for (const int k : {0, 1, 15, 16, 127, 128, 1000, 2047}) {
        const GlobalColours expected{k / 128, (k / 16) % 8, k % 16};
        Reported run;
        const RangeBest best = search_choice_range({canvas.source, nullptr}, canvas.screen.data(), *canvas.preview,
                                                   SearchPath::plain, reporting(run), {k, k + 1});
        const RangeBest evaluated{expected, choose(canvas, expected)};
        EXPECT_TRUE(best == evaluated) << k << ": " << shown(best) << " against " << shown(evaluated);
        ASSERT_EQ(run.improvements.size(), 1u) << k;
        EXPECT_TRUE(run.improvements[0] == evaluated) << k;
    }
    Reported none;
    const RangeBest empty = search_choice_range({canvas.source, nullptr}, canvas.screen.data(), *canvas.preview,
                                                SearchPath::plain, reporting(none), {700, 700});
    EXPECT_EQ(empty.error, picture_search_start);
    EXPECT_TRUE(none.improvements.empty() && none.searched.empty());
}

}  // namespace
}  // namespace vicfit
