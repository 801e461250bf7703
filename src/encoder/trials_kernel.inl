// The body of the cell trial kernel, compiled once per instruction set by a
// file that defines VICFIT_TRIALS_NAME (the function to define) and, where
// fused multiply-add exists, VICFIT_TRIALS_FMA. Everything else here has
// internal linkage, so that no code built for one instruction set can stand
// in for another's at link time.
//
// Exactness: every target, sum and carry is a whole number of magnitude
// below 2^18, so single precision holds it exactly. Decisions are signs of
// rounded margins, trusted only beyond their table's bound; a code with any
// lane inside it is marked uncertain and redone by the caller. The squared
// carries are summed twice: as 32-bit integers, exact modulo 2^32, and in
// single precision, where the 16 (or 32) sums of a lane and channel stay
// within 2^17 of the truth, so that the weighted total of a cell is within
// 1000 * 8 * 2^17 < 2^30 and the residue picks the one whole number.

#include <cstdint>

namespace {

typedef float f8 __attribute__((vector_size(32)));
typedef float f4 __attribute__((vector_size(16)));
typedef double d4 __attribute__((vector_size(32)));
typedef std::int32_t i8 __attribute__((vector_size(32)));
typedef std::uint32_t u8 __attribute__((vector_size(32)));

constexpr std::uint32_t weights[3] = {299, 587, 114};

inline f8 load(const float* p) {
    f8 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, f8 v) { __builtin_memcpy(p, &v, sizeof v); }

inline f8 splat(float x) { return f8{x, x, x, x, x, x, x, x}; }

// a * b + c, fused where the instruction set has it; the bounds allow both.
inline f8 madd(f8 a, f8 b, f8 c) {
#ifdef VICFIT_TRIALS_FMA
    return __builtin_ia32_vfmaddps256(a, b, c);
#else
    return a * b + c;
#endif
}

inline f8 clamp_target(f8 x) {
    const f8 zero = splat(0.0f);
    const f8 top = splat(65535.0f);
    x = x < zero ? zero : x;
    return x > top ? top : x;
}

inline f8 magnitude(f8 x) { return (f8)((i8)x & 0x7fffffff); }

inline f8 smaller(f8 a, f8 b) { return a < b ? a : b; }

inline f8 low_halves(f8 v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3, 0, 1, 2, 3); }
inline f8 high_halves(f8 v) { return __builtin_shufflevector(v, v, 4, 5, 6, 7, 4, 5, 6, 7); }

// The running sums of one code: squared carries per channel, twice over.
struct Sums {
    f8 estimate[3];
    u8 residue[3];
    f8 margin;  // smallest margin magnitude met
};

inline void start(Sums& sums) {
    for (int ch = 0; ch < 3; ++ch) {
        sums.estimate[ch] = splat(0.0f);
        sums.residue[ch] = u8{0, 0, 0, 0, 0, 0, 0, 0};
    }
    sums.margin = splat(__builtin_inff());
}

inline void add_square(Sums& sums, int ch, f8 carry) {
    sums.estimate[ch] = madd(carry, carry, sums.estimate[ch]);
    const i8 whole = __builtin_convertvector(carry, i8);
    sums.residue[ch] += (u8)(whole * whole);
}

// The exact weighted sum over lanes [first, first + count) of one code.
double cell_error(const Sums& sums, int first, int count) {
    double estimate = 0.0;
    std::uint32_t residue = 0;
    for (int ch = 0; ch < 3; ++ch) {
        const std::uint32_t w = weights[ch];
        double lane_sum = 0.0;
        std::uint32_t lane_residue = 0;
        for (int l = first; l < first + count; ++l) {
            lane_sum += static_cast<double>(sums.estimate[ch][l]);
            lane_residue += sums.residue[ch][l];
        }
        estimate += w * lane_sum;
        residue += w * lane_residue;
    }
    const auto near = static_cast<std::int64_t>(estimate);
    const auto offset = static_cast<std::int32_t>(residue - static_cast<std::uint32_t>(near));
    return static_cast<double>(near + offset);
}

bool any_below(f8 values, const float* bounds, int first, int count) {
    const i8 below = values < load(bounds);
    int any = 0;
    for (int l = first; l < first + count; ++l) any |= below[l];
    return any != 0;
}

