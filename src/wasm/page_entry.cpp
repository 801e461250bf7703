// SPDX-License-Identifier: MIT
// The web page's entry into the converter, built with emscripten into the
// page's vicfit-wasm.js, which its worker calls through web/core.js. Four C
// functions on the module's heap, no file system:
//
//   vicfit_read_ppm(file, size, rgb, header)    a whole Netpbm file's bytes,
//       read by the command line's reader; fills header[0..2] with width,
//       height and kind (4 grey, 17 RGB, 6 P7) when the header loads, and the
//       picture's RGB bytes when the converter takes it
//   vicfit_convert(rgb, preview, program, colours)    converts 192 x 416 RGB
//       bytes into the preview's RGB bytes, the 10610 program-file bytes and
//       colours[0..2] = bck, brd, aux
//   vicfit_search(rgb, first, end, colours, error)    searches the colour
//       choices first to end - 1 of the search's order, for the page's
//       workers that share the search: colours[0..2] and error[0] = the
//       run's best (see search_choice_range)
//   vicfit_finish(rgb, colours, preview, program)    the final pass for the
//       winner colours[0..2], giving what vicfit_convert gives
//
// All four return a web_status. Progress goes to the module's onProgress(kind,
// a, b, c, error) while a conversion runs, the kind named as the Progress
// record's callback it comes from: "improved" (a, b, c = bck, brd, aux),
// "searched" (a = the colour choices done; those of the run in
// vicfit_search) or "line" (a = the line of the final pass starting).
// One more, vicfit_colour_choices(), gives the count of colour choices the
// search runs through, which the page's scripts take from here.
//
// Four more frame a photo for the page (colour/resample.hpp), on a Photo the
// page holds between the calls:
//
//   vicfit_new_photo(width, height, reduction, size)    a photo for a decoded
//       width x height picture; size[0..1] = the copy's width and height;
//       returns the photo, or null (no memory, or sizes it does not take)
//   vicfit_photo_rows(photo, rgba, count)    the next count decoded rows, RGBA
//   vicfit_frame_photo(photo, frame, adjustments, rgb)    the 192 x 416 RGB
//       bytes of the photo framed: frame[0..3] the source rectangle's x, y,
//       width and height in sixteenths of a copy pixel, frame[4..7] the
//       destination's in grid pixels; adjustments[0..2] = brightness,
//       contrast, saturation
//   vicfit_free_photo(photo)
//
// The two that take a photo return web_done, or web_out_of_range for rows,
// rectangles or adjustments that do not fit it.
#include <emscripten.h>

#include <cstring>

#include "colour/resample.hpp"
#include "driver/convert.hpp"
#include "image/netpbm.hpp"

namespace vicfit {
namespace {

enum web_status : int {
    web_done = 0,
    web_not_netpbm = 1,  // no magic of a binary Netpbm file, or a size line that does not scan
    web_refused = 2,     // loads, but is not a 192 x 416 P6 picture
    web_no_memory = 3,
    web_out_of_range = 4,  // a run of choices or colours that the search does not have
};

EM_JS(void, report, (const char* kind, int a, int b, int c, double error), {
    if (Module["onProgress"]) Module["onProgress"](UTF8ToString(kind), a, b, c, error);
});

Progress web_progress() {
    return {nullptr, nullptr,
            [](void*, GlobalColours colours, double error) {
                report("improved", colours.bck, colours.brd, colours.aux, error);
            },
            [](void*, int done) { report("searched", done, 0, 0, 0.0); },
            [](void*, int y) { report("line", y, 0, 0, 0.0); }};
}

}  // namespace
}  // namespace vicfit

using namespace vicfit;

