// SPDX-License-Identifier: MIT
// The cell trial kernel for every CPU, written once on the compiler's vector
// extensions: four lanes of float and of 32-bit integers, which g++ and clang
// lower to SSE2 on x86, Advanced SIMD on ARM, SIMD128 on WebAssembly (with
// -msimd128), the vector facility on IBM Z or VSX on POWER where the build
// targets them, and to plain scalar code anywhere else.
//
// It follows the AVX2 kernel's algebra on the same tables: one vector holds
// one pixel column (or one pair) under 4 codes of one kind, the tables' lanes
// 0-3 or 4-7 (a half). Two columns under both halves run their chains of 16
// lines together, sharing each load of a target; a pair's chain runs under
// one half at a time, since its six carries and three sums already fill most
// of SSE2's 16 registers.
//
// Nothing is fused: the build compiles with -ffp-contract=off, so the
// compiler must round every product and every sum as written, on any target.
// A high-resolution margin is then h + g2 t2 + g1 t1 + g0 t0 with 3 rounded
// products and 3 rounded sums on rounded constants: relative to its table's
// `scale` (the largest sum of magnitudes it can meet), the constants are off
// by at most one rounding of 2^-24, the products together by one more, and
// each sum by one, 5 in all where the fused form of the AVX2 kernel has 4. A
// pair score relative to bck is the same, and the difference of two by
// twice that, 10 where the AVX2 kernel has 8. The tables' bounds are twice
// the fused worst case (8 and 16 roundings); twice the tables' bounds, 16
// and 32 roundings, cover the unfused steps with the same kind of room, so
// margins are trusted here only at or beyond twice the tables' bounds. The
// clamp and the picks are comparisons and selects, exact on every target.
// Targets, pair sums and carries are whole numbers below 2^18, exact.
//
// The last step is the AVX2 kernel's: estimates rank the codes, and a code
// that can still be the smallest gets its exact error from its residue
// modulo 2^32. The estimates are the squares of the carries summed in single
// precision, in partial sums of at most 64 squares, each square rounded (off
// by at most 2^7, being below 2^32) and then added (off by at most 2^13
// below 2^38), so within unfused_estimate_bound of the exact errors. The
// residues are not summed along the chains, where a 32-bit multiply costs
// seven instructions on SSE2: every line's carries are kept, and the few
// contenders' residues are summed from them afterwards.
#include <cstring>

#include "colour/colour.hpp"
#include "encoder/trials.hpp"

