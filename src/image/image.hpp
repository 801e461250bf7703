// SPDX-License-Identifier: MIT
// In-memory rasters. An Image is a width, a height, a kind and a RowTable: a
// table of height + 1 row pointers whose last entry is null, each row a heap
// block of its own. The kind fixes how one pixel is stored:
//   KIND_PGM  (4)  one grey byte                 row = width bytes
//   KIND_PFM  (6)  one 4-byte word, uninterpreted row = 4 * width bytes
//   KIND_PPM (17)  red, green, blue bytes         row = 3 * width bytes
// The LinearRaster is a bare RowTable of 416 rows of 192 * 3 int32 values.
// Every allocator returns null on exhausted memory (or a length that does not
// fit size_t) after releasing whatever it had made itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vicfit {

enum ImageKind : std::int32_t {
    KIND_PGM = 4,
    KIND_PFM = 6,
    KIND_PPM = 17,
};

using RowTable = std::uint8_t**;

struct Image {
    std::uint32_t width;
    std::uint32_t height;
    std::int32_t kind;
    RowTable rows;
};

inline constexpr int picture_width = 192;
inline constexpr int picture_height = 416;
inline constexpr std::size_t picture_rgb_bytes = std::size_t{3} * picture_width * picture_height;

// Rows of 3 * picture_width int32 values: R, G, B of pixel x at 3x, 3x+1, 3x+2.
using LinearRaster = std::int32_t**;

[[nodiscard]] RowTable alloc_gray_rows(std::uint32_t count, std::uint32_t width);
[[nodiscard]] RowTable alloc_rgb_rows(std::uint32_t count, std::uint32_t width);
[[nodiscard]] RowTable alloc_word_rows(std::uint32_t count, std::uint32_t width);
[[nodiscard]] LinearRaster alloc_linear_raster();

// Null for a kind other than the three above, or when memory is exhausted.
[[nodiscard]] Image* new_image(std::uint32_t width, std::uint32_t height, std::int32_t kind);

// Releases every row up to the null entry, then the table.
void free_rows(RowTable table);
void free_rows(LinearRaster table);

// Releases rows and table (for a valid kind with a table), then the record.
void free_image(Image* image);

// Bytes one pixel of `kind` takes, or 0 for an invalid kind.
[[nodiscard]] std::size_t pixel_bytes(std::int32_t kind);

}  // namespace vicfit
