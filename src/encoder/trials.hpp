// SPDX-License-Identifier: MIT
// The fast cell trials: all 16 cell codes of one cell at once, exact.
//
// A cell's 8 columns sit in 8 vector lanes, ordered 0 2 4 6 1 3 5 7 so that
// the two pixels of every multicolour pair face each other across the two
// halves. A colour decision is the sign of an affine function of the target:
// d(T, c) - d(T, b) for a high-resolution pixel, and for a pair of targets
// with sum S the score sum(w K^2) - sum(w K S), whose order over the
// candidates K is the order of their pair distances.
//
// The three kernels (portable, AVX2, AVX-512) evaluate these in single
// precision, where targets and carries (whole numbers below 2^18) are exact;
// a lane whose margin falls inside the proven rounding bound marks its code
// uncertain, and the caller runs that code again in exact arithmetic.
// Single-precision sums of squared carries rank the codes; a code that can
// still be the smallest gets its exact error from the sum's residue
// modulo 2^32, which together with the estimate (always within 2^31) fixes
// the whole number. The kernels share the tables below and that last step.
//
// The exact redo, exact_trial, computes the same algebra in double
// precision, where every value of a cell is an exact whole number.
#pragma once

#include <cstdint>

#include "encoder/cell.hpp"
#include "encoder/screen.hpp"

