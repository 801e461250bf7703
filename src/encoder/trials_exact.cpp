// SPDX-License-Identifier: MIT
// One cell code's trial in exact arithmetic, the redo of a code that a
// single-precision kernel marks uncertain. It follows the same algebra as the
// kernels, in double precision, where every margin, score and sum of a cell
// is an exact whole number below 2^53, on vectors of two doubles.
#include "colour/colour.hpp"
#include "encoder/trials.hpp"

namespace vicfit {

namespace {

typedef double d2 __attribute__((vector_size(16)));

constexpr int chunks = lanes / 2;

d2 splat(double x) { return d2{x, x}; }

d2 pick(const float* lane_values, int chunk) {
    return d2{lane_values[2 * chunk], lane_values[2 * chunk + 1]};
}

d2 pick(const double* lane_values, int chunk) {
    return d2{lane_values[2 * chunk], lane_values[2 * chunk + 1]};
}

d2 clamp_target(d2 x) {
    x = x < splat(0.0) ? splat(0.0) : x;
    return x > splat(65535.0) ? splat(65535.0) : x;
}

// Carries of one line: three channels of four chunks.
struct Carry {
    d2 c[3][chunks];
};

d2 weighted_squares(const Carry& carry, int chunk) {
    d2 sum = splat(0.0);
    for (int ch = 0; ch < 3; ++ch) sum += splat(channel_weights[ch]) * carry.c[ch][chunk] * carry.c[ch][chunk];
    return sum;
}

// Stores one chunk of carries as `code`'s, in lanes `lane` and `lane` + 1.
void store(const Carry& carry, int ch, int chunk, CellTrials& out, int code, int lane) {
    carry_of(out, code, ch, lane) = static_cast<float>(carry.c[ch][chunk][0]);
    carry_of(out, code, ch, lane + 1) = static_cast<float>(carry.c[ch][chunk][1]);
}

void hires(const HiresTable& t, const float* source, const float* carry_in, CellTrials& out, int code) {
    Carry carry;
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < chunks; ++i) carry.c[ch][i] = pick(carry_in + ch * lanes, i);
    d2 sum = splat(0.0);
    for (int line = 0; line < cell_height; ++line) {
        const float* row = source + line * 3 * lanes;
        for (int i = 0; i < chunks; ++i) {
            d2 target[3];
            d2 margin = splat(t.h);
            for (int ch = 0; ch < 3; ++ch) {
                target[ch] = clamp_target(pick(row + ch * lanes, i) + carry.c[ch][i]);
                margin += splat(t.g[ch]) * target[ch];
            }
            for (int ch = 0; ch < 3; ++ch)
                carry.c[ch][i] = target[ch] - (margin < splat(0.0) ? splat(t.kc[ch]) : splat(t.kb[ch]));
            sum += weighted_squares(carry, i);
        }
    }
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < chunks; ++i) store(carry, ch, i, out, code, 2 * i);
    out.error[code] = sum[0] + sum[1];
}

// The multicolour codes `even` + q for q from `from` to `to` - 1 of a pair
// of codes whose table holds, in lanes 0-3 (chunks 0-1), the four pairs of
// the even code and in lanes 4-7 (chunks 2-3) those of the odd one; `first`
// holds the pairs' left pixels, `second` the right ones.
void multi(const MultiTable& t, const float* source, const float* carry_in, CellTrials& out, int even, int from,
           int to) {
    Carry first;
    Carry second;
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < chunks; ++i) {
            first.c[ch][i] = pick(carry_in + ch * lanes, i % 2);
            second.c[ch][i] = pick(carry_in + ch * lanes + 4, i % 2);
        }
    d2 sums[2] = {splat(0.0), splat(0.0)};
    for (int line = 0; line < cell_height; ++line) {
        const float* row = source + line * 3 * lanes;
        for (int i = 2 * from; i < 2 * to; ++i) {
            d2 t1[3];
            d2 t2[3];
            for (int ch = 0; ch < 3; ++ch) {
                t1[ch] = clamp_target(pick(row + ch * lanes, i % 2) + first.c[ch][i]);
                t2[ch] = clamp_target(pick(row + ch * lanes + 4, i % 2) + second.c[ch][i]);
            }
            d2 sum[3];
            for (int ch = 0; ch < 3; ++ch) sum[ch] = t1[ch] + t2[ch];
            const auto score = [&](int k) {
                d2 s = pick(t.w[k], i);
                for (int ch = 0; ch < 3; ++ch) s += pick(t.ng[k][ch], i) * sum[ch];
                return s;
            };
            d2 best = score(0);
            d2 colour[3];
            for (int ch = 0; ch < 3; ++ch) colour[ch] = pick(t.k[0][ch], i);
            for (int k = 1; k < 4; ++k) {
                const d2 s = score(k);
                const auto take = s < best;
                best = take ? s : best;
                for (int ch = 0; ch < 3; ++ch) colour[ch] = take ? pick(t.k[k][ch], i) : colour[ch];
            }
            for (int ch = 0; ch < 3; ++ch) {
                first.c[ch][i] = t1[ch] - colour[ch];
                second.c[ch][i] = t2[ch] - colour[ch];
            }
            sums[i / 2] += weighted_squares(first, i) + weighted_squares(second, i);
        }
    }
    for (int q = from; q < to; ++q) {
        for (int ch = 0; ch < 3; ++ch)
            for (int i = 0; i < 2; ++i) {
                store(first, ch, 2 * q + i, out, even + q, 2 * i);
                store(second, ch, 2 * q + i, out, even + q, 4 + 2 * i);
            }
        out.error[even + q] = sums[q][0] + sums[q][1];
    }
}

}  // namespace

void exact_trial(const TrialTables& tables, int code, const float* source, const float* carry, CellTrials& out) {
    if (code < 8) {
        hires(tables.hires[code], source, carry, out, code);
        return;
    }
    const int even = code & ~1;
    multi(tables.multi[(even - 8) / 2], source, carry, out, even, code - even, code - even + 1);
}

}  // namespace vicfit
