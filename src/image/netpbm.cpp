// SPDX-License-Identifier: MIT
#include "image/netpbm.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <system_error>

#include "image/heap.hpp"

namespace vicfit {

namespace {

constexpr int max_line_chars = header_line_size - 1;

struct KindForm {
    std::int32_t kind;
    const char* extension;
    const char* magic;
};

// The order in which the loader tries the extensions.
constexpr KindForm forms[] = {
    {KIND_PGM, ".pgm", "P5"},
    {KIND_PPM, ".ppm", "P6"},
    {KIND_PFM, ".pfm", "P7"},
};

const KindForm* form_of(std::int32_t kind) {
    for (const KindForm& form : forms)
        if (form.kind == kind) return &form;
    return nullptr;
}

// A row is a heap block and a table entry of its own however short it is, so
// a row shorter than this is charged this much; otherwise a header of width 0
// could claim billions of rows while claiming no sample bytes at all.
constexpr std::uint64_t least_row_charge = 64;

// Bytes the header claims, each row charged at least least_row_charge,
// saturated instead of wrapping.
std::uint64_t claimed_bytes(std::uint32_t width, std::uint32_t height, std::int32_t kind) {
    const std::uint64_t row = std::max(std::uint64_t{width} * pixel_bytes(kind), least_row_charge);
    if (height > no_size_limit / row) return no_size_limit;
    return row * height;
}

constexpr std::uint32_t largest_maximum = 65535;

// The maximum value that a maximum-value line gives: the whole number it
// begins with when that is 1..65535, else 255, one byte a sample as if the
// line said so. The number is scanned as the size line's are with "%u":
// white space before it and a plus sign are skipped, it is decimal (a
// leading zero included), and whatever follows its digits is ignored. Unlike
// "%u" nothing wraps round: a minus sign or a number above 65535 is out of
// range on every platform, where "%u" takes "-4294967281" for 15, and
// "4294967311" too where unsigned long has 64 bits.
std::uint32_t maximum_of(const char* line) {
    while (std::isspace(static_cast<unsigned char>(*line))) ++line;
    if (*line == '+') ++line;
    std::uint32_t maximum = 0;
    const std::from_chars_result scan = std::from_chars(line, line + std::strlen(line), maximum);
    if (scan.ec != std::errc{} || maximum == 0 || maximum > largest_maximum) return 255;
    return maximum;
}

// Where the reader takes its bytes: an open stream or, with a null stream,
// the bytes of a whole file in memory from `at` to `end`. Both read alike:
// EOF past the end, and one character can be pushed back.
struct Input {
    std::FILE* stream;
    const std::uint8_t* at;
    const std::uint8_t* end;
};

int next_char(Input& in) {
    if (in.stream != nullptr) return std::getc(in.stream);
    return in.at < in.end ? *in.at++ : EOF;
}

// Pushes back the character that next_char has just given.
void push_back(Input& in, int c) {
    if (in.stream != nullptr)
        std::ungetc(c, in.stream);
    else
        --in.at;
}

// Up to 4 bytes into `word`; bytes missing at the end are left as they were.
void read_word(Input& in, std::uint8_t* word) {
    if (in.stream != nullptr) {
        (void)std::fread(word, 1, 4, in.stream);
        return;
    }
    const std::size_t count = std::min<std::size_t>(4, static_cast<std::size_t>(in.end - in.at));
    std::memcpy(word, in.at, count);
    in.at += count;
}

// The next byte; past the end, the end-of-file value's low byte, 255.
std::uint8_t next_byte(Input& in) { return static_cast<std::uint8_t>(next_char(in)); }

// The next sample of a file with maximum value `maximum` (not 255), one byte
// below 256 and two from 256, most significant first, scaled to 0..255 as
// netpbm's "pamdepth 255" scales it, halves rounded up. A sample above the
// maximum counts as the maximum, and so does one missing at the end of the
// file, whose bytes read as 255.
std::uint8_t scaled_sample(Input& in, std::uint32_t maximum) {
    std::uint32_t value = next_byte(in);
    if (maximum > 255) value = value << 8 | next_byte(in);
    value = std::min(value, maximum);
    return static_cast<std::uint8_t>((value * 255 + maximum / 2) / maximum);
}

// `maximum` comes from maximum_of; the words of KIND_PFM do not heed it.
void read_samples(Input& in, Image& image, std::uint32_t maximum) {
    const std::size_t row_bytes = pixel_bytes(image.kind) * std::size_t{image.width};
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::uint8_t* row = image.rows[y];
        if (image.kind == KIND_PFM) {
            // A word cut short by the end of the file keeps zeros where bytes are missing.
            std::memset(row, 0, row_bytes);
            for (std::size_t at = 0; at < row_bytes; at += 4) read_word(in, row + at);
        } else if (maximum == 255) {
            // One byte a sample, stored as it stands.
            for (std::size_t at = 0; at < row_bytes; ++at) row[at] = next_byte(in);
        } else {
            for (std::size_t at = 0; at < row_bytes; ++at) row[at] = scaled_sample(in, maximum);
        }
    }
}

void read_line(Input& in, char* line) {
    int count = 0;
    for (;;) {
        const int c = next_char(in);
        if (c == '\n' || c == EOF) break;
        line[count++] = static_cast<char>(c);
        if (count == max_line_chars) {
            const int next = next_char(in);
            if (next != '\n' && next != EOF) push_back(in, next);
            break;
        }
    }
    line[count] = '\0';
}

void read_content(Input& in, char* line) {
    do {
        read_line(in, line);
    } while (line[0] == '#');
}

// Reads the header after the magic line and the samples of a picture of
// `kind`. Returns null when the size line does not scan, the header claims
// more than `max_sample_bytes` or memory is exhausted.
Image* read_picture(Input& in, std::int32_t kind, std::uint64_t max_sample_bytes) {
    char line[header_line_size];
    unsigned width = 0;
    unsigned height = 0;
    read_content(in, line);
    if (std::sscanf(line, "%u %u", &width, &height) != 2) return nullptr;
    read_content(in, line);
    const std::uint32_t maximum = maximum_of(line);

    // Refused before any allocation, so that no header can make the loader
    // reserve and fill more memory than its caller would ever accept.
    if (claimed_bytes(width, height, kind) > max_sample_bytes) return nullptr;
    Image* image = new_image(width, height, kind);
    if (image == nullptr) return nullptr;
    read_samples(in, *image, maximum);
    return image;
}

}  // namespace

