// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "colour/colour.hpp"
#include "encoder/dither.hpp"
#include "encoder/search.hpp"
#include "support/canvas.hpp"

namespace vicfit {
namespace {

using testing::Canvas;

// The colour the screen shows at pixel (x, y), read back from the bytes by
// the display rules alone: a high-resolution bit of 1 is the character
// colour, a multicolour pair code 00 bck, 01 brd, 10 character colour, 11 aux.
int decode(const std::vector<std::uint8_t>& screen, GlobalColours colours, int x, int y) {
    const int strip = x / 8;
    const int code = screen[442 * strip + 416 + y / 16];
    const int byte = screen[442 * strip + y];
    const int offset = x % 8;
    if (code < 8) return (byte >> (7 - offset)) & 1 ? code : colours.bck;
    switch ((byte >> (6 - (offset & ~1))) & 3) {
        case 0: return colours.bck;
        case 1: return colours.brd;
        case 2: return code & 7;
        default: return colours.aux;
    }
}

// Every pixel of the preview is the palette colour that the screen shows there.
void expect_preview_shows_screen(const Canvas& canvas, GlobalColours colours, const char* after) {
    for (int y = 0; y < picture_height; ++y)
        for (int x = 0; x < picture_width; ++x)
            ASSERT_EQ(canvas.shown(x, y), palette_rgb[decode(canvas.screen, colours, x, y)])
                << after << " at " << x << "," << y;
}

TEST(ScreenAndPreview, AgreeAfterTheSearchAndAfterTheFinalPass) {
    // A picture of smooth ramps, bands of flat palette colours and noise, so
    // that both kinds of cell occur. After choosing cell codes and again
    // after the final pass, decoding the screen gives the preview; the final
    // pass keeps every cell code.
    const GlobalColours choices[] = {{0, 1, 2}, {6, 3, 1}, {15, 7, 15}, {9, 1, 9}, {5, 5, 5}};
    int hi_res = 0;
    int multicolour = 0;
    for (const GlobalColours& colours : choices) {
        Canvas canvas;
        testing::Lcg random{static_cast<std::uint32_t>(colours.bck * 64 + colours.brd * 8 + colours.aux)};
        for (int y = 0; y < picture_height; ++y)
            for (int x = 0; x < picture_width; ++x) {
                Linear value;
                if (y < 128) {
                    value = {x * 341, y * 512, (x + y) * 110};
                } else if (y < 256) {
                    value = palette_linear[(x / 12 + y / 20) % 16];
                } else {
                    value = {random.below(65536), random.below(65536), random.below(65536)};
                }
                canvas.set(x, y, value);
            }
        (void)choose_cell_codes(colours, {canvas.source, nullptr}, canvas.screen.data(), *canvas.preview,
                                SearchPath::plain);
        expect_preview_shows_screen(canvas, colours, "search");
        std::vector<std::uint8_t> codes;
        for (int s = 0; s < strip_count; ++s)
            for (int r = 0; r < cell_rows; ++r) {
                codes.push_back(canvas.code(s, r));
                (canvas.code(s, r) < 8 ? hi_res : multicolour) += 1;
            }

        ::testing::internal::CaptureStderr();
        dither_picture(canvas.source, canvas.screen.data(), *canvas.preview, colours, printed_progress);
        (void)::testing::internal::GetCapturedStderr();
        expect_preview_shows_screen(canvas, colours, "final pass");
        std::vector<std::uint8_t> codes_after;
        for (int s = 0; s < strip_count; ++s)
            for (int r = 0; r < cell_rows; ++r) codes_after.push_back(canvas.code(s, r));
        EXPECT_EQ(codes_after, codes);
    }
    // Both kinds of cell were decoded.
    EXPECT_GT(hi_res, 0);
    EXPECT_GT(multicolour, 0);
}

}  // namespace
}  // namespace vicfit
