#include "driver/run.hpp"

#include <cstdio>

#include "colour/colour.hpp"
#include "encoder/dither.hpp"
#include "encoder/screen.hpp"
#include "encoder/search.hpp"
#include "encoder/trials.hpp"
#include "image/heap.hpp"
#include "image/image.hpp"
#include "image/netpbm.hpp"
#include "image/output.hpp"

namespace vicfit {

namespace {

constexpr int failure = 1;
constexpr std::uint64_t accepted_sample_bytes = std::uint64_t{3} * picture_width * picture_height;

// Whether the outputs would destroy the source or each other: the preview or
// the program file is the file the source was read from, or both are the
// same file. Memory exhausted counts as a clash.
bool outputs_clash(FileId source, const char* preview_base, const char* program) {
    char* preview = netpbm_name(preview_base, KIND_PPM);
    if (preview == nullptr) return true;
    const bool clash =
        names_file(preview, source) || names_file(program, source) || same_target(preview, program);
    heap_release(preview);
    return clash;
}

}  // namespace

// A failure returns at once and releases nothing: the process is ending.
int run(int argc, const char* const* argv, SearchPath path) {
    prepare_outputs();
    if (argc != 4) return failure;
    FileId source_file{};
    Image* source = load_netpbm(argv[1], accepted_sample_bytes, &source_file);
    if (source == nullptr) return failure;
    if (source->width != picture_width || source->height != picture_height || source->kind != KIND_PPM)
        return failure;
    if (outputs_clash(source_file, argv[2], argv[3])) return failure;
    Image* preview = new_image(picture_width, picture_height, KIND_PPM);
    if (preview == nullptr) return failure;
    auto* screen = static_cast<ScreenImage>(heap_alloc(screen_bytes));
    if (screen == nullptr) return failure;
    LinearRaster linear = alloc_linear_raster();
    if (linear == nullptr) return failure;
    float* layout = alloc_search_raster();
    if (layout == nullptr) return failure;

    std::fprintf(stderr, "Starting ...\n");
    init_palette_linear();
    fill_linear_raster(*source, linear);
    fill_search_raster(linear, layout);
    const GlobalColours winner = search_global_colours({linear, layout}, screen, *preview, path);
    dither_picture(linear, screen, *preview, winner);
    save_netpbm(argv[2], preview);
    free_image(preview);
    free_image(source);
    free_rows(linear);
    heap_release(layout);

    Output program;
    if (!open_output(argv[3], program)) return failure;
    const bool written = write_program_file(program.stream, winner, screen);
    const bool replaced = close_output(program, written);
    heap_release(screen);
    return replaced ? 0 : failure;
}

}  // namespace vicfit
