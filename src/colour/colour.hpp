// SPDX-License-Identifier: MIT
// The colour model. The 16 fixed colours of the VIC-20's video chip, and the
// linear-light scale on which every comparison is made: an 8-bit sample x
// becomes round(257 x^2 / 255) in 0..65535 (a square law), and two linear
// colours differ by 299 dR^2 + 587 dG^2 + 114 dB^2, the BT.601 luma weights
// times 1000 on squared differences. Every such distance is an exact integer
// below 2^53, handed on as a double. The way back, from_linear, gives the
// 8-bit sample nearest to a linear value, for the page's framing.
#pragma once

#include <array>
#include <cstdint>

#include "image/image.hpp"

namespace vicfit {

using Rgb8 = std::array<std::uint8_t, 3>;
using Linear = std::array<std::int32_t, 3>;

inline constexpr int palette_size = 16;

inline constexpr std::array<Rgb8, palette_size> palette_rgb{{
    {0, 0, 0},       {255, 255, 255}, {182, 31, 33},   {77, 240, 255},
    {180, 63, 255},  {68, 226, 55},   {26, 52, 255},   {220, 215, 27},
    {202, 84, 0},    {233, 176, 114}, {231, 146, 147}, {154, 247, 253},
    {224, 159, 255}, {143, 228, 147}, {130, 144, 255}, {229, 222, 133},
}};

inline constexpr std::array<std::int32_t, 3> channel_weights{299, 587, 114};

// The palette on the linear scale: zero until init_palette_linear runs.
extern std::array<Linear, palette_size> palette_linear;

[[nodiscard]] std::int32_t to_linear(std::uint8_t sample);

// The sample x whose to_linear(x) lies nearest to `value` (0..65535), the
// darker of two equally near: from_linear(to_linear(x)) is x.
[[nodiscard]] std::uint8_t from_linear(std::int32_t value);

void init_palette_linear();

// Converts the 192 x 416 RGB source picture into the raster.
void fill_linear_raster(const Image& source, LinearRaster raster);

// The weighted squared distance between two linear colours (three values each).
[[nodiscard]] double colour_distance(const std::int32_t* a, const std::int32_t* b);

}  // namespace vicfit
