// SPDX-License-Identifier: MIT
#include "driver/run.hpp"

#include <cstdio>

#include "driver/convert.hpp"
#include "encoder/screen.hpp"
#include "image/heap.hpp"
#include "image/image.hpp"
#include "image/netpbm.hpp"
#include "platform/output.hpp"

namespace vicfit {

namespace {

constexpr int failure = 1;

// The source picture, read as load_netpbm reads it, and in `id` the
// identity of the very file read, so that no output can be that file
// whatever its name. Null when load_netpbm would give null, or when the
// system cannot tell the identity.
Image* load_source(const char* base, FileId& id) {
    std::int32_t kind = 0;
    std::FILE* stream = open_first_netpbm(base, kind);
    if (stream == nullptr) return nullptr;
    Image* image = stream_file_id(stream, id) ? read_netpbm(stream, kind, accepted_sample_bytes) : nullptr;
    std::fclose(stream);
    return image;
}

// Whether the outputs would destroy the source or each other: a name that
// reaches the file the source was read from, two names that reach one
// existing file, whether or not either may be written, or two opened
// outputs that would write one file. An output that could not be opened
// (null) writes nothing, but its name is still looked at.
bool outputs_clash(FileId source, const char* preview_name, const char* program_name, const Output* preview,
                   const Output* program) {
    FileId shown{};
    FileId written{};
    const bool shown_exists = reached_file(preview_name, shown);
    const bool written_exists = reached_file(program_name, written);
    if ((shown_exists && shown == source) || (written_exists && written == source) ||
        (shown_exists && written_exists && shown == written))
        return true;
    return (preview != nullptr && output_is(*preview, source)) || (program != nullptr && output_is(*program, source)) ||
           (preview != nullptr && program != nullptr && same_output(*preview, *program));
}

}  // namespace

// A failure returns at once and releases nothing: the process is ending.
int run(int argc, const char* const* argv, SearchPath path) {
    guard_process();
    if (argc != 4) return failure;
    FileId source_file{};
    Image* source = load_source(argv[1], source_file);
    if (source == nullptr) return failure;
    if (!accepted_picture(*source)) return failure;
    // Both outputs are opened before any work, so that the system decides
    // which files they reach; one that cannot be opened is not written (the
    // preview is skipped, the program file fails the run after the preview).
    char* preview_name = netpbm_name(argv[2], KIND_PPM);
    if (preview_name == nullptr) return failure;
    Output shown;
    const bool shown_open = open_output(preview_name, shown);
    Output program;
    const bool program_open = open_output(argv[3], program);
    if (outputs_clash(source_file, preview_name, argv[3], shown_open ? &shown : nullptr,
                      program_open ? &program : nullptr))
        return failure;
    heap_release(preview_name);
    Image* preview = new_image(picture_width, picture_height, KIND_PPM);
    if (preview == nullptr) return failure;
    auto* screen = static_cast<ScreenImage>(heap_alloc(screen_bytes));
    if (screen == nullptr) return failure;
    GlobalColours winner{};
    if (!convert_picture(*source, screen, *preview, path, printed_progress, winner)) return failure;
    // A preview that cannot be written whole is skipped; the old one stays.
    const bool shown_written =
        shown_open && begin_output(shown) && close_output(shown, write_netpbm(shown.stream, *preview));
    free_image(preview);
    free_image(source);

    if (!program_open || !begin_output(program)) return failure;
    const bool written = write_program_file(program.stream, winner, screen);
    // The program file never replaces the preview just written, even where
    // the file system takes their two names for one.
    const bool replaced = close_output(program, written, shown_written ? &shown.file : nullptr);
    heap_release(screen);
    return replaced ? 0 : failure;
}

}  // namespace vicfit
