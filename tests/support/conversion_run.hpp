// SPDX-License-Identifier: MIT
// A whole conversion through the built converter as a case of a table: what
// the scratch directory holds before the run, the arguments, and the status,
// files and progress text it must end with. conversion_run.cpp holds the test
// that runs a case, Driver/ConversionRunTest; the portable cases and the
// POSIX-only ones each instantiate it with their own table.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace vicfit::testing {

// The size of every program file, whatever the picture.
constexpr std::size_t program_file_bytes = 10610;

struct ConversionRun {
    const char* name;
    std::function<void(const ScratchDir&)> setup;
    // Arguments after the program name; "@" at the start stands for the
    // scratch directory followed by '/'. The source is the black sample
    // picture unless setup puts one into the directory.
    std::vector<std::string> args;
    int status;
    std::set<std::string> files;  // everything the directory holds afterwards
    const char* preview;          // the preview's name in the directory, or null
    const char* program;          // the program file's name in the directory, or null
    // The converter's file size limit, a full disk in miniature; none when unset.
    std::optional<std::uint64_t> file_size_limit = std::nullopt;
    // Further checks of the directory afterwards.
    std::function<void(const ScratchDir&)> check = [](const ScratchDir&) {};
    // Whether SIGXFSZ keeps its default action under the file size limit,
    // as after a shell's `ulimit -f`, instead of being ignored.
    bool size_signal_default = false;
};

// A setup that puts nothing into the directory.
inline void nothing(const ScratchDir&) {}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ConversionRun& c, std::ostream* out);

class ConversionRunTest : public ::testing::TestWithParam<ConversionRun> {};

}  // namespace vicfit::testing
