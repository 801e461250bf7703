// SPDX-License-Identifier: MIT
#include "encoder/trials.hpp"

#include <cmath>
#include <limits>

#include "colour/colour.hpp"
#include "image/heap.hpp"

namespace vicfit {

namespace {

// Margins are trusted only beyond twice their worst rounding error. A
// high-resolution margin or a pair score relative to bck, three fused
// multiply-adds on rounded constants, is off by at most 4 roundings of 2^-24
// relative to `scale`, the largest sum of magnitudes it can meet; the
// difference of two pair scores by twice that.
// The portable kernel, whose steps are not fused, trusts margins only
// beyond twice these bounds (see trials_portable.cpp).
constexpr double hires_bound_factor = 0x1p-21;
constexpr double multi_bound_factor = 0x1p-20;
constexpr double largest_target = 65535.0;
constexpr double largest_pair_sum = 2 * 65535.0;

void add_hires(TrialTables& tables, int bck, int code) {
    const Linear& b = palette_linear[bck];
    const Linear& c = palette_linear[code];
    HiresTable& exact = tables.hires[code];
    HiresLanes& lanes_of = tables.hires_lanes;
    std::int64_t h = 0;
    double scale = 0;
    for (int ch = 0; ch < 3; ++ch) {
        const std::int64_t w = channel_weights[ch];
        const std::int64_t g = 2 * w * (b[ch] - c[ch]);
        h += w * (std::int64_t{c[ch]} * c[ch] - std::int64_t{b[ch]} * b[ch]);
        scale += std::fabs(static_cast<double>(g)) * largest_target;
        exact.g[ch] = static_cast<double>(g);
        exact.kb[ch] = b[ch];
        exact.kc[ch] = c[ch];
        lanes_of.g[ch][code] = static_cast<float>(g);
        lanes_of.kb[ch][code] = static_cast<float>(b[ch]);
        lanes_of.kc[ch][code] = static_cast<float>(c[ch]);
        lanes_of.dk[ch][code] = static_cast<float>(c[ch] - b[ch]);
    }
    scale += std::fabs(static_cast<double>(h));
    exact.h = static_cast<double>(h);
    lanes_of.h[code] = static_cast<float>(h);
    lanes_of.bound[code] = static_cast<float>(scale * hires_bound_factor);
}

void add_multi(TrialTables& tables, int code, GlobalColours colours) {
    const std::array<int, 4> candidates = candidate_colours(code, colours);
    const Linear& bck = palette_linear[candidates[0]];
    const int q = code - 8;
    MultiTable& exact = tables.multi[q / 2];
    MultiLanes& lanes_of = tables.multi_lanes;
    const int first_lane = 4 * (q % 2);
    // A repeated colour can never beat its first appearance, so it is scored
    // out of the race instead of tying with it.
    const double never = std::numeric_limits<double>::infinity();
    double scale = 0;
    for (int k = 0; k < 4; ++k) {
        bool repeats = false;
        for (int j = 0; j < k; ++j) repeats = repeats || candidates[j] == candidates[k];
        const Linear& colour = palette_linear[candidates[k]];
        std::int64_t w_sum = 0;
        std::int64_t dw = 0;
        double k_scale = 0;
        for (int ch = 0; ch < 3; ++ch) {
            const std::int64_t w = channel_weights[ch];
            w_sum += w * colour[ch] * colour[ch];
            dw += w * (std::int64_t{colour[ch]} * colour[ch] - std::int64_t{bck[ch]} * bck[ch]);
            const std::int64_t dg = -w * (colour[ch] - bck[ch]);
            k_scale += std::fabs(static_cast<double>(dg)) * largest_pair_sum;
            if (k > 0) lanes_of.dg[k - 1][ch][q] = repeats ? 0.0f : static_cast<float>(dg);
            lanes_of.k[k][ch][q] = static_cast<float>(colour[ch]);
            for (int l = first_lane; l < first_lane + 4; ++l) {
                exact.ng[k][ch][l] = repeats ? 0.0 : -static_cast<double>(w * colour[ch]);
                exact.k[k][ch][l] = static_cast<float>(colour[ch]);
            }
        }
        for (int l = first_lane; l < first_lane + 4; ++l) exact.w[k][l] = repeats ? never : static_cast<double>(w_sum);
        if (k > 0) lanes_of.dw[k - 1][q] = static_cast<float>(repeats ? never : static_cast<double>(dw));
        k_scale += std::fabs(static_cast<double>(dw));
        if (!repeats && k_scale > scale) scale = k_scale;
    }
    lanes_of.bound[q] = static_cast<float>(scale * multi_bound_factor);
}

}  // namespace

float* alloc_search_raster() { return static_cast<float*>(heap_alloc(search_raster_floats * sizeof(float))); }

void fill_search_raster(const LinearRaster source, float* raster) {
    for (int s = 0; s < strip_count; ++s)
        for (int y = 0; y < 416; ++y)
            for (int j = 0; j < cell_width; ++j)
                for (int ch = 0; ch < 3; ++ch)
                    raster[(std::size_t{416} * s + y) * 3 * lanes + ch * lanes + lane_of_column[j]] =
                        static_cast<float>(source[y][3 * (cell_width * s + j) + ch]);
}

TrialTables make_trial_tables(GlobalColours colours) {
    TrialTables tables;
    for (int code = 0; code < 8; ++code) add_hires(tables, colours.bck, code);
    for (int code = 8; code < 16; ++code) add_multi(tables, code, colours);
    for (int l = 0; l < lanes; ++l) {
        tables.target_range[0][l] = 0.0f;
        tables.target_range[1][l] = static_cast<float>(largest_target);
    }
    return tables;
}

// The one whole number congruent to the residue modulo 2^32 within 2^31 of
// the estimate (non-negative, below 2^51). Adding 2^52 rounds the estimate
// to a whole number.
double exact_error(double estimate, std::uint32_t residue) {
    const double base = (estimate + 0x1p52) - 0x1p52;
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(base));
    return base + static_cast<double>(static_cast<std::int32_t>(residue - low));
}

unsigned contenders(const double* estimates, unsigned uncertain, double bound) {
    double lowest = std::numeric_limits<double>::infinity();
    for (int code = 0; code < 16; ++code)
        if ((uncertain >> code & 1) == 0 && estimates[code] < lowest) lowest = estimates[code];
    unsigned codes = 0;
    for (int code = 0; code < 16; ++code)
        if ((uncertain >> code & 1) == 0 && estimates[code] <= lowest + 2 * bound) codes |= 1u << code;
    return codes;
}

// The compiler's CPU test counts an extension only where the operating system
// also saves its registers on a task switch (it reads XCR0 for AVX and for
// AVX-512's 512-bit and mask state), so these need no check of their own.
bool cpu_has_avx2() {
#if VICFIT_AVX2_KERNEL
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

bool cpu_has_avx512() {
#if VICFIT_AVX2_KERNEL
    return cpu_has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl");
#else
    return false;
#endif
}

}  // namespace vicfit