namespace vicfit {

namespace {

typedef float f4 __attribute__((vector_size(16)));
typedef std::int32_t i4 __attribute__((vector_size(16)));
// The same four floats read or written in place of floats of a table or of
// the carries, as the vector headers of every target declare theirs.
typedef float f4_in_place __attribute__((vector_size(16), may_alias));

constexpr int line_floats = 3 * lanes;
constexpr int halves = 2;  // codes 0-3 and 4-7 of a kind

// How many columns or pairs run side by side.
constexpr int hires_together = 2;
constexpr int multi_together = 1;
static_assert(lanes % hires_together == 0 && lanes / 2 % multi_together == 0);
static_assert(hires_together * cell_height <= 64 && 2 * multi_together * cell_height <= 64,
              "a partial sum holds at most 64 squares");

// The carries of lines 0 to 14 of the 16 trials, laid out as out.carry holds
// those of line 15: for each kind, line, lane of the cell and channel, the 8
// codes' values.
using KeptCarries = float[2][cell_height - 1][lanes][3][lanes];

f4 splat(float x) { return f4{x, x, x, x}; }

// Lanes 4h to 4h + 3 of a table row. Rows are aligned to 32 bytes, so that
// an SSE2 instruction takes its half straight from memory.
f4 half_of(const float* row, int h) { return *reinterpret_cast<const f4_in_place*>(row + 4 * h); }

// Stores four carries at a place aligned to 16 bytes.
void store(float* at, f4 v) { *reinterpret_cast<f4_in_place*>(at) = v; }

// Where the carries of `line` of one kind go.
float (*carries_of(KeptCarries& kept, CellTrials& out, int kind, int line))[3][lanes] {
    return line < cell_height - 1 ? kept[kind][line] : out.carry[kind];
}

// The range of a target, 0 and 65535 in every lane.
struct Range {
    f4 low;
    f4 high;
};

// Written as comparisons and selects in the form and order that clang lowers
// to WebAssembly's cheap pmin and pmax and g++ to SSE2's minps and maxps
// (NaN and signed zeros, which never occur here, would pass as these
// instructions pass them).
f4 clamp_target(f4 x, const Range& range) {
    x = range.high < x ? range.high : x;
    return x < range.low ? range.low : x;
}

f4 magnitude(f4 x) {
    const i4 all_but_sign = i4{} + 0x7fffffff;
    return reinterpret_cast<f4>(reinterpret_cast<i4>(x) & all_but_sign);
}

// The smallest magnitude of the margins met so far, lowered by those of x.
f4 lower(f4 margin, f4 x) {
    const f4 m = magnitude(x);
    return m < margin ? m : margin;
}

// The smallest magnitude of any margin met, per code, and the estimates.
struct Pass {
    f4 margin[halves];
    double estimates[8];
};

Pass no_pass() {
    Pass pass{};
    for (f4& m : pass.margin) m = splat(__builtin_inff());
    return pass;
}

// Adds a group's partial sums of squares, per half and channel, into the
// estimates of their codes, exactly in double.
void gather(const f4 (&partial)[halves][3], int h0, int count, Pass& pass) {
    for (int h = h0; h < h0 + count; ++h)
        for (int ch = 0; ch < 3; ++ch)
            for (int i = 0; i < 4; ++i)
                pass.estimates[4 * h + i] += channel_weights[ch] * static_cast<double>(partial[h][ch][i]);
}

// Columns `first` to `first` + C - 1 of the cell through their 16 lines under
// the high-resolution codes of halves h0 to h0 + H - 1, adding their
// estimates to `pass` and keeping their carries.
template <int C, int h0, int H>
void hires_columns(const HiresLanes& t, const Range& range, const float* source, const float* carry_in, int first,
                   KeptCarries& kept, CellTrials& out, Pass& pass) {
    f4 carry[C][halves][3];
    f4 partial[halves][3] = {};
    for (int c = 0; c < C; ++c)
        for (int ch = 0; ch < 3; ++ch)
            for (int h = h0; h < h0 + H; ++h) carry[c][h][ch] = splat(carry_in[ch * lanes + first + c]);
    for (int line = 0; line < cell_height; ++line) {
        const float* row = source + line * line_floats + first;
        float(*to)[3][lanes] = carries_of(kept, out, 0, line);
        #pragma GCC unroll 4
        for (int c = 0; c < C; ++c) {
            f4 target[3];
            #pragma GCC unroll 3
            for (int ch = 0; ch < 3; ++ch) target[ch] = splat(row[ch * lanes + c]);
            #pragma GCC unroll 2
            for (int h = h0; h < h0 + H; ++h) {
                f4 t_of[3];
                #pragma GCC unroll 3
                for (int ch = 0; ch < 3; ++ch) t_of[ch] = clamp_target(target[ch] + carry[c][h][ch], range);
                f4 d = half_of(t.g[2], h) * t_of[2] + half_of(t.h, h);
                d = half_of(t.g[1], h) * t_of[1] + d;
                d = half_of(t.g[0], h) * t_of[0] + d;
                pass.margin[h] = lower(pass.margin[h], d);
                // kc where d(T, c) < d(T, b), else kb; all whole numbers, exact.
                const i4 chosen = d < splat(0.0f);
                #pragma GCC unroll 3
                for (int ch = 0; ch < 3; ++ch) {
                    const f4 step = reinterpret_cast<f4>(chosen & reinterpret_cast<i4>(half_of(t.dk[ch], h)));
                    carry[c][h][ch] = (t_of[ch] - half_of(t.kb[ch], h)) - step;
                    partial[h][ch] += carry[c][h][ch] * carry[c][h][ch];
                    store(&to[first + c][ch][4 * h], carry[c][h][ch]);
                }
            }
        }
    }
    gather(partial, h0, H, pass);
}

// Pairs `first` to `first` + C - 1 of the cell through their 16 lines under
// the multicolour codes of halves h0 to h0 + H - 1, as hires_columns does. A pair's left pixel sits in
// lane p of the cell's order and its right one in lane 4 + p.
template <int C, int h0, int H>
void multi_pairs(const MultiLanes& t, const Range& range, const float* source, const float* carry_in, int first,
                 KeptCarries& kept, CellTrials& out, Pass& pass) {
    f4 left[C][halves][3];
    f4 right[C][halves][3];
    f4 partial[halves][3] = {};
    for (int c = 0; c < C; ++c)
        for (int ch = 0; ch < 3; ++ch)
            for (int h = h0; h < h0 + H; ++h) {
                left[c][h][ch] = splat(carry_in[ch * lanes + first + c]);
                right[c][h][ch] = splat(carry_in[ch * lanes + 4 + first + c]);
            }
    for (int line = 0; line < cell_height; ++line) {
        const float* row = source + line * line_floats + first;
        float(*to)[3][lanes] = carries_of(kept, out, 1, line);
        #pragma GCC unroll 4
        for (int c = 0; c < C; ++c)
            #pragma GCC unroll 2
            for (int h = h0; h < h0 + H; ++h) {
                // Scores relative to bck, which itself scores 0.
                f4 score[3];
                #pragma GCC unroll 3
                for (int ch = 2; ch >= 0; --ch) {
                    left[c][h][ch] = clamp_target(splat(row[ch * lanes + c]) + left[c][h][ch], range);
                    right[c][h][ch] = clamp_target(splat(row[ch * lanes + 4 + c]) + right[c][h][ch], range);
                    const f4 sum = left[c][h][ch] + right[c][h][ch];
                    #pragma GCC unroll 3
                    for (int k = 0; k < 3; ++k)
                        score[k] = half_of(t.dg[k][ch], h) * sum + (ch == 2 ? half_of(t.dw[k], h) : score[k]);
                }
                // A negative step says the candidate is strictly better than
                // the best so far; each step replaces its score.
                pass.margin[h] = lower(pass.margin[h], score[0]);
                f4 best = splat(0.0f) < score[0] ? splat(0.0f) : score[0];
                #pragma GCC unroll 2
                for (int k = 1; k < 3; ++k) {
                    const f4 ahead = score[k] - best;
                    pass.margin[h] = lower(pass.margin[h], ahead);
                    best = best < score[k] ? best : score[k];
                    score[k] = ahead;
                }
                #pragma GCC unroll 3
                for (int ch = 0; ch < 3; ++ch) {
                    f4 colour = score[0] < splat(0.0f) ? half_of(t.k[1][ch], h) : half_of(t.k[0][ch], h);
                    #pragma GCC unroll 2
                    for (int k = 2; k < 4; ++k) colour = score[k - 1] < splat(0.0f) ? half_of(t.k[k][ch], h) : colour;
                    left[c][h][ch] -= colour;
                    right[c][h][ch] -= colour;
                    partial[h][ch] += left[c][h][ch] * left[c][h][ch];
                    partial[h][ch] += right[c][h][ch] * right[c][h][ch];
                    store(&to[first + c][ch][4 * h], left[c][h][ch]);
                    store(&to[4 + first + c][ch][4 * h], right[c][h][ch]);
                }
            }
    }
    gather(partial, h0, H, pass);
}

// The codes of a kind whose smallest margin fell inside twice the bound.
unsigned uncertain_codes(const Pass& pass, const float* bound) {
    unsigned codes = 0;
    for (int h = 0; h < halves; ++h) {
        // Read out through memory: g++ 12 under the sanitizers takes a
        // vector's subscript for a read of an uninitialised variable.
        const i4 lanes_inside = pass.margin[h] < half_of(bound, h) + half_of(bound, h);
        std::int32_t inside[4];
        std::memcpy(inside, &lanes_inside, sizeof inside);
        for (int i = 0; i < 4; ++i) codes |= (inside[i] != 0 ? 1u : 0u) << (4 * h + i);
    }
    return codes;
}

// The weighted sum of the squares of `code`'s carries modulo 2^32.
std::uint32_t residue_of(KeptCarries& kept, CellTrials& out, int code) {
    std::uint32_t sums[3] = {};
    for (int line = 0; line < cell_height; ++line) {
        const float(*from)[3][lanes] = carries_of(kept, out, code / 8, line);
        for (int lane = 0; lane < lanes; ++lane)
            for (int ch = 0; ch < 3; ++ch) {
                const auto whole = static_cast<std::uint32_t>(static_cast<std::int32_t>(from[lane][ch][code % 8]));
                sums[ch] += whole * whole;
            }
    }
    std::uint32_t residue = 0;
    for (int ch = 0; ch < 3; ++ch) residue += static_cast<std::uint32_t>(channel_weights[ch]) * sums[ch];
    return residue;
}

}  // namespace

void cell_trials_portable(const TrialTables& tables, const float* source, const float* carry, CellTrials& out) {
    const Range range{half_of(tables.target_range[0], 0), half_of(tables.target_range[1], 0)};
    alignas(16) KeptCarries kept;
    Pass hires = no_pass();
    for (int first = 0; first < lanes; first += hires_together)
        hires_columns<hires_together, 0, 2>(tables.hires_lanes, range, source, carry, first, kept, out, hires);
    Pass multi = no_pass();
    for (int first = 0; first < lanes / 2; first += multi_together) {
        multi_pairs<multi_together, 0, 1>(tables.multi_lanes, range, source, carry, first, kept, out, multi);
        multi_pairs<multi_together, 1, 1>(tables.multi_lanes, range, source, carry, first, kept, out, multi);
    }
    out.uncertain =
        uncertain_codes(hires, tables.hires_lanes.bound) | uncertain_codes(multi, tables.multi_lanes.bound) << 8;
    double estimates[16];
    for (int i = 0; i < 8; ++i) {
        estimates[i] = hires.estimates[i];
        estimates[8 + i] = multi.estimates[i];
    }
    const unsigned settled = contenders(estimates, out.uncertain, unfused_estimate_bound);
    for (int code = 0; code < 16; ++code)
        out.error[code] =
            (settled >> code & 1) != 0 ? exact_error(estimates[code], residue_of(kept, out, code)) : __builtin_inf();
}

}  // namespace vicfit
