// SPDX-License-Identifier: MIT
#include "colour/resample.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "colour/colour.hpp"
#include "image/heap.hpp"

namespace vicfit {
namespace {

// The copy's pixels are capped so that every weighted sum of frame_photo
// (65535 times 256 times the copy's pixels at most) stays far inside 64 bits.
constexpr std::uint64_t most_copy_pixels = std::uint64_t{1} << 30;

constexpr std::int64_t sixteenths = 16;
constexpr std::int64_t most_linear = 65535;

// n / d rounded down, for d > 0.
std::int64_t floor_divide(std::int64_t n, std::int64_t d) {
    const std::int64_t q = n / d;
    return n % d != 0 && n < 0 ? q - 1 : q;
}

// n / d rounded to the nearest whole number, halves upwards, for d > 0.
std::int64_t divide_rounded(std::int64_t n, std::int64_t d) { return floor_divide(2 * n + d, 2 * d); }

std::int64_t clamp_linear(std::int64_t value) { return std::clamp<std::int64_t>(value, 0, most_linear); }

// sqrt(n) rounded to the nearest whole number, for 0 <= n < 2^52: the
// double's root is put right to the exact whole root, then rounded up when
// n passes r^2 + r, which lies below (r + 1/2)^2.
std::int64_t rounded_sqrt(std::int64_t n) {
    auto r = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
    while (r * r > n) --r;
    while ((r + 1) * (r + 1) <= n) ++r;
    return n - r * r > r ? r + 1 : r;
}

// A decoded sample put on black by its pixel's alpha, rounded (never a tie:
// 255 is odd); an opaque one, as most are, without a division.
std::uint8_t on_black(std::uint8_t sample, std::uint8_t alpha) {
    return alpha == 255 ? sample : static_cast<std::uint8_t>((sample * alpha + 127) / 255);
}

using LinearTable = std::array<std::int32_t, 256>;

LinearTable linear_table() {
    LinearTable table{};
    for (int x = 0; x < 256; ++x) table[x] = to_linear(static_cast<std::uint8_t>(x));
    return table;
}

// from_linear for every linear value, made once: the copy's blocks encode
// millions of them.
const std::array<std::uint8_t, most_linear + 1>& encoding() {
    static const auto table = [] {
        std::array<std::uint8_t, most_linear + 1> samples{};
        for (std::int32_t value = 0; value <= most_linear; ++value) samples[value] = from_linear(value);
        return samples;
    }();
    return table;
}

using Pixel = std::array<std::int64_t, 3>;

void adjust(Pixel& pixel, Adjustments adjustments) {
    if (adjustments.saturation != 0) {
        std::int64_t luma = 0;
        for (int ch = 0; ch < 3; ++ch) luma += channel_weights[ch] * pixel[ch];
        for (auto& value : pixel)
            value = clamp_linear(divide_rounded(100 * luma + (100 + adjustments.saturation) * (1000 * value - luma),
                                                100 * 1000));
    }
    if (adjustments.brightness != 0 || adjustments.contrast != 0) {
        const std::int64_t up = adjustments.brightness > 0 ? 100 + adjustments.brightness : 100;
        const std::int64_t down = adjustments.brightness < 0 ? 100 - adjustments.brightness : 100;
        for (auto& value : pixel) {
            const std::int64_t root = rounded_sqrt(most_linear * value);
            const std::int64_t moved = 32768 * 100 + (root - 32768) * (100 + adjustments.contrast);
            const std::int64_t lit = clamp_linear(divide_rounded(moved * up, 100 * down));
            value = divide_rounded(lit * lit, most_linear);
        }
    }
}

// Where one grid column of the destination falls on a row of the copy, in
// units of 1 / (16 * destination width) of a copy pixel: its first and last
// copy pixel and their weights; the pixels between weigh a whole pixel.
struct ColumnSpan {
    std::uint32_t first;
    std::uint32_t last;
    std::int64_t first_weight;
    std::int64_t last_weight;
};

bool in_range(const Photo& photo, SourceRect source, GridRect destination, Adjustments adjustments) {
    const auto within = [](std::uint32_t at, std::uint32_t length, std::uint64_t limit) {
        return length > 0 && std::uint64_t{at} + length <= limit;
    };
    const auto limited = [](std::int32_t value) { return value >= -adjustment_limit && value <= adjustment_limit; };
    return within(source.x, source.width, sixteenths * photo.width) &&
           within(source.y, source.height, sixteenths * photo.height) &&
           within(destination.x, destination.width, picture_width) &&
           within(destination.y, destination.height, picture_height) && limited(adjustments.brightness) &&
           limited(adjustments.contrast) && limited(adjustments.saturation);
}

}  // namespace

Photo* new_photo(std::uint32_t decoded_width, std::uint32_t decoded_height, std::uint32_t reduction) {
    if (decoded_width == 0 || decoded_height == 0 || reduction == 0) return nullptr;
    const std::uint32_t width = (decoded_width - 1) / reduction + 1;
    const std::uint32_t height = (decoded_height - 1) / reduction + 1;
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > most_copy_pixels) return nullptr;
    auto* photo = static_cast<Photo*>(heap_alloc(sizeof(Photo)));
    if (photo == nullptr) return nullptr;
    auto* rgb = static_cast<std::uint8_t*>(heap_alloc(static_cast<std::size_t>(3 * pixels)));
    if (rgb == nullptr) {
        heap_release(photo);
        return nullptr;
    }
    *photo = {width, height, reduction, decoded_width, decoded_height, 0, rgb};
    return photo;
}

