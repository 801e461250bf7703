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
constexpr double hires_bound_factor = 0x1p-21;
constexpr double multi_bound_factor = 0x1p-20;
constexpr double largest_target = 65535.0;
constexpr double largest_pair_sum = 2 * 65535.0;

void fill(float* lane_values, double value) {
    for (int l = 0; l < lanes; ++l) lane_values[l] = static_cast<float>(value);
}

void fill_half(float* lane_values, int half, double value) {
    for (int l = 0; l < lanes / 2; ++l) lane_values[half * lanes / 2 + l] = static_cast<float>(value);
}

HiresTable hires_table(int bck, int colour) {
    HiresTable t;
    const Linear& b = palette_linear[bck];
    const Linear& c = palette_linear[colour];
    std::int64_t h = 0;
    double scale = 0;
    for (int ch = 0; ch < 3; ++ch) {
        const std::int64_t w = channel_weights[ch];
        const std::int64_t g = 2 * w * (b[ch] - c[ch]);
        h += w * (std::int64_t{c[ch]} * c[ch] - std::int64_t{b[ch]} * b[ch]);
        scale += std::fabs(static_cast<double>(g)) * largest_target;
        fill(t.g[ch], static_cast<double>(g));
        fill(t.kb[ch], b[ch]);
        fill(t.kc[ch], c[ch]);
    }
    scale += std::fabs(static_cast<double>(h));
    fill(t.h, static_cast<double>(h));
    for (int ch = 0; ch < 3; ++ch) t.g_exact[ch] = static_cast<double>(2 * channel_weights[ch] * (b[ch] - c[ch]));
    t.h_exact = static_cast<double>(h);
    fill(t.bound, scale * hires_bound_factor);
    return t;
}

void multi_half(MultiTable& t, int half, int code, GlobalColours colours) {
    const std::array<int, 4> candidates = candidate_colours(code, colours);
    const Linear& bck = palette_linear[candidates[0]];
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
            if (k > 0) fill_half(t.dg[k - 1][ch], half, repeats ? 0.0 : static_cast<double>(dg));
            fill_half(t.k[k][ch], half, colour[ch]);
            t.colours[ch][4 * half + k] = static_cast<float>(colour[ch]);
            for (int l = 4 * half; l < 4 * half + 4; ++l)
                t.ng_exact[k][ch][l] = repeats ? 0.0 : -static_cast<double>(w * colour[ch]);
        }
        // A repeated colour can never beat its first appearance, so it is
        // scored out of the race instead of tying with it.
        const double never = std::numeric_limits<double>::infinity();
        for (int l = 4 * half; l < 4 * half + 4; ++l) {
            t.slot[k][l] = k;
            t.w_exact[k][l] = repeats ? never : static_cast<double>(w_sum);
        }
        if (k > 0) fill_half(t.dw[k - 1], half, repeats ? never : static_cast<double>(dw));
        k_scale += std::fabs(static_cast<double>(dw));
        if (!repeats && k_scale > scale) scale = k_scale;
    }
    fill_half(t.bound, half, scale * multi_bound_factor);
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
    for (int code = 0; code < 8; ++code) {
        const HiresTable& t = tables.hires[code] = hires_table(colours.bck, code);
        HiresLanes& q = tables.hires_lanes;
        for (int ch = 0; ch < 3; ++ch) {
            q.g[ch][code] = t.g[ch][0];
            q.kb[ch][code] = t.kb[ch][0];
            q.kc[ch][code] = t.kc[ch][0];
        }
        q.h[code] = t.h[0];
        q.bound[code] = t.bound[0];
    }
    for (int v = 0; v < 4; ++v) {
        multi_half(tables.multi[v], 0, 8 + 2 * v, colours);
        multi_half(tables.multi[v], 1, 9 + 2 * v, colours);
    }
    for (int q = 0; q < 8; ++q) {
        const MultiTable& t = tables.multi[q / 2];
        const int l = 4 * (q % 2);
        MultiLanes& m = tables.multi_lanes;
        for (int k = 0; k < 3; ++k) {
            for (int ch = 0; ch < 3; ++ch) m.dg[k][ch][q] = t.dg[k][ch][l];
            m.dw[k][q] = t.dw[k][l];
        }
        for (int k = 0; k < 4; ++k)
            for (int ch = 0; ch < 3; ++ch) m.k[k][ch][q] = t.k[k][ch][l];
        m.bound[q] = t.bound[l];
    }
    return tables;
}

bool cpu_has_avx2() {
#if VICFIT_AVX2_KERNEL
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

}  // namespace vicfit
