#include "encoder/search.hpp"

#include <cstdio>

#include "encoder/cell.hpp"

namespace vicfit {

double choose_cell_codes(GlobalColours colours, const LinearRaster source, ScreenImage screen, Image& preview) {
    double picture_error = 0.0;
    for (int s = 0; s < strip_count; ++s) {
        CellCarry carry{};
        for (int r = 0; r < cell_rows; ++r) {
            const CellPlace place{cell_height * r, cell_width * s};
            double best = cell_search_start;
            int best_code = 0;
            for (int code = 0; code < 16; ++code) {
                const double error = encode_cell(place, code, colours, carry, true, source, screen, preview);
                if (error < best) {
                    best = error;
                    best_code = code;
                }
            }
            picture_error += encode_cell(place, best_code, colours, carry, false, source, screen, preview);
            screen[code_index(place.x, place.y)] = static_cast<std::uint8_t>(best_code);
        }
    }
    return picture_error;
}

GlobalColours search_global_colours(const LinearRaster source, ScreenImage screen, Image& preview) {
    double best = picture_search_start;
    GlobalColours winner{0, 0, 0};
    for (int bck = 0; bck < 16; ++bck)
        for (int brd = 0; brd < 8; ++brd)
            for (int aux = 0; aux < 16; ++aux) {
                const GlobalColours colours{bck, brd, aux};
                const double error = choose_cell_codes(colours, source, screen, preview);
                if (error < best) {
                    best = error;
                    winner = colours;
                    std::fprintf(stderr, "bck=%d, brd=%d, aux=%d; error=%f\n", bck, brd, aux, error);
                }
            }
    (void)choose_cell_codes(winner, source, screen, preview);
    return winner;
}

}  // namespace vicfit
