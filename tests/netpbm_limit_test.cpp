// SPDX-License-Identifier: MIT
// The loader's size limit against headers whose rows are empty: a row costs a
// heap block and a table entry however short it is, so a header of width 0
// must not be able to claim millions of rows for nothing.
#include <gtest/gtest.h>

#include <string>

#include "image/netpbm.hpp"
#include "support/counting_heap.hpp"
#include "support/files.hpp"

namespace vicfit {
namespace {

using testing::live_blocks;
using testing::ScratchDir;
using testing::write_file;

constexpr std::uint64_t accepted_sample_bytes = 3 * 192 * 416;

TEST(LoadNetpbmLimit, EmptyRowsBeyondTheLimitFailBeforeAllocating) {
    struct Case {
        const char* file;  // in.pgm, in.ppm or in.pfm: the names before it are tried first
        const char* text;
    };
    const Case cases[] = {
        {"in.ppm", "P6\n0 4294967295\n255\n"},
        {"in.ppm", "P6\n0 1000000\n255\n"},
        {"in.pgm", "P5\n0 4294967295\n255\n"},
        {"in.pfm", "P7\n0 300000\n255\n"},
    };
    const std::size_t before = live_blocks();
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir.path(c.file), c.text);
        testing::fail_allocation(-1);
        Image* image = load_netpbm(dir.path("in").c_str(), accepted_sample_bytes);
        EXPECT_EQ(image, nullptr) << c.text;
        if (image != nullptr) free_image(image);
        // Only the names tried up to the matching one: no table, no rows.
        const long names = std::string(c.file) == "in.pgm" ? 1 : std::string(c.file) == "in.ppm" ? 2 : 3;
        EXPECT_EQ(testing::allocations_made(), names) << c.text;
        EXPECT_EQ(live_blocks(), before) << c.text;
    }
}

TEST(LoadNetpbmLimit, EmptyPicturesWithinTheLimitStillLoad) {
    const char* texts[] = {"P6\n0 416\n255\n", "P6\n192 0\n255\n", "P6\n0 0\n255\n"};
    for (const char* text : texts) {
        ScratchDir dir;
        write_file(dir.path("in.ppm"), text);
        Image* image = load_netpbm(dir.path("in").c_str(), accepted_sample_bytes);
        ASSERT_NE(image, nullptr) << text;
        for (std::uint32_t y = 0; y < image->height; ++y) EXPECT_NE(image->rows[y], nullptr) << text;
        EXPECT_EQ(image->rows[image->height], nullptr) << text;
        free_image(image);
    }
}

// The limit counts the image in memory, one byte a sample: a file of two
// bytes a sample is held to the same size as one of one byte a sample.
TEST(LoadNetpbmLimit, TwoByteSamplesCountOneByteEach) {
    struct Case {
        const char* text;
        bool loads;
    };
    const Case cases[] = {
        {"P6\n192 416\n65535\n", true},
        {"P6\n192 416\n1000\n", true},
        {"P6\n193 416\n65535\n", false},
        {"P6\n192 417\n256\n", false},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir.path("in.ppm"), c.text);
        Image* image = load_netpbm(dir.path("in").c_str(), accepted_sample_bytes);
        EXPECT_EQ(image != nullptr, c.loads) << c.text;
        if (image != nullptr) free_image(image);
    }
}

TEST(LoadNetpbmLimit, WithoutALimitEmptyRowsLoadAsClaimed) {
    ScratchDir dir;
    write_file(dir.path("in.ppm"), "P6\n0 100000\n255\n");
    Image* image = load_netpbm(dir.path("in").c_str());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 0u);
    EXPECT_EQ(image->height, 100000u);
    free_image(image);
}

}  // namespace
}  // namespace vicfit
