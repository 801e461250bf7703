// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>

#include "image/image.hpp"
#include "support/counting_heap.hpp"

namespace vicfit {
namespace {

using testing::allocations_made;
using testing::fail_allocation;
using testing::live_blocks;

struct HeapGuard {
    HeapGuard() { fail_allocation(-1); }
    ~HeapGuard() { fail_allocation(-1); }
};

std::size_t table_length(RowTable rows) {
    std::size_t n = 0;
    while (rows[n] != nullptr) ++n;
    return n;
}

TEST(NewImage, AllocatesOneBlockPerRowAndEndsTheTableWithNull) {
    HeapGuard guard;
    const std::size_t before = live_blocks();
    Image* image = new_image(192, 416, KIND_PPM);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 192u);
    EXPECT_EQ(image->height, 416u);
    EXPECT_EQ(image->kind, KIND_PPM);
    EXPECT_EQ(table_length(image->rows), 416u);
    EXPECT_EQ(live_blocks() - before, 1u + 1u + 416u);  // record, table, rows
    image->rows[415][575] = 7;                           // the last byte of the last row is ours
    free_image(image);
    EXPECT_EQ(live_blocks(), before);
}

TEST(NewImage, EmptyAndZeroWidthPictures) {
    HeapGuard guard;
    const std::size_t before = live_blocks();
    Image* empty = new_image(0, 0, KIND_PGM);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->rows[0], nullptr);
    free_image(empty);

    Image* thin = new_image(0, 3, KIND_PGM);
    ASSERT_NE(thin, nullptr);
    EXPECT_EQ(table_length(thin->rows), 3u);
    EXPECT_NE(thin->rows[0], thin->rows[1]);
    free_image(thin);
    EXPECT_EQ(live_blocks(), before);
}

TEST(NewImage, RefusesEveryOtherKind) {
    HeapGuard guard;
    const std::size_t before = live_blocks();
    for (std::int32_t kind : {0, 3, 5, 7, 16, 18, -17}) {
        EXPECT_EQ(new_image(4, 4, kind), nullptr) << kind;
        EXPECT_EQ(live_blocks(), before) << kind;
    }
}

TEST(NewImage, LengthsPastA32BitSizeFailBeforeAllocating) {
    // Row and table lengths of 32-bit sizes always fit a 64-bit size_t; with
    // a 32-bit one they can pass it, and a wrapped length would allocate a
    // short block that the loader then fills as if it were the whole row.
    if (sizeof(std::size_t) > 4) GTEST_SKIP() << "every such length fits this build's size_t";
    struct Case {
        const char* what;
        std::uint32_t width;
        std::uint32_t height;
        std::int32_t kind;
    };
    const Case cases[] = {
        {"a word row of 2^32 bytes", 1u << 30, 1, KIND_PFM},
        {"an RGB row past 2^32 bytes", 1431655766u, 1, KIND_PPM},
        {"a table of 2^32 entries", 1, 4294967295u, KIND_PGM},
        {"a table past 2^32 bytes of pointers", 0, 1u << 30, KIND_PGM},
    };
    HeapGuard guard;
    const std::size_t before = live_blocks();
    for (const Case& c : cases) {
        fail_allocation(-1);
        EXPECT_EQ(new_image(c.width, c.height, c.kind), nullptr) << c.what;
        EXPECT_EQ(allocations_made(), 1) << c.what << ": only the record";
        EXPECT_EQ(live_blocks(), before) << c.what;
    }
}

// Fails each allocation of a call in turn: every one must give null and
// leave nothing behind, and one more than the call needs must succeed.
template <typename Make, typename Release>
void expect_clean_failures(Make make, Release release) {
    const std::size_t before = live_blocks();
    fail_allocation(-1);
    auto* made = make();
    ASSERT_NE(made, nullptr);
    const long needed = allocations_made();
    release(made);
    for (long k = 0; k < needed; ++k) {
        fail_allocation(k);
        EXPECT_EQ(make(), nullptr) << "failing allocation " << k;
        EXPECT_EQ(live_blocks(), before) << "failing allocation " << k;
    }
    fail_allocation(-1);
}

TEST(Allocation, EveryFailingStepReleasesWhatWasMade) {
    HeapGuard guard;
    expect_clean_failures([] { return new_image(5, 4, KIND_PPM); }, [](Image* i) { free_image(i); });
    expect_clean_failures([] { return new_image(5, 3, KIND_PGM); }, [](Image* i) { free_image(i); });
    expect_clean_failures([] { return new_image(2, 6, KIND_PFM); }, [](Image* i) { free_image(i); });
    expect_clean_failures([] { return alloc_rgb_rows(4, 2); }, [](RowTable t) { free_rows(t); });
    expect_clean_failures([] { return alloc_linear_raster(); }, [](LinearRaster t) { free_rows(t); });
}

TEST(Allocation, LinearRasterHas416RowsOf2304Bytes) {
    HeapGuard guard;
    const std::size_t before = live_blocks();
    LinearRaster raster = alloc_linear_raster();
    ASSERT_NE(raster, nullptr);
    std::size_t rows = 0;
    while (raster[rows] != nullptr) ++rows;
    EXPECT_EQ(rows, 416u);
    EXPECT_EQ(live_blocks() - before, 417u);
    raster[415][3 * 192 - 1] = 65535;  // 2304 bytes: the last int32 of the last row
    free_rows(raster);
    EXPECT_EQ(live_blocks(), before);
}

TEST(FreeImage, ReleasesOnlyTheRecordForAnInvalidKind) {
    HeapGuard guard;
    const std::size_t before = live_blocks();
    Image* image = new_image(2, 2, KIND_PGM);
    ASSERT_NE(image, nullptr);
    RowTable rows = image->rows;
    image->kind = 5;
    free_image(image);
    EXPECT_EQ(live_blocks(), before + 3);  // table and two rows stay
    free_rows(rows);
    EXPECT_EQ(live_blocks(), before);
}

}  // namespace
}  // namespace vicfit
