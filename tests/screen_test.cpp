// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "encoder/screen.hpp"
#include "support/files.hpp"

namespace vicfit {
namespace {

// The program file written from a screen whose every byte names its place.
std::string program_file(GlobalColours colours, const std::array<std::uint8_t, screen_bytes>& screen) {
    testing::ScratchDir dir;
    // Binary mode, because the file holds arbitrary bytes and text mode on Windows would expand
    // each byte of value 10 into two.
    std::FILE* file = std::fopen(dir.path("out.prg").c_str(), "wb");
    EXPECT_NE(file, nullptr);
    EXPECT_TRUE(write_program_file(file, colours, screen.data()));
    // Closing flushes the stream's buffer; read before that, the file could be short.
    std::fclose(file);
    return testing::read_file(dir.path("out.prg"));
}

TEST(ProgramFile, RegisterBytes) {
    struct Case {
        GlobalColours colours;
        int aux_byte;
        int screen_byte;
    };
    // The first byte is the third colour times 16; the second is the first colour times 16, plus
    // 8, plus the second colour. For {6, 3, 1} that is 16 and 96 + 8 + 3 = 107.
    const Case cases[] = {
        {{6, 3, 1}, 16, 107},
        {{0, 0, 0}, 0, 8},
        {{15, 7, 15}, 240, 255},
    };
    const std::array<std::uint8_t, screen_bytes> screen{};
    for (const Case& c : cases) {
        const std::string file = program_file(c.colours, screen);
        ASSERT_EQ(file.size(), program_file_bytes);
        EXPECT_EQ(static_cast<std::uint8_t>(file[0]), c.aux_byte);
        EXPECT_EQ(static_cast<std::uint8_t>(file[1]), c.screen_byte);
    }
}

TEST(ProgramFile, BitmapStripByStripThenCodesRowByRow) {
    // Bitmap bytes carry (strip + line) and codes carry (strip * 26 + row),
    // both modulo 256, so that every misplaced byte shows.
    std::array<std::uint8_t, screen_bytes> screen{};
    // Strips are 8 pixels wide and code cells 16 lines high, so 8 * c and 16 * r are the first
    // pixel and line of each.
    for (int c = 0; c < strip_count; ++c) {
        for (int y = 0; y < 416; ++y) screen[bitmap_index(8 * c, y)] = static_cast<std::uint8_t>(c * 416 + y);
        for (int r = 0; r < cell_rows; ++r) screen[code_index(8 * c, 16 * r)] = static_cast<std::uint8_t>(c * 26 + r);
    }
    const std::string file = program_file({1, 2, 3}, screen);
    // 2 register bytes, 24 * 416 = 9984 of bitmap and 24 * 26 = 624 codes. The codes therefore
    // start at 9986.
    ASSERT_EQ(file.size(), 10610u);
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(file[at]); };
    for (int c = 0; c < strip_count; ++c)
        for (int y = 0; y < 416; ++y) ASSERT_EQ(byte(2 + 416 * c + y), static_cast<std::uint8_t>(c * 416 + y));
    for (int r = 0; r < cell_rows; ++r)
        for (int c = 0; c < strip_count; ++c) ASSERT_EQ(byte(9986 + 24 * r + c), static_cast<std::uint8_t>(c * 26 + r));
    // Spot checks at the seams: the start of strip 1, the last code of row 0, the first of row 1
    // and the final byte.
    EXPECT_EQ(byte(418), static_cast<std::uint8_t>(416));  // line 0 of strip 1
    EXPECT_EQ(byte(10009), static_cast<std::uint8_t>(23 * 26));
    EXPECT_EQ(byte(10010), static_cast<std::uint8_t>(1));
    EXPECT_EQ(byte(10609), static_cast<std::uint8_t>(23 * 26 + 25));
}

TEST(ProgramFile, AFullDeviceIsAFailure) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full here";
    const std::array<std::uint8_t, screen_bytes> screen{};
    const bool written = write_program_file(full, {0, 0, 0}, screen.data());
    // A buffered write can seem to succeed and fail only when fclose flushes it, so success needs
    // both results.
    const bool closed = std::fclose(full) == 0;
    EXPECT_FALSE(written && closed);
}

TEST(ScreenLayout, Addresses) {
    EXPECT_EQ(bitmap_index(0, 0), 0u);
    EXPECT_EQ(bitmap_index(15, 3), 442u + 3);
    EXPECT_EQ(code_index(191, 415), 23u * 442 + 416 + 25);
    EXPECT_EQ(code_index(8, 16), 442u + 417);
}

}  // namespace
}  // namespace vicfit
