// SPDX-License-Identifier: MIT
#include "colour/colour.hpp"

#include <algorithm>

namespace vicfit {
namespace {

// to_linear(x) + to_linear(x + 1) for x = 0..254, in the integer form that
// gives the same values: a value lies nearer to x + 1 than to x when twice
// it passes this sum.
constexpr std::array<std::int32_t, 255> twice_midpoints = [] {
    std::array<std::int32_t, 255> sums{};
    for (int x = 0; x < 255; ++x) sums[x] = (257 * x * x + 127) / 255 + (257 * (x + 1) * (x + 1) + 127) / 255;
    return sums;
}();

}  // namespace

std::array<Linear, palette_size> palette_linear{};

std::int32_t to_linear(std::uint8_t sample) {
    // The fraction of 257 x^2 / 255 is never within 1/510 of a half, so the
    // double steps always round to the nearest whole number.
    const double x = sample;
    return static_cast<std::int32_t>((x * 257.0) * x / 255.0 + 0.5);
}

std::uint8_t from_linear(std::int32_t value) {
    const auto above = std::lower_bound(twice_midpoints.begin(), twice_midpoints.end(), 2 * value);
    return static_cast<std::uint8_t>(above - twice_midpoints.begin());
}

void init_palette_linear() {
    for (int i = 0; i < palette_size; ++i)
        for (int ch = 0; ch < 3; ++ch) palette_linear[i][ch] = to_linear(palette_rgb[i][ch]);
}

void fill_linear_raster(const Image& source, LinearRaster raster) {
    for (int y = 0; y < picture_height; ++y)
        for (int at = 0; at < 3 * picture_width; ++at) raster[y][at] = to_linear(source.rows[y][at]);
}

double colour_distance(const std::int32_t* a, const std::int32_t* b) {
    const double dr = a[0] - b[0];
    const double dg = a[1] - b[1];
    const double db = a[2] - b[2];
    return channel_weights[0] * dr * dr + channel_weights[1] * dg * dg + channel_weights[2] * db * db;
}

}  // namespace vicfit
