// SPDX-License-Identifier: MIT
// The conversion of one picture, shared by the command line (run.hpp) and the
// in-memory entry point that the web page's core calls: the linear fill, the
// colour search and the final pass, with progress reported through a
// Progress record. The in-memory entry point takes the RGB bytes of a
// 192 x 416 picture, row by row from the top, three bytes a pixel, and gives
// back the preview's pixels in the same layout, the program file's bytes and
// the winning colours; it touches no file. The page also runs it in parts:
// runs of the colour choices searched side by side, then the final pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "encoder/progress.hpp"
#include "encoder/screen.hpp"
#include "encoder/search.hpp"
#include "image/image.hpp"

namespace vicfit {

// The most sample bytes a header may claim for a picture the converter takes.
inline constexpr std::uint64_t accepted_sample_bytes = picture_rgb_bytes;

// Whether the converter takes the picture: 192 x 416 and RGB (P6).
[[nodiscard]] bool accepted_picture(const Image& image);

// Converts an accepted picture: reports started once its working memory is
// had, then fills the screen with the bitmap and cell codes and the preview
// with its pixels, and returns the winning colours through `winner`. Returns
// false, having reported nothing, when memory is exhausted.
[[nodiscard]] bool convert_picture(const Image& source, ScreenImage screen, Image& preview, SearchPath path,
                                   const Progress& progress, GlobalColours& winner);

// What the in-memory entry point gives back.
struct Converted {
    std::span<std::uint8_t, picture_rgb_bytes> preview;  // filled with the preview's RGB bytes
    ProgramFile program;
    GlobalColours winner;
};

// Converts the picture `rgb` into `out` (its preview span supplied by the
// caller). Returns false, with `out` unchanged, when memory is exhausted.
[[nodiscard]] bool convert_rgb(std::span<const std::uint8_t, picture_rgb_bytes> rgb, SearchPath path,
                               const Progress& progress, Converted& out);

// The same conversion in parts, which the page runs side by side: the search
// of one run of the colour choices, reporting started, its improvements and
// its count of choices done, and the final pass for the winner of them all,
// reporting started and its lines. Both return false, with `best` or `out`
// unchanged, when memory is exhausted. Searching runs that split the search
// and merging them (see search_choice_range), then finishing with their
// winner gives convert_rgb's bytes and its progress lines.
[[nodiscard]] bool search_rgb(std::span<const std::uint8_t, picture_rgb_bytes> rgb, SearchPath path,
                              const Progress& progress, ChoiceRange range, RangeBest& best);
[[nodiscard]] bool finish_rgb(std::span<const std::uint8_t, picture_rgb_bytes> rgb, GlobalColours winner,
                              SearchPath path, const Progress& progress, Converted& out);

}  // namespace vicfit
