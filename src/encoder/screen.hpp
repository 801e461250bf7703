// SPDX-License-Identifier: MIT
// The screen image and the program file.
//
// The 192 x 416 picture is 24 column strips of 26 cells of 8 x 16 pixels. The
// ScreenImage holds each strip as 442 bytes: its 416 bitmap bytes, one per
// line, then the 4-bit colour codes of its 26 cells (bit 3 = multicolour,
// bits 0-2 = the character colour). A high-resolution byte is 8 pixels, bit 7
// leftmost (0 = bck, 1 = character colour); a multicolour byte is 4 pixel
// pairs, bits 7-6 leftmost (00 bck, 01 brd, 10 character colour, 11 aux).
//
// The program file is 10610 bytes:
//   0      aux << 4                    (the $900E layout, volume 0)
//   1      bck << 4 | 8 | brd          (the $900F layout, normal display)
//   2      9984 bitmap bytes, strip by strip, lines 0..415 in each
//   9986   624 cell codes, row by row, columns 0..23 in each
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vicfit {

inline constexpr int strip_count = 24;
inline constexpr int cell_rows = 26;
inline constexpr int cell_width = 8;
inline constexpr int cell_height = 16;
inline constexpr int strip_bytes = 442;
inline constexpr int codes_offset = 416;  // within a strip
inline constexpr std::size_t screen_bytes = std::size_t{strip_bytes} * strip_count;  // 10608
inline constexpr std::size_t program_file_bytes = 2 + screen_bytes;                   // 10610

using ScreenImage = std::uint8_t*;

struct GlobalColours {
    int bck;  // 0..15
    int brd;  // 0..7
    int aux;  // 0..15
};

// The colours a cell of `code` may show, in the order in which every encoder
// tries them: bck, the character colour, brd, aux. A high-resolution cell
// (code 0..7) uses the first two only.
[[nodiscard]] constexpr std::array<int, 4> candidate_colours(int code, GlobalColours colours) {
    return {colours.bck, code & 7, colours.brd, colours.aux};
}

[[nodiscard]] constexpr bool is_multicolour(int code) { return code >= 8; }

// The multicolour pair code of each candidate.
inline constexpr std::array<unsigned, 4> pair_codes{0b00, 0b10, 0b01, 0b11};

// Index of the bitmap byte that holds pixel (x, y).
[[nodiscard]] constexpr std::size_t bitmap_index(int x, int y) {
    return std::size_t{strip_bytes} * (x / cell_width) + y;
}

// Index of the cell code of the cell that holds pixel (x, y).
[[nodiscard]] constexpr std::size_t code_index(int x, int y) {
    return std::size_t{strip_bytes} * (x / cell_width) + codes_offset + y / cell_height;
}

// The two colour-register bytes of the program file.
[[nodiscard]] constexpr std::uint8_t aux_register(GlobalColours colours) {
    return static_cast<std::uint8_t>(colours.aux * 16);
}
[[nodiscard]] constexpr std::uint8_t screen_register(GlobalColours colours) {
    return static_cast<std::uint8_t>(colours.bck * 16 + 8 + colours.brd);
}

using ProgramFile = std::array<std::uint8_t, program_file_bytes>;

// The 10610 bytes of the program file.
[[nodiscard]] ProgramFile program_file(GlobalColours colours, const std::uint8_t* screen);

// Writes the bytes of program_file. Returns false when any write failed, so
// that a full disk is not reported as success.
[[nodiscard]] bool write_program_file(std::FILE* file, GlobalColours colours, const std::uint8_t* screen);

}  // namespace vicfit
