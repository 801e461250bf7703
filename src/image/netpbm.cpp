#include "image/netpbm.hpp"

#include <algorithm>
#include <cstring>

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

void read_samples(std::FILE* stream, Image& image) {
    const std::size_t row_bytes = pixel_bytes(image.kind) * std::size_t{image.width};
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::uint8_t* row = image.rows[y];
        if (image.kind == KIND_PFM) {
            // A word cut short by the end of the file keeps zeros where bytes are missing.
            std::memset(row, 0, row_bytes);
            for (std::size_t at = 0; at < row_bytes; at += 4) (void)std::fread(row + at, 1, 4, stream);
        } else {
            // The end-of-file value stores its low byte, 255.
            for (std::size_t at = 0; at < row_bytes; ++at) row[at] = static_cast<std::uint8_t>(std::getc(stream));
        }
    }
}

}  // namespace

void read_header_line(std::FILE* stream, char* line) {
    int count = 0;
    for (;;) {
        const int c = std::getc(stream);
        if (c == '\n' || c == EOF) break;
        line[count++] = static_cast<char>(c);
        if (count == max_line_chars) {
            const int next = std::getc(stream);
            if (next != '\n' && next != EOF) std::ungetc(next, stream);
            break;
        }
    }
    line[count] = '\0';
}

void read_content_line(std::FILE* stream, char* line) {
    do {
        read_header_line(stream, line);
    } while (line[0] == '#');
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

Image* load_netpbm(const char* base, std::uint64_t max_sample_bytes, FileId* loaded) {
    if (base == nullptr) return nullptr;
    std::FILE* stream = nullptr;
    std::int32_t kind = 0;
    for (const KindForm& form : forms) {
        stream = open_netpbm(base, form.extension, form.magic);
        if (stream != nullptr) {
            kind = form.kind;
            break;
        }
    }
    if (stream == nullptr) return nullptr;

    char line[header_line_size];
    unsigned width = 0;
    unsigned height = 0;
    read_content_line(stream, line);
    if (std::sscanf(line, "%u %u", &width, &height) != 2) {
        std::fclose(stream);
        return nullptr;
    }
    read_content_line(stream, line);

    // Refused before any allocation, so that no header can make the loader
    // reserve and fill more memory than its caller would ever accept.
    if (claimed_bytes(width, height, kind) > max_sample_bytes) {
        std::fclose(stream);
        return nullptr;
    }
    Image* image = new_image(width, height, kind);
    if (image == nullptr) {
        std::fclose(stream);
        return nullptr;
    }
    read_samples(stream, *image);
    const bool known = loaded == nullptr || stream_file_id(stream, *loaded);
    std::fclose(stream);
    if (!known) {
        free_image(image);
        return nullptr;
    }
    return image;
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

void save_netpbm(const char* base, const Image* image) {
    if (image == nullptr || base == nullptr) return;
    char* name = netpbm_name(base, image->kind);
    if (name == nullptr) return;
    Output output;
    const bool opened = open_output(name, output);
    heap_release(name);
    if (!opened || !begin_output(output)) return;
    // A picture that cannot be written whole is skipped; close_output has
    // then left the old file as it was.
    (void)close_output(output, write_netpbm(output.stream, *image));
}

}  // namespace vicfit
