// SPDX-License-Identifier: MIT
// Buffers for encoder tests: a whole 192 x 416 picture on the linear scale,
// its preview and a screen image, with small helpers to paint and read them.
#pragma once

#include <cstdint>
#include <vector>

#include "colour/colour.hpp"
#include "encoder/screen.hpp"
#include "image/image.hpp"

namespace vicfit::testing {

// Bytes that no encoder writes on its own accord, so that untouched places show.
inline constexpr std::uint8_t screen_sentinel = 0xA5;
inline constexpr std::uint8_t preview_sentinel = 0x77;

inline constexpr Linear linear_black{0, 0, 0};
inline constexpr Linear linear_white{65535, 65535, 65535};

[[nodiscard]] inline Linear grey(std::int32_t value) { return {value, value, value}; }

// The source starts all black; the screen and the preview hold sentinels.
struct Canvas {
    Canvas()
        : source(alloc_linear_raster()),
          preview(new_image(picture_width, picture_height, KIND_PPM)),
          screen(screen_bytes, screen_sentinel) {
        init_palette_linear();
        for (int y = 0; y < picture_height; ++y) {
            for (int at = 0; at < 3 * picture_width; ++at) {
                source[y][at] = 0;
                preview->rows[y][at] = preview_sentinel;
            }
        }
    }
    ~Canvas() {
        free_image(preview);
        free_rows(source);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    void set(int x, int y, const Linear& value) {
        for (int ch = 0; ch < 3; ++ch) source[y][3 * x + ch] = value[ch];
    }
    [[nodiscard]] Linear at(int x, int y) const {
        return {source[y][3 * x], source[y][3 * x + 1], source[y][3 * x + 2]};
    }
    [[nodiscard]] Rgb8 shown(int x, int y) const {
        const std::uint8_t* pixel = preview->rows[y] + 3 * x;
        return {pixel[0], pixel[1], pixel[2]};
    }
    // The palette index whose bytes the preview pixel holds, or -1.
    [[nodiscard]] int shown_colour(int x, int y) const {
        for (int i = 0; i < palette_size; ++i)
            if (palette_rgb[i] == shown(x, y)) return i;
        return -1;
    }
    // The bitmap byte of line y in strip s, and the code of cell (s, r),
    // addressed by the layout: 442 bytes per strip, codes after 416 lines.
    [[nodiscard]] std::uint8_t& byte(int s, int y) { return screen[442 * s + y]; }
    [[nodiscard]] std::uint8_t& code(int s, int r) { return screen[442 * s + 416 + r]; }

    LinearRaster source;
    Image* preview;
    std::vector<std::uint8_t> screen;
};

// The weighted squared distance in 64-bit integers, independent of the
// converter's own double arithmetic.
[[nodiscard]] inline std::int64_t distance(const Linear& a, const Linear& b) {
    const std::int64_t dr = a[0] - b[0];
    const std::int64_t dg = a[1] - b[1];
    const std::int64_t db = a[2] - b[2];
    return 299 * dr * dr + 587 * dg * dg + 114 * db * db;
}

[[nodiscard]] inline std::int32_t clamp_channel(std::int64_t value) {
    return static_cast<std::int32_t>(value < 0 ? 0 : (value > 65535 ? 65535 : value));
}

// A small deterministic generator for arbitrary test pictures.
struct Lcg {
    std::uint32_t state;
    std::uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    std::int32_t below(std::int32_t bound) { return static_cast<std::int32_t>(next() % static_cast<std::uint32_t>(bound)); }
};

}  // namespace vicfit::testing
