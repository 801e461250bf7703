// SPDX-License-Identifier: MIT
// The converter as a real process, on every run that must fail before any
// conversion work: wrong argument counts, sources that do not load or are
// refused, hostile headers, and outputs that would destroy the source or each
// other. Each run must end with status 1, print nothing on either stream and
// leave exactly the files that were there before. (driver_names_posix_test.cpp
// has the cases where no path spelled out shows the clash.)
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace vicfit {
namespace {

using namespace std::string_literals;
using testing::entries_under;
using testing::run_vicfit;
using testing::ScratchDir;
using testing::write_file;

// A header in the converter's form followed by `sample_bytes` bytes of a
// repeating pattern.
std::string picture(const std::string& magic, const std::string& size, std::size_t sample_bytes) {
    std::string file = magic + "\n" + size + "\n255\n";
    for (std::size_t i = 0; i < sample_bytes; ++i) file += static_cast<char>(i * 7 % 251);
    return file;
}

std::string accepted_picture() { return picture("P6", "192 416", 192 * 416 * 3); }

// Bytes from a fixed linear congruential sequence, so that every run sees the
// same garbage.
std::string garbage(std::uint32_t seed, std::size_t length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes += static_cast<char>(seed >> 24);
    }
    return bytes;
}

struct FailingRun {
    const char* name;
    // Puts the source files into the scratch directory.
    std::function<void(const ScratchDir&)> setup;
    // Arguments after the program name; "@" at the start stands for the
    // scratch directory followed by '/'.
    std::vector<std::string> args;
    // Everything the directory must hold afterwards (what setup made).
    std::set<std::string> files;
    // Whether the run fails with blocks still held: the refused source picture.
    testing::HeldAtExit held = testing::HeldAtExit::nothing;
};

const std::vector<std::string> usual_args = {"@src", "@preview", "@program"};

std::function<void(const ScratchDir&)> source(const std::string& name, std::string bytes) {
    return [name, bytes](const ScratchDir& dir) { write_file(dir.path(name), bytes); };
}

std::function<void(const ScratchDir&)> directory(const std::string& name) {
    return [name](const ScratchDir& dir) { std::filesystem::create_directory(dir.path(name)); };
}

// A symbolic link `name` whose target is `to`, as spelled. Where making one
// needs a privilege that this process lacks (Windows), the case is skipped.
std::function<void(const ScratchDir&)> symlink(const std::string& name, const std::string& to) {
    return [name, to](const ScratchDir& dir) {
        std::error_code error;
        std::filesystem::create_symlink(to, dir.path(name), error);
        if (error) GTEST_SKIP() << "no symbolic link can be made here: " << error.message();
    };
}

std::function<void(const ScratchDir&)> hard_link(const std::string& name, const std::string& to) {
    return [name, to](const ScratchDir& dir) { std::filesystem::create_hard_link(dir.path(to), dir.path(name)); };
}

std::function<void(const ScratchDir&)> both(std::function<void(const ScratchDir&)> first,
                                            std::function<void(const ScratchDir&)> second) {
    return [first, second](const ScratchDir& dir) {
        first(dir);
        second(dir);
    };
}

std::vector<FailingRun> failing_runs() {
    const testing::HeldAtExit refused = testing::HeldAtExit::allowed;
    return {
        // Argument count: a valid source is present, so the count alone fails the run.
        {"no arguments", source("src.ppm", accepted_picture()), {}, {"src.ppm"}},
        {"two arguments", source("src.ppm", accepted_picture()), {"@src", "@preview"}, {"src.ppm"}},
        {"four arguments", source("src.ppm", accepted_picture()), {"@src", "@preview", "@program", "@extra"},
         {"src.ppm"}},

        // No loadable picture.
        {"nothing under the base name", [](const ScratchDir&) {}, usual_args, {}},
        {"text form magic", source("src.ppm", picture("P3", "192 416", 192 * 416 * 3)), usual_args, {"src.ppm"}},
        {"RGB picture under the word extension", source("src.pfm", accepted_picture()), usual_args, {"src.pfm"}},
        {"empty file", source("src.ppm", ""), usual_args, {"src.ppm"}},

        // Loads, but is refused.
        {"width and height swapped", source("src.ppm", picture("P6", "416 192", 192 * 416 * 3)), usual_args,
         {"src.ppm"}, refused},
        {"one line too many", source("src.ppm", picture("P6", "192 417", 192 * 417 * 3)), usual_args,
         {"src.ppm"}, refused},
        {"one column too few", source("src.ppm", picture("P6", "191 416", 191 * 416 * 3)), usual_args,
         {"src.ppm"}, refused},
        {"grey picture of the right size", source("src.pgm", picture("P5", "192 416", 192 * 416)), usual_args,
         {"src.pgm"}, refused},
        {"word picture of the right size", source("src.pfm", picture("P7", "192 416", 192 * 416 * 4)), usual_args,
         {"src.pfm"}, refused},
        {"grey picture wins over an acceptable RGB one",
         both(source("src.pgm", picture("P5", "192 416", 192 * 416)), source("src.ppm", accepted_picture())),
         usual_args, {"src.pgm", "src.ppm"}, refused},

        // Headers that claim absurd sizes: each must fail without reserving
        // or filling the memory it claims.
        {"wrapped negative width", source("src.ppm", "P6\n-192 416\n255\n"), usual_args, {"src.ppm"}},
        {"wrapped negative height", source("src.ppm", "P6\n192 -416\n255\n"), usual_args, {"src.ppm"}},
        {"overflowing digits", source("src.ppm", "P6\n99999999999999999999 416\n255\n"), usual_args, {"src.ppm"}},
        {"largest width", source("src.ppm", "P6\n4294967295 416\n255\n"), usual_args, {"src.ppm"}},
        {"largest height", source("src.ppm", "P6\n192 4294967295\n255\n"), usual_args, {"src.ppm"}},
        {"largest width and height", source("src.ppm", "P6\n4294967295 4294967295\n255\n"), usual_args,
         {"src.ppm"}},
        {"sixty thousand square", source("src.ppm", "P6\n60000 60000\n255\n"), usual_args, {"src.ppm"}},
        {"RGB row length past 32 bits", source("src.ppm", "P6\n1431655766 1\n255\n"), usual_args, {"src.ppm"}},
        {"word row length past 32 bits", source("src.pfm", "P7\n1073741824 1\n255\n"), usual_args, {"src.pfm"}},
        {"grey largest height", source("src.pgm", "P5\n1 4294967295\n255\n"), usual_args, {"src.pgm"}},
        {"empty rows, largest height", source("src.ppm", "P6\n0 4294967295\n255\n"), usual_args, {"src.ppm"}},
        {"empty rows, a hundred million", source("src.ppm", "P6\n0 100000000\n255\n"), usual_args, {"src.ppm"}},
        {"empty grey rows, a million", source("src.pgm", "P5\n0 1000000\n255\n"), usual_args, {"src.pgm"}},

        // Files cut short in the header.
        {"only the magic", source("src.ppm", "P6\n"), usual_args, {"src.ppm"}},
        {"magic without its line feed", source("src.ppm", "P6"), usual_args, {"src.ppm"}},
        {"half a magic", source("src.ppm", "P"), usual_args, {"src.ppm"}},
        {"width without height", source("src.ppm", "P6\n192"), usual_args, {"src.ppm"}},
        {"width and a blank", source("src.ppm", "P6\n192 "), usual_args, {"src.ppm"}},

        // Binary garbage where the header should go on.
        {"garbage after the magic, seed 1", source("src.ppm", "P6\n" + garbage(1, 4096)), usual_args, {"src.ppm"}},
        {"garbage after the magic, seed 2", source("src.ppm", "P6\n" + garbage(2, 65536)), usual_args,
         {"src.ppm"}},
        {"garbage with zero bytes after the magic", source("src.ppm", "P6\n\0\0\0\xff\xfe\n\0"s + garbage(3, 512)),
         usual_args, {"src.ppm"}},
        {"garbage after the grey magic", source("src.pgm", "P5\n" + garbage(4, 4096)), usual_args, {"src.pgm"}},
        {"garbage instead of a magic", source("src.ppm", garbage(5, 4096)), usual_args, {"src.ppm"}},

        // Outputs that would destroy the source or each other, however the
        // names are spelled: refused once the source is accepted.
        {"preview is the source", source("src.ppm", accepted_picture()), {"@src", "@src", "@program"}, {"src.ppm"},
         refused},
        {"preview is the source through ./", source("src.ppm", accepted_picture()), {"@src", "@./src", "@program"},
         {"src.ppm"}, refused},
        {"program file is the source", source("src.ppm", accepted_picture()), {"@src", "@preview", "@src.ppm"},
         {"src.ppm"}, refused},
        {"program file is the source through ..", both(source("src.ppm", accepted_picture()), directory("sub")),
         {"@src", "@preview", "@sub/../src.ppm"}, {"src.ppm", "sub/"}, refused},
        {"program file is a symlink to the source",
         both(source("src.ppm", accepted_picture()), symlink("program", "src.ppm")), usual_args,
         {"src.ppm", "program"}, refused},
        {"program file is a hard link to the source",
         both(source("src.ppm", accepted_picture()), hard_link("program", "src.ppm")), usual_args,
         {"src.ppm", "program"}, refused},
        {"source is a symlink and the program file its target",
         both(source("real.ppm", accepted_picture()), symlink("src.ppm", "real.ppm")),
         {"@src", "@preview", "@real.ppm"}, {"real.ppm", "src.ppm"}, refused},
        {"program file is the ppm loaded after a passed-over pgm",
         both(source("src.pgm", picture("P2", "192 416", 0)), source("src.ppm", accepted_picture())),
         {"@src", "@preview", "@src.ppm"}, {"src.pgm", "src.ppm"}, refused},
        {"preview and program file are one new name", source("src.ppm", accepted_picture()),
         {"@src", "@same", "@same.ppm"}, {"src.ppm"}, refused},
        {"preview and program file are one new name through ./ and ..",
         both(source("src.ppm", accepted_picture()), directory("sub")), {"@src", "@./same", "@sub/../same.ppm"},
         {"src.ppm", "sub/"}, refused},
        {"program file is a hard link to the preview",
         both(source("src.ppm", accepted_picture()),
              both(source("preview.ppm", "old"), hard_link("program", "preview.ppm"))),
         usual_args, {"src.ppm", "preview.ppm", "program"}, refused},
        {"program file is a dangling symlink to the preview's name",
         both(source("src.ppm", accepted_picture()), symlink("program", "preview.ppm")), usual_args,
         {"src.ppm", "program"}, refused},

        // Sources that are directories.
        {"source is a directory", directory("src.ppm"), usual_args, {"src.ppm/"}},
        {"every source name is a directory", both(directory("src.pgm"), both(directory("src.ppm"), directory("src.pfm"))),
         usual_args, {"src.pgm/", "src.ppm/", "src.pfm/"}},
    };
}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FailingRun& c, std::ostream* out) { *out << c.name; }

class FailingRunTest : public ::testing::TestWithParam<FailingRun> {};

TEST_P(FailingRunTest, EndsWithStatusOneSilentlyAndWritesNothing) {
    const FailingRun& c = GetParam();
    ScratchDir dir;
    c.setup(dir);
    if (IsSkipped()) return;
    const std::vector<std::string> args = dir.arguments(c.args);

    const testing::Outcome outcome = run_vicfit(args, c.held);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(entries_under(dir.root.string()), c.files);
}

INSTANTIATE_TEST_SUITE_P(Driver, FailingRunTest, ::testing::ValuesIn(failing_runs()), testing::case_name<FailingRun>);

}  // namespace
}  // namespace vicfit