// Two high-resolution codes side by side, so that their chains overlap.
void hires_pair(const vicfit::HiresTable* tables, const float* source, const float* carry_in, float* carry_out[2],
                double* error, bool* uncertain) {
    f8 carry[2][3];
    Sums sums[2];
    for (int q = 0; q < 2; ++q) {
        start(sums[q]);
        for (int ch = 0; ch < 3; ++ch) carry[q][ch] = load(carry_in + ch * vicfit::lanes);
    }
    for (int line = 0; line < vicfit::cell_height; ++line) {
        const float* row = source + line * 3 * vicfit::lanes;
        for (int q = 0; q < 2; ++q) {
            const vicfit::HiresTable& t = tables[q];
            f8 target[3];
            for (int ch = 0; ch < 3; ++ch) target[ch] = clamp_target(load(row + ch * vicfit::lanes) + carry[q][ch]);
            const f8 margin = madd(load(t.g[0]), target[0],
                                   madd(load(t.g[1]), target[1], madd(load(t.g[2]), target[2], load(t.h))));
            sums[q].margin = smaller(magnitude(margin), sums[q].margin);
            const i8 character = margin < splat(0.0f);
            for (int ch = 0; ch < 3; ++ch) {
                const f8 colour = character ? load(t.kc[ch]) : load(t.kb[ch]);
                carry[q][ch] = target[ch] - colour;
                add_square(sums[q], ch, carry[q][ch]);
            }
        }
    }
    for (int q = 0; q < 2; ++q) {
        for (int ch = 0; ch < 3; ++ch) store(carry_out[q] + ch * vicfit::lanes, carry[q][ch]);
        error[q] = cell_error(sums[q], 0, vicfit::lanes);
        uncertain[q] = any_below(sums[q].margin, tables[q].bound, 0, vicfit::lanes);
    }
}

// Two multicolour codes in one vector: lanes 0-3 hold the four pairs of the
// even code, lanes 4-7 those of the odd one. `first` holds the left pixels
// of the pairs, `second` the right ones.
void multi_pair(const vicfit::MultiTable& t, const float* source, const float* carry_in, float* carry_out[2],
                double* error, bool* uncertain) {
    f8 first[3];
    f8 second[3];
    Sums sums;
    start(sums);
    for (int ch = 0; ch < 3; ++ch) {
        const f8 incoming = load(carry_in + ch * vicfit::lanes);
        first[ch] = low_halves(incoming);
        second[ch] = high_halves(incoming);
    }
    for (int line = 0; line < vicfit::cell_height; ++line) {
        const float* row = source + line * 3 * vicfit::lanes;
        f8 t1[3];
        f8 t2[3];
        f8 sum[3];
        for (int ch = 0; ch < 3; ++ch) {
            const f8 values = load(row + ch * vicfit::lanes);
            t1[ch] = clamp_target(low_halves(values) + first[ch]);
            t2[ch] = clamp_target(high_halves(values) + second[ch]);
            sum[ch] = t1[ch] + t2[ch];
        }
        f8 score[4];
        for (int k = 0; k < 4; ++k)
            score[k] = madd(load(t.ng[k][0]), sum[0],
                            madd(load(t.ng[k][1]), sum[1], madd(load(t.ng[k][2]), sum[2], load(t.w[k]))));
        f8 best = score[0];
        f8 colour[3] = {load(t.k[0][0]), load(t.k[0][1]), load(t.k[0][2])};
        for (int k = 1; k < 4; ++k) {
            const f8 ahead = score[k] - best;
            sums.margin = smaller(magnitude(ahead), sums.margin);
            const i8 take = ahead < splat(0.0f);
            best = take ? score[k] : best;
            for (int ch = 0; ch < 3; ++ch) colour[ch] = take ? load(t.k[k][ch]) : colour[ch];
        }
        for (int ch = 0; ch < 3; ++ch) {
            first[ch] = t1[ch] - colour[ch];
            second[ch] = t2[ch] - colour[ch];
            add_square(sums, ch, first[ch]);
            add_square(sums, ch, second[ch]);
        }
    }
    for (int q = 0; q < 2; ++q) {
        for (int ch = 0; ch < 3; ++ch) {
            const f8 out = q == 0 ? __builtin_shufflevector(first[ch], second[ch], 0, 1, 2, 3, 8, 9, 10, 11)
                                  : __builtin_shufflevector(first[ch], second[ch], 4, 5, 6, 7, 12, 13, 14, 15);
            store(carry_out[q] + ch * vicfit::lanes, out);
        }
        error[q] = cell_error(sums, 4 * q, 4);
        uncertain[q] = any_below(sums.margin, t.bound, 4 * q, 4);
    }
}

}  // namespace

namespace vicfit {

void VICFIT_TRIALS_NAME(const TrialTables& tables, const float* source, const float* carry, CellTrials& out) {
    for (int code = 0; code < 8; code += 2) {
        float* carry_out[2] = {out.carry[code][0], out.carry[code + 1][0]};
        hires_pair(&tables.hires[code], source, carry, carry_out, &out.error[code], &out.uncertain[code]);
    }
    for (int v = 0; v < 4; ++v) {
        const int code = 8 + 2 * v;
        float* carry_out[2] = {out.carry[code][0], out.carry[code + 1][0]};
        multi_pair(tables.multi[v], source, carry, carry_out, &out.error[code], &out.uncertain[code]);
    }
}

}  // namespace vicfit
