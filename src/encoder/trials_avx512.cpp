// SPDX-License-Identifier: MIT
// The cell trial kernel for x86-64 CPUs with AVX-512 (F, DQ and VL). This
// file alone is compiled for those instructions, and it runs only where
// cpu_has_avx512() says so; everything in it but the entry point has
// internal linkage, as in the AVX2 kernel, whose algebra, bounds and last
// step it shares.
//
// A vector of 16 elements holds two neighbouring lanes of the cell under all
// 8 codes of one kind: element 2q + i is code q at the cell's lane 2k + i.
// One 64-bit broadcast of two neighbouring floats of the search raster feeds
// it, so the raster keeps the AVX2 kernel's layout, and the constants of code
// q stand twice, in elements 2q and 2q + 1. Four such vectors run a
// high-resolution cell's 8 columns; a multicolour cell's 4 pairs take two for
// their left pixels and two for their right ones. All of them go through
// their 16 lines together, with their carries in registers throughout.
//
// Exactness is the AVX2 kernel's: the same single-precision margins from the
// same operations in the same order, trusted only beyond the same bounds, so
// the same codes are uncertain; and each element's sum of squares covers 64
// squares, so that each code's two partial sums per channel keep its
// estimate within 1000 * 2^20 of its error.

// Empty where the x86 kernels are not built: the other halves of a
// universal macOS build.
#if VICFIT_AVX2_KERNEL
#if VICFIT_AVX512_EMULATED
#include "support/avx512_emulated.hpp"
#else
// g++ 12's AVX-512 header fills the unused part of a widened vector with a
// self-initialised variable, which its own -Wuninitialized and
// -Wmaybe-uninitialized then report wherever such an intrinsic is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#endif

#include <cstring>

#include "colour/colour.hpp"
#include "encoder/trials.hpp"

