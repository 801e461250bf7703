// SPDX-License-Identifier: MIT
#include "encoder/screen.hpp"

namespace vicfit {

ProgramFile program_file(GlobalColours colours, const std::uint8_t* screen) {
    ProgramFile file;
    std::size_t at = 0;
    file[at++] = aux_register(colours);
    file[at++] = screen_register(colours);
    for (int c = 0; c < strip_count; ++c)
        for (int y = 0; y < codes_offset; ++y) file[at++] = screen[strip_bytes * c + y];
    // Rows run in the outer loop because the file orders codes by row while the screen keeps them
    // by strip: file byte 9987 is strip 1, row 0, read from screen[442 + 416].
    for (int r = 0; r < cell_rows; ++r)
        for (int c = 0; c < strip_count; ++c) file[at++] = screen[strip_bytes * c + codes_offset + r];
    return file;
}

bool write_program_file(std::FILE* file, GlobalColours colours, const std::uint8_t* screen) {
    bool ok = true;
    // The write stands left of && so that later bytes are still attempted after a failure.
    for (const std::uint8_t byte : program_file(colours, screen)) ok = std::fputc(byte, file) != EOF && ok;
    return ok;
}

}  // namespace vicfit