extern "C" {

EMSCRIPTEN_KEEPALIVE int vicfit_colour_choices() { return colour_choices; }

EMSCRIPTEN_KEEPALIVE int vicfit_read_ppm(const std::uint8_t* file, std::size_t size, std::uint8_t* rgb,
                                         std::uint32_t* header) {
    Image* image = load_netpbm_bytes({file, size}, accepted_sample_bytes);
    if (image == nullptr) return web_not_netpbm;
    header[0] = image->width;
    header[1] = image->height;
    header[2] = static_cast<std::uint32_t>(image->kind);
    const bool taken = accepted_picture(*image);
    if (taken)
        for (int y = 0; y < picture_height; ++y)
            std::memcpy(rgb + std::size_t{3} * picture_width * y, image->rows[y], std::size_t{3} * picture_width);
    free_image(image);
    return taken ? web_done : web_refused;
}

EMSCRIPTEN_KEEPALIVE int vicfit_convert(const std::uint8_t* rgb, std::uint8_t* preview, std::uint8_t* program,
                                        int* colours) {
    Converted out{std::span<std::uint8_t, picture_rgb_bytes>(preview, picture_rgb_bytes), {}, {}};
    if (!convert_rgb(std::span<const std::uint8_t, picture_rgb_bytes>(rgb, picture_rgb_bytes), fastest_search_path(),
                     web_progress(), out))
        return web_no_memory;
    std::memcpy(program, out.program.data(), program_file_bytes);
    colours[0] = out.winner.bck;
    colours[1] = out.winner.brd;
    colours[2] = out.winner.aux;
    return web_done;
}

EMSCRIPTEN_KEEPALIVE int vicfit_search(const std::uint8_t* rgb, int first, int end, int* colours, double* error) {
    if (first < 0 || first > end || end > colour_choices) return web_out_of_range;
    RangeBest best{};
    if (!search_rgb(std::span<const std::uint8_t, picture_rgb_bytes>(rgb, picture_rgb_bytes), fastest_search_path(),
                    web_progress(), {first, end}, best))
        return web_no_memory;
    colours[0] = best.colours.bck;
    colours[1] = best.colours.brd;
    colours[2] = best.colours.aux;
    *error = best.error;
    return web_done;
}

EMSCRIPTEN_KEEPALIVE int vicfit_finish(const std::uint8_t* rgb, const int* colours, std::uint8_t* preview,
                                       std::uint8_t* program) {
    if (colours[0] < 0 || colours[0] > 15 || colours[1] < 0 || colours[1] > 7 || colours[2] < 0 || colours[2] > 15)
        return web_out_of_range;
    Converted out{std::span<std::uint8_t, picture_rgb_bytes>(preview, picture_rgb_bytes), {}, {}};
    if (!finish_rgb(std::span<const std::uint8_t, picture_rgb_bytes>(rgb, picture_rgb_bytes),
                    {colours[0], colours[1], colours[2]}, fastest_search_path(), web_progress(), out))
        return web_no_memory;
    std::memcpy(program, out.program.data(), program_file_bytes);
    return web_done;
}

EMSCRIPTEN_KEEPALIVE Photo* vicfit_new_photo(std::uint32_t width, std::uint32_t height, std::uint32_t reduction,
                                             std::uint32_t* size) {
    Photo* photo = new_photo(width, height, reduction);
    if (photo != nullptr) {
        size[0] = photo->width;
        size[1] = photo->height;
    }
    return photo;
}

EMSCRIPTEN_KEEPALIVE int vicfit_photo_rows(Photo* photo, const std::uint8_t* rgba, std::uint32_t count) {
    return add_photo_rows(*photo, rgba, count) ? web_done : web_out_of_range;
}

EMSCRIPTEN_KEEPALIVE int vicfit_frame_photo(const Photo* photo, const std::uint32_t* frame, const std::int32_t* adjustments,
                                            std::uint8_t* rgb) {
    return frame_photo(*photo, {frame[0], frame[1], frame[2], frame[3]}, {frame[4], frame[5], frame[6], frame[7]},
                       {adjustments[0], adjustments[1], adjustments[2]},
                       std::span<std::uint8_t, picture_rgb_bytes>(rgb, picture_rgb_bytes))
               ? web_done
               : web_out_of_range;
}

EMSCRIPTEN_KEEPALIVE void vicfit_free_photo(Photo* photo) { free_photo(photo); }

}  // extern "C"
