// SPDX-License-Identifier: MIT
// The cell trial kernel for x86-64 CPUs with AVX2 and FMA. This file alone
// is compiled for those instructions, and it runs only where cpu_has_avx2()
// says so; everything in it but the entry point has internal linkage, so no
// code built for AVX2 can stand in for the rest of the converter's.
//
// Each trial runs as a chain of 16 dependent lines. The columns of a
// high-resolution cell never meet, nor do the pairs of a multicolour one, so
// the kernel runs them apart: one vector holds one pixel column (or one
// pair) under all 8 high-resolution (or multicolour) codes, lane q the code
// q. Several columns or pairs go through their chains together and share
// each load of a constant; only carries, sums of squares and the smallest
// margin pass from line to line. Each new carry's square joins its code's
// sums within its line, and only the last line's carries are kept.
//
// Exactness: every target, pair sum and carry is a whole number below 2^18,
// exact in single precision. A decision is the sign of a rounded margin and
// is trusted only at or beyond its table's bound; a code with a margin inside
// it anywhere is marked uncertain for the caller to redo. The squares of the
// carries are summed twice: as 32-bit integers, exact modulo 2^32, and in
// single precision, in partial sums of 64 squares, one per channel for each
// group of chains that run together (each square below 2^32, so every
// partial stays below 2^38 and each addition is off by at most 2^13),
// gathered exactly in double, where the weighted sums stay below 2^51. A
// code's 128 squares per channel meet at most 128 such roundings, 2^20, so
// its weighted estimate is within 1000 * 2^20 < 2^30 of its error, and the
// residue picks the one whole number.

// Empty where the x86 kernels are not built: the other halves of a
// universal macOS build.
#if VICFIT_AVX2_KERNEL
#include <immintrin.h>

#include "colour/colour.hpp"
#include "encoder/trials.hpp"

