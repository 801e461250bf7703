// The cell trial kernel for x86-64 CPUs with AVX2 and FMA. This file alone
// is compiled for those instructions, and it runs only where cpu_has_avx2()
// says so; everything in it but the entry point has internal linkage, so no
// code built for AVX2 can stand in for the rest of the converter's.
//
// Each trial runs as a chain of 16 dependent lines. The high-resolution
// trials run by pixel column, one vector holding a column under all 8 codes
// (lane q the code q), since the columns of such a cell never meet; several
// columns go through their chains together and share each load of a
// constant. Pairs of multicolour codes run in the cell's lane order, lanes
// 0-3 one code and 4-7 the other. Only carries and the smallest margin stay
// in registers; the carries of every line are set aside and their squares
// summed afterwards, off the chain.
//
// Exactness: every target, pair sum and carry is a whole number below 2^18,
// exact in single precision. A decision is the sign of a rounded margin and
// is trusted only at or beyond its table's bound; a code with a margin inside
// it anywhere is marked uncertain for the caller to redo. The squares of the
// carries are summed twice: as 32-bit integers, exact modulo 2^32, and in
// single precision, in partial sums of at most 16 squares (each below 2^32,
// so every partial stays below 2^36 and each addition is off by at most
// 2^11) gathered exactly in double. A code's 128 squares per channel meet at
// most 128 such roundings, 2^18, so its weighted estimate is within
// 1000 * 2^18 < 2^30 of its error, and the residue picks the one whole
// number.
#include <immintrin.h>

#include "encoder/trials.hpp"

namespace vicfit {

namespace {

constexpr int line_floats = 3 * lanes;

// How many chains run side by side: enough to cover the latency of a line,
// few enough that their carries stay in registers. A high-resolution chain is
// one pixel column under all 8 codes.
constexpr int hires_together = 4;
constexpr int multi_together = 2;
constexpr int weights[3] = {299, 587, 114};

// Carries of every line of one chain, channel by channel.
struct Chain {
    alignas(32) float carry[cell_height][3][lanes];
};

// Non-negative floats order like their bit patterns as integers, and negative
// ones have the sign bit, so integer minimum and maximum clamp them; these run
// on more of the core's vector ports than their floating-point versions.
__m256 clamp_target(__m256 x) {
    const __m256i bits = _mm256_max_epi32(_mm256_castps_si256(x), _mm256_setzero_si256());
    return _mm256_castsi256_ps(_mm256_min_epi32(bits, _mm256_castps_si256(_mm256_set1_ps(65535.0f))));
}

// The smaller of two non-negative floats, and the magnitude of one.
__m256 smaller_magnitude(__m256 a, __m256 b) {
    return _mm256_castsi256_ps(_mm256_min_epi32(_mm256_castps_si256(a), _mm256_castps_si256(b)));
}
__m256 magnitude(__m256 x) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x); }

// The weighted sum of squared carries of a chain, in single precision per
// lane and channel, then exactly in double: for lanes 0-3 and 4-7 apart.
void estimate(const Chain& chain, double halves[2]) {
    // Two sets of sums, one per line modulo 2, so that the additions of
    // successive lines do not wait for each other.
    __m256 sums[2][3];
#pragma GCC unroll 4
    for (int set = 0; set < 2; ++set)
#pragma GCC unroll 4
        for (int ch = 0; ch < 3; ++ch) sums[set][ch] = _mm256_setzero_ps();
    for (int line = 0; line < cell_height; line += 2)
#pragma GCC unroll 4
        for (int set = 0; set < 2; ++set)
#pragma GCC unroll 4
            for (int ch = 0; ch < 3; ++ch) {
                const __m256 c = _mm256_load_ps(chain.carry[line + set][ch]);
                sums[set][ch] = _mm256_fmadd_ps(c, c, sums[set][ch]);
            }
    __m256d low = _mm256_setzero_pd();
    __m256d high = _mm256_setzero_pd();
#pragma GCC unroll 4
    for (int ch = 0; ch < 3; ++ch) {
        const __m256d w = _mm256_set1_pd(weights[ch]);
#pragma GCC unroll 4
        for (int set = 0; set < 2; ++set) {
            low = _mm256_fmadd_pd(w, _mm256_cvtps_pd(_mm256_castps256_ps128(sums[set][ch])), low);
            high = _mm256_fmadd_pd(w, _mm256_cvtps_pd(_mm256_extractf128_ps(sums[set][ch], 1)), high);
        }
    }
    alignas(32) double e[2][4];
    _mm256_store_pd(e[0], low);
    _mm256_store_pd(e[1], high);
    for (int half = 0; half < 2; ++half) halves[half] += (e[half][0] + e[half][1]) + (e[half][2] + e[half][3]);
}

