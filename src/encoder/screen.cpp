#include "encoder/screen.hpp"

namespace vicfit {

bool write_program_file(std::FILE* file, GlobalColours colours, const std::uint8_t* screen) {
    bool ok = std::fputc(aux_register(colours), file) != EOF;
    ok = std::fputc(screen_register(colours), file) != EOF && ok;
    for (int c = 0; c < strip_count; ++c)
        for (int y = 0; y < codes_offset; ++y) ok = std::fputc(screen[strip_bytes * c + y], file) != EOF && ok;
    for (int r = 0; r < cell_rows; ++r)
        for (int c = 0; c < strip_count; ++c)
            ok = std::fputc(screen[strip_bytes * c + codes_offset + r], file) != EOF && ok;
    return ok;
}

}  // namespace vicfit
