// SPDX-License-Identifier: MIT
// The web page's framing of a photo onto the 192 x 416 grid, by area
// averaging in linear light, in integer arithmetic: the same photo and the
// same framing give the same bytes on every machine and in every browser.
//
// A Photo is the copy of a decoded picture that framing works from. Each
// block of `reduction` x `reduction` decoded pixels (fewer at the right and
// bottom edges) is one pixel of the copy: the mean of the block in linear
// light (to_linear), rounded to a whole linear value and encoded back to 8
// bits (from_linear); with a reduction of 1 the copy holds the decoded
// samples as they are. A decoded pixel's transparency is put on black first:
// each sample becomes sample * alpha / 255, rounded. The decoded rows arrive
// as RGBA bytes, top to bottom, in bands of whole blocks.
//
// frame_photo fills the grid. The source rectangle lies inside the copy, in
// sixteenths of its pixels; the destination rectangle inside the grid, in
// whole grid pixels, and the grid is black outside it. Each destination pixel
// is the mean in linear light of the part of the source rectangle that falls
// on it, every copy pixel weighted by the area it shares with it (exact
// integers), rounded to a whole linear value; then the adjustments; then
// encoded to 8 bits.
#pragma once

#include <cstdint>
#include <span>

#include "image/image.hpp"

namespace vicfit {

struct Photo {
    std::uint32_t width;           // the copy's size
    std::uint32_t height;
    std::uint32_t reduction;       // decoded pixels a side of one copy pixel
    std::uint32_t decoded_width;   // the decoded picture's size
    std::uint32_t decoded_height;
    std::uint32_t rows_taken;      // decoded rows taken so far
    std::uint8_t* rgb;             // 3 * width * height bytes, row after row
};

// Changes to the framed picture, each -100..100; 0 leaves it as it is.
//   saturation   in linear light, each channel moved away from (or towards)
//                the pixel's luma 299 R + 587 G + 114 B over 1000, by the
//                factor (100 + saturation) / 100;
//   contrast     on the square-root scale e = sqrt(65535 L) (0..65535, the
//                colour model's square law undone), e moved away from (or
//                towards) the middle, 32768, by the factor (100 + contrast) / 100;
//   brightness   then e times (100 + brightness) / 100 upwards, or
//                100 / (100 - brightness) downwards, so that -b undoes b.
// Each step rounds half up to a whole number and clamps to 0..65535.
struct Adjustments {
    std::int32_t brightness;
    std::int32_t contrast;
    std::int32_t saturation;
};

inline constexpr std::int32_t adjustment_limit = 100;

struct SourceRect {  // in sixteenths of a copy pixel
    std::uint32_t x;
    std::uint32_t y;
    std::uint32_t width;
    std::uint32_t height;
};

struct GridRect {  // in grid pixels
    std::uint32_t x;
    std::uint32_t y;
    std::uint32_t width;
    std::uint32_t height;
};

// A photo ready to take the rows of a decoded_width x decoded_height picture
// reduced by `reduction`. Returns null when a size or the reduction is 0,
// when the copy would pass 2^30 pixels, or when memory is exhausted.
[[nodiscard]] Photo* new_photo(std::uint32_t decoded_width, std::uint32_t decoded_height, std::uint32_t reduction);

// Releases the photo's pixels and the record; null is ignored.
void free_photo(Photo* photo);

// Takes the next `count` decoded rows, 4 * decoded_width RGBA bytes each.
// Returns false, taking nothing, when the rows pass the picture's end or do
// not end on a whole block (only the picture's last band may).
[[nodiscard]] bool add_photo_rows(Photo& photo, const std::uint8_t* rgba, std::uint32_t count);

// Frames the photo onto the grid's RGB bytes. Returns false, with the grid
// unchanged, for an empty rectangle, one outside the copy or the grid, or
// an adjustment past its limit.
[[nodiscard]] bool frame_photo(const Photo& photo, SourceRect source, GridRect destination, Adjustments adjustments,
                                 std::span<std::uint8_t, picture_rgb_bytes> grid);

}  // namespace vicfit
