// SPDX-License-Identifier: MIT
#include "driver/convert.hpp"

#include <cstring>

#include "colour/colour.hpp"
#include "encoder/dither.hpp"
#include "encoder/trials.hpp"
#include "image/heap.hpp"

namespace vicfit {

namespace {

// Runs the colour search and the final pass inside two layers of owned memory. with_buffers holds
// the 8-bit source, the screen and the preview, and with_source holds the linear raster and the
// search layout made from it. The entry points nest the two and pass the actual work in as a
// lambda, so releasing happens in one place for each layer. The screen links the stages: the
// search leaves cell codes in it, and the final pass reads them. Results reach the caller's output
// only after the work has succeeded.
constexpr std::size_t row_bytes = std::size_t{3} * picture_width;

// Has the working memory, reports started, fills the linear picture and its
// layout, runs `work` on them and releases them. False, having reported
// nothing, when memory is exhausted.
template <typename Work>
bool with_source(const Image& source, const Progress& progress, Work work) {
    LinearRaster linear = alloc_linear_raster();
    if (linear == nullptr) return false;
    float* layout = alloc_search_raster();
    if (layout == nullptr) {
        free_rows(linear);
        return false;
    }
    // Reported only once both allocations have succeeded, which is what keeps a failed call
    // silent. A null callback is skipped.
    if (progress.started != nullptr) progress.started(progress.context);
    init_palette_linear();
    fill_linear_raster(source, linear);
    // Takes the linear raster as its input, so it has to follow fill_linear_raster.
    fill_search_raster(linear, layout);
    work(SearchSource{linear, layout});
    free_rows(linear);
    heap_release(layout);
    return true;
}

// Runs `work` on the picture `rgb`, a screen and a preview, and releases
// them; false when memory is exhausted or `work` returns false.
template <typename Work>
bool with_buffers(std::span<const std::uint8_t, picture_rgb_bytes> rgb, Work work) {
    Image* source = new_image(picture_width, picture_height, KIND_PPM);
    Image* preview = new_image(picture_width, picture_height, KIND_PPM);
    auto* screen = static_cast<ScreenImage>(heap_alloc(screen_bytes));
    // All three allocations are attempted before this test, so the releases below must cope with
    // any mixture of successes and failures.
    bool done = source != nullptr && preview != nullptr && screen != nullptr;
    if (done) {
        // Row y of the packed input starts at byte 576 * y, while the image is reached through its
        // row pointers.
        for (int y = 0; y < picture_height; ++y) std::memcpy(source->rows[y], rgb.data() + row_bytes * y, row_bytes);
        done = work(*source, screen, *preview);
    }
    heap_release(screen);
    if (preview != nullptr) free_image(preview);
    if (source != nullptr) free_image(source);
    return done;
}

// Copies the results out while the buffers still exist. Callers reach it only after success, which
// leaves `out` unchanged on failure.
void give(const Image& preview, ScreenImage screen, GlobalColours winner, Converted& out) {
    for (int y = 0; y < picture_height; ++y) std::memcpy(out.preview.data() + row_bytes * y, preview.rows[y], row_bytes);
    out.program = program_file(winner, screen);
    out.winner = winner;
}

}  // namespace

// The size must match exactly because the later loops run to the fixed picture size, not to the
// image's own, and would read past a smaller one.
bool accepted_picture(const Image& image) {
    return image.width == picture_width && image.height == picture_height && image.kind == KIND_PPM;
}

bool convert_picture(const Image& source, ScreenImage screen, Image& preview, SearchPath path,
                     const Progress& progress, GlobalColours& winner) {
    return with_source(source, progress, [&](const SearchSource& search) {
        // The search has to finish first: the final pass needs both its winning colours and the
        // cell codes it left in the screen.
        winner = search_global_colours(search, screen, preview, path, progress);
        dither_picture(search.linear, screen, preview, winner, progress);
    });
}

bool convert_rgb(std::span<const std::uint8_t, picture_rgb_bytes> rgb, SearchPath path, const Progress& progress,
                 Converted& out) {
    return with_buffers(rgb, [&](const Image& source, ScreenImage screen, Image& preview) {
        GlobalColours winner{};
        if (!convert_picture(source, screen, preview, path, progress, winner)) return false;
        give(preview, screen, winner, out);
        return true;
    });
}

// The screen and the preview are only working space here and are released on return; `best` is all
// that survives.
bool search_rgb(std::span<const std::uint8_t, picture_rgb_bytes> rgb, SearchPath path, const Progress& progress,
                ChoiceRange range, RangeBest& best) {
    return with_buffers(rgb, [&](const Image& source, ScreenImage screen, Image& preview) {
        return with_source(source, progress, [&](const SearchSource& search) {
            best = search_choice_range(search, screen, preview, path, progress, range);
        });
    });
}

bool finish_rgb(std::span<const std::uint8_t, picture_rgb_bytes> rgb, GlobalColours winner, SearchPath path,
                const Progress& progress, Converted& out) {
    return with_buffers(rgb, [&](const Image& source, ScreenImage screen, Image& preview) {
        // The screen is newly allocated and holds no codes from any earlier search, so the cell
        // codes are chosen again for `winner` before the final pass reads them.
        const bool done = with_source(source, progress, [&](const SearchSource& search) {
            (void)choose_cell_codes(winner, search, screen, preview, path);
            dither_picture(search.linear, screen, preview, winner, progress);
        });
        if (done) give(preview, screen, winner, out);
        return done;
    });
}

}  // namespace vicfit