void free_photo(Photo* photo) {
    if (photo == nullptr) return;
    heap_release(photo->rgb);
    heap_release(photo);
}

bool add_photo_rows(Photo& photo, const std::uint8_t* rgba, std::uint32_t count) {
    const std::uint32_t k = photo.reduction;
    const std::uint64_t end = std::uint64_t{photo.rows_taken} + count;
    if (end > photo.decoded_height || (count % k != 0 && end != photo.decoded_height)) return false;
    const LinearTable linear = linear_table();
    const auto& encoded = encoding();
    const std::size_t stride = std::size_t{4} * photo.decoded_width;
    for (std::uint32_t band_row = 0; band_row < count; band_row += k) {
        const std::uint32_t rows = std::min(k, count - band_row);
        std::uint8_t* out = photo.rgb + std::size_t{3} * photo.width * ((photo.rows_taken + band_row) / k);
        if (k == 1) {
            // A block of one pixel is that pixel: from_linear undoes to_linear.
            const std::uint8_t* pixel = rgba + stride * band_row;
            for (std::uint32_t x = 0; x < photo.width; ++x, pixel += 4)
                for (int ch = 0; ch < 3; ++ch) out[3 * x + ch] = on_black(pixel[ch], pixel[3]);
            continue;
        }
        for (std::uint32_t x = 0; x < photo.width; ++x) {
            const std::uint32_t columns = std::min(k, photo.decoded_width - x * k);
            Pixel sum{};
            for (std::uint32_t r = 0; r < rows; ++r) {
                const std::uint8_t* pixel = rgba + stride * (band_row + r) + std::size_t{4} * x * k;
                for (std::uint32_t c = 0; c < columns; ++c, pixel += 4)
                    for (int ch = 0; ch < 3; ++ch) sum[ch] += linear[on_black(pixel[ch], pixel[3])];
            }
            const std::int64_t taken = std::int64_t{rows} * columns;
            for (int ch = 0; ch < 3; ++ch) out[3 * x + ch] = encoded[divide_rounded(sum[ch], taken)];
        }
    }
    photo.rows_taken = static_cast<std::uint32_t>(end);
    return true;
}

