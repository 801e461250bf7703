// SPDX-License-Identifier: MIT
#include "image/image.hpp"

#include <limits>

#include "image/heap.hpp"

namespace vicfit {

namespace {

// One procedure for every row table: the table first, then the rows in rising
// order; a failed row releases the rows made so far and the table.
void** alloc_table(std::uint32_t count, std::uint64_t row_bytes) {
    constexpr std::uint64_t size_max = std::numeric_limits<std::size_t>::max();
    // Widened before the addition: a count of 4294967295 gives 4294967296 entries, where 32 bits
    // would wrap to 0.
    const std::uint64_t entries = std::uint64_t{count} + 1;
    // Both lengths are still 64-bit here; where size_t is narrower, passing them on unchecked
    // would cut them down and yield blocks too small.
    if (entries > size_max / sizeof(void*) || row_bytes > size_max) return nullptr;
    auto** table = static_cast<void**>(heap_alloc(entries * sizeof(void*)));
    if (table == nullptr) return nullptr;
    for (std::uint32_t y = 0; y < count; ++y) {
        table[y] = heap_alloc(row_bytes);
        if (table[y] == nullptr) {
            // The failed entry is itself null and ends this loop at k = y; the entries after it
            // are not yet set and must not be read.
            for (std::uint32_t k = 0; table[k] != nullptr; ++k) heap_release(table[k]);
            heap_release(table);
            return nullptr;
        }
    }
    // The table carries no count, so release_table depends on this null to stop. With a count of 0
    // it is the only entry, and the table is still non-null.
    table[count] = nullptr;
    return table;
}

void release_table(void** table) {
    for (std::size_t y = 0; table[y] != nullptr; ++y) heap_release(table[y]);
    heap_release(table);
}

RowTable alloc_byte_rows(std::uint32_t count, std::uint32_t width, std::uint64_t per_pixel) {
    // The 64-bit per_pixel widens the product, which stays below 2^34 for at most 4 bytes a pixel.
    return reinterpret_cast<RowTable>(alloc_table(count, per_pixel * width));
}

}  // namespace

RowTable alloc_gray_rows(std::uint32_t count, std::uint32_t width) { return alloc_byte_rows(count, width, 1); }
RowTable alloc_rgb_rows(std::uint32_t count, std::uint32_t width) { return alloc_byte_rows(count, width, 3); }
RowTable alloc_word_rows(std::uint32_t count, std::uint32_t width) { return alloc_byte_rows(count, width, 4); }

LinearRaster alloc_linear_raster() {
    // Each row takes 3 * 192 * 4 = 2304 bytes.
    return reinterpret_cast<LinearRaster>(
        alloc_table(picture_height, std::uint64_t{3} * picture_width * sizeof(std::int32_t)));
}

std::size_t pixel_bytes(std::int32_t kind) {
    switch (kind) {
        case KIND_PGM: return 1;
        case KIND_PFM: return 4;
        case KIND_PPM: return 3;
        default: return 0;
    }
}

Image* new_image(std::uint32_t width, std::uint32_t height, std::int32_t kind) {
    auto* image = static_cast<Image*>(heap_alloc(sizeof(Image)));
    if (image == nullptr) return nullptr;
    image->kind = kind;
    image->width = width;
    image->height = height;
    switch (kind) {
        case KIND_PGM: image->rows = alloc_gray_rows(height, width); break;
        case KIND_PFM: image->rows = alloc_word_rows(height, width); break;
        case KIND_PPM: image->rows = alloc_rgb_rows(height, width); break;
        // An unknown kind then leaves by the same path as a failed allocation, which releases the
        // record.
        default: image->rows = nullptr; break;
    }
    if (image->rows == nullptr) {
        heap_release(image);
        return nullptr;
    }
    return image;
}

void free_rows(RowTable table) { release_table(reinterpret_cast<void**>(table)); }
void free_rows(LinearRaster table) { release_table(reinterpret_cast<void**>(table)); }

void free_image(Image* image) {
    // The kind is read before anything else, so the image itself must not be null.
    if (pixel_bytes(image->kind) != 0 && image->rows != nullptr) free_rows(image->rows);
    heap_release(image);
}

}  // namespace vicfit
