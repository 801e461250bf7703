// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "image/heap.hpp"
#include "image/netpbm.hpp"
#include "support/counting_heap.hpp"
#include "support/files.hpp"

namespace vicfit {
namespace {

using testing::live_blocks;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Joins the rows one by one, since each row is a heap block of its own and they do not lie end to
// end. A row is pixel_bytes times the width, so a 2 x 1 KIND_PFM picture gives 8 bytes and a
// picture of width 0 gives an empty string whatever its height.
std::string bytes_of(const Image& image) {
    std::string out;
    const std::size_t row = pixel_bytes(image.kind) * image.width;
    for (std::uint32_t y = 0; y < image.height; ++y) out.append(reinterpret_cast<const char*>(image.rows[y]), row);
    return out;
}

// What a load gave, copied out so that it outlives the image. The defaults stand for a failed
// load, so two failures compare equal field by field.
struct Loaded {
    bool ok = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t kind = 0;
    std::string samples;
};

// Loads `base`, a name without its extension, and frees the image before returning, so a caller
// may compare live_blocks() right after it.
Loaded load(const std::string& base, std::uint64_t limit = no_size_limit) {
    Loaded result;
    Image* image = load_netpbm(base.c_str(), limit);
    if (image == nullptr) return result;
    // The samples have to be copied here, before free_image takes the rows away.
    result = {true, image->width, image->height, image->kind, bytes_of(*image)};
    free_image(image);
    return result;
}

// One file and what loading it must give. The size and samples count only where `loads` is true.
struct HeaderCase {
    const char* name;
    std::string file;  // the whole .ppm file
    bool loads;
    std::uint32_t width;
    std::uint32_t height;
    std::string samples;
};

using namespace std::string_literals;

// `length` counts the # but not a line end, and must be at least 1, as length - 1 would wrap at 0.
// A comment of 79 fills exactly one piece of read_header_line.
std::string comment(std::size_t length) { return "#" + std::string(length - 1, 'c'); }

// The cases turn on how lines are cut and used up. A 100-character comment is 79 characters and
// then 21 that are read as the next line: "3 1 and the rest....." passes as the size 3 x 1 and so
// needs 9 samples. In "2 1 255" the third number is passed over and the line "xyz" is taken as the
// maximum. Missing samples load as 0xff. The case with a zero byte needs the s suffix, as a plain
// literal would end at that byte.
std::vector<HeaderCase> header_cases() {
    return {
        {"plain", "P6\n2 1\n255\nABCDEF", true, 2, 1, "ABCDEF"},
        {"carriage return after magic", "P6\r\n2 1\n255\nABCDEF", false, 0, 0, ""},
        {"header on one line", "P6 2 1 255\nABCDEF", false, 0, 0, ""},
        {"trailing blank after magic", "P6 \n2 1\n255\nABCDEF", false, 0, 0, ""},
        {"comment before magic", "# made by hand\nP6\n2 1\n255\nABCDEF", false, 0, 0, ""},
        {"comments around the size line", "P6\n# one\n# two\n2 1\n#three\n#\n255\nABCDEF", true, 2, 1, "ABCDEF"},
        {"comment after the maximum is samples", "P6\n1 1\n255\n#ab", true, 1, 1, "#ab"},
        {"79-character comment is one line", "P6\n" + comment(79) + "\n2 1\n255\nABCDEF", true, 2, 1, "ABCDEF"},
        {"100-character comment leaves a size line", "P6\n" + comment(79) + "3 1 and the rest....." + "\n255\nABCDEFGHI",
         true, 3, 1, "ABCDEFGHI"},
        {"100-character comment leaves words", "P6\n" + comment(79) + "these are not numbers" + "\n2 1\n255\nABCDEF",
         false, 0, 0, ""},
        {"empty size line", "P6\n\n2 1\n255\nABCDEF", false, 0, 0, ""},
        {"one number", "P6\n2\n255\nABCDEF", false, 0, 0, ""},
        {"words after the size", "P6\n2 1 pixels wide\n255\nABCDEF", true, 2, 1, "ABCDEF"},
        {"maximum on the size line", "P6\n2 1 255\nxyz\nABCDEF", true, 2, 1, "ABCDEF"},
        {"maximum not a number", "P6\n2 1\nlots\nABCDEF", true, 2, 1, "ABCDEF"},
        {"ends after half the samples", "P6\n2 1\n255\nABC", true, 2, 1, "ABC\xff\xff\xff"},
        {"ends in the header", "P6\n2 1\n", true, 2, 1, std::string(6, '\xff')},
        {"ends after the magic", "P6\n", false, 0, 0, ""},
        {"zero width", "P6\n0 5\n255\n", true, 0, 5, ""},
        {"zero height", "P6\n7 0\n255\n", true, 7, 0, ""},
        {"zero byte ends the magic text", "P6\0junk\n2 1\n255\nABCDEF"s, true, 2, 1, "ABCDEF"},
        {"empty file", "", false, 0, 0, ""},
    };
}

TEST(LoadNetpbm, HeaderCases) {
    for (const HeaderCase& c : header_cases()) {
        ScratchDir dir;
        write_file(dir.path("in.ppm"), c.file);
        const Loaded got = load(dir.path("in"));
        EXPECT_EQ(got.ok, c.loads) << c.name;
        // A refused file has no size or samples to compare, and a wrong outcome has been reported
        // by the line above.
        if (!got.ok || !c.loads) continue;
        EXPECT_EQ(got.kind, KIND_PPM) << c.name;
        EXPECT_EQ(got.width, c.width) << c.name;
        EXPECT_EQ(got.height, c.height) << c.name;
        EXPECT_EQ(got.samples, c.samples) << c.name;
    }
}

// Samples as the file stores them: one byte each, or two, most significant first.
std::string narrow(std::initializer_list<unsigned> samples) {
    std::string out;
    for (unsigned v : samples) out += static_cast<char>(v);
    return out;
}

// Each sample becomes its high byte and then its low byte: 1000 is 0x03E8 and gives 03 E8, while
// 257 times an 8-bit value gives that value twice.
std::string wide(std::initializer_list<unsigned> samples) {
    std::string out;
    for (unsigned v : samples) out += {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
    return out;
}

// A file's maximum and samples beside the loaded result, which is one byte a sample even where the
// file has two.
struct MaximumCase {
    std::string name;
    std::string maximum;  // the maximum-value line
    std::string samples;  // the file's bytes after it
    std::string loaded;   // the six samples of the 2 x 1 picture as loaded
};

// The 2 x 1 picture every case loads, as an 8-bit file holds it.
const std::string picture = narrow({0, 1, 127, 128, 254, 255});

// The expected bytes are (v * 255 + n / 2) / n for a sample v and maximum n, with v first held to
// n. With n = 1000, 256 gives 65780 / 1000 = 65. A file cut after the byte 1 has 0x01FF = 511 as
// its first sample, and 130805 / 1000 = 130. Among the ignored maxima, -4294967281, 4294967311 and
// 18446744073709551631 are 15 away from zero modulo 2^32 or 2^64, so a scan that wrapped would
// take them for 15 and scale the picture.
std::vector<MaximumCase> maximum_cases() {
    std::vector<MaximumCase> cases = {
        {"255", "255", picture, picture},
        {"65535, every sample 257 times the 8-bit one", "65535",
         wide({0, 257, 127 * 257, 128 * 257, 254 * 257, 255 * 257}), picture},
        // Values checked by hand against netpbm's pamdepth 255.
        {"15", "15", narrow({0, 1, 7, 8, 14, 15}), narrow({0, 17, 119, 136, 238, 255})},
        {"100, halves rounded up", "100", narrow({1, 2, 3, 50, 99, 100}), narrow({3, 5, 8, 128, 252, 255})},
        {"1000, two bytes", "1000", wide({1, 2, 500, 999, 1000, 0}), narrow({0, 1, 128, 255, 255, 0})},
        {"samples above 100 count as 100", "100", narrow({101, 200, 255, 0, 50, 100}),
         narrow({255, 255, 255, 0, 128, 255})},
        {"samples above 1000 count as 1000", "1000", wide({1001, 65535, 256, 0, 500, 1000}),
         narrow({255, 255, 65, 0, 128, 255})},
        // Each missing byte reads as 255, so a missing sample is the maximum.
        {"65535 ends inside the second sample", "65535", wide({257}) + narrow({0}), narrow({1, 1, 255, 255, 255, 255})},
        {"1000 ends inside the first sample", "1000", narrow({1}), narrow({130, 255, 255, 255, 255, 255})},
        {"15 ends after one sample", "15", narrow({1}), narrow({17, 255, 255, 255, 255, 255})},
        // Scanned as the numbers of the size line: white space before, a
        // plus sign, leading zeros and anything after the digits are allowed.
        {"blank before 15", " 15", narrow({0, 1, 7, 8, 14, 15}), narrow({0, 17, 119, 136, 238, 255})},
        {"tab before, carriage return after 15", "\t15\r", narrow({0, 1, 7, 8, 14, 15}),
         narrow({0, 17, 119, 136, 238, 255})},
        {"plus sign", "+15", narrow({0, 1, 7, 8, 14, 15}), narrow({0, 17, 119, 136, 238, 255})},
        {"leading zero is decimal", "015", narrow({0, 1, 7, 8, 14, 15}), narrow({0, 17, 119, 136, 238, 255})},
        {"words after the number", "65535 is the maximum", wide({0, 257, 127 * 257, 128 * 257, 254 * 257, 65535}),
         picture},
    };
    // Not a whole number from 1 to 65535: ignored, one byte a sample, as with 255.
    for (const char* ignored : {"0", "70000", "65536", "lots", "", "-1", "-0", "- 15", "+-15", "0x10", "x15",
                                "-4294967281", "4294967311", "18446744073709551631", "99999999999999999999"})
        cases.push_back({"ignored \"" + std::string(ignored) + "\"", ignored, picture, picture});
    // The scaling of pamdepth 255, worked out here for the smallest and
    // largest maxima of either sample size and a few between.
    for (unsigned n : {1u, 2u, 4u, 254u, 256u, 300u, 65534u}) {
        // Both ends, their neighbours and the two values around the middle. For small n some
        // coincide, as for n = 1, but there are still the six samples a 2 x 1 picture needs.
        const std::initializer_list<unsigned> values = {0, 1, n / 2, (n + 1) / 2, n - 1, n};
        std::string loaded;
        // Adding n / 2 before the whole-number division rounds to the nearest, halves up: for n =
        // 2, the sample 1 gives (255 + 1) / 2 = 128. The largest sum, for 65534, is far below
        // 2^32.
        for (unsigned v : values) loaded += static_cast<char>((v * 255 + n / 2) / n);
        // Maxima below 256 go with one byte a sample and the others with two, so 254 and 256 lie
        // on either side of the change.
        cases.push_back({std::to_string(n), std::to_string(n), n < 256 ? narrow(values) : wide(values), loaded});
    }
    return cases;
}

TEST(LoadNetpbm, TheMaximumValueSetsTheSampleSizeAndScale) {
    for (const MaximumCase& c : maximum_cases()) {
        ScratchDir dir;
        // The line end is written even after an empty maximum, which makes that case an empty line
        // and keeps the samples from being read as the maximum.
        write_file(dir.path("in.ppm"), "P6\n2 1\n" + c.maximum + "\n" + c.samples);
        const Loaded got = load(dir.path("in"));
        // An ignored maximum is no reason to refuse the file, so every case has to load.
        ASSERT_TRUE(got.ok) << c.name;
        EXPECT_EQ(got.samples, c.loaded) << c.name;
    }
}

// Grey files are Netpbm's too; the words of a .pfm file are not samples.
TEST(LoadNetpbm, GreyFollowsTheMaximumWordsDoNot) {
    ScratchDir dir;
    // 'a' * 257 is 0x6161, the letter in both bytes. Reading one byte a sample would give "aab",
    // so "abc" shows that two were taken.
    write_file(dir.path("in.pgm"), "P5\n3 1\n65535\n" + wide({'a' * 257, 'b' * 257, 'c' * 257}));
    const Loaded grey = load(dir.path("in"));
    ASSERT_TRUE(grey.ok);
    EXPECT_EQ(grey.kind, KIND_PGM);
    EXPECT_EQ(grey.samples, "abc");
    // The .pgm name is tried before .pfm, so this file would be loaded in place of the ones
    // written below.
    std::filesystem::remove(dir.path("in.pgm"));
    for (const char* maximum : {"15", "1000", "65535"}) {
        // Two words of four bytes each. Whatever the maximum, they must come back unscaled and in
        // file order.
        write_file(dir.path("in.pfm"), "P7\n2 1\n"s + maximum + "\nABCDEFGH");
        const Loaded words = load(dir.path("in"));
        ASSERT_TRUE(words.ok) << maximum;
        EXPECT_EQ(words.kind, KIND_PFM);
        EXPECT_EQ(words.samples, "ABCDEFGH") << maximum;
    }
}

// Missing bytes of word samples become 0, where those of byte samples become 0xff. The second word
// keeps the two bytes the file had.
TEST(LoadNetpbm, WordSamplesCutShortReadAsZeros) {
    ScratchDir dir;
    write_file(dir.path("in.pfm"), "P7\n2 1\n255\nABCDEF");
    const Loaded got = load(dir.path("in"));
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.kind, KIND_PFM);
    // The length is given because the text alone would end at the first zero byte.
    EXPECT_EQ(got.samples, std::string("ABCDEF\0\0", 8));
}

// A missing file or a wrong magic lets the loader go on to the next extension. Once the magic
// matches, that file decides: a bad size line in in.pgm fails the load although in.ppm is good.
TEST(LoadNetpbm, ExtensionsAreTriedInOrder) {
    struct Case {
        const char* name;
        const char* pgm;  // null: no such file
        const char* ppm;
        bool loads;
        std::int32_t kind;
    };
    const Case cases[] = {
        {"grey wins over RGB", "P5\n1 1\n255\ng", "P6\n1 1\n255\nrgb", true, KIND_PGM},
        {"wrong grey magic falls through", "P2\n1 1\n255\n7", "P6\n1 1\n255\nrgb", true, KIND_PPM},
        {"matched magic with a bad size line stops", "P5\nnone\n255\ng", "P6\n1 1\n255\nrgb", false, 0},
        {"nothing under the base name", nullptr, nullptr, false, 0},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        if (c.pgm) write_file(dir.path("in.pgm"), c.pgm);
        if (c.ppm) write_file(dir.path("in.ppm"), c.ppm);
        const Loaded got = load(dir.path("in"));
        EXPECT_EQ(got.ok, c.loads) << c.name;
        if (got.ok) {
            EXPECT_EQ(got.kind, c.kind) << c.name;
        }
    }
    // With neither in.pgm nor in.ppm there, the search gets as far as .pfm.
    ScratchDir dir;
    write_file(dir.path("in.pfm"), "P7\n1 1\n255\nWORD");
    EXPECT_EQ(load(dir.path("in")).kind, KIND_PFM);
    // A null base name gives null, not a crash.
    EXPECT_EQ(load_netpbm(nullptr), nullptr);
}

// The size is checked from the header alone, before the image record, table or rows are made. The
// closest claim is 193 x 416, which needs 240864 bytes against a limit of 239616.
TEST(LoadNetpbm, HeadersClaimingMoreThanTheLimitFailBeforeAllocating) {
    const std::uint64_t limit = 3 * 192 * 416;
    const char* claims[] = {
        "60000 60000", "-192 416", "192 -416", "99999999999999999999 416", "4294967295 4294967295",
        "4294967295 1", "193 416",
    };
    const std::size_t before = live_blocks();
    for (const char* claim : claims) {
        ScratchDir dir;
        write_file(dir.path("in.ppm"), std::string("P6\n") + claim + "\n255\n");
        // Fails nothing, and starts the count again so that each claim is counted by itself.
        testing::fail_allocation(-1);
        EXPECT_FALSE(load(dir.path("in"), limit).ok) << claim;
        EXPECT_EQ(testing::allocations_made(), 2) << claim;  // the two names tried, nothing else
        EXPECT_EQ(live_blocks(), before) << claim;
    }
    // A picture of exactly the limit, 239616 bytes, is accepted. The file has no samples, which
    // does not fail the load either.
    ScratchDir dir;
    write_file(dir.path("in.ppm"), "P6\n192 416\n255\n");
    EXPECT_TRUE(load(dir.path("in"), limit).ok);
    write_file(dir.path("in.ppm"), "P6\n416 192\n255\n");
    EXPECT_TRUE(load(dir.path("in"), limit).ok);  // as many bytes; the caller refuses its shape
}

// A first load counts the allocations, then each of them is made to fail in a load of its own.
// What must hold for every one is that no block stays behind, whether or not an image came out.
TEST(LoadNetpbm, AllocationFailuresCloseAndReleaseEverything) {
    ScratchDir dir;
    write_file(dir.path("in.ppm"), "P6\n2 3\n255\nABCDEFGHIJKLMNOPQR");
    const std::size_t before = live_blocks();
    testing::fail_allocation(-1);
    ASSERT_TRUE(load(dir.path("in")).ok);
    const long needed = testing::allocations_made();
    for (long k = 0; k < needed; ++k) {
        testing::fail_allocation(k);
        Image* image = load_netpbm(dir.path("in").c_str());
        // Failing a name makes the loader try the next extension; only the
        // name of the .ppm file and the image itself make the load fail.
        if (image != nullptr) free_image(image);
        EXPECT_EQ(live_blocks(), before) << "failing allocation " << k;
    }
    // Turns failing off again, so that the setting does not reach the tests that follow.
    testing::fail_allocation(-1);
}

// The counterpart of load() for a file in memory. The size goes along with the pointer, so zero
// bytes in the file do not end it.
Loaded load_bytes(const std::string& file, std::uint64_t limit = no_size_limit) {
    Loaded result;
    const auto* data = reinterpret_cast<const std::uint8_t*>(file.data());
    Image* image = load_netpbm_bytes({data, file.size()}, limit);
    if (image == nullptr) return result;
    result = {true, image->width, image->height, image->kind, bytes_of(*image)};
    free_image(image);
    return result;
}

// The page hands a file's bytes to the reader in memory: each header case must
// come out as the same file does through load_netpbm.
TEST(LoadNetpbmBytes, ReadsEveryHeaderCaseAsTheFile) {
    for (const HeaderCase& c : header_cases()) {
        ScratchDir dir;
        write_file(dir.path("in.ppm"), c.file);
        const Loaded file = load(dir.path("in"));
        const Loaded memory = load_bytes(c.file);
        // Checked against the table as well as against the file, since two readers that were wrong
        // in the same way would still agree.
        EXPECT_EQ(memory.ok, c.loads) << c.name;
        EXPECT_EQ(memory.ok, file.ok) << c.name;
        // No case is skipped here: where both loads fail, both sides hold the defaults of Loaded.
        EXPECT_EQ(memory.kind, file.kind) << c.name;
        EXPECT_EQ(memory.width, file.width) << c.name;
        EXPECT_EQ(memory.height, file.height) << c.name;
        EXPECT_EQ(memory.samples, file.samples) << c.name;
    }
}

// With no file name there is no extension to go by, so the first line alone picks the kind, and P3
// is refused.
TEST(LoadNetpbmBytes, TheMagicNamesTheKindAndTheLimitHolds) {
    struct Case {
        const char* name;
        std::string file;
        std::uint64_t limit;
        bool loads;
        std::int32_t kind;
        std::string samples;
    };
    // Every field is compared even for a refused file, so those cases carry kind 0 and no samples,
    // the defaults of Loaded. The file at the limit has no samples, and all 239616 bytes load as
    // 0xff.
    const Case cases[] = {
        {"grey", "P5\n3 1\n255\nabc", no_size_limit, true, KIND_PGM, "abc"},
        {"words", "P7\n1 1\n255\nWO", no_size_limit, true, KIND_PFM, std::string("WO\0\0", 4)},
        {"plain RGB", "P3\n1 1\n255\n1 2 3\n", no_size_limit, false, 0, ""},
        {"more than the limit", "P6\n193 416\n255\n", 3 * 192 * 416, false, 0, ""},
        {"at the limit", "P6\n192 416\n255\n", 3 * 192 * 416, true, KIND_PPM, std::string(3 * 192 * 416, '\xff')},
    };
    for (const Case& c : cases) {
        const Loaded got = load_bytes(c.file, c.limit);
        EXPECT_EQ(got.ok, c.loads) << c.name;
        EXPECT_EQ(got.kind, c.kind) << c.name;
        // EXPECT_EQ would print both strings on a mismatch, and here they can be 239616 bytes
        // long.
        EXPECT_TRUE(got.samples == c.samples) << c.name;
    }
}

// Unlike a load by name, there is no next extension to fall back on, so every failing allocation
// must make the load fail.
TEST(LoadNetpbmBytes, AllocationFailuresReleaseEverything) {
    const std::string file = "P6\n2 3\n255\nABCDEFGHIJKLMNOPQR";
    const std::size_t before = live_blocks();
    testing::fail_allocation(-1);
    ASSERT_TRUE(load_bytes(file).ok);
    const long needed = testing::allocations_made();
    // With a count of 0 the loop below would check nothing and the test would still pass.
    ASSERT_GT(needed, 0);
    for (long k = 0; k < needed; ++k) {
        testing::fail_allocation(k);
        EXPECT_FALSE(load_bytes(file).ok) << "failing allocation " << k;
        EXPECT_EQ(live_blocks(), before) << "failing allocation " << k;
    }
    testing::fail_allocation(-1);
}

// Writes `image` to the file `path` with write_netpbm; its result.
bool write_to(const std::string& path, const Image& image) {
    std::FILE* stream = std::fopen(path.c_str(), "wb");
    if (stream == nullptr) return false;
    const bool written = write_netpbm(stream, image);
    // fclose comes first so that the stream is closed even after a failed write. It also writes
    // out what is still buffered, so an error may show only here.
    return std::fclose(stream) == 0 && written;
}

TEST(WriteNetpbm, RoundTripsEveryKind) {
    for (std::int32_t kind : {KIND_PGM, KIND_PPM, KIND_PFM}) {
        // A new folder for each kind: load() takes the first extension that matches, and a file of
        // an earlier kind would hide the later one.
        ScratchDir dir;
        Image* image = new_image(5, 3, kind);
        ASSERT_NE(image, nullptr);
        const std::size_t row = pixel_bytes(kind) * 5;
        // Neighbouring bytes and rows get different values, so swapped or shifted samples would
        // show: row 1, byte 2 is 37 + 22 + 10 = 69. In the longest rows the sum passes 255 and
        // wraps, the last byte being 293 - 256 = 37.
        for (std::uint32_t y = 0; y < 3; ++y)
            for (std::size_t b = 0; b < row; ++b) image->rows[y][b] = static_cast<std::uint8_t>(37 * y + 11 * b + 10);
        // The name comes with the extension of the kind, which is how load() finds the file from
        // the base name. It is a heap block that the caller must release with heap_release.
        char* name = netpbm_name(dir.path("out").c_str(), kind);
        ASSERT_NE(name, nullptr);
        EXPECT_TRUE(write_to(name, *image));
        heap_release(name);
        const Loaded got = load(dir.path("out"));
        ASSERT_TRUE(got.ok) << kind;
        EXPECT_EQ(got.kind, kind);
        EXPECT_EQ(got.width, 5u);
        EXPECT_EQ(got.height, 3u);
        EXPECT_EQ(got.samples, bytes_of(*image)) << kind;
        free_image(image);
    }
}

// The maximum line says 255 for words too, although the loader does not scale them by it.
TEST(WriteNetpbm, WritesTheFixedHeader) {
    ScratchDir dir;
    Image* image = new_image(2, 1, KIND_PFM);
    ASSERT_NE(image, nullptr);
    for (int b = 0; b < 8; ++b) image->rows[0][b] = static_cast<std::uint8_t>('a' + b);
    EXPECT_TRUE(write_to(dir.path("out.pfm"), *image));
    EXPECT_EQ(read_file(dir.path("out.pfm")), "P7\n2 1\n255\nabcdefgh");
    free_image(image);
}

TEST(WriteNetpbm, WritesNothingOfAnInvalidKindAndNamesNone) {
    ScratchDir dir;
    Image* image = new_image(1, 1, KIND_PPM);
    ASSERT_NE(image, nullptr);
    image->kind = 5;
    EXPECT_FALSE(write_to(dir.path("odd"), *image));
    EXPECT_EQ(netpbm_name(dir.path("odd").c_str(), 5), nullptr);
    // free_image goes by the kind: with an invalid one it would release only the record and leave
    // the table and the row behind.
    image->kind = KIND_PPM;
    free_image(image);
    // write_to had already created the file by opening it, so it is the content that shows nothing
    // was written.
    EXPECT_EQ(read_file(dir.path("odd")), "");
}

// This cutting is what the 79- and 100-character comments of header_cases() rest on.
TEST(ReadHeaderLine, LongLinesComeInPiecesOf79) {
    ScratchDir dir;
    const std::string first(79, 'a');
    const std::string second(79, 'b');
    write_file(dir.path("lines"), first + second + "\nnext\n" + first + "\nlast");
    std::FILE* stream = std::fopen(dir.path("lines").c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    char line[header_line_size];
    // A line end right after a full piece of 79 is used up with that piece, so "next" follows
    // `second` with no empty line between. The last line needs no line end, and each read past the
    // end of the file gives an empty line.
    const std::string expected[] = {first, second, "next", first, "last", "", ""};
    for (const std::string& want : expected) {
        read_header_line(stream, line);
        EXPECT_EQ(std::string(line), want);
    }
    std::fclose(stream);
}

}  // namespace
}  // namespace vicfit
