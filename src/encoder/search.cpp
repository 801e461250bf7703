// SPDX-License-Identifier: MIT
#include "encoder/search.hpp"

#include <bit>
#include <cfloat>

#include "encoder/cell.hpp"

namespace vicfit {

// Picture errors pass 2^53, where every addition rounds, and the search
// compares them. Arithmetic that keeps wider intermediates (x87 on 32-bit
// x86) rounds them elsewhere and can pick another winner.
static_assert(FLT_EVAL_METHOD == 0, "doubles must round every operation: build 32-bit x86 with -msse2 -mfpmath=sse");

namespace {

double choose_plain(GlobalColours colours, const LinearRaster source, ScreenImage screen, Image& preview) {
    double picture_error = 0.0;
    for (int s = 0; s < strip_count; ++s) {
        // A fresh zero carry for each strip keeps strips independent of one another. Within a
        // strip the rows must run top to bottom, since each cell needs the carry of the one above.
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
            // The seventeenth call repeats the winning code with the trial flag off, which commits
            // its encoding and moves the carry on for the next row.
            picture_error += encode_cell(place, best_code, colours, carry, false, source, screen, preview);
            screen[code_index(place.x, place.y)] = static_cast<std::uint8_t>(best_code);
        }
    }
    return picture_error;
}

}  // namespace

bool search_path_available(SearchPath path) {
    switch (path) {
        case SearchPath::avx2: return cpu_has_avx2();
        case SearchPath::avx512: return cpu_has_avx512();
        case SearchPath::plain:
        case SearchPath::portable: break;
    }
    return true;
}

SearchPath fastest_search_path() {
    // The AVX-512 test comes first because cpu_has_avx512 also requires AVX2, so the opposite
    // order would never reach it.
    if (cpu_has_avx512()) return SearchPath::avx512;
    return cpu_has_avx2() ? SearchPath::avx2 : SearchPath::portable;
}

double choose_cell_codes_with(GlobalColours colours, const float* layout, ScreenImage screen, CellTrialKernel kernel) {
    // The tables depend on the colours alone, so one set serves every cell of this choice.
    const TrialTables tables = make_trial_tables(colours);
    double picture_error = 0.0;
    for (int s = 0; s < strip_count; ++s) {
        alignas(32) float carry[3 * lanes] = {};
        for (int r = 0; r < cell_rows; ++r) {
            const float* cell = layout + search_cell_offset(s, r);
            CellTrials trials;
            kernel(tables, cell, carry, trials);
            double best = cell_search_start;
            int best_code = 0;
            // Uncertain codes are redone before the selection below, because the kernel's error
            // for them is not valid. Each step takes the lowest set bit and then clears it:
            // 0b100010 redoes code 1, then code 5. exact_trial replaces both the error and the
            // carries of that code.
            for (unsigned left = trials.uncertain; left != 0; left &= left - 1)
                exact_trial(tables, std::countr_zero(left), cell, carry, trials);
            for (int code = 0; code < 16; ++code) {
                // A code the kernel ruled out has an infinite error, so it can't pass this test.
                const bool better = trials.error[code] < best;
                best = better ? trials.error[code] : best;
                best_code = better ? code : best_code;
            }
            // Errors are added cell by cell in the same order as in choose_plain, so the rounded
            // double sums agree between the paths.
            picture_error += best;
            // Only the chosen code's carries go on to the next row. They are copied here because
            // trials is a new object for each cell.
            for (int l = 0; l < lanes; ++l)
                for (int ch = 0; ch < 3; ++ch) carry[ch * lanes + l] = carry_of(trials, best_code, ch, l);
            screen[code_index(cell_width * s, cell_height * r)] = static_cast<std::uint8_t>(best_code);
        }
    }
    return picture_error;
}

CellTrialKernel trial_kernel(SearchPath path) {
    switch (path) {
        case SearchPath::portable: return cell_trials_portable;
#if VICFIT_AVX2_KERNEL
        case SearchPath::avx2: return cell_trials_avx2;
        case SearchPath::avx512: return cell_trials_avx512;
#else
        case SearchPath::avx2:
        case SearchPath::avx512: break;
#endif
        case SearchPath::plain: break;
    }
    // Null covers the plain path and also the AVX paths in a build without their kernels;
    // choose_cell_codes then falls back to choose_plain.
    return nullptr;
}

double choose_cell_codes(GlobalColours colours, const SearchSource& source, ScreenImage screen, Image& preview,
                         SearchPath path) {
    if (const CellTrialKernel kernel = trial_kernel(path))
        return choose_cell_codes_with(colours, source.layout, screen, kernel);
    return choose_plain(colours, source.linear, screen, preview);
}

RangeBest search_choice_range(const SearchSource& source, ScreenImage screen, Image& preview, SearchPath path,
                              const Progress& progress, ChoiceRange range) {
    RangeBest best{{0, 0, 0}, picture_search_start};
    for (int k = range.first; k < range.end; ++k) {
        // For example, k = 300 gives bck 2, brd 18 % 8 = 2 and aux 12.
        const GlobalColours colours = choice_colours(k);
        const double error = choose_cell_codes(colours, source, screen, preview, path);
        if (error < best.error) {
            best = {colours, error};
            // An improvement is reported before the count that includes it.
            if (progress.improved != nullptr) progress.improved(progress.context, colours, error);
        }
        // The count is relative to the run: with first = 100, choice 100 reports 1.
        if (progress.searched != nullptr) progress.searched(progress.context, k - range.first + 1);
    }
    return best;
}

GlobalColours search_global_colours(const SearchSource& source, ScreenImage screen, Image& preview, SearchPath path,
                                    const Progress& progress) {
    // After this call the screen holds the codes of the last choice, k = 2047, whichever choice
    // won, so the winner has to be evaluated again before returning.
    const GlobalColours winner =
        search_choice_range(source, screen, preview, path, progress, {0, colour_choices}).colours;
    (void)choose_cell_codes(winner, source, screen, preview, path);
    return winner;
}

}  // namespace vicfit
