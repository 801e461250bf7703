// The cell trial kernel for any CPU. It follows the same algebra as the AVX2
// kernel, but in double precision, where every margin, score and sum of the
// cell is an exact whole number below 2^53: nothing is ever uncertain. The
// lane loops are left to the compiler to map onto the target's vectors.
#include "colour/colour.hpp"
#include "encoder/trials.hpp"

namespace vicfit {

namespace {

using Lanes = double[lanes];

double clamp_target(double x) { return x < 0.0 ? 0.0 : (x > 65535.0 ? 65535.0 : x); }

double squares(const double* carry, int first, int count) {
    double sum = 0.0;
    for (int ch = 0; ch < 3; ++ch) {
        double channel = 0.0;
        for (int l = first; l < first + count; ++l) channel += carry[ch * lanes + l] * carry[ch * lanes + l];
        sum += channel_weights[ch] * channel;
    }
    return sum;
}

void hires(const HiresTable& t, const float* source, const float* carry_in, float* carry_out, double& error) {
    double carry[3 * lanes];
    for (int i = 0; i < 3 * lanes; ++i) carry[i] = carry_in[i];
    double sum = 0.0;
    for (int line = 0; line < cell_height; ++line) {
        const float* row = source + line * 3 * lanes;
        Lanes margin;
        double target[3 * lanes];
        for (int l = 0; l < lanes; ++l) {
            for (int ch = 0; ch < 3; ++ch) target[ch * lanes + l] = clamp_target(row[ch * lanes + l] + carry[ch * lanes + l]);
            margin[l] = t.h_exact;
            for (int ch = 0; ch < 3; ++ch) margin[l] += t.g_exact[ch] * target[ch * lanes + l];
        }
        for (int ch = 0; ch < 3; ++ch)
            for (int l = 0; l < lanes; ++l)
                carry[ch * lanes + l] = target[ch * lanes + l] - (margin[l] < 0.0 ? t.kc[ch][0] : t.kb[ch][0]);
        sum += squares(carry, 0, lanes);
    }
    for (int i = 0; i < 3 * lanes; ++i) carry_out[i] = static_cast<float>(carry[i]);
    error = sum;
}

// Two multicolour codes: lanes 0-3 the four pairs of the even code, 4-7 those
// of the odd one; `first` holds the pairs' left pixels, `second` the right.
void multi(const MultiTable& t, const float* source, const float* carry_in, float* carry_out[2], double* error) {
    double first[3 * lanes];
    double second[3 * lanes];
    for (int ch = 0; ch < 3; ++ch)
        for (int l = 0; l < lanes; ++l) {
            first[ch * lanes + l] = carry_in[ch * lanes + l % 4];
            second[ch * lanes + l] = carry_in[ch * lanes + 4 + l % 4];
        }
    double sums[2] = {0.0, 0.0};
    for (int line = 0; line < cell_height; ++line) {
        const float* row = source + line * 3 * lanes;
        for (int l = 0; l < lanes; ++l) {
            double t1[3];
            double t2[3];
            for (int ch = 0; ch < 3; ++ch) {
                t1[ch] = clamp_target(row[ch * lanes + l % 4] + first[ch * lanes + l]);
                t2[ch] = clamp_target(row[ch * lanes + 4 + l % 4] + second[ch * lanes + l]);
            }
            double best = 0.0;
            int choice = 0;
            for (int k = 0; k < 4; ++k) {
                if (t.repeats[k][l]) continue;
                double score = t.w_exact[k][l];
                for (int ch = 0; ch < 3; ++ch) score += t.ng_exact[k][ch][l] * (t1[ch] + t2[ch]);
                if (k == 0 || score < best) {
                    best = score;
                    choice = k;
                }
            }
            for (int ch = 0; ch < 3; ++ch) {
                first[ch * lanes + l] = t1[ch] - t.k[choice][ch][l];
                second[ch * lanes + l] = t2[ch] - t.k[choice][ch][l];
            }
        }
        for (int q = 0; q < 2; ++q) sums[q] += squares(first, 4 * q, 4) + squares(second, 4 * q, 4);
    }
    for (int q = 0; q < 2; ++q) {
        for (int ch = 0; ch < 3; ++ch)
            for (int l = 0; l < 4; ++l) {
                carry_out[q][ch * lanes + l] = static_cast<float>(first[ch * lanes + 4 * q + l]);
                carry_out[q][ch * lanes + 4 + l] = static_cast<float>(second[ch * lanes + 4 * q + l]);
            }
        error[q] = sums[q];
    }
}

}  // namespace

void cell_trials_portable(const TrialTables& tables, const float* source, const float* carry, CellTrials& out) {
    for (int code = 0; code < 8; ++code) {
        hires(tables.hires[code], source, carry, out.carry[code][0], out.error[code]);
        out.uncertain[code] = false;
    }
    for (int v = 0; v < 4; ++v) {
        const int code = 8 + 2 * v;
        float* carry_out[2] = {out.carry[code][0], out.carry[code + 1][0]};
        multi(tables.multi[v], source, carry, carry_out, &out.error[code]);
        out.uncertain[code] = out.uncertain[code + 1] = false;
    }
}

}  // namespace vicfit