// The weighted sum of squared carries of a chain modulo 2^32, for lanes 0-3
// and 4-7 apart.
void residue(const Chain& chain, std::uint32_t halves[2]) {
    __m256i sums[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int line = 0; line < cell_height; ++line)
#pragma GCC unroll 4
        for (int ch = 0; ch < 3; ++ch) {
            const __m256i whole = _mm256_cvttps_epi32(_mm256_load_ps(chain.carry[line][ch]));
            sums[ch] = _mm256_add_epi32(sums[ch], _mm256_mullo_epi32(whole, whole));
        }
    __m256i weighted = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int ch = 0; ch < 3; ++ch)
        weighted = _mm256_add_epi32(weighted, _mm256_mullo_epi32(sums[ch], _mm256_set1_epi32(weights[ch])));
    alignas(32) std::uint32_t r[lanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(r), weighted);
    for (int half = 0; half < 2; ++half) halves[half] += r[4 * half] + r[4 * half + 1] + r[4 * half + 2] + r[4 * half + 3];
}

// The one whole number congruent to `low` modulo 2^32 within 2^31 of `near`.
double exact_error(double near, std::uint32_t low) {
    const auto base = static_cast<std::int64_t>(near);
    return static_cast<double>(base + static_cast<std::int32_t>(low - static_cast<std::uint32_t>(base)));
}

// Lanes whose smallest margin fell inside the bound, as a bit mask.
int uncertain_lanes(__m256 margin, const float* bound) {
    return _mm256_movemask_ps(_mm256_cmp_ps(margin, _mm256_load_ps(bound), _CMP_LT_OQ));
}

// The carries of every line of the high-resolution trials: for each line and
// each lane of the cell (a pixel column), per channel, the 8 codes' values.
struct HiresChains {
    alignas(32) float carry[cell_height][lanes][3][lanes];
};

// C pixel columns of the cell, from lane `first` on, through their 16 lines
// under all 8 high-resolution codes at once (vector lane q the code q). The
// columns share every load of a constant. Returns `margin` lowered to the
// smallest magnitude of any decision margin met, per code.
template <int C>
__m256 hires_columns(const HiresLanes& t, const float* source, const float* carry_in, int first,
                     HiresChains& chains, __m256 margin) {
    __m256 carry[C][3];
    #pragma GCC unroll 4
    for (int c = 0; c < C; ++c)
        #pragma GCC unroll 4
        for (int ch = 0; ch < 3; ++ch) carry[c][ch] = _mm256_broadcast_ss(carry_in + ch * lanes + first + c);
    for (int line = 0; line < cell_height; ++line) {
        const float* row = source + line * line_floats + first;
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
        // carry[c] now holds the targets.
        #pragma GCC unroll 4
        for (int c = 0; c < C; ++c) margin = smaller_magnitude(margin, magnitude(d[c]));
        #pragma GCC unroll 4
        for (int ch = 0; ch < 3; ++ch) {
            const __m256 kb = _mm256_load_ps(t.kb[ch]);
            const __m256 kc = _mm256_load_ps(t.kc[ch]);
            #pragma GCC unroll 4
            for (int c = 0; c < C; ++c) {
                // The margin is never -0, so its sign bit says d(T, c) < d(T, b).
                carry[c][ch] = _mm256_sub_ps(carry[c][ch], _mm256_blendv_ps(kb, kc, d[c]));
                _mm256_store_ps(chains.carry[line][first + c][ch], carry[c][ch]);
            }
        }
    }
    return margin;
}

