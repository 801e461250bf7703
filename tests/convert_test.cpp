// SPDX-License-Identifier: MIT
// The in-memory entry point: the RGB bytes of a sample picture in, and out
// the command line's program file and preview pixels byte for byte, with
// progress that, printed as the command line prints it, is the command line's
// standard-error text; exhausted memory reports nothing and leaks nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/convert.hpp"
#include "image/netpbm.hpp"
#include "support/counting_heap.hpp"
#include "support/files.hpp"

namespace vicfit {
namespace {

using testing::data_path;
using testing::read_file;

struct Recorded {
    std::string text;  // the progress in the command line's words
    std::vector<int> searched;
    long allocations_at_start = -1;
};

Recorded& recorded(void* context) { return *static_cast<Recorded*>(context); }

Progress recording(Recorded& into) {
    return {&into,
            [](void* c) {
                recorded(c).text += "Starting ...\n";
                recorded(c).allocations_at_start = testing::allocations_made();
            },
            [](void* c, GlobalColours colours, double error) {
                char line[96];
                std::snprintf(line, sizeof line, "bck=%d, brd=%d, aux=%d; error=%f\n", colours.bck, colours.brd,
                              colours.aux, error);
                recorded(c).text += line;
            },
            [](void* c, int done) { recorded(c).searched.push_back(done); },
            [](void* c, int y) { recorded(c).text += "Line " + std::to_string(y) + " ...\n"; }};
}

// The RGB bytes of a 192 x 416 P6 file written by the converter (a header of
// exactly "P6\n192 416\n255\n").
std::string pixels_of(const std::string& ppm) { return ppm.substr(ppm.size() - picture_rgb_bytes); }

class SampleInMemory : public ::testing::TestWithParam<const char*> {};

TEST_P(SampleInMemory, GivesTheCommandLinesBytesAndProgress) {
    const std::string name = GetParam();
    const std::string source = pixels_of(read_file(data_path(name + ".ppm")));
    const std::string program = read_file(data_path(name + ".expected.prg"));
    const std::string preview = pixels_of(read_file(data_path(name + ".expected-preview.ppm")));
    ASSERT_EQ(source.size(), picture_rgb_bytes);

    std::vector<std::uint8_t> pixels(picture_rgb_bytes);
    Converted out{std::span<std::uint8_t, picture_rgb_bytes>(pixels), {}, {}};
    Recorded progress;
    const auto* rgb = reinterpret_cast<const std::uint8_t*>(source.data());
    ASSERT_TRUE(convert_rgb(std::span<const std::uint8_t, picture_rgb_bytes>(rgb, picture_rgb_bytes),
                            fastest_search_path(), recording(progress), out));

    EXPECT_TRUE(std::string(out.program.begin(), out.program.end()) == program);
    EXPECT_TRUE(std::string(pixels.begin(), pixels.end()) == preview);
    EXPECT_EQ(out.winner.aux * 16, static_cast<unsigned char>(program[0]));
    EXPECT_EQ(out.winner.bck * 16 + 8 + out.winner.brd, static_cast<unsigned char>(program[1]));
    EXPECT_EQ(progress.text, read_file(data_path(name + ".expected.stderr")));
    ASSERT_EQ(progress.searched.size(), static_cast<std::size_t>(colour_choices));
    for (int k = 0; k < colour_choices; ++k) EXPECT_EQ(progress.searched[k], k + 1);
}

// The same conversion in parts, as the page's workers run it: the choices
// split into uneven runs, merged (a run's improvement counts where it is
// below the best of every earlier run; the winner is the first run's best
// below every earlier run's), then the final pass for the winner. The
// program file, the preview and the progress lines are convert_rgb's; black
// ties at every choice, so that every run opens with a tie that must not
// count.
TEST_P(SampleInMemory, InPartsGivesTheSameBytesAndProgress) {
    const std::string name = GetParam();
    const std::string source = pixels_of(read_file(data_path(name + ".ppm")));
    const auto* rgb_bytes = reinterpret_cast<const std::uint8_t*>(source.data());
    const std::span<const std::uint8_t, picture_rgb_bytes> rgb(rgb_bytes, picture_rgb_bytes);
    const int bounds[] = {0, 1, 700, 701, 1500, colour_choices};
    Recorded merged;
    const Progress merged_progress = recording(merged);
    RangeBest winner{{0, 0, 0}, picture_search_start};
    for (std::size_t i = 0; i + 1 < std::size(bounds); ++i) {
        // The run's own improvements, in the command line's words.
        struct Run {
            std::vector<RangeBest> improvements;
            int done = 0;
        } run;
        const Progress progress{&run, nullptr,
                                [](void* c, GlobalColours colours, double error) {
                                    static_cast<Run*>(c)->improvements.push_back({colours, error});
                                },
                                [](void* c, int done) { static_cast<Run*>(c)->done = done; }, nullptr};
        RangeBest best{};
        ASSERT_TRUE(search_rgb(rgb, fastest_search_path(), progress, {bounds[i], bounds[i + 1]}, best));
        EXPECT_EQ(run.done, bounds[i + 1] - bounds[i]);
        for (const RangeBest& improvement : run.improvements)
            if (improvement.error < winner.error)
                merged_progress.improved(&merged, improvement.colours, improvement.error);
        if (best.error < winner.error) winner = best;
    }
    std::vector<std::uint8_t> pixels(picture_rgb_bytes);
    Converted out{std::span<std::uint8_t, picture_rgb_bytes>(pixels), {}, {}};
    Recorded final_pass;
    ASSERT_TRUE(finish_rgb(rgb, winner.colours, fastest_search_path(), recording(final_pass), out));

    EXPECT_TRUE(std::string(out.program.begin(), out.program.end()) == read_file(data_path(name + ".expected.prg")));
    EXPECT_TRUE(std::string(pixels.begin(), pixels.end()) ==
                pixels_of(read_file(data_path(name + ".expected-preview.ppm"))));
    EXPECT_EQ(out.winner.bck, winner.colours.bck);
    // The final pass reports started and its lines; the runs, their improvements.
    const std::string started = "Starting ...\n";
    ASSERT_EQ(final_pass.text.substr(0, started.size()), started);
    EXPECT_EQ(started + merged.text + final_pass.text.substr(started.size()),
              read_file(data_path(name + ".expected.stderr")));
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleInMemory, ::testing::Values("black", "chelsea", "rocket"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(ConvertRgb, ExhaustedMemoryReportsNothingAndReleasesEverything) {
    const std::vector<std::uint8_t> source(picture_rgb_bytes, 40);
    const std::span<const std::uint8_t, picture_rgb_bytes> rgb(source.data(), picture_rgb_bytes);
    std::vector<std::uint8_t> pixels(picture_rgb_bytes, 7);
    Converted out{std::span<std::uint8_t, picture_rgb_bytes>(pixels), {}, {3, 3, 3}};
    const std::size_t before = testing::live_blocks();
    Recorded whole;
    testing::fail_allocation(-1);
    ASSERT_TRUE(convert_rgb(rgb, fastest_search_path(), recording(whole), out));
    ASSERT_GT(whole.allocations_at_start, 0);
    EXPECT_EQ(testing::live_blocks(), before);

    for (long k = 0; k < whole.allocations_at_start; ++k) {
        Recorded failed;
        std::vector<std::uint8_t> untouched(picture_rgb_bytes, 7);
        Converted kept{std::span<std::uint8_t, picture_rgb_bytes>(untouched), {}, {3, 3, 3}};
        testing::fail_allocation(k);
        EXPECT_FALSE(convert_rgb(rgb, fastest_search_path(), recording(failed), kept)) << k;
        EXPECT_EQ(failed.text, "") << k;
        EXPECT_EQ(testing::live_blocks(), before) << k;
        EXPECT_EQ(kept.winner.bck, 3) << k;
        EXPECT_TRUE(untouched == std::vector<std::uint8_t>(picture_rgb_bytes, 7)) << k;
    }
    testing::fail_allocation(-1);
}

TEST(ConvertRgb, InPartsExhaustedMemoryReportsNothingAndReleasesEverything) {
    // Every allocation of a run's search and of the final pass fails in turn.
    const std::vector<std::uint8_t> source(picture_rgb_bytes, 40);
    const std::span<const std::uint8_t, picture_rgb_bytes> rgb(source.data(), picture_rgb_bytes);
    const std::size_t before = testing::live_blocks();
    struct Part {
        const char* what;
        bool (*run)(std::span<const std::uint8_t, picture_rgb_bytes> rgb, const Progress& progress, Converted& out,
                    RangeBest& best);
    };
    const Part parts[] = {
        {"search", [](auto rgb, const Progress& progress, Converted&, RangeBest& best) {
             return search_rgb(rgb, fastest_search_path(), progress, {5, 7}, best);
         }},
        {"final pass", [](auto rgb, const Progress& progress, Converted& out, RangeBest&) {
             return finish_rgb(rgb, {2, 1, 9}, fastest_search_path(), progress, out);
         }},
    };
    for (const Part& part : parts) {
        std::vector<std::uint8_t> pixels(picture_rgb_bytes, 7);
        Converted out{std::span<std::uint8_t, picture_rgb_bytes>(pixels), {}, {3, 3, 3}};
        RangeBest best{{3, 3, 3}, 1.0};
        Recorded whole;
        testing::fail_allocation(-1);
        ASSERT_TRUE(part.run(rgb, recording(whole), out, best)) << part.what;
        ASSERT_GT(whole.allocations_at_start, 0) << part.what;
        EXPECT_EQ(testing::live_blocks(), before) << part.what;
        for (long k = 0; k < whole.allocations_at_start; ++k) {
            Recorded failed;
            std::vector<std::uint8_t> untouched(picture_rgb_bytes, 7);
            Converted kept{std::span<std::uint8_t, picture_rgb_bytes>(untouched), {}, {3, 3, 3}};
            RangeBest kept_best{{3, 3, 3}, 1.0};
            testing::fail_allocation(k);
            EXPECT_FALSE(part.run(rgb, recording(failed), kept, kept_best)) << part.what << " " << k;
            EXPECT_EQ(failed.text, "") << part.what << " " << k;
            EXPECT_EQ(testing::live_blocks(), before) << part.what << " " << k;
            EXPECT_TRUE(kept.winner.bck == 3 && kept_best.colours.bck == 3 && kept_best.error == 1.0)
                << part.what << " " << k;
            EXPECT_TRUE(untouched == std::vector<std::uint8_t>(picture_rgb_bytes, 7)) << part.what << " " << k;
        }
        testing::fail_allocation(-1);
    }
}

}  // namespace
}  // namespace vicfit
