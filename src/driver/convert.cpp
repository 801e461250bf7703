#include "driver/convert.hpp"

#include <cstring>

#include "colour/colour.hpp"
#include "encoder/dither.hpp"
#include "encoder/trials.hpp"
#include "image/heap.hpp"

namespace vicfit {

namespace {

constexpr std::size_t row_bytes = std::size_t{3} * picture_width;

}  // namespace

bool accepted_picture(const Image& image) {
    return image.width == picture_width && image.height == picture_height && image.kind == KIND_PPM;
}

bool convert_picture(const Image& source, ScreenImage screen, Image& preview, SearchPath path,
                     const Progress& progress, GlobalColours& winner) {
    LinearRaster linear = alloc_linear_raster();
    if (linear == nullptr) return false;
    float* layout = alloc_search_raster();
    if (layout == nullptr) {
        free_rows(linear);
        return false;
    }
    if (progress.started != nullptr) progress.started(progress.context);
    init_palette_linear();
    fill_linear_raster(source, linear);
    fill_search_raster(linear, layout);
    winner = search_global_colours({linear, layout}, screen, preview, path, progress);
    dither_picture(linear, screen, preview, winner, progress);
    free_rows(linear);
    heap_release(layout);
    return true;
}

bool convert_rgb(std::span<const std::uint8_t, picture_rgb_bytes> rgb, SearchPath path, const Progress& progress,
                 Converted& out) {
    Image* source = new_image(picture_width, picture_height, KIND_PPM);
    Image* preview = new_image(picture_width, picture_height, KIND_PPM);
    auto* screen = static_cast<ScreenImage>(heap_alloc(screen_bytes));
    bool done = source != nullptr && preview != nullptr && screen != nullptr;
    if (done) {
        for (int y = 0; y < picture_height; ++y) std::memcpy(source->rows[y], rgb.data() + row_bytes * y, row_bytes);
        GlobalColours winner{};
        done = convert_picture(*source, screen, *preview, path, progress, winner);
        if (done) {
            for (int y = 0; y < picture_height; ++y)
                std::memcpy(out.preview.data() + row_bytes * y, preview->rows[y], row_bytes);
            out.program = program_file(winner, screen);
            out.winner = winner;
        }
    }
    heap_release(screen);
    if (preview != nullptr) free_image(preview);
    if (source != nullptr) free_image(source);
    return done;
}

}  // namespace vicfit
