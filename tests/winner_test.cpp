// SPDX-License-Identifier: MIT
// Each sample picture under the colours that win its search, in process: one
// evaluation of that choice on every search path, then the final pass, must
// give the expected program file and preview byte for byte, the winner's
// progress line and every line of the final pass. That is the whole road of
// a conversion but the other 2047 choices, so an emulated CPU runs it in
// seconds where a whole conversion takes half an hour.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "colour/colour.hpp"
#include "encoder/dither.hpp"
#include "encoder/search.hpp"
#include "image/heap.hpp"
#include "image/netpbm.hpp"
#include "support/files.hpp"

namespace vicfit {
namespace {

using testing::data_path;
using testing::read_file;
using testing::ScratchDir;

class SampleWinner : public ::testing::TestWithParam<const char*> {};

TEST_P(SampleWinner, GivesTheExpectedBytesOnEveryPath) {
    const std::string name = GetParam();
    const std::string program = read_file(data_path(name + ".expected.prg"));
    const std::string preview_file = read_file(data_path(name + ".expected-preview.ppm"));
    const std::string log = read_file(data_path(name + ".expected.stderr"));
    ASSERT_EQ(program.size(), program_file_bytes);
    // The registers hold aux * 16 and bck * 16 + 8 + brd.
    const auto reg = [&](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(program[i])); };
    const GlobalColours winner{reg(1) >> 4, reg(1) & 7, reg(0) >> 4};
    const std::size_t final_pass = log.find("Line 0 ...\n");
    const std::size_t last_improvement = log.rfind("bck=", final_pass);
    ASSERT_NE(final_pass, std::string::npos);
    ASSERT_NE(last_improvement, std::string::npos);

    Image* source = load_netpbm(data_path(name).c_str());
    ASSERT_NE(source, nullptr);
    LinearRaster linear = alloc_linear_raster();
    float* layout = alloc_search_raster();
    init_palette_linear();
    fill_linear_raster(*source, linear);
    fill_search_raster(linear, layout);

    struct Path {
        SearchPath path;
        const char* name;
    };
    for (const Path& p : {Path{SearchPath::plain, "plain"}, Path{SearchPath::portable, "portable"},
                          Path{SearchPath::avx2, "avx2"}, Path{SearchPath::avx512, "avx512"}}) {
        if (!search_path_available(p.path)) continue;
        std::vector<std::uint8_t> screen(screen_bytes);
        Image* preview = new_image(picture_width, picture_height, KIND_PPM);
        const double error = choose_cell_codes(winner, {linear, layout}, screen.data(), *preview, p.path);
        char line[96];
        std::snprintf(line, sizeof line, "bck=%d, brd=%d, aux=%d; error=%f\n", winner.bck, winner.brd, winner.aux,
                      error);
        EXPECT_EQ(line, log.substr(last_improvement, final_pass - last_improvement)) << p.name;

        ::testing::internal::CaptureStderr();
        dither_picture(linear, screen.data(), *preview, winner, printed_progress);
        EXPECT_TRUE(::testing::internal::GetCapturedStderr() == log.substr(final_pass)) << p.name;

        ScratchDir dir;
        std::FILE* file = std::fopen(dir.path("out.prg").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(write_program_file(file, winner, screen.data()));
        std::fclose(file);
        std::FILE* shown = std::fopen(dir.path("preview.ppm").c_str(), "wb");
        ASSERT_NE(shown, nullptr);
        EXPECT_TRUE(write_netpbm(shown, *preview));
        std::fclose(shown);
        free_image(preview);
        EXPECT_TRUE(read_file(dir.path("out.prg")) == program) << p.name;
        EXPECT_TRUE(read_file(dir.path("preview.ppm")) == preview_file) << p.name;
    }
    heap_release(layout);
    free_rows(linear);
    free_image(source);
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleWinner,
                         ::testing::Values("black", "chelsea", "gradient", "mosaic1", "noise7", "rocket"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace vicfit
