// SPDX-License-Identifier: MIT
// Speed of the colour search's inner work: the 16 trials of one cell on each
// path (reported as pixel-trials per second), and one whole evaluation of a
// colour choice over the sample photograph.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "colour/colour.hpp"
#include "encoder/cell.hpp"
#include "encoder/search.hpp"
#include "encoder/trials.hpp"
#include "image/heap.hpp"
#include "image/netpbm.hpp"

namespace {

using namespace vicfit;

// Times the cell trials alone and then a full pass over the cells of the sample picture. Each
// benchmark builds its tables, rasters and buffers before its timed loop, so setup stays out of
// the measured time. Work is counted in pixel-trials in all of them, which makes the rates
// comparable although one iteration covers a different number of cells in each. The palette is
// filled during setup because palette_linear holds zeros until init_palette_linear has run.
constexpr int cells = 64;
// 16 codes times 8 x 16 pixels gives 2048 pixel-trials a cell; a multicolour pair counts as two
// pixels.
constexpr int pixel_trials_per_cell = 16 * cell_width * cell_height;

// Input for the kernels, packed cell after cell: cell i has its source at i * cell_height * 3 *
// lanes and its incoming carry at i * 3 * lanes. The kernel calls below rely on exactly these
// strides.
struct Cells {
    std::vector<float> source = std::vector<float>(cells * cell_height * 3 * lanes);
    std::vector<float> carry = std::vector<float>(cells * 3 * lanes);
};

// Random photograph-like cells: smooth values with some noise, small carries.
const Cells& random_cells() {
    // Built on the first call and then shared, so the paths timed in one run work on identical
    // data.
    static const Cells made = [] {
        Cells c;
        std::mt19937 random(7);
        std::uniform_int_distribution<int> sample(0, 255);
        std::uniform_int_distribution<int> carry(-4000, 4000);
        // to_linear yields whole numbers in 0..65535, which a float holds exactly.
        for (float& v : c.source) v = static_cast<float>(to_linear(static_cast<std::uint8_t>(sample(random))));
        for (float& v : c.carry) v = static_cast<float>(carry(random));
        return c;
    }();
    return made;
}

void trials(benchmark::State& state, SearchPath path) {
    // Leaving here keeps the kernel of an unsupported path from being called, which could stop the
    // process on an illegal instruction.
    if (!search_path_available(path)) {
        state.SkipWithError("this CPU cannot take the path");
        return;
    }
    init_palette_linear();
    const TrialTables tables = make_trial_tables({6, 3, 14});
    const CellTrialKernel kernel = trial_kernel(path);
    const Cells& c = random_cells();
    CellTrials out;
    for (auto _ : state) {
        for (int i = 0; i < cells; ++i) {
            kernel(tables, c.source.data() + i * cell_height * 3 * lanes, c.carry.data() + i * 3 * lanes, out);
            // Makes the result count as used, so that the compiler cannot drop the kernel call.
            benchmark::DoNotOptimize(out);
        }
    }
    // One iteration is 64 cells of 2048 pixel-trials, 131072 in all.
    state.SetItemsProcessed(state.iterations() * cells * pixel_trials_per_cell);
}

// The reference encoder over the same work: 16 trials of a cell.
void trials_plain(benchmark::State& state) {
    init_palette_linear();
    Image* preview = new_image(picture_width, picture_height, KIND_PPM);
    LinearRaster linear = alloc_linear_raster();
    auto* screen = static_cast<ScreenImage>(heap_alloc(screen_bytes));
    std::mt19937 random(7);
    for (int y = 0; y < picture_height; ++y)
        for (int at = 0; at < 3 * picture_width; ++at) linear[y][at] = to_linear(static_cast<std::uint8_t>(random()));
    CellCarry carry{};
    for (auto _ : state) {
        // Trial mode leaves `carry` at zero, so every iteration repeats the same work. The time
        // includes the bitmap and preview writes that encode_cell makes even in a trial.
        for (int code = 0; code < 16; ++code)
            benchmark::DoNotOptimize(encode_cell({0, 0}, code, {6, 3, 14}, carry, true, linear, screen, *preview));
    }
    state.SetItemsProcessed(state.iterations() * pixel_trials_per_cell);
    heap_release(screen);
    free_rows(linear);
    free_image(preview);
}

void choose(benchmark::State& state, SearchPath path) {
    if (!search_path_available(path)) {
        state.SkipWithError("this CPU cannot take the path");
        return;
    }
    // Loaded before the other buffers are allocated, so the early return has nothing to release.
    Image* source = load_netpbm(VICFIT_SAMPLE);
    if (source == nullptr) {
        state.SkipWithError("sample picture missing");
        return;
    }
    init_palette_linear();
    Image* preview = new_image(picture_width, picture_height, KIND_PPM);
    LinearRaster linear = alloc_linear_raster();
    float* layout = alloc_search_raster();
    auto* screen = static_cast<ScreenImage>(heap_alloc(screen_bytes));
    fill_linear_raster(*source, linear);
    fill_search_raster(linear, layout);
    for (auto _ : state)
        benchmark::DoNotOptimize(choose_cell_codes({9, 0, 14}, {linear, layout}, screen, *preview, path));
    // The picture has 24 strips of 26 cells, 624 in all, so one iteration counts 624 * 2048 =
    // 1277952 pixel-trials.
    state.SetItemsProcessed(state.iterations() * strip_count * cell_rows * pixel_trials_per_cell);
    heap_release(screen);
    heap_release(layout);
    free_rows(linear);
    free_image(preview);
    free_image(source);
}

// The plain path has no entry among these captures; trials_plain times it through encode_cell
// instead.
BENCHMARK_CAPTURE(trials, portable, SearchPath::portable);
BENCHMARK_CAPTURE(trials, avx2, SearchPath::avx2);
BENCHMARK_CAPTURE(trials, avx512, SearchPath::avx512);
BENCHMARK(trials_plain);
BENCHMARK_CAPTURE(choose, plain, SearchPath::plain);
BENCHMARK_CAPTURE(choose, portable, SearchPath::portable);
BENCHMARK_CAPTURE(choose, avx2, SearchPath::avx2);
BENCHMARK_CAPTURE(choose, avx512, SearchPath::avx512);

}  // namespace

BENCHMARK_MAIN();
