// SPDX-License-Identifier: MIT
// Binary Netpbm files in the converter's narrow, line-oriented header form:
//
//   P5 | P6 | P7          the magic alone on the first line (.pgm, .ppm, .pfm)
//   # ...                 any number of whole comment lines
//   <width> <height>      scanned with "%u %u"; the rest of the line is ignored
//   # ...
//   <maximum> ...         the maximum value N, a whole number scanned as
//                         one of the size line's; a line that does not hold
//                         one from 1 to 65535 counts as 255
//   samples               1 or 3 samples a pixel (grey, RGB), or one 4-byte
//                         word, rows top to bottom
//
// Header lines are read in pieces of at most 79 characters. A grey or RGB
// sample is one byte for N < 256 and two, most significant first, from 256,
// and is scaled to one byte as netpbm's "pamdepth 255" does: (v * 255 + N / 2)
// div N, with v at most N, which for N = 255 leaves it as it is. The words of
// a .pfm file are taken as they stand whatever N. Bytes missing at the end of
// a grey or RGB file read as 255, so a missing sample is the maximum. The
// writer puts out "%s\n%u %u\n255\n" and the samples. Files are found by
// their base name and read here; the driver opens and writes the outputs,
// and asks the platform which file a stream read. Nothing here prints
// anything.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>

#include "image/image.hpp"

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

// The stream of base.pgm, base.ppm or base.pfm, the first whose magic line
// matches, positioned after that line, with its kind in `kind`. Null when
// none matches or memory is exhausted.
[[nodiscard]] std::FILE* open_first_netpbm(const char* base, std::int32_t& kind);

// The picture of `kind` in the rest of `stream`, after its magic line.
// Returns null when the size line does not scan, the header claims more
// than `max_sample_bytes` of samples in memory (one byte a grey or RGB
// sample whatever the file's sample size, a row counting as at least 64
// bytes, so that empty rows are not free), or memory is exhausted; nothing
// stays allocated then. The stream stays open either way.
[[nodiscard]] Image* read_netpbm(std::FILE* stream, std::int32_t kind, std::uint64_t max_sample_bytes);

// Loads base.pgm, base.ppm or base.pfm, the first whose magic line matches
// (open_first_netpbm, then read_netpbm). Returns null when none matches and
// whenever read_netpbm does; the stream is closed and nothing stays
// allocated.
[[nodiscard]] Image* load_netpbm(const char* base, std::uint64_t max_sample_bytes = no_size_limit);

// The picture in the bytes of a whole Netpbm file, read exactly as
// load_netpbm reads the file whose extension its magic line names (P5 .pgm,
// P6 .ppm, P7 .pfm). Returns null when the magic line is none of those, and
// whenever load_netpbm would for the same bytes. Needs no file system.
[[nodiscard]] Image* load_netpbm_bytes(std::span<const std::uint8_t> file,
                                       std::uint64_t max_sample_bytes = no_size_limit);

// Writes the header and the samples of `image` to `stream`. False, having
// written nothing, when the kind is invalid; false when any write fails.
[[nodiscard]] bool write_netpbm(std::FILE* stream, const Image& image);

}  // namespace vicfit