namespace vicfit {

namespace {

constexpr int line_floats = 3 * lanes;
constexpr int column_vectors = lanes / 2;  // a high-resolution cell's 8 columns
constexpr int pair_vectors = lanes / 4;    // a multicolour cell's 4 left (or right) pixels
// The colour model's channel weights, as a plain array: this file uses no
// inline function of the other headers, so none is compiled here for AVX-512.
constexpr int weights[3] = {299, 587, 114};
static_assert(weights[0] == channel_weights[0] && weights[1] == channel_weights[1] &&
              weights[2] == channel_weights[2]);

// The two floats at `at` and `at` + 1 in every pair of elements.
__m512 two_lanes(const float* at) {
    double both;
    std::memcpy(&both, at, sizeof both);
    return _mm512_castpd_ps(_mm512_set1_pd(both));
}

// The 8 codes' values of a table row, each in the two elements of its code.
__m512 widen(const float* row) {
    const __m512i twice = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    return _mm512_permutexvar_ps(twice, _mm512_castps256_ps512(_mm256_load_ps(row)));
}

// The constants of one colour choice as the vectors use them.
struct WideHires {
    __m512 g[3];
    __m512 h;
    __m512 kb[3];
    __m512 kc[3];
};

struct WideMulti {
    __m512 dg[3][3];
    __m512 dw[3];
    __m512 k[4][3];
};

WideHires widen(const HiresLanes& t) {
    WideHires wide;
    for (int ch = 0; ch < 3; ++ch) {
        wide.g[ch] = widen(t.g[ch]);
        wide.kb[ch] = widen(t.kb[ch]);
        wide.kc[ch] = widen(t.kc[ch]);
    }
    wide.h = widen(t.h);
    return wide;
}

WideMulti widen(const MultiLanes& t) {
    WideMulti wide;
    for (int ch = 0; ch < 3; ++ch) {
        for (int k = 0; k < 3; ++k) wide.dg[k][ch] = widen(t.dg[k][ch]);
        for (int k = 0; k < 4; ++k) wide.k[k][ch] = widen(t.k[k][ch]);
    }
    for (int k = 0; k < 3; ++k) wide.dw[k] = widen(t.dw[k]);
    return wide;
}

// Targets are clamped as integers, which more of the core's vector pipes
// run than floating-point minima and maxima: the bit patterns of the
// non-negative floats order like their values, and every negative float
// reads as a negative integer.
__m512 clamp_target(__m512 x) {
    const __m512i top = _mm512_castps_si512(_mm512_set1_ps(65535.0f));
    return _mm512_castsi512_ps(
        _mm512_min_epi32(_mm512_max_epi32(_mm512_castps_si512(x), _mm512_setzero_si512()), top));
}

// The smaller of the magnitudes of `margin` and `x`, with its sign cleared.
__m512 lower_margin(__m512 margin, __m512 x) { return _mm512_range_ps(margin, x, 0b1010); }

// All ones in the elements whose sign bit is set, else all zeros. No margin,
// score or difference here is ever -0, so a set sign bit means strictly
// below 0.
__m512i negative(__m512 x) { return _mm512_srai_epi32(_mm512_castps_si512(x), 31); }

// `b` where `mask` is all ones, else `a`: a bitwise select, which, like the
// clamp, runs on any vector pipe.
__m512 select(__m512i mask, __m512 a, __m512 b) {
    return _mm512_castsi512_ps(
        _mm512_ternarylogic_epi32(mask, _mm512_castps_si512(b), _mm512_castps_si512(a), 0xCA));
}

// The sums of squared carries of the 8 codes of one kind, per channel: in
// single precision (each element's sum covering 64 squares) and as whole
// numbers modulo 2^32.
struct Sums {
    __m512 partial[3];
    __m512i residue[3];
};

__m512i add_square(__m512i sum, __m512 carry) {
    const __m512i whole = _mm512_cvttps_epi32(carry);
    return _mm512_add_epi32(sum, _mm512_mullo_epi32(whole, whole));
}

// The two lanes of the cell that one vector holds, each as 8 codes' values,
// stored as CellTrials keeps them.
void store_carries(__m512 carry, float* first, float* second) {
    const __m512i apart = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m512d both = _mm512_castps_pd(_mm512_permutexvar_ps(apart, carry));
    _mm256_store_ps(first, _mm256_castpd_ps(_mm512_castpd512_pd256(both)));
    _mm256_store_ps(second, _mm256_castpd_ps(_mm512_extractf64x4_pd(both, 1)));
}

// A high-resolution cell's 8 columns through their 16 lines under the 8
// codes. Returns the smallest magnitude of any decision margin met, per
// element.
__m512 hires_columns(const WideHires& t, const float* source, const float* carry_in, float (&last)[lanes][3][lanes],
                     Sums& sums) {
    __m512 partial[3] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    __m512i residue[3] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    __m512 margin = _mm512_set1_ps(__builtin_inff());
    __m512 carry[column_vectors][3];
    for (int v = 0; v < column_vectors; ++v)
        for (int ch = 0; ch < 3; ++ch) carry[v][ch] = two_lanes(carry_in + ch * lanes + 2 * v);
    for (int line = 0; line < cell_height; ++line) {
        const float* row = source + line * line_floats;
        // Targets replace the carries, and then the new carries the targets.
        __m512 d[column_vectors];
        for (int v = 0; v < column_vectors; ++v) {
            carry[v][2] = clamp_target(_mm512_add_ps(two_lanes(row + 2 * lanes + 2 * v), carry[v][2]));
            d[v] = _mm512_fmadd_ps(t.g[2], carry[v][2], t.h);
        }
        for (int ch = 1; ch >= 0; --ch)
            for (int v = 0; v < column_vectors; ++v) {
                carry[v][ch] = clamp_target(_mm512_add_ps(two_lanes(row + ch * lanes + 2 * v), carry[v][ch]));
                d[v] = _mm512_fmadd_ps(t.g[ch], carry[v][ch], d[v]);
            }
        for (int v = 0; v < column_vectors; ++v) {
            margin = lower_margin(margin, d[v]);
            const __m512i character = negative(d[v]);
            for (int ch = 0; ch < 3; ++ch)
                carry[v][ch] = _mm512_sub_ps(carry[v][ch], select(character, t.kb[ch], t.kc[ch]));
        }
        for (int ch = 0; ch < 3; ++ch)
            for (int v = 0; v < column_vectors; ++v) {
                partial[ch] = _mm512_fmadd_ps(carry[v][ch], carry[v][ch], partial[ch]);
                residue[ch] = add_square(residue[ch], carry[v][ch]);
            }
    }
    for (int ch = 0; ch < 3; ++ch) {
        sums.partial[ch] = partial[ch];
        sums.residue[ch] = residue[ch];
        for (int v = 0; v < column_vectors; ++v) store_carries(carry[v][ch], last[2 * v][ch], last[2 * v + 1][ch]);
    }
    return margin;
}

// A multicolour cell's 4 pairs through their 16 lines under the 8 codes, as
// hires_columns does. A pair's left pixel sits in lane p of the cell's order
// and its right one in lane 4 + p.
__m512 multi_pairs(const WideMulti& t, const float* source, const float* carry_in, float (&last)[lanes][3][lanes],
                   Sums& sums) {
    __m512 partial[3] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    __m512i residue[3] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    __m512 margin = _mm512_set1_ps(__builtin_inff());
    __m512 left[pair_vectors][3];
    __m512 right[pair_vectors][3];
    for (int v = 0; v < pair_vectors; ++v)
        for (int ch = 0; ch < 3; ++ch) {
            left[v][ch] = two_lanes(carry_in + ch * lanes + 2 * v);
            right[v][ch] = two_lanes(carry_in + ch * lanes + 4 + 2 * v);
        }
    for (int line = 0; line < cell_height; ++line) {
        const float* row = source + line * line_floats;
        // Scores of candidates 1 to 3 relative to bck, which itself scores 0.
        __m512 score[pair_vectors][3];
        for (int ch = 2; ch >= 0; --ch)
            for (int v = 0; v < pair_vectors; ++v) {
                left[v][ch] = clamp_target(_mm512_add_ps(two_lanes(row + ch * lanes + 2 * v), left[v][ch]));
                right[v][ch] = clamp_target(_mm512_add_ps(two_lanes(row + ch * lanes + 4 + 2 * v), right[v][ch]));
                const __m512 sum = _mm512_add_ps(left[v][ch], right[v][ch]);
                for (int k = 0; k < 3; ++k)
                    score[v][k] = _mm512_fmadd_ps(t.dg[k][ch], sum, ch == 2 ? t.dw[k] : score[v][k]);
            }
        for (int v = 0; v < pair_vectors; ++v) {
            // A candidate whose step ahead of the best so far is negative is
            // strictly better than it.
            __m512i better[3];
            margin = lower_margin(margin, score[v][0]);
            better[0] = negative(score[v][0]);
            __m512 best = _mm512_min_ps(_mm512_setzero_ps(), score[v][0]);
            for (int k = 1; k < 3; ++k) {
                const __m512 ahead = _mm512_sub_ps(score[v][k], best);
                margin = lower_margin(margin, ahead);
                better[k] = negative(ahead);
                best = _mm512_min_ps(best, score[v][k]);
            }
            for (int ch = 0; ch < 3; ++ch) {
                __m512 colour = select(better[0], t.k[0][ch], t.k[1][ch]);
                colour = select(better[1], colour, t.k[2][ch]);
                colour = select(better[2], colour, t.k[3][ch]);
                left[v][ch] = _mm512_sub_ps(left[v][ch], colour);
                right[v][ch] = _mm512_sub_ps(right[v][ch], colour);
            }
        }
        for (int ch = 0; ch < 3; ++ch)
            for (int v = 0; v < pair_vectors; ++v) {
                partial[ch] = _mm512_fmadd_ps(left[v][ch], left[v][ch], partial[ch]);
                partial[ch] = _mm512_fmadd_ps(right[v][ch], right[v][ch], partial[ch]);
                residue[ch] = add_square(add_square(residue[ch], left[v][ch]), right[v][ch]);
            }
    }
    for (int ch = 0; ch < 3; ++ch) {
        sums.partial[ch] = partial[ch];
        sums.residue[ch] = residue[ch];
        for (int v = 0; v < pair_vectors; ++v) {
            store_carries(left[v][ch], last[2 * v][ch], last[2 * v + 1][ch]);
            store_carries(right[v][ch], last[4 + 2 * v][ch], last[5 + 2 * v][ch]);
        }
    }
    return margin;
}

// The codes whose smallest margin, in either of their two elements, fell
// inside the bound, as a bit mask.
unsigned uncertain_codes(__m512 margin, const float* bound) {
    const __m512 both = _mm512_min_ps(margin, _mm512_shuffle_ps(margin, margin, 0b10110001));
    const __m256 per_code = _mm256_castsi256_ps(_mm512_cvtepi64_epi32(_mm512_castps_si512(both)));
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(per_code, _mm256_load_ps(bound), _CMP_LT_OQ)));
}

