// Binary Netpbm files in the converter's narrow, line-oriented header form:
//
//   P5 | P6 | P7          the magic alone on the first line (.pgm, .ppm, .pfm)
//   # ...                 any number of whole comment lines
//   <width> <height>      scanned with "%u %u"; the rest of the line is ignored
//   # ...
//   <anything>            the maximum-value line, read and ignored
//   samples               1, 3 or 4 bytes a pixel, rows top to bottom
//
// Header lines are read in pieces of at most 79 characters. Samples missing
// at the end of a grey or RGB file read as 255. The writer puts out
// "%s\n%u %u\n255\n" and the samples, replacing the file whole or not at
// all (image/output.hpp). Nothing here prints anything.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>

#include "image/image.hpp"
#include "image/output.hpp"

namespace vicfit {

inline constexpr int header_line_size = 80;  // 79 characters and the null

// Reads one header line (or its next 79-character piece) into `line`,
// null-terminated; a line feed or the end of the file ends it.
void read_header_line(std::FILE* stream, char* line);

// Reads lines until one does not begin with '#'.
void read_content_line(std::FILE* stream, char* line);

// A new heap string `base` + `extension`, or null when memory is exhausted.
[[nodiscard]] char* join_name(const char* base, const char* extension);

// The stream positioned after the magic line of base + extension, or null
// when the file cannot be opened or its first line is not `magic`.
[[nodiscard]] std::FILE* open_netpbm(const char* base, const char* extension, const char* magic);

// A new heap string `base` + the extension of `kind`, or null for an invalid
// kind or when memory is exhausted.
[[nodiscard]] char* netpbm_name(const char* base, std::int32_t kind);

inline constexpr std::uint64_t no_size_limit = std::numeric_limits<std::uint64_t>::max();

// Loads base.pgm, base.ppm or base.pfm, the first whose magic line matches.
// Returns null when none matches, the size line does not scan, the header
// claims more than `max_sample_bytes` of samples (a row counting as at least
// 64 bytes, so that empty rows are not free), or memory is exhausted;
// the stream is closed and nothing stays allocated. A non-null `loaded`
// receives the identity of the file that was read.
[[nodiscard]] Image* load_netpbm(const char* base, std::uint64_t max_sample_bytes = no_size_limit,
                                 FileId* loaded = nullptr);

// Writes the header and the samples of `image` to `stream`. False when the
// kind is invalid or any write fails.
[[nodiscard]] bool write_netpbm(std::FILE* stream, const Image& image);

// Writes the image under base + the extension of its kind, through
// open_output: a write that fails leaves the old file, or no file, and no
// temporary. Does nothing for a null base or image or an invalid kind.
void save_netpbm(const char* base, const Image* image);

}  // namespace vicfit