void read_header_line(std::FILE* stream, char* line) {
    Input in{stream, nullptr, nullptr};
    read_line(in, line);
}

void read_content_line(std::FILE* stream, char* line) {
    Input in{stream, nullptr, nullptr};
    read_content(in, line);
}

char* join_name(const char* base, const char* extension) {
    const std::size_t base_length = std::strlen(base);
    const std::size_t extension_length = std::strlen(extension);
    auto* name = static_cast<char*>(heap_alloc(base_length + extension_length + 1));
    if (name == nullptr) return nullptr;
    std::memcpy(name, base, base_length);
    std::memcpy(name + base_length, extension, extension_length + 1);
    return name;
}

std::FILE* open_netpbm(const char* base, const char* extension, const char* magic) {
    char* name = join_name(base, extension);
    if (name == nullptr) return nullptr;
    std::FILE* stream = std::fopen(name, "rb");
    heap_release(name);
    if (stream == nullptr) return nullptr;
    char line[header_line_size];
    read_header_line(stream, line);
    if (std::strcmp(line, magic) == 0) return stream;
    std::fclose(stream);
    return nullptr;
}

char* netpbm_name(const char* base, std::int32_t kind) {
    const KindForm* form = form_of(kind);
    return form == nullptr ? nullptr : join_name(base, form->extension);
}

std::FILE* open_first_netpbm(const char* base, std::int32_t& kind) {
    for (const KindForm& form : forms) {
        std::FILE* stream = open_netpbm(base, form.extension, form.magic);
        if (stream == nullptr) continue;
        kind = form.kind;
        return stream;
    }
    return nullptr;
}

Image* read_netpbm(std::FILE* stream, std::int32_t kind, std::uint64_t max_sample_bytes) {
    Input in{stream, nullptr, nullptr};
    return read_picture(in, kind, max_sample_bytes);
}

Image* load_netpbm(const char* base, std::uint64_t max_sample_bytes) {
    if (base == nullptr) return nullptr;
    std::int32_t kind = 0;
    std::FILE* stream = open_first_netpbm(base, kind);
    if (stream == nullptr) return nullptr;
    Image* image = read_netpbm(stream, kind, max_sample_bytes);
    std::fclose(stream);
    return image;
}

Image* load_netpbm_bytes(std::span<const std::uint8_t> file, std::uint64_t max_sample_bytes) {
    Input in{nullptr, file.data(), file.data() + file.size()};
    char line[header_line_size];
    read_line(in, line);
    for (const KindForm& form : forms)
        if (std::strcmp(line, form.magic) == 0) return read_picture(in, form.kind, max_sample_bytes);
    return nullptr;
}

bool write_netpbm(std::FILE* stream, const Image& image) {
    const KindForm* form = form_of(image.kind);
    if (form == nullptr) return false;
    bool written = std::fprintf(stream, "%s\n%u %u\n255\n", form->magic, image.width, image.height) > 0;
    const std::size_t per_pixel = pixel_bytes(image.kind);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.rows[y];
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* pixel = row + per_pixel * x;
            if (image.kind == KIND_PFM) {
                written = std::fwrite(pixel, 1, 4, stream) == 4 && written;
            } else {
                for (std::size_t b = 0; b < per_pixel; ++b) written = std::fputc(pixel[b], stream) != EOF && written;
            }
        }
    }
    return written;
}

}  // namespace vicfit