bool frame_photo(const Photo& photo, SourceRect source, GridRect destination, Adjustments adjustments,
                 std::span<std::uint8_t, picture_rgb_bytes> grid) {
    if (!in_range(photo, source, destination, adjustments)) return false;
    const LinearTable linear = linear_table();
    const auto& encoded = encoding();

    // Grid column i takes [dw * sx + i * sw, dw * sx + (i + 1) * sw) of a
    // row, and copy pixel c is [16 dw c, 16 dw (c + 1)), in units of
    // 1 / (16 dw) of a copy pixel: every overlap is a whole number of them,
    // and a column's weights add up to sw.
    const std::int64_t dw = destination.width;
    const std::int64_t column_pixel = sixteenths * dw;
    std::array<ColumnSpan, picture_width> columns{};
    for (std::int64_t i = 0; i < dw; ++i) {
        const std::int64_t start = dw * source.x + i * source.width;
        const std::int64_t end = start + source.width;
        ColumnSpan& span = columns[i];
        span.first = static_cast<std::uint32_t>(start / column_pixel);
        span.last = static_cast<std::uint32_t>((end - 1) / column_pixel);
        span.first_weight = span.first == span.last ? end - start : column_pixel * (span.first + 1) - start;
        span.last_weight = span.first == span.last ? 0 : end - column_pixel * span.last;
    }
    // One copy row's weighted sums for each grid column, R, G, B.
    std::array<std::int64_t, 3 * picture_width> row{};
    const auto sum_row = [&](std::uint32_t y) {
        const std::uint8_t* pixels = photo.rgb + std::size_t{3} * photo.width * y;
        for (std::int64_t i = 0; i < dw; ++i) {
            const ColumnSpan& span = columns[i];
            const std::uint8_t* first = pixels + std::size_t{3} * span.first;
            const std::uint8_t* last = pixels + std::size_t{3} * span.last;
            Pixel between{};
            for (const std::uint8_t* p = first + 3; p < last; p += 3)
                for (int ch = 0; ch < 3; ++ch) between[ch] += linear[p[ch]];
            for (int ch = 0; ch < 3; ++ch)
                row[3 * i + ch] = span.first_weight * linear[first[ch]] + column_pixel * between[ch] +
                                  span.last_weight * linear[last[ch]];
        }
    };

    // Grid row j takes [dh * sy + j * sh, dh * sy + (j + 1) * sh) of the
    // columns, in units of 1 / (16 dh) of a copy pixel, so a grid pixel's
    // weights add up to sw * sh. Neighbouring grid rows share at most their
    // boundary copy row, whose sums are kept.
    const std::int64_t dh = destination.height;
    const std::int64_t row_pixel = sixteenths * dh;
    const std::int64_t total = std::int64_t{source.width} * source.height;
    std::int64_t summed = -1;
    std::memset(grid.data(), 0, grid.size());
    for (std::int64_t j = 0; j < dh; ++j) {
        const std::int64_t start = dh * source.y + j * source.height;
        const std::int64_t end = start + source.height;
        std::array<std::int64_t, 3 * picture_width> sums{};
        for (std::int64_t y = start / row_pixel; y <= (end - 1) / row_pixel; ++y) {
            const std::int64_t weight = std::min(end, row_pixel * (y + 1)) - std::max(start, row_pixel * y);
            if (y != summed) {
                sum_row(static_cast<std::uint32_t>(y));
                summed = y;
            }
            for (std::int64_t at = 0; at < 3 * dw; ++at) sums[at] += weight * row[at];
        }
        std::uint8_t* out = grid.data() + std::size_t{3} * (picture_width * (destination.y + j) + destination.x);
        for (std::int64_t i = 0; i < dw; ++i) {
            Pixel pixel{};
            for (int ch = 0; ch < 3; ++ch) pixel[ch] = divide_rounded(sums[3 * i + ch], total);
            adjust(pixel, adjustments);
            for (int ch = 0; ch < 3; ++ch) out[3 * i + ch] = encoded[pixel[ch]];
        }
    }
    return true;
}

}  // namespace vicfit