// Turns the 8 x 8 block `rows` (row l, lane q) into out[q][l].
void transpose(const float (*rows)[3][lanes], int ch, float (*out)[3][lanes]) {
    __m256 r[8];
    #pragma GCC unroll 8
    for (int l = 0; l < 8; ++l) r[l] = _mm256_load_ps(rows[l][ch]);
    __m256 u[8];
    #pragma GCC unroll 4
    for (int l = 0; l < 8; l += 2) {
        u[l] = _mm256_unpacklo_ps(r[l], r[l + 1]);
        u[l + 1] = _mm256_unpackhi_ps(r[l], r[l + 1]);
    }
    __m256 v[8];
    #pragma GCC unroll 2
    for (int l = 0; l < 8; l += 4) {
        v[l] = _mm256_shuffle_ps(u[l], u[l + 2], 0x44);
        v[l + 1] = _mm256_shuffle_ps(u[l], u[l + 2], 0xee);
        v[l + 2] = _mm256_shuffle_ps(u[l + 1], u[l + 3], 0x44);
        v[l + 3] = _mm256_shuffle_ps(u[l + 1], u[l + 3], 0xee);
    }
    #pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
        _mm256_store_ps(out[q][ch], _mm256_permute2f128_ps(v[q], v[q + 4], 0x20));
        _mm256_store_ps(out[q + 4][ch], _mm256_permute2f128_ps(v[q], v[q + 4], 0x31));
    }
}

void hires_codes(const HiresLanes& t, const float* source, const float* carry_in, CellTrials& out,
                 HiresChains& chains) {
    __m256 margin = _mm256_set1_ps(__builtin_inff());
    for (int first = 0; first < lanes; first += hires_together)
        margin = hires_columns<hires_together>(t, source, carry_in, first, chains, margin);
    const int uncertain = uncertain_lanes(margin, t.bound);
    for (int q = 0; q < 8; ++q) out.uncertain[q] = (uncertain >> q & 1) != 0;
    for (int ch = 0; ch < 3; ++ch) transpose(chains.carry[cell_height - 1], ch, out.carry);
}