namespace vicfit {

inline constexpr int lanes = 8;

// The lane of each pixel column within a cell.
inline constexpr int lane_of_column[cell_width] = {0, 4, 1, 5, 2, 6, 3, 7};

// The picture on the linear scale laid out for the trials: for each strip,
// for each line, R, G, B in turn, each as the 8 values of the strip's
// columns in lane order.
inline constexpr std::size_t search_raster_floats = std::size_t{strip_count} * 416 * 3 * lanes;

// Floats of one cell of strip s and cell row r: 16 lines x 3 channels x 8 lanes.
[[nodiscard]] constexpr std::size_t search_cell_offset(int s, int r) {
    return (std::size_t{416} * s + std::size_t{cell_height} * r) * 3 * lanes;
}

// Returns the layout, or null when memory is exhausted. Release with heap_release.
[[nodiscard]] float* alloc_search_raster();
void fill_search_raster(const LinearRaster source, float* raster);

// Constants of one colour choice. A high-resolution code with bck b and
// character colour c picks c for a target T where d(T, c) - d(T, b) =
// g . T + h < 0, with g = 2 w (b - c) and h = sum w (c^2 - b^2). A pair of
// multicolour targets with sum S prefers candidate K to L where
// sum w K^2 - sum w K S < sum w L^2 - sum w L S (half the difference of
// their pair distances).

// Exact constants of one high-resolution code, for the exact redo.
struct HiresTable {
    double g[3];
    double h;
    double kb[3];  // bck
    double kc[3];  // the character colour
};

// Exact constants of two multicolour codes side by side, for the exact redo:
// lanes 0-3 the even code, 4-7 the odd one.
struct MultiTable {
    double ng[4][3][lanes];  // -w K for each candidate K
    double w[4][lanes];      // sum w K^2; infinite for a candidate that repeats an earlier one
    float k[4][3][lanes];    // the candidate colours
};

// Single-precision constants of the eight high-resolution codes side by side,
// for the single-precision kernels: lane q serves code q, so that one vector
// runs one pixel column under all eight codes at once (the portable kernel's
// under four of them).
struct alignas(32) HiresLanes {
    float g[3][lanes];
    float h[lanes];
    float kb[3][lanes];
    float kc[3][lanes];
    float dk[3][lanes];  // kc - kb
    float bound[lanes];  // margins below this are uncertain for a fused kernel
};

// Single-precision constants of the eight multicolour codes side by side, for
// the single-precision kernels: lane q serves code 8 + q, so that one vector
// runs one pixel pair under all eight codes (the portable kernel's under
// four). Scores are relative to bck: candidate k = 1..3 scores dw[k-1] + dg[k-1] . S against bck's 0, infinite for a
// candidate that repeats an earlier one.
struct alignas(32) MultiLanes {
    float dg[3][3][lanes];  // -w (K - bck)
    float dw[3][lanes];     // sum w (K^2 - bck^2)
    float k[4][3][lanes];   // the candidate colours
    float bound[lanes];
};

struct TrialTables {
    HiresTable hires[8];  // codes 0..7
    HiresLanes hires_lanes;
    MultiTable multi[4];  // codes 8 + 2v and 9 + 2v
    MultiLanes multi_lanes;
    // 0 and 65535 in every lane, the range of a target. The portable kernel
    // clamps between these rather than between constants, which g++ would
    // fold into masks instead of one minimum and one maximum.
    float target_range[2][lanes];
};

[[nodiscard]] TrialTables make_trial_tables(GlobalColours colours);

struct alignas(32) CellTrials {
    // The carries left by line 15, as the AVX2 kernel's chains leave them:
    // for each kind (codes 0-7, then 8-15), lane of the cell and channel, the
    // 8 codes' values. Read and written through carry_of.
    float carry[2][lanes][3][lanes];
    double error[16];    // exact cell errors; infinite for a code that cannot be the
                         // smallest; not valid where uncertain
    unsigned uncertain;  // bit `code` set where that code is uncertain
};

// The carry that `code` leaves at channel `ch` of the cell's lane `lane`.
[[nodiscard]] constexpr float& carry_of(CellTrials& trials, int code, int ch, int lane) {
    return trials.carry[code / 8][lane][ch][code % 8];
}
[[nodiscard]] constexpr float carry_of(const CellTrials& trials, int code, int ch, int lane) {
    return trials.carry[code / 8][lane][ch][code % 8];
}

// Runs the 16 trials of the cell whose layout starts at `source`, from the
// incoming carry `carry` (3 x 8 floats in lane order).
using CellTrialKernel = void (*)(const TrialTables& tables, const float* source, const float* carry,
                                 CellTrials& out);

// The portable kernel (any CPU) and, in x86-64 builds, the AVX2 + FMA and
// the AVX-512 ones.
void cell_trials_portable(const TrialTables& tables, const float* source, const float* carry, CellTrials& out);
#if VICFIT_AVX2_KERNEL
void cell_trials_avx2(const TrialTables& tables, const float* source, const float* carry, CellTrials& out);
void cell_trials_avx512(const TrialTables& tables, const float* source, const float* carry, CellTrials& out);

// The last step of the AVX2 kernel, which the AVX-512 kernel shares:
// contenders and exact_error below, in AVX2 vectors, with
// fused_estimate_bound. Sets out.error to the exact error of every
// contender and to infinity for the other codes.
void settle_errors_avx2(const double* estimates, const std::uint32_t* residues, CellTrials& out);
#endif

// How far a kernel's estimate of a code's error (its sums of squares in
// single precision, gathered in double) can lie from the exact error: at most
// 8 * 16 roundings per code and channel, each of at most 2^13 where a square
// is added to its partial sum in one fused step and 2^13 + 2^7 where it is
// rounded first, and weights summing to 1000. Both stay within 2^30.
inline constexpr double fused_estimate_bound = 1000.0 * 8 * 16 * 8192;
inline constexpr double unfused_estimate_bound = 1000.0 * 8 * 16 * (8192 + 128);

// The common last step of the single-precision kernels. Estimates (within
// `bound` of the exact errors) rank the codes: returns, as bits, the certain
// codes that can still be the smallest or tie with it; `uncertain` has the
// bits of the uncertain codes.
[[nodiscard]] unsigned contenders(const double* estimates, unsigned uncertain, double bound);

// The exact error of a code from its estimate (within 2^31 of it) and its
// residue (the exact error modulo 2^32).
[[nodiscard]] double exact_error(double estimate, std::uint32_t residue);

// One code's trial in exact arithmetic: sets out.error[code] and code's
// carries and leaves every other entry alone.
// The fast search redoes an uncertain code with it.
void exact_trial(const TrialTables& tables, int code, const float* source, const float* carry, CellTrials& out);

// Whether this build has cell_trials_avx2 (and settle_errors_avx2) and this
// CPU can run it.
[[nodiscard]] bool cpu_has_avx2();

// Whether this build has cell_trials_avx512 and this CPU and its operating
// system can run it.
[[nodiscard]] bool cpu_has_avx512();

}  // namespace vicfit
