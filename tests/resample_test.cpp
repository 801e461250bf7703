// SPDX-License-Identifier: MIT
// The page's framing: what a photo's copy holds, what frame_photo gives for
// rectangles whose exact answer is known, what it refuses, and the
// adjustments' fixed points. tests/web/node-frame.mjs checks the same code,
// built for the page, against a plain reference on many framings.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "colour/colour.hpp"
#include "colour/resample.hpp"

namespace vicfit {
namespace {

using Rgba = std::array<std::uint8_t, 4>;
using Grid = std::vector<std::uint8_t>;

// The RGBA bytes of pixels, one after the other.
std::vector<std::uint8_t> bytes_of(const std::vector<Rgba>& pixels) {
    std::vector<std::uint8_t> rgba(4 * pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i)
        for (std::size_t ch = 0; ch < 4; ++ch) rgba[4 * i + ch] = pixels[i][ch];
    return rgba;
}

// A photo of width x height pixels colour(x, y), taken in one band.
template <typename Colour>
Photo* photo_of(std::uint32_t width, std::uint32_t height, std::uint32_t reduction, Colour colour) {
    Photo* photo = new_photo(width, height, reduction);
    if (photo == nullptr) return nullptr;
    std::vector<Rgba> pixels;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) pixels.push_back(colour(x, y));
    const std::vector<std::uint8_t> rgba = bytes_of(pixels);
    if (!add_photo_rows(*photo, rgba.data(), height)) {
        free_photo(photo);
        return nullptr;
    }
    return photo;
}

Rgba grey(std::uint8_t value) { return {value, value, value, 255}; }

Rgb8 at(const Grid& grid, int x, int y) {
    const std::size_t i = 3 * (static_cast<std::size_t>(picture_width) * y + x);
    return {grid[i], grid[i + 1], grid[i + 2]};
}

Rgb8 copied(const Photo& photo, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = 3 * (static_cast<std::size_t>(photo.width) * y + x);
    return {photo.rgb[i], photo.rgb[i + 1], photo.rgb[i + 2]};
}

constexpr Adjustments unchanged{0, 0, 0};

TEST(NewPhoto, SizesTheCopyByItsReduction) {
    struct Case {
        std::uint32_t width, height, reduction, copy_width, copy_height;
    };
    const Case cases[] = {{300, 200, 1, 300, 200}, {300, 200, 2, 150, 100}, {301, 199, 2, 151, 100},
                          {1, 1, 3, 1, 1},         {8000, 6000, 3, 2667, 2000}};
    for (const Case& c : cases) {
        Photo* photo = new_photo(c.width, c.height, c.reduction);
        ASSERT_NE(photo, nullptr);
        EXPECT_EQ(photo->width, c.copy_width) << c.width << " / " << c.reduction;
        EXPECT_EQ(photo->height, c.copy_height) << c.height << " / " << c.reduction;
        free_photo(photo);
    }
    EXPECT_EQ(new_photo(0, 10, 1), nullptr);
    EXPECT_EQ(new_photo(10, 0, 1), nullptr);
    EXPECT_EQ(new_photo(10, 10, 0), nullptr);
    EXPECT_EQ(new_photo(65536, 16385, 1), nullptr);  // one row past 2^30 pixels
}

// Transparency goes on black; each block of the reduction is its pixels'
// mean in light, not in samples: black beside white is 180, not 127.
TEST(AddPhotoRows, PutsTransparencyOnBlackAndAveragesBlocksInLight) {
    Photo* photo = new_photo(3, 3, 2);
    ASSERT_NE(photo, nullptr);
    const std::vector<Rgba> pixels = {
        {0, 0, 0, 255},     {255, 255, 255, 255}, {255, 128, 0, 128},  //
        {0, 0, 0, 255},     {255, 255, 255, 255}, {90, 90, 90, 0},     //
        {64, 64, 64, 255},  {64, 64, 64, 255},    {200, 100, 50, 255},
    };
    const std::vector<std::uint8_t> rgba = bytes_of(pixels);
    ASSERT_TRUE(add_photo_rows(*photo, rgba.data(), 2));
    ASSERT_TRUE(add_photo_rows(*photo, rgba.data() + 24, 1));
    EXPECT_EQ(copied(*photo, 0, 0), (Rgb8{180, 180, 180}));
    // At alpha 128, 255 is 128 on black and 128 is 64; at alpha 0 all is
    // black. In light, 128 and black make 91, 64 and black 45.
    EXPECT_EQ(copied(*photo, 1, 0), (Rgb8{91, 45, 0}));
    EXPECT_EQ(copied(*photo, 0, 1), (Rgb8{64, 64, 64}));
    EXPECT_EQ(copied(*photo, 1, 1), (Rgb8{200, 100, 50}));
    free_photo(photo);

    // A reduction of 1 keeps the samples, on black, rounded: 200 at alpha
    // 200 is 156.9 on black.
    photo = new_photo(3, 1, 1);
    ASSERT_NE(photo, nullptr);
    const std::uint8_t row[] = {255, 128, 0, 128, 7, 8, 9, 255, 200, 100, 1, 200};
    ASSERT_TRUE(add_photo_rows(*photo, row, 1));
    EXPECT_EQ(copied(*photo, 0, 0), (Rgb8{128, 64, 0}));
    EXPECT_EQ(copied(*photo, 1, 0), (Rgb8{7, 8, 9}));
    EXPECT_EQ(copied(*photo, 2, 0), (Rgb8{157, 78, 1}));
    free_photo(photo);
}

TEST(AddPhotoRows, TakesWholeBlocksInOrderAndNothingPastTheEnd) {
    Photo* photo = new_photo(4, 5, 2);
    ASSERT_NE(photo, nullptr);
    const std::vector<std::uint8_t> rgba(4 * 4 * 5, 255);
    EXPECT_FALSE(add_photo_rows(*photo, rgba.data(), 1));  // half a block, not the end
    EXPECT_FALSE(add_photo_rows(*photo, rgba.data(), 6));  // past the end
    EXPECT_EQ(photo->rows_taken, 0u);
    EXPECT_TRUE(add_photo_rows(*photo, rgba.data(), 4));
    EXPECT_FALSE(add_photo_rows(*photo, rgba.data(), 2));
    EXPECT_TRUE(add_photo_rows(*photo, rgba.data(), 1));  // the last row: a block of its own
    EXPECT_EQ(photo->rows_taken, 5u);
    free_photo(photo);
}

// A 576 x 416 photo onto the whole grid: each grid pixel is the mean in light
// of three photo pixels, 64, 128 and 255 making 169 (in samples they would
// make 149).
TEST(FramePhoto, AveragesWholePixelsInLight) {
    Photo* photo = photo_of(576, 416, 1, [](std::uint32_t x, std::uint32_t) {
        return grey(std::array<std::uint8_t, 3>{64, 128, 255}[x % 3]);
    });
    ASSERT_NE(photo, nullptr);
    Grid grid(picture_rgb_bytes, 1);
    ASSERT_TRUE(frame_photo(*photo, {0, 0, 576 * 16, 416 * 16}, {0, 0, 192, 416}, unchanged,
                            std::span<std::uint8_t, picture_rgb_bytes>(grid)));
    for (int y = 0; y < picture_height; y += 37)
        for (int x = 0; x < picture_width; ++x) ASSERT_EQ(at(grid, x, y), (Rgb8{169, 169, 169})) << x << ", " << y;
    free_photo(photo);
}

// Part pixels weigh what they share: half of a pixel of 64 and half of a
// white one make 186; a grid column falling inside one pixel is that pixel;
// outside the destination the grid is black.
TEST(FramePhoto, WeighsPartPixelsByTheirShare) {
    Photo* photo = photo_of(3, 2, 1, [](std::uint32_t x, std::uint32_t) { return grey(x == 0 ? 64 : x == 1 ? 255 : 0); });
    ASSERT_NE(photo, nullptr);
    Grid grid(picture_rgb_bytes, 1);
    const auto span = std::span<std::uint8_t, picture_rgb_bytes>(grid);
    ASSERT_TRUE(frame_photo(*photo, {8, 0, 16, 32}, {5, 7, 1, 1}, unchanged, span));
    for (int y = 0; y < picture_height; ++y)
        for (int x = 0; x < picture_width; ++x)
            ASSERT_EQ(at(grid, x, y), (x == 5 && y == 7 ? Rgb8{186, 186, 186} : Rgb8{0, 0, 0})) << x << ", " << y;

    // The middle pixel alone, blown up onto the whole grid: white everywhere;
    // the two left pixels: 64 up to the middle column, white from it on.
    ASSERT_TRUE(frame_photo(*photo, {16, 0, 16, 32}, {0, 0, 192, 416}, unchanged, span));
    EXPECT_EQ(at(grid, 0, 0), (Rgb8{255, 255, 255}));
    EXPECT_EQ(at(grid, 191, 415), (Rgb8{255, 255, 255}));
    ASSERT_TRUE(frame_photo(*photo, {0, 0, 32, 32}, {0, 0, 192, 416}, unchanged, span));
    for (int x = 0; x < picture_width; ++x)
        ASSERT_EQ(at(grid, x, 200), (x < 96 ? Rgb8{64, 64, 64} : Rgb8{255, 255, 255})) << x;
    free_photo(photo);
}

TEST(FramePhoto, RefusesWhatDoesNotFit) {
    Photo* photo = photo_of(10, 10, 1, [](std::uint32_t, std::uint32_t) { return grey(200); });
    ASSERT_NE(photo, nullptr);
    struct Case {
        const char* what;
        SourceRect source;
        GridRect destination;
        Adjustments adjustments;
    };
    const Case cases[] = {
        {"source past the right edge", {1, 0, 160, 160}, {0, 0, 192, 416}, unchanged},
        {"source past the bottom", {0, 16, 160, 160}, {0, 0, 192, 416}, unchanged},
        {"empty source", {0, 0, 0, 160}, {0, 0, 192, 416}, unchanged},
        {"source wrapping past 2^32", {0xfffffff0u, 0, 32, 160}, {0, 0, 192, 416}, unchanged},
        {"destination past the grid's width", {0, 0, 160, 160}, {1, 0, 192, 416}, unchanged},
        {"destination past the grid's height", {0, 0, 160, 160}, {0, 1, 192, 416}, unchanged},
        {"empty destination", {0, 0, 160, 160}, {0, 0, 192, 0}, unchanged},
        {"brightness 101", {0, 0, 160, 160}, {0, 0, 192, 416}, {101, 0, 0}},
        {"contrast -101", {0, 0, 160, 160}, {0, 0, 192, 416}, {0, -101, 0}},
        {"saturation 101", {0, 0, 160, 160}, {0, 0, 192, 416}, {0, 0, 101}},
    };
    for (const Case& c : cases) {
        Grid grid(picture_rgb_bytes, 1);
        EXPECT_FALSE(frame_photo(*photo, c.source, c.destination, c.adjustments,
                                 std::span<std::uint8_t, picture_rgb_bytes>(grid)))
            << c.what;
        EXPECT_EQ(grid, Grid(picture_rgb_bytes, 1)) << c.what;
    }
    Grid grid(picture_rgb_bytes, 1);
    EXPECT_TRUE(frame_photo(*photo, {0, 0, 160, 160}, {0, 0, 192, 416}, {100, -100, 100},
                            std::span<std::uint8_t, picture_rgb_bytes>(grid)));
    free_photo(photo);
}

// One pixel's colour after the adjustments alone, framed 1:1.
Rgb8 adjusted(Rgba colour, Adjustments adjustments) {
    Photo* photo = photo_of(1, 1, 1, [&](std::uint32_t, std::uint32_t) { return colour; });
    Grid grid(picture_rgb_bytes, 1);
    const bool framed = photo != nullptr && frame_photo(*photo, {0, 0, 16, 16}, {0, 0, 1, 1}, adjustments,
                                                         std::span<std::uint8_t, picture_rgb_bytes>(grid));
    free_photo(photo);
    return framed ? at(grid, 0, 0) : Rgb8{1, 2, 3};
}

TEST(FramePhoto, Adjustments) {
    struct Case {
        const char* what;
        Rgba colour;
        Adjustments adjustments;
        Rgb8 expected;
    };
    const Case cases[] = {
        {"unchanged", {201, 73, 5, 255}, unchanged, {201, 73, 5}},
        // Red's luma is 299 / 1000 of its light, 139 as a sample.
        {"saturation -100 leaves the luma", {255, 0, 0, 255}, {0, 0, -100}, {139, 139, 139}},
        {"saturation leaves a grey", {90, 90, 90, 255}, {0, 0, 100}, {90, 90, 90}},
        {"saturation 100 doubles the light's distance from the luma", {128, 128, 0, 255}, {0, 0, 100}, {135, 135, 0}},
        {"brightness 100 doubles a sample", {64, 64, 64, 255}, {100, 0, 0}, {128, 128, 128}},
        {"brightness -100 halves it", {128, 128, 128, 255}, {-100, 0, 0}, {64, 64, 64}},
        {"brightness clamps at white", {200, 0, 0, 255}, {100, 0, 0}, {255, 0, 0}},
        {"contrast -100 makes the middle grey", {250, 3, 90, 255}, {0, -100, 0}, {127, 127, 127}},
        {"contrast 100 pushes away from the middle", {255, 0, 255, 255}, {0, 100, 0}, {255, 0, 255}},
        {"contrast 100 on a middle grey", {140, 140, 140, 255}, {0, 100, 0}, {152, 152, 152}},
    };
    for (const Case& c : cases) EXPECT_EQ(adjusted(c.colour, c.adjustments), c.expected) << c.what;
}

}  // namespace
}  // namespace vicfit