// The weighted sums of squared carries of the 8 high-resolution codes, in
// single precision over 16 squares at a time (two lines), then in double.
void hires_estimates(const HiresChains& chains, double estimates[8]) {
    __m256d low = _mm256_setzero_pd();
    __m256d high = _mm256_setzero_pd();
    for (int line = 0; line < cell_height; line += 2)
        #pragma GCC unroll 4
        for (int ch = 0; ch < 3; ++ch) {
            __m256 sums[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
            #pragma GCC unroll 8
            for (int l = 0; l < lanes; ++l)
                #pragma GCC unroll 2
                for (int set = 0; set < 2; ++set) {
                    const __m256 c = _mm256_load_ps(chains.carry[line + set][l][ch]);
                    sums[set] = _mm256_fmadd_ps(c, c, sums[set]);
                }
            const __m256d w = _mm256_set1_pd(weights[ch]);
            #pragma GCC unroll 2
            for (int set = 0; set < 2; ++set) {
                low = _mm256_fmadd_pd(w, _mm256_cvtps_pd(_mm256_castps256_ps128(sums[set])), low);
                high = _mm256_fmadd_pd(w, _mm256_cvtps_pd(_mm256_extractf128_ps(sums[set], 1)), high);
            }
        }
    _mm256_storeu_pd(estimates, low);
    _mm256_storeu_pd(estimates + 4, high);
}

// The weighted sums of squared carries of the 8 high-resolution codes modulo 2^32.
void hires_residues(const HiresChains& chains, std::uint32_t residues[8]) {
    __m256i sums[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int line = 0; line < cell_height; ++line)
        #pragma GCC unroll 8
        for (int l = 0; l < lanes; ++l)
            #pragma GCC unroll 4
            for (int ch = 0; ch < 3; ++ch) {
                const __m256i whole = _mm256_cvttps_epi32(_mm256_load_ps(chains.carry[line][l][ch]));
                sums[ch] = _mm256_add_epi32(sums[ch], _mm256_mullo_epi32(whole, whole));
            }
    __m256i weighted = _mm256_setzero_si256();
    #pragma GCC unroll 4
    for (int ch = 0; ch < 3; ++ch)
        weighted = _mm256_add_epi32(weighted, _mm256_mullo_epi32(sums[ch], _mm256_set1_epi32(weights[ch])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(residues), weighted);
}

// Pairs of multicolour codes, M vectors side by side. In each vector lanes
// 0-3 hold the four pairs of the even code, lanes 4-7 those of the odd one;
// `first` the pairs' left pixels (even columns), `second` their right ones.
template <int M>
void multi_group(const MultiTable* tables, const float* source, const float* carry_in, CellTrials& out, int code,
                 Chain (*chains)[2]) {
    __m256 first[M][3];
    __m256 second[M][3];
    __m256 margin[M];
    #pragma GCC unroll 4
    for (int v = 0; v < M; ++v) {
        margin[v] = _mm256_set1_ps(__builtin_inff());
        #pragma GCC unroll 4
        for (int ch = 0; ch < 3; ++ch) {
            first[v][ch] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(carry_in + ch * lanes));
            second[v][ch] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(carry_in + ch * lanes + 4));
        }
    }
    for (int line = 0; line < cell_height; ++line) {
        const float* row = source + line * line_floats;
        #pragma GCC unroll 4
        for (int v = 0; v < M; ++v) {
            const MultiTable& t = tables[v];
            __m256 t1[3];
            __m256 t2[3];
            __m256 sum[3];
            #pragma GCC unroll 4
            for (int ch = 0; ch < 3; ++ch) {
                const float* values = row + ch * lanes;
                t1[ch] = clamp_target(
                    _mm256_add_ps(_mm256_broadcast_ps(reinterpret_cast<const __m128*>(values)), first[v][ch]));
                t2[ch] = clamp_target(
                    _mm256_add_ps(_mm256_broadcast_ps(reinterpret_cast<const __m128*>(values + 4)), second[v][ch]));
                sum[ch] = _mm256_add_ps(t1[ch], t2[ch]);
            }
            // Scores relative to bck, which itself scores 0.
            __m256 score[3];
            #pragma GCC unroll 4
            for (int k = 0; k < 3; ++k)
                score[k] = _mm256_fmadd_ps(
                    _mm256_load_ps(t.dg[k][0]), sum[0],
                    _mm256_fmadd_ps(_mm256_load_ps(t.dg[k][1]), sum[1],
                                    _mm256_fmadd_ps(_mm256_load_ps(t.dg[k][2]), sum[2], _mm256_load_ps(t.dw[k]))));
            margin[v] = smaller_magnitude(margin[v], magnitude(score[0]));
            // No score or difference is ever -0: a sign bit says the
            // candidate is strictly better than the best so far.
            __m256i slot = _mm256_castps_si256(
                _mm256_blendv_ps(_mm256_setzero_ps(), _mm256_load_ps(reinterpret_cast<const float*>(t.slot[1])), score[0]));
            __m256 best = _mm256_min_ps(_mm256_setzero_ps(), score[0]);
            #pragma GCC unroll 4
            for (int k = 1; k < 3; ++k) {
                const __m256 ahead = _mm256_sub_ps(score[k], best);
                margin[v] = smaller_magnitude(margin[v], magnitude(ahead));
                slot = _mm256_castps_si256(_mm256_blendv_ps(
                    _mm256_castsi256_ps(slot), _mm256_load_ps(reinterpret_cast<const float*>(t.slot[k + 1])), ahead));
                best = _mm256_min_ps(best, score[k]);
            }
            #pragma GCC unroll 4
            for (int ch = 0; ch < 3; ++ch) {
                const __m256 colour = _mm256_permutevar_ps(_mm256_load_ps(t.colours[ch]), slot);
                first[v][ch] = _mm256_sub_ps(t1[ch], colour);
                second[v][ch] = _mm256_sub_ps(t2[ch], colour);
                _mm256_store_ps(chains[v][0].carry[line][ch], first[v][ch]);
                _mm256_store_ps(chains[v][1].carry[line][ch], second[v][ch]);
            }
        }
    }
    #pragma GCC unroll 4
    for (int v = 0; v < M; ++v) {
        const int even = code + 2 * v;
        #pragma GCC unroll 4
        for (int ch = 0; ch < 3; ++ch) {
            // Back to the cell's lane order: left pixels in lanes 0-3, right in 4-7.
            _mm256_store_ps(out.carry[even][ch], _mm256_permute2f128_ps(first[v][ch], second[v][ch], 0x20));
            _mm256_store_ps(out.carry[even + 1][ch], _mm256_permute2f128_ps(first[v][ch], second[v][ch], 0x31));
        }
        const int uncertain = uncertain_lanes(margin[v], tables[v].bound);
        out.uncertain[even] = (uncertain & 0x0f) != 0;
        out.uncertain[even + 1] = (uncertain & 0xf0) != 0;
    }
}

}  // namespace