namespace vicfit {

namespace {

constexpr int line_floats = 3 * lanes;

// How many columns or pairs run side by side: enough to cover the latency of
// a line, few enough that their carries stay in registers. Each group's
// chains cover 4 lanes of the cell over 16 lines: 64 squares per channel.
constexpr int hires_together = 4;
constexpr int multi_together = 2;
constexpr int groups = 2;
static_assert(lanes / hires_together == groups && lanes / 2 / multi_together == groups);
// The colour model's channel weights, as a plain array: this file uses no
// inline function of the other headers, so none is compiled here for AVX2.
constexpr int weights[3] = {299, 587, 114};
static_assert(weights[0] == channel_weights[0] && weights[1] == channel_weights[1] &&
              weights[2] == channel_weights[2]);

// The carries of one line of the 8 trials of one kind: for each lane of the
// cell (a pixel column), per channel, the 8 codes' values.
using LineCarries = float[lanes][3][lanes];

// The sums of squared carries of the 8 trials of one kind, per channel:
// single-precision partial sums, one for each group of chains, and the whole
// sums modulo 2^32.
struct Sums {
    __m256 partial[groups][3];
    __m256i residue[3];
};

Sums no_sums() {
    Sums sums;
    for (auto& group : sums.partial)
        for (__m256& sum : group) sum = _mm256_setzero_ps();
    for (__m256i& sum : sums.residue) sum = _mm256_setzero_si256();
    return sums;
}

// Targets are clamped in floating point, as everything around them is, so
// that no value of the chain crosses between the core's integer and
// floating-point units, which costs a cycle each way.
__m256 clamp_target(__m256 x) {
    return _mm256_min_ps(_mm256_max_ps(x, _mm256_setzero_ps()), _mm256_set1_ps(65535.0f));
}

// The smallest magnitude of the margins met so far is kept as its bit
// pattern shifted left by one: the sign drops out, and the magnitudes of
// floats order like these patterns as unsigned integers, so no constant has
// to stay in a register for it.
__m256i no_margin() { return _mm256_set1_epi32(static_cast<int>(0xff000000u)); }  // infinity
__m256i lower_margin(__m256i doubled, __m256 x) {
    return _mm256_min_epu32(doubled, _mm256_slli_epi32(_mm256_castps_si256(x), 1));
}
__m256 margin_of(__m256i doubled) { return _mm256_castsi256_ps(_mm256_srli_epi32(doubled, 1)); }

// `a` where `selector` has its sign bit clear, else `b`. The empty asm hides
// where the selector came from: g++ would otherwise rebuild the sign test of
// a value it also sees read as integers as a separate comparison.
__m256 blend_by_sign(__m256 a, __m256 b, __m256 selector) {
    __asm__ volatile("" : "+x"(selector));
    return _mm256_blendv_ps(a, b, selector);
}

// The weighted sums of squared carries of the 8 codes, estimated: the
// single-precision partial sums gathered exactly in double.
void estimates_of(const Sums& sums, double estimates[8]) {
    __m256d low = _mm256_setzero_pd();
    __m256d high = _mm256_setzero_pd();
    #pragma GCC unroll 3
    for (int ch = 0; ch < 3; ++ch) {
        const __m256d w = _mm256_set1_pd(weights[ch]);
        #pragma GCC unroll 2
        for (int group = 0; group < groups; ++group) {
            const __m256 sum = sums.partial[group][ch];
            low = _mm256_fmadd_pd(w, _mm256_cvtps_pd(_mm256_castps256_ps128(sum)), low);
            high = _mm256_fmadd_pd(w, _mm256_cvtps_pd(_mm256_extractf128_ps(sum, 1)), high);
        }
    }
    _mm256_storeu_pd(estimates, low);
    _mm256_storeu_pd(estimates + 4, high);
}

// Adds the square of a carry to its channel's sum, modulo 2^32.
__m256i add_square(__m256i sum, __m256 carry) {
    const __m256i whole = _mm256_cvttps_epi32(carry);
    return _mm256_add_epi32(sum, _mm256_mullo_epi32(whole, whole));
}

// The weighted sums of squared carries of the 8 codes modulo 2^32.
void residues_of(const Sums& sums, std::uint32_t residues[8]) {
    __m256i weighted = _mm256_setzero_si256();
    #pragma GCC unroll 3
    for (int ch = 0; ch < 3; ++ch)
        weighted = _mm256_add_epi32(weighted, _mm256_mullo_epi32(sums.residue[ch], _mm256_set1_epi32(weights[ch])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(residues), weighted);
}

// The exact errors of four codes: for each, the one whole number congruent
// to its residue `low` modulo 2^32 within 2^31 of its estimate `near`
// (non-negative, below 2^51). Adding 2^52 rounds an estimate to a whole
// number, whose low 32 bits then stand in the low bits of the double.
__m256d exact_errors(__m256d near, __m128i low) {
    const __m256d shift = _mm256_set1_pd(0x1p52);
    const __m256d biased = _mm256_add_pd(near, shift);
    const __m256d base = _mm256_sub_pd(biased, shift);
    const __m256 bits = _mm256_castpd_ps(biased);
    const __m128i base_low = _mm_castps_si128(
        _mm_shuffle_ps(_mm256_castps256_ps128(bits), _mm256_extractf128_ps(bits, 1), _MM_SHUFFLE(2, 0, 2, 0)));
    return _mm256_add_pd(base, _mm256_cvtepi32_pd(_mm_sub_epi32(low, base_low)));
}

// All four lanes set to their smallest value.
__m256d lowest_of(__m256d x) {
    x = _mm256_min_pd(x, _mm256_permute2f128_pd(x, x, 1));
    return _mm256_min_pd(x, _mm256_permute_pd(x, 0b0101));
}

// The lanes of four codes whose bits in `bits` are clear, as a mask.
__m256d clear_lanes(unsigned bits) {
    const __m256i lane_bits = _mm256_setr_epi64x(1, 2, 4, 8);
    const __m256i masked = _mm256_and_si256(_mm256_set1_epi64x(bits & 0xf), lane_bits);
    return _mm256_castsi256_pd(_mm256_cmpeq_epi64(masked, _mm256_setzero_si256()));
}

// Lanes whose smallest margin fell inside the bound, as a bit mask.
int uncertain_lanes(__m256i margin, const float* bound) {
    return _mm256_movemask_ps(_mm256_cmp_ps(margin_of(margin), _mm256_load_ps(bound), _CMP_LT_OQ));
}

// C pixel columns of the cell, group `group` of them, through their 16
// lines under the 8 high-resolution codes, adding the squares of their
// carries to `sums` and leaving the last line's carries in `last` (every
// line stores there: a store costs less than a branch around it). Returns
// `margin` lowered to the smallest magnitude of any decision margin met, per
// code.
template <int C>
__m256i hires_columns(const HiresLanes& t, const float* source, const float* carry_in, int group, LineCarries& last,
                      Sums& sums, __m256i margin) {
    const int first = group * C;
    __m256 partial[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256i residue[3] = {sums.residue[0], sums.residue[1], sums.residue[2]};
    __m256 carry[C][3];
    #pragma GCC unroll 4
    for (int c = 0; c < C; ++c)
        #pragma GCC unroll 4
        for (int ch = 0; ch < 3; ++ch) carry[c][ch] = _mm256_broadcast_ss(carry_in + ch * lanes + first + c);
    for (int line = 0; line < cell_height; ++line) {
        const float* row = source + line * line_floats + first;
        // Targets replace the carries, and then the new carries the targets.
        __m256 d[C];
        {
            const __m256 g2 = _mm256_load_ps(t.g[2]);
            const __m256 h = _mm256_load_ps(t.h);
            #pragma GCC unroll 4
            for (int c = 0; c < C; ++c) {
                carry[c][2] = clamp_target(_mm256_add_ps(_mm256_broadcast_ss(row + 2 * lanes + c), carry[c][2]));
                d[c] = _mm256_fmadd_ps(g2, carry[c][2], h);
            }
        }
        #pragma GCC unroll 4
        for (int ch = 1; ch >= 0; --ch) {
            const __m256 g = _mm256_load_ps(t.g[ch]);
            #pragma GCC unroll 4
            for (int c = 0; c < C; ++c) {
                carry[c][ch] = clamp_target(_mm256_add_ps(_mm256_broadcast_ss(row + ch * lanes + c), carry[c][ch]));
                d[c] = _mm256_fmadd_ps(g, carry[c][ch], d[c]);
            }
        }
        #pragma GCC unroll 4
        for (int c = 0; c < C; ++c) margin = lower_margin(margin, d[c]);
        #pragma GCC unroll 4
        for (int ch = 0; ch < 3; ++ch) {
            const __m256 kb = _mm256_load_ps(t.kb[ch]);
            const __m256 kc = _mm256_load_ps(t.kc[ch]);
            #pragma GCC unroll 4
            for (int c = 0; c < C; ++c) {
                // The margin is never -0, so its sign bit says d(T, c) < d(T, b).
                carry[c][ch] = _mm256_sub_ps(carry[c][ch], blend_by_sign(kb, kc, d[c]));
                _mm256_store_ps(last[first + c][ch], carry[c][ch]);
            }
        }
        // The squares join the sums only once the whole line's carries are
        // made: g++ schedules the loop a little better so (same sums, same
        // order of additions).
        #pragma GCC unroll 4
        for (int ch = 0; ch < 3; ++ch)
            #pragma GCC unroll 4
            for (int c = 0; c < C; ++c) {
                partial[ch] = _mm256_fmadd_ps(carry[c][ch], carry[c][ch], partial[ch]);
                residue[ch] = add_square(residue[ch], carry[c][ch]);
            }
    }
    for (int ch = 0; ch < 3; ++ch) {
        sums.partial[group][ch] = partial[ch];
        sums.residue[ch] = residue[ch];
    }
    return margin;
}

// C pixel pairs of the cell, group `group` of them, through their 16 lines
// under the 8 multicolour codes, as hires_columns does. A pair's left pixel
// sits in lane p of the cell's order and its right one in lane 4 + p.
template <int C>
__m256i multi_pairs(const MultiLanes& t, const float* source, const float* carry_in, int group, LineCarries& last,
                    Sums& sums, __m256i margin) {
    const int first = group * C;
    __m256 partial[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256i residue[3] = {sums.residue[0], sums.residue[1], sums.residue[2]};
    __m256 left[C][3];
    __m256 right[C][3];
    #pragma GCC unroll 4
    for (int c = 0; c < C; ++c)
        #pragma GCC unroll 4
        for (int ch = 0; ch < 3; ++ch) {
            left[c][ch] = _mm256_broadcast_ss(carry_in + ch * lanes + first + c);
            right[c][ch] = _mm256_broadcast_ss(carry_in + ch * lanes + 4 + first + c);
        }
    for (int line = 0; line < cell_height; ++line) {
        const float* row = source + line * line_floats + first;
        // Scores relative to bck, which itself scores 0.
        __m256 score[C][3];
        #pragma GCC unroll 4
        for (int ch = 2; ch >= 0; --ch) {
            __m256 sum[C];
            #pragma GCC unroll 4
            for (int c = 0; c < C; ++c) {
                left[c][ch] = clamp_target(_mm256_add_ps(_mm256_broadcast_ss(row + ch * lanes + c), left[c][ch]));
                right[c][ch] =
                    clamp_target(_mm256_add_ps(_mm256_broadcast_ss(row + ch * lanes + 4 + c), right[c][ch]));
                sum[c] = _mm256_add_ps(left[c][ch], right[c][ch]);
            }
            #pragma GCC unroll 4
            for (int k = 0; k < 3; ++k) {
                const __m256 g = _mm256_load_ps(t.dg[k][ch]);
                if (ch == 2) {
                    const __m256 w = _mm256_load_ps(t.dw[k]);
                    #pragma GCC unroll 4
                    for (int c = 0; c < C; ++c) score[c][k] = _mm256_fmadd_ps(g, sum[c], w);
                } else {
                    #pragma GCC unroll 4
                    for (int c = 0; c < C; ++c) score[c][k] = _mm256_fmadd_ps(g, sum[c], score[c][k]);
                }
            }
        }
        // No score or difference is ever -0: a sign bit says the candidate
        // is strictly better than the best so far. The sign of each step
        // stands in score[c][k].
        #pragma GCC unroll 4
        for (int c = 0; c < C; ++c) {
            margin = lower_margin(margin, score[c][0]);
            __m256 best = _mm256_min_ps(_mm256_setzero_ps(), score[c][0]);
            #pragma GCC unroll 4
            for (int k = 1; k < 3; ++k) {
                const __m256 ahead = _mm256_sub_ps(score[c][k], best);
                margin = lower_margin(margin, ahead);
                best = _mm256_min_ps(best, score[c][k]);
                score[c][k] = ahead;
            }
        }
        #pragma GCC unroll 4
        for (int ch = 0; ch < 3; ++ch) {
            __m256 colour[C];
            const __m256 k0 = _mm256_load_ps(t.k[0][ch]);
            const __m256 k1 = _mm256_load_ps(t.k[1][ch]);
            #pragma GCC unroll 4
            for (int c = 0; c < C; ++c) colour[c] = blend_by_sign(k0, k1, score[c][0]);
            #pragma GCC unroll 4
            for (int k = 2; k < 4; ++k) {
                const __m256 kk = _mm256_load_ps(t.k[k][ch]);
                #pragma GCC unroll 4
                for (int c = 0; c < C; ++c) colour[c] = blend_by_sign(colour[c], kk, score[c][k - 1]);
            }
            #pragma GCC unroll 4
            for (int c = 0; c < C; ++c) {
                left[c][ch] = _mm256_sub_ps(left[c][ch], colour[c]);
                right[c][ch] = _mm256_sub_ps(right[c][ch], colour[c]);
                _mm256_store_ps(last[first + c][ch], left[c][ch]);
                _mm256_store_ps(last[4 + first + c][ch], right[c][ch]);
            }
        }
        // As in hires_columns, the squares come after the line's carries.
        #pragma GCC unroll 4
        for (int ch = 0; ch < 3; ++ch)
            #pragma GCC unroll 4
            for (int c = 0; c < C; ++c) {
                partial[ch] = _mm256_fmadd_ps(left[c][ch], left[c][ch], partial[ch]);
                partial[ch] = _mm256_fmadd_ps(right[c][ch], right[c][ch], partial[ch]);
                residue[ch] = add_square(add_square(residue[ch], left[c][ch]), right[c][ch]);
            }
    }
    for (int ch = 0; ch < 3; ++ch) {
        sums.partial[group][ch] = partial[ch];
        sums.residue[ch] = residue[ch];
    }
    return margin;
}

// Estimates rank the codes; only those that could still be the smallest (or
// tie with it) get their exact error, from the residue: the rule of
// contenders() and exact_error() in trials.cpp, in AVX2 vectors. Inlined
// into this kernel, where a call costs about 2% of a colour choice.
[[gnu::always_inline]] inline void settle_fused(const double* estimates, const std::uint32_t* residues,
                                                CellTrials& out) {
    const __m256d never = _mm256_set1_pd(__builtin_inf());
    __m256d estimate[4];
    __m256d certain[4];
    __m256d lowest = never;
    for (int q = 0; q < 4; ++q) {
        estimate[q] = _mm256_loadu_pd(estimates + 4 * q);
        certain[q] = clear_lanes(out.uncertain >> 4 * q);
        lowest = _mm256_min_pd(lowest, _mm256_blendv_pd(never, estimate[q], certain[q]));
    }
    const __m256d limit = _mm256_add_pd(lowest_of(lowest), _mm256_set1_pd(2 * fused_estimate_bound));
    for (int q = 0; q < 4; ++q) {
        const __m256d contender = _mm256_and_pd(certain[q], _mm256_cmp_pd(estimate[q], limit, _CMP_LE_OQ));
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(residues + 4 * q));
        _mm256_storeu_pd(out.error + 4 * q, _mm256_blendv_pd(never, exact_errors(estimate[q], low), contender));
    }
}

}  // namespace

void settle_errors_avx2(const double* estimates, const std::uint32_t* residues, CellTrials& out) {
    settle_fused(estimates, residues, out);
}

void cell_trials_avx2(const TrialTables& tables, const float* source, const float* carry, CellTrials& out) {
    LineCarries(&last)[2] = out.carry;  // high-resolution and multicolour codes
    Sums sums[2] = {no_sums(), no_sums()};
    __m256i hires_margin = no_margin();
    __m256i multi_margin = no_margin();
    for (int g = 0; g < groups; ++g) {
        const HiresLanes& hires = tables.hires_lanes;
        hires_margin = hires_columns<hires_together>(hires, source, carry, g, last[0], sums[0], hires_margin);
    }
    for (int g = 0; g < groups; ++g) {
        const MultiLanes& multi = tables.multi_lanes;
        multi_margin = multi_pairs<multi_together>(multi, source, carry, g, last[1], sums[1], multi_margin);
    }
    out.uncertain = static_cast<unsigned>(uncertain_lanes(hires_margin, tables.hires_lanes.bound) |
                                          uncertain_lanes(multi_margin, tables.multi_lanes.bound) << 8);
    alignas(32) double estimates[16];
    alignas(32) std::uint32_t residues[16];
    for (int kind = 0; kind < 2; ++kind) {
        estimates_of(sums[kind], estimates + 8 * kind);
        residues_of(sums[kind], residues + 8 * kind);
    }
    settle_fused(estimates, residues, out);
}

}  // namespace vicfit

#endif  // VICFIT_AVX2_KERNEL
