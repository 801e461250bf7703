// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "colour/colour.hpp"
#include "image/image.hpp"

namespace vicfit {
namespace {

// Checks the colour conversions against hand-worked numbers and then against their formulas over
// whole ranges. Samples of 0 to 255 go to a 0 to 65535 square-law scale and back, the palette and
// a whole picture go through the same law, and distances are taken between linear values. The
// tests share no local state; the palette test fills its global table before reading it.
TEST(ToLinear, SquareLawValues) {
    const std::pair<int, int> values[] = {
        {0, 0},       {1, 1},       {2, 4},       {3, 9},       {8, 65},      {16, 258},
        {64, 4128},   {127, 16256}, {128, 16513}, {192, 37153}, {254, 65022}, {255, 65535},
    };
    for (auto [sample, linear] : values) EXPECT_EQ(to_linear(static_cast<std::uint8_t>(sample)), linear) << sample;
}

TEST(ToLinear, AgreesWithTheIntegerFormAndRises) {
    for (int x = 0; x < 256; ++x) {
        // Adding 127 before dividing by 255 rounds to nearest, and the odd divisor leaves no exact
        // halves: 16 gives 65919 / 255 = 258.
        EXPECT_EQ(to_linear(static_cast<std::uint8_t>(x)), (257 * x * x + 127) / 255) << x;
        if (x > 0) {
            EXPECT_LT(to_linear(static_cast<std::uint8_t>(x - 1)), to_linear(static_cast<std::uint8_t>(x)));
        }
    }
}

// Each linear value goes to the nearer of the two samples around it; a value
// halfway goes to the darker one.
TEST(FromLinear, GivesTheNearestSample) {
    EXPECT_EQ(from_linear(0), 0);
    EXPECT_EQ(from_linear(65535), 255);
    for (int x = 0; x < 256; ++x) EXPECT_EQ(from_linear(to_linear(static_cast<std::uint8_t>(x))), x) << x;
    int ties = 0;
    for (int x = 0; x < 255; ++x) {
        // Samples 7 and 8 are 49 and 65, sum 114: 57 is the tie and gives 7, while 58 gives 8. An
        // odd sum has no tie, and sum / 2 falls just below the midpoint.
        const int sum = to_linear(static_cast<std::uint8_t>(x)) + to_linear(static_cast<std::uint8_t>(x + 1));
        EXPECT_EQ(from_linear(sum / 2), x) << x;
        EXPECT_EQ(from_linear(sum / 2 + 1), x + 1) << x;
        ties += sum % 2 == 0;
    }
    // Without an even sum somewhere, the loop would never have tested the tie rule.
    EXPECT_GT(ties, 0);
}

TEST(PaletteLinear, IsTheSquareLawOfThePalette) {
    init_palette_linear();
    EXPECT_EQ(palette_linear[0], (Linear{0, 0, 0}));
    EXPECT_EQ(palette_linear[1], (Linear{65535, 65535, 65535}));
    // Red 33384 comes from sample 182: (257 * 33124 + 127) / 255.
    EXPECT_EQ(palette_linear[2], (Linear{33384, 969, 1098}));
    EXPECT_EQ(palette_linear[8], (Linear{41124, 7111, 0}));
    for (int i = 0; i < palette_size; ++i)
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(palette_linear[i][ch], to_linear(palette_rgb[i][ch]));
}

TEST(FillLinearRaster, ConvertsEverySample) {
    Image* source = new_image(picture_width, picture_height, KIND_PPM);
    LinearRaster raster = alloc_linear_raster();
    ASSERT_NE(source, nullptr);
    ASSERT_NE(raster, nullptr);
    // The cast wraps modulo 256, and each row starts 7 further on, so a mix-up of neighbouring
    // rows shows.
    for (int y = 0; y < picture_height; ++y)
        for (int at = 0; at < 3 * picture_width; ++at) source->rows[y][at] = static_cast<std::uint8_t>(y * 7 + at);
    fill_linear_raster(*source, raster);
    for (int y = 0; y < picture_height; ++y)
        for (int at = 0; at < 3 * picture_width; ++at)
            ASSERT_EQ(raster[y][at], to_linear(static_cast<std::uint8_t>(y * 7 + at))) << y << "," << at;
    free_rows(raster);
    free_image(source);
}

TEST(ColourDistance, WeightsAndSymmetry) {
    const Linear black{0, 0, 0};
    const Linear white{65535, 65535, 65535};
    struct Case {
        Linear a;
        Linear b;
        double distance;
    };
    // The weights 299, 587 and 114 sum to 1000, so black to white is 1000 * 65535^2. That is
    // beyond 32 bits but exact in a double, which allows comparison with EXPECT_EQ.
    const Case cases[] = {
        {black, black, 0.0},
        {white, white, 0.0},
        {black, white, 4294836225000.0},
        {{1, 0, 0}, black, 299.0},
        {{0, 1, 0}, black, 587.0},
        {{0, 0, 1}, black, 114.0},
        {{65535, 0, 0}, black, 299.0 * 65535 * 65535},
        {{0, 0, 0}, {65535, 0, 0}, 299.0 * 65535 * 65535},
        {{100, 200, 300}, {300, 100, 0}, 299.0 * 40000 + 587.0 * 10000 + 114.0 * 90000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(colour_distance(c.a.data(), c.b.data()), c.distance);
        EXPECT_EQ(colour_distance(c.b.data(), c.a.data()), c.distance);
    }
}

}  // namespace
}  // namespace vicfit