// Single precision sums of squares stay this close to the exact ones: at
// most 8 * 16 roundings of at most 2^11 per code and channel, and weights
// summing to 1000.
constexpr double estimate_bound = 1000.0 * 8 * 16 * 2048;

void cell_trials_avx2(const TrialTables& tables, const float* source, const float* carry, CellTrials& out) {
    struct alignas(32) Chains {
        HiresChains hires;
        Chain multi[4][2];  // left and right pixels of each pair of codes
    } chains;
    hires_codes(tables.hires_lanes, source, carry, out, chains.hires);
    for (int v = 0; v < 4; v += multi_together)
        multi_group<multi_together>(&tables.multi[v], source, carry, out, 8 + 2 * v, &chains.multi[v]);

    // Estimates rank the codes; only those that could still be the smallest
    // (or tie with it) get their exact error, from the residue.
    double estimates[16] = {};
    hires_estimates(chains.hires, estimates);
    for (int v = 0; v < 4; ++v) {
        estimate(chains.multi[v][0], &estimates[8 + 2 * v]);
        estimate(chains.multi[v][1], &estimates[8 + 2 * v]);
    }
    double lowest = __builtin_inf();
    for (int code = 0; code < 16; ++code)
        if (!out.uncertain[code] && estimates[code] < lowest) lowest = estimates[code];
    bool hires_residues_done = false;
    alignas(32) std::uint32_t hires_residue[8];
    for (int code = 0; code < 16; ++code) {
        out.error[code] = __builtin_inf();
        if (out.uncertain[code] || estimates[code] > lowest + 2 * estimate_bound) continue;
        std::uint32_t halves[2] = {0, 0};
        if (code < 8) {
            if (!hires_residues_done) hires_residues(chains.hires, hires_residue);
            hires_residues_done = true;
            out.error[code] = exact_error(estimates[code], hires_residue[code]);
        } else {
            const int v = (code - 8) / 2;
            residue(chains.multi[v][0], halves);
            residue(chains.multi[v][1], halves);
            out.error[code] = exact_error(estimates[code], halves[code % 2]);
        }
    }
}

}  // namespace vicfit
