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

INSTANTIATE_TEST_SUITE_P(Samples, SampleInMemory, ::testing::Values("chelsea", "rocket"),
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

}  // namespace
}  // namespace vicfit
