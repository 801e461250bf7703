// SPDX-License-Identifier: MIT
// The fast search paths against the reference trial encoder: cell errors,
// carries and chosen codes must agree exactly, whatever the cell, the carry
// and the colours.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "colour/colour.hpp"
#include "encoder/cell.hpp"
#include "encoder/search.hpp"
#include "encoder/trials.hpp"
#include "image/heap.hpp"
#include "support/canvas.hpp"

namespace vicfit {

#if VICFIT_AVX512_EMULATED
// The AVX-512 kernel's source built over SIMDe (see tests/CMakeLists.txt).
void cell_trials_avx512_emulated(const TrialTables& tables, const float* source, const float* carry, CellTrials& out);
#endif

namespace {

// The figures of a kernel's rounding proof for one kind of margin, in
// roundings of 2^-24 relative to the largest sum of magnitudes the margin can
// meet: at most `worst` of them off, and trusted only from `trusted` on.
struct Proven {
    double worst;
    double trusted;
};

struct Kernel {
    const char* name;
    CellTrialKernel run;
    Proven hires;  // a high-resolution margin
    Proven pair;   // the difference of two pair scores
};

// Every kernel this build has and this CPU can run. The fused kernels' three
// multiply-adds on rounded constants put a high-resolution margin 4 roundings
// off, the difference of two pair scores 8, and they trust each beyond twice
// that; the portable kernel's unfused steps 5 and 10, and it trusts only
// beyond twice the tables' bounds, 16 and 32.
constexpr Proven fused_hires{4.0, 8.0};
constexpr Proven fused_pair{8.0, 16.0};

std::vector<Kernel> kernels() {
    std::vector<Kernel> all{{"portable", cell_trials_portable, {5.0, 16.0}, {10.0, 32.0}}};
#if VICFIT_AVX2_KERNEL
    if (cpu_has_avx2()) all.push_back({"avx2", cell_trials_avx2, fused_hires, fused_pair});
    if (cpu_has_avx512()) all.push_back({"avx512", cell_trials_avx512, fused_hires, fused_pair});
#endif
#if VICFIT_AVX512_EMULATED
    // SIMDe runs the kernel on AVX2 and FMA, which the emulated build is compiled for.
    if (cpu_has_avx2()) {
        all.push_back({"avx512 over SIMDe", cell_trials_avx512_emulated, fused_hires, fused_pair});
    } else {
        static const bool said = std::fprintf(stderr, "no AVX2 and FMA: the AVX-512 kernel over SIMDe is skipped\n") > 0;
        (void)said;
    }
#endif
    return all;
}

// A whole picture's buffers with the layout the vector kernels read.
struct Picture : testing::Canvas {
    Picture() : layout(alloc_search_raster()) {}
    ~Picture() { heap_release(layout); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    // Lays the painted picture out for the kernels.
    void done() { fill_search_raster(source, layout); }
    [[nodiscard]] SearchSource search_source() const { return {source, layout}; }

    float* layout;
};

// Pixels of several kinds: anything, exact palette colours, the extremes
// (where clamping bites), and near-midpoints between two palette colours.
Linear random_pixel(std::mt19937& random, int kind) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> colour(0, palette_size - 1);
    switch (kind % 4) {
        case 0: return {to_linear(byte(random)), to_linear(byte(random)), to_linear(byte(random))};
        case 1: return palette_linear[colour(random)];
        case 2: return {byte(random) < 128 ? 0 : 65535, byte(random) < 128 ? 0 : 65535, byte(random) < 128 ? 0 : 65535};
        default: {
            const Linear& a = palette_linear[colour(random)];
            const Linear& b = palette_linear[colour(random)];
            return {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
        }
    }
}

void fill_random(Picture& picture, std::mt19937& random) {
    for (int y = 0; y < picture_height; ++y)
        for (int x = 0; x < picture_width; ++x) picture.set(x, y, random_pixel(random, (x / 8 + y / 16) % 4));
    picture.done();
}

GlobalColours random_colours(std::mt19937& random) {
    return {static_cast<int>(random() % 16), static_cast<int>(random() % 8), static_cast<int>(random() % 16)};
}

TEST(CellTrials, AgreeWithTheReferenceEncoder) {
    Picture picture;
    std::mt19937 random(11);
    fill_random(picture, random);
    std::uniform_int_distribution<int> small(-3000, 3000);
    std::uniform_int_distribution<int> any(-65535, 65535);
    for (const Kernel& kernel : kernels()) {
        int certain = 0;
        for (int round = 0; round < 300; ++round) {
            // Degenerate choices too: brd and aux equal to bck or to each other.
            GlobalColours colours = random_colours(random);
            if (round % 5 == 1) colours.brd = colours.bck % 8;
            if (round % 5 == 2) colours.aux = colours.brd;
            const int s = static_cast<int>(random() % strip_count);
            const int r = static_cast<int>(random() % cell_rows);
            CellCarry carry;
            alignas(32) float lanes_carry[3 * lanes];
            for (int j = 0; j < cell_width; ++j)
                for (int ch = 0; ch < 3; ++ch) {
                    carry[j][ch] = round % 3 == 0 ? any(random) : small(random);
                    lanes_carry[ch * lanes + lane_of_column[j]] = static_cast<float>(carry[j][ch]);
                }
            const TrialTables tables = make_trial_tables(colours);
            CellTrials trials;
            kernel.run(tables, picture.layout + search_cell_offset(s, r), lanes_carry, trials);
            // Every error the kernel reports is exact; the ones it leaves out
            // (infinite) lie above the smallest, which it always reports.
            double plain_best = cell_search_start;
            int plain_code = 0;
            double fast_best = cell_search_start;
            int fast_code = 0;
            for (int code = 0; code < 16; ++code) {
                CellCarry committed = carry;
                const double error = encode_cell({16 * r, 8 * s}, code, colours, committed, false, picture.source,
                                                 picture.screen.data(), *picture.preview);
                if (error < plain_best) {
                    plain_best = error;
                    plain_code = code;
                }
                // The exact trial, which stands in for an uncertain code,
                // agrees on every code.
                CellTrials redone;
                exact_trial(tables, code, picture.layout + search_cell_offset(s, r), lanes_carry, redone);
                ASSERT_EQ(redone.error[code], error) << "exact trial, code " << code << " round " << round;
                for (int j = 0; j < cell_width; ++j)
                    for (int ch = 0; ch < 3; ++ch)
                        ASSERT_EQ(carry_of(redone, code, ch, lane_of_column[j]), static_cast<float>(committed[j][ch]))
                            << "exact trial, code " << code << " column " << j;
                const bool uncertain = (trials.uncertain >> code & 1) != 0;
                const double reported = uncertain ? redone.error[code] : trials.error[code];
                if (reported < fast_best) {
                    fast_best = reported;
                    fast_code = code;
                }
                if (uncertain) continue;
                ++certain;
                if (trials.error[code] != __builtin_inf()) {
                    ASSERT_EQ(trials.error[code], error) << kernel.name << " code " << code << " round " << round;
                }
                for (int j = 0; j < cell_width; ++j)
                    for (int ch = 0; ch < 3; ++ch)
                        ASSERT_EQ(carry_of(trials, code, ch, lane_of_column[j]), static_cast<float>(committed[j][ch]))
                            << kernel.name << " code " << code << " column " << j;
            }
            ASSERT_EQ(fast_code, plain_code) << kernel.name << " round " << round;
            ASSERT_EQ(fast_best, plain_best) << kernel.name << " round " << round;
        }
        EXPECT_GT(certain, 300 * 16 * 9 / 10) << kernel.name << ": the kernel should rarely need the fallback";
    }
}

// The picture error and every cell code of whole evaluations, each kernel
// against the plain path.
void expect_same_choices(Picture& picture, const std::vector<GlobalColours>& choices) {
    std::vector<std::uint8_t> plain_screen(screen_bytes);
    for (const GlobalColours& colours : choices) {
        const double plain = choose_cell_codes(colours, picture.search_source(), picture.screen.data(), *picture.preview,
                                             SearchPath::plain);
        plain_screen = picture.screen;
        for (const Kernel& kernel : kernels()) {
            const double fast = choose_cell_codes_with(colours, picture.layout, picture.screen.data(), kernel.run);
            EXPECT_EQ(fast, plain) << kernel.name << " bck=" << colours.bck << " brd=" << colours.brd
                                   << " aux=" << colours.aux;
            for (int c = 0; c < strip_count; ++c)
                for (int r = 0; r < cell_rows; ++r)
                    ASSERT_EQ(picture.screen[code_index(8 * c, 16 * r)], plain_screen[code_index(8 * c, 16 * r)])
                        << kernel.name << " cell " << c << "," << r;
        }
    }
}

TEST(ChooseCellCodes, EveryKernelChoosesAsThePlainPath) {
    Picture picture;
    std::mt19937 random(5);
    fill_random(picture, random);
    std::vector<GlobalColours> choices{{0, 0, 0}, {15, 7, 15}, {6, 6, 6}, {1, 0, 1}};
    for (int i = 0; i < 6; ++i) choices.push_back(random_colours(random));
    expect_same_choices(picture, choices);
}

// A target exactly as far from bck as from the character colour is a tie
// that single precision cannot settle: the fast path must see that, and the
// outcome (bck, by the tie rule) must be the reference one.
TEST(ChooseCellCodes, ExactTiesAreRedoneInExactArithmetic) {
    Picture picture;
    // bck black and character colour white: find a target on the plane
    // d(T, white) = d(T, black), solving for red given green and blue.
    const Linear& black = palette_linear[0];
    const Linear& white = palette_linear[1];
    std::int64_t g[3];
    std::int64_t h = 0;
    for (int ch = 0; ch < 3; ++ch) {
        g[ch] = 2 * channel_weights[ch] * (black[ch] - white[ch]);
        h += channel_weights[ch] * (std::int64_t{white[ch]} * white[ch] - std::int64_t{black[ch]} * black[ch]);
    }
    // Of those, one whose margin in single precision (as the AVX2 kernel
    // rounds it) comes out negative, so that trusting it would pick white.
    const auto rounded_margin = [&](const Linear& t) {
        const auto f = [](std::int64_t v) { return static_cast<float>(v); };
        return std::fma(f(g[0]), static_cast<float>(t[0]),
                        std::fma(f(g[1]), static_cast<float>(t[1]), std::fma(f(g[2]), static_cast<float>(t[2]), f(h))));
    };
    Linear tie{};
    bool found = false;
    for (std::int64_t green = 0; green < 65536 && !found; ++green)
        for (std::int64_t blue = 0; blue < 65536 && !found; blue += 4369) {
            const std::int64_t rest = -(h + g[1] * green + g[2] * blue);
            if (rest % g[0] != 0 || rest / g[0] < 0 || rest / g[0] > 65535) continue;
            tie = {static_cast<std::int32_t>(rest / g[0]), static_cast<std::int32_t>(green), static_cast<std::int32_t>(blue)};
            found = rounded_margin(tie) < 0.0f;
        }
    ASSERT_TRUE(found);
    ASSERT_EQ(colour_distance(tie.data(), white.data()), colour_distance(tie.data(), black.data()));
    for (int y = 0; y < picture_height; ++y)
        for (int x = 0; x < picture_width; ++x) picture.set(x, y, (x + y) % 3 == 0 ? tie : black);
    picture.done();

    // Every single-precision kernel must mark that code uncertain.
    for (const Kernel& kernel : kernels()) {
        const TrialTables tables = make_trial_tables({0, 0, 0});
        alignas(32) const float zero[3 * lanes] = {};
        CellTrials trials;
        kernel.run(tables, picture.layout + search_cell_offset(0, 0), zero, trials);
        EXPECT_NE(trials.uncertain >> 1 & 1, 0u) << kernel.name;
    }
    expect_same_choices(picture, {{0, 0, 0}, {0, 1, 1}, {0, 3, 1}});
}

// A margin inside a kernel's bound marks its code uncertain, one beyond it
// does not: too small a bound would trust decisions that rounding can flip,
// too large a one would send codes to the slow redo for nothing. The bound
// comes from the rounding proof's own figures, not from the tables, so that
// tables whose bound shrinks below the proven one fail here. The cell's top
// line holds a target T at a chosen margin between black (bck) and white
// (the character colour of code 1), the lines below are black: T stays
// nearer to black, its carry T makes every target of the cell T again, and
// every margin of code 1 is T's. Multicolour code 9 has the candidates black
// (bck, brd and aux) and white: its pairs of T sum to 2 T, and the
// difference of their two scores is that same margin.
TEST(CellTrials, MarginsInsideTheBoundAreUncertainAndBeyondItCertain) {
    struct Case {
        int code;
        Proven Kernel::*kind;
        double of_bound;  // the exact margin, as a fraction of the kernel's trusted margin
        bool uncertain;
    };
    const Case cases[] = {
        {1, &Kernel::hires, 0.7, true},
        {1, &Kernel::hires, 1.4, false},
        {9, &Kernel::pair, 0.7, true},
        {9, &Kernel::pair, 1.4, false},
    };
    init_palette_linear();
    const TrialTables tables = make_trial_tables({0, 0, 0});
    // The largest sum of magnitudes a margin g . T + h of bck black and
    // character colour white meets: sum |g| 65535 + |h|, with
    // g = 2 w (b - c) and h = sum w (c^2 - b^2). The pair score of white
    // against black, sum w (c^2 - b^2) - sum w (c - b) S for a pair sum S up
    // to 2 65535, meets the same.
    double scale = 0;
    double h = 0;
    for (int ch = 0; ch < 3; ++ch) {
        const double b = palette_linear[0][ch];
        const double c = palette_linear[1][ch];
        scale += std::fabs(2.0 * channel_weights[ch] * (b - c)) * 65535.0;
        h += channel_weights[ch] * (c * c - b * b);
    }
    scale += std::fabs(h);
    const double rounding = 0x1p-24 * scale;
    for (const Kernel& kernel : kernels()) {
        // What rounding can do to a margin must stay below where it is trusted.
        ASSERT_GE(kernel.hires.trusted, 2 * kernel.hires.worst) << kernel.name;
        ASSERT_GE(kernel.pair.trusted, 2 * kernel.pair.worst) << kernel.name;
        for (const Case& c : cases) {
            // With black and white the margin is 65535 (65535000 - 2 N) for
            // N = sum w T: solve for N, then for a target with that sum.
            const double margin = c.of_bound * (kernel.*c.kind).trusted * rounding;
            const std::int64_t n = std::llround((65535000.0 - margin / 65535.0) / 2);
            ASSERT_NEAR(65535.0 * static_cast<double>(65535000 - 2 * n), margin, 0.01 * margin);
            Linear target{};
            bool found = false;
            for (std::int64_t green = 0; green < 65536 && !found; ++green)
                for (std::int64_t blue = 0; blue < 65536 && !found; blue += 257) {
                    const std::int64_t rest = n - 587 * green - 114 * blue;
                    if (rest % 299 != 0 || rest / 299 < 0 || rest / 299 > 65535) continue;
                    target = {static_cast<std::int32_t>(rest / 299), static_cast<std::int32_t>(green),
                              static_cast<std::int32_t>(blue)};
                    found = true;
                }
            ASSERT_TRUE(found);
            Picture picture;
            for (int x = 0; x < cell_width; ++x) picture.set(x, 0, target);
            picture.done();
            alignas(32) const float zero[3 * lanes] = {};
            CellTrials trials;
            kernel.run(tables, picture.layout + search_cell_offset(0, 0), zero, trials);
            EXPECT_EQ((trials.uncertain >> c.code & 1) != 0, c.uncertain)
                << kernel.name << ", code " << c.code << ", margin " << c.of_bound << " of its trusted margin";
        }
    }
}

}  // namespace
}  // namespace vicfit
