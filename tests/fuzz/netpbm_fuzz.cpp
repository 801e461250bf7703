// SPDX-License-Identifier: MIT
// Fuzz target for the Netpbm reader. Each input is written as a file under
// each of the three extensions in turn (and only that one) and loaded with a
// size limit, so that allocations stay bounded. Whatever the bytes, a load
// must not crash, leak or hit undefined behaviour (the sanitizers see to
// that), and an image that loads must
//   - have the kind of the extension it was found under,
//   - claim no more than the limit,
//   - have every row allocated at the length of its kind and width, and its
//     null entry at index height,
//   - read back identically after a trip through the writer.
//
// Built with -fsanitize=fuzzer this is a libFuzzer target; built with
// VICFIT_FUZZ_REPLAY it gets a main() that runs every file named on the
// command line (or every file in a directory named there) once, so that the
// seed corpus can be replayed with any compiler.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "image/netpbm.hpp"
#include "support/block_size.hpp"

namespace {

using namespace vicfit;

// Sample bytes a loaded image may claim: enough for the accepted picture's
// rows of 576 bytes, small enough that every input runs in milliseconds.
constexpr std::uint64_t sample_limit = std::uint64_t{1} << 20;

struct Form {
    const char* extension;
    std::int32_t kind;
};
constexpr Form forms[] = {{".pgm", KIND_PGM}, {".ppm", KIND_PPM}, {".pfm", KIND_PFM}};

[[noreturn]] void fail(const char* what, const Form& form) {
    std::fprintf(stderr, "netpbm_fuzz: %s (input loaded as %s)\n", what, form.extension);
    std::abort();
}

// A directory of this process's own, made at the first input, reused by
// every input and removed at exit.
std::string work_path;

void remove_work_dir() { std::filesystem::remove_all(work_path); }

const std::string& work_dir() {
    if (work_path.empty()) {
        // A name of its own: one that did not exist and that this process made.
        std::random_device draw;
        std::error_code error;
        for (int attempt = 0; attempt < 100 && work_path.empty(); ++attempt) {
            const std::filesystem::path path =
                std::filesystem::temp_directory_path() / ("vicfit-fuzz-" + std::to_string(draw()));
            if (std::filesystem::create_directory(path, error)) work_path = path.string();
        }
        if (work_path.empty()) {
            std::fprintf(stderr, "netpbm_fuzz: cannot make a work directory: %s\n", error.message().c_str());
            std::abort();
        }
        std::atexit(remove_work_dir);
    }
    return work_path;
}

void write_bytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // An empty input may come with a null pointer, which fwrite must not see.
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0) {
        std::perror("netpbm_fuzz: writing the input");
        std::abort();
    }
}

std::size_t row_bytes(const Image& image) { return pixel_bytes(image.kind) * std::size_t{image.width}; }

// Every row exists, is at least as long as its kind and width say (its last
// byte is read, so a short row is an overflow the sanitizer reports), and the
// entry after the last row is null.
void check_rows(const Image& image, const Form& form) {
    const std::size_t length = row_bytes(image);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.rows[y];
        if (row == nullptr) fail("a row is missing", form);
        if (testing::usable_bytes(const_cast<std::uint8_t*>(row)) < length) fail("a row is too short", form);
        if (length > 0) {
            volatile std::uint8_t last = row[length - 1];
            (void)last;
        }
    }
    if (image.rows[image.height] != nullptr) fail("the entry at index height is not null", form);
}

bool same_image(const Image& a, const Image& b) {
    if (a.kind != b.kind || a.width != b.width || a.height != b.height) return false;
    const std::size_t length = row_bytes(a);
    for (std::uint32_t y = 0; y < a.height; ++y)
        if (length > 0 && std::memcmp(a.rows[y], b.rows[y], length) != 0) return false;
    return true;
}

void load_as(const std::uint8_t* data, std::size_t size, const Form& form) {
    const std::string input = work_dir() + "/in";
    const std::string input_file = input + form.extension;
    write_bytes(input_file, data, size);
    Image* image = load_netpbm(input.c_str(), sample_limit);
    std::remove(input_file.c_str());
    if (image == nullptr) return;

    if (image->kind != form.kind) fail("the kind is not that of the extension", form);
    if (std::uint64_t{image->height} * row_bytes(*image) > sample_limit) fail("the image exceeds the limit", form);
    check_rows(*image, form);

    const std::string copy = work_dir() + "/copy";
    const std::string copy_file = copy + form.extension;
    std::FILE* written = std::fopen(copy_file.c_str(), "wb");
    if (written == nullptr) fail("the copy cannot be made", form);
    const bool whole = write_netpbm(written, *image);
    if (std::fclose(written) != 0 || !whole) fail("the image cannot be written", form);
    Image* again = load_netpbm(copy.c_str());
    std::remove(copy_file.c_str());
    if (again == nullptr) fail("the written image does not load", form);
    check_rows(*again, form);
    if (!same_image(*image, *again)) fail("the written image reads back differently", form);
    free_image(again);
    free_image(image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const Form& form : forms) load_as(data, size, form);
    return 0;
}

#ifdef VICFIT_FUZZ_REPLAY
#include <fstream>
#include <iterator>
#include <vector>

namespace {

void replay(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "netpbm_fuzz: cannot read %s\n", path.string().c_str());
        std::exit(2);
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    int inputs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path = argv[i];
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file()) {
                    replay(entry.path());
                    ++inputs;
                }
        } else {
            replay(path);
            ++inputs;
        }
    }
    std::printf("replayed %d inputs\n", inputs);
    return inputs > 0 ? 0 : 2;
}
#endif
