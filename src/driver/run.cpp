#include "driver/run.hpp"

#include "driver/convert.hpp"
#include "encoder/screen.hpp"
#include "image/heap.hpp"
#include "image/image.hpp"
#include "image/netpbm.hpp"
#include "image/output.hpp"

namespace vicfit {

namespace {

constexpr int failure = 1;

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
    if (argc != 4) return failure;
    FileId source_file{};
    Image* source = load_netpbm(argv[1], accepted_sample_bytes, &source_file);
    if (source == nullptr) return failure;
    if (!accepted_picture(*source)) return failure;
    if (outputs_clash(source_file, argv[2], argv[3])) return failure;
    Image* preview = new_image(picture_width, picture_height, KIND_PPM);
    if (preview == nullptr) return failure;
    auto* screen = static_cast<ScreenImage>(heap_alloc(screen_bytes));
    if (screen == nullptr) return failure;
    GlobalColours winner{};
    if (!convert_picture(*source, screen, *preview, path, printed_progress, winner)) return failure;
    save_netpbm(argv[2], preview);
    free_image(preview);
    free_image(source);

    Output program;
    if (!open_output(argv[3], program)) return failure;
    const bool written = write_program_file(program.stream, winner, screen);
    const bool replaced = close_output(program, written);
    heap_release(screen);
    return replaced ? 0 : failure;
}

}  // namespace vicfit