// The weighted sums of squares of the 8 codes: the estimates, the partial
// sums gathered exactly in double, and the residues modulo 2^32.
void totals_of(const Sums& sums, double* estimates, std::uint32_t* residues) {
    __m512d low = _mm512_setzero_pd();   // codes 0-3, each in two elements
    __m512d high = _mm512_setzero_pd();  // codes 4-7
    __m512i weighted = _mm512_setzero_si512();
    for (int ch = 0; ch < 3; ++ch) {
        const __m512d w = _mm512_set1_pd(weights[ch]);
        const __m512d partial = _mm512_castps_pd(sums.partial[ch]);
        low = _mm512_fmadd_pd(w, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_castpd512_pd256(partial))), low);
        high = _mm512_fmadd_pd(w, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(partial, 1))), high);
        weighted = _mm512_add_epi32(weighted, _mm512_mullo_epi32(sums.residue[ch], _mm512_set1_epi32(weights[ch])));
    }
    const __m512i first = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    const __m512i second = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
    _mm512_storeu_pd(estimates, _mm512_add_pd(_mm512_permutex2var_pd(low, first, high),
                                              _mm512_permutex2var_pd(low, second, high)));
    const __m512i paired = _mm512_castps_si512(_mm512_shuffle_ps(_mm512_castsi512_ps(weighted),
                                                                 _mm512_castsi512_ps(weighted), 0b10110001));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(residues),
                        _mm512_cvtepi64_epi32(_mm512_add_epi32(weighted, paired)));
}

}  // namespace

void cell_trials_avx512(const TrialTables& tables, const float* source, const float* carry, CellTrials& out) {
    Sums sums[2];
    const __m512 hires_margin = hires_columns(widen(tables.hires_lanes), source, carry, out.carry[0], sums[0]);
    const __m512 multi_margin = multi_pairs(widen(tables.multi_lanes), source, carry, out.carry[1], sums[1]);
    out.uncertain = uncertain_codes(hires_margin, tables.hires_lanes.bound) |
                    uncertain_codes(multi_margin, tables.multi_lanes.bound) << 8;
    alignas(64) double estimates[16];
    alignas(64) std::uint32_t residues[16];
    for (int kind = 0; kind < 2; ++kind) totals_of(sums[kind], estimates + 8 * kind, residues + 8 * kind);
    settle_errors_avx2(estimates, residues, out);
}

}  // namespace vicfit

#endif  // VICFIT_AVX2_KERNEL
