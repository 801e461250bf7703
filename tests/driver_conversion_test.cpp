// SPDX-License-Identifier: MIT
// The converter as a real process, on runs that go through a whole
// conversion on every system: outputs whose folder is missing or whose name
// is a folder, a grey source passed over for the colour one, the progress
// text, and sources that end early or have 16-bit samples. The cases that
// rest on POSIX are in driver_conversion_posix_test.cpp. Each case is a test
// of its own so that CTest can run them side by side.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/conversion_run.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace vicfit {
namespace {

using testing::case_name;
using testing::ConversionRun;
using testing::ConversionRunTest;
using testing::data_path;
using testing::finish;
using testing::nothing;
using testing::program_file_bytes;
using testing::read_file;
using testing::run_vicfit;
using testing::ScratchDir;
using testing::start_vicfit;
using testing::write_file;

std::function<void(const ScratchDir&)> directory(const std::string& name) {
    return [name](const ScratchDir& dir) { std::filesystem::create_directory(dir.path(name)); };
}

std::vector<ConversionRun> conversion_runs() {
    const std::string black = data_path("black");
    return {
        {"program file name used unchanged", nothing, {black, "@out", "@out"}, 0, {"out", "out.ppm"}, "out.ppm",
         "out"},
        {"preview directory missing", nothing, {black, "@missing/preview", "@program"}, 0, {"program"}, nullptr,
         "program"},
        {"preview name is a directory", directory("preview.ppm"), {black, "@preview", "@program"}, 0,
         {"preview.ppm/", "program"}, nullptr, "program"},
        {"program file directory missing", nothing, {black, "@preview", "@missing/program"}, 1, {"preview.ppm"},
         "preview.ppm", nullptr},
        {"program file name is a directory", directory("program"), {black, "@preview", "@program"}, 1,
         {"preview.ppm", "program/"}, "preview.ppm", nullptr},
        // Two folders may each hold an output of the same final name.
        {"same final name in two folders",
         [](const ScratchDir& dir) {
             std::filesystem::create_directory(dir.path("a"));
             std::filesystem::create_directory(dir.path("b"));
         },
         {black, "@a/out", "@b/out.ppm"}, 0, {"a/", "a/out.ppm", "b/", "b/out.ppm"}, "a/out.ppm", "b/out.ppm"},
        {"directory under the grey name is passed over",
         [](const ScratchDir& dir) {
             std::filesystem::create_directory(dir.path("src.pgm"));
             write_file(dir.path("src.ppm"), read_file(data_path("black.ppm")));
         },
         {"@src", "@preview", "@program"}, 0, {"src.pgm/", "src.ppm", "preview.ppm", "program"}, "preview.ppm",
         "program"},
    };
}

INSTANTIATE_TEST_SUITE_P(Driver, ConversionRunTest, ::testing::ValuesIn(conversion_runs()), case_name<ConversionRun>);

// A source that may not be written, named as an output: the name still
// reaches the source, and the run is refused before any work, with nothing
// printed and nothing written, as when the source could be written.
TEST(DriverReadOnlySource, NamedAsAnOutputIsRefusedBeforeAnyWork) {
    const std::vector<std::vector<std::string>> cases = {
        {"@src", "@src", "@program"},
        {"@src", "@preview", "@src.ppm"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        ScratchDir dir;
        const std::string source = read_file(data_path("black.ppm"));
        write_file(dir.path("src.ppm"), source);
        const auto writable = std::filesystem::status(dir.path("src.ppm")).permissions();
        std::filesystem::permissions(dir.path("src.ppm"), std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::group_read |
                                                              std::filesystem::perms::others_read);
        const testing::Outcome outcome = run_vicfit(dir.arguments(args), testing::HeldAtExit::allowed);
        std::filesystem::permissions(dir.path("src.ppm"), writable);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(testing::entries_under(dir.root.string()), std::set<std::string>{"src.ppm"});
        EXPECT_TRUE(read_file(dir.path("src.ppm")) == source);
    }
}

// A line of the colour search: "bck=%d, brd=%d, aux=%d; error=%f" with the
// colours in their ranges, exactly as that format prints its numbers.
bool is_improvement_line(const std::string& line) {
    int bck = -1, brd = -1, aux = -1;
    double error = -1;
    if (std::sscanf(line.c_str(), "bck=%d, brd=%d, aux=%d; error=%lf", &bck, &brd, &aux, &error) != 4) return false;
    if (bck < 0 || bck > 15 || brd < 0 || brd > 7 || aux < 0 || aux > 15 || error < 0) return false;
    char printed[128];
    std::snprintf(printed, sizeof printed, "bck=%d, brd=%d, aux=%d; error=%f", bck, brd, aux, error);
    return line == printed;
}

std::string line_message(int y) {
    char printed[32];
    std::snprintf(printed, sizeof printed, "Line %d ...", y);
    return printed;
}

// The progress text of a picture whose search improves more than once:
// "Starting ...", one or more lines of the colour search, then one line for
// each picture line from 0 to 415, and nothing else.
TEST(DriverProgress, StartThenSearchThenEveryLineInOrder) {
    ScratchDir dir;
    const testing::Outcome outcome = run_vicfit({data_path("chelsea"), dir.path("preview"), dir.path("program")});
    ASSERT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");

    std::istringstream text(outcome.err);
    std::string line;
    ASSERT_TRUE(std::getline(text, line));
    EXPECT_EQ(line, "Starting ...");
    int improvements = 0;
    while (std::getline(text, line) && is_improvement_line(line)) ++improvements;
    EXPECT_GE(improvements, 1);
    for (int y = 0; y < 416; ++y) {
        EXPECT_EQ(line, line_message(y));
        if (!std::getline(text, line)) {
            EXPECT_EQ(y, 415) << "the text ends early";
            break;
        }
    }
    EXPECT_TRUE(text.eof()) << "more after the last line: " << line;
    EXPECT_EQ(outcome.err.back(), '\n');

    EXPECT_EQ(read_file(dir.path("program")).size(), program_file_bytes);
    EXPECT_EQ(read_file(dir.path("preview.ppm")).substr(0, 15), "P6\n192 416\n255\n");
}

// Converts SOURCE.ppm and OTHER.ppm of the directory side by side and expects
// the same run of each: status 0, the same progress text, the same files.
void expect_same_conversion(const ScratchDir& dir, const std::string& source, const std::string& other) {
    testing::Process first = start_vicfit({dir.path(source), dir.path(source + "-preview"), dir.path(source + ".prg")});
    testing::Process second = start_vicfit({dir.path(other), dir.path(other + "-preview"), dir.path(other + ".prg")});
    const testing::Outcome from_first = finish(first);
    const testing::Outcome from_second = finish(second);
    EXPECT_EQ(from_first.status, 0);
    EXPECT_EQ(from_second.status, 0);
    EXPECT_EQ(from_first.err, from_second.err);
    EXPECT_EQ(read_file(dir.path(source + ".prg")).size(), program_file_bytes);
    EXPECT_TRUE(read_file(dir.path(source + ".prg")) == read_file(dir.path(other + ".prg")));
    EXPECT_TRUE(read_file(dir.path(source + "-preview.ppm")) == read_file(dir.path(other + "-preview.ppm")));
}

// A source that ends early reads as if every missing byte were 255, so it
// converts exactly like the same picture padded with white.
TEST(DriverTruncatedSource, ConvertsLikeThePictureFilledWithWhite) {
    const std::string whole = read_file(data_path("chelsea.ppm"));
    const std::string head = "P6\n192 416\n255\n";
    ASSERT_EQ(whole.substr(0, head.size()), head);
    const std::size_t kept = head.size() + 192 * 3 * 200 + 100;  // stops inside line 200
    ScratchDir dir;
    write_file(dir.path("cut.ppm"), whole.substr(0, kept));
    write_file(dir.path("padded.ppm"), whole.substr(0, kept) + std::string(whole.size() - kept, '\xff'));
    expect_same_conversion(dir, "cut", "padded");
}

// A 16-bit copy of a picture, every sample 257 times the 8-bit one, reads as
// that picture and converts to the same bytes.
TEST(DriverSixteenBitSource, ConvertsLikeTheEightBitPicture) {
    const std::string whole = read_file(data_path("chelsea.ppm"));
    const std::string head = "P6\n192 416\n255\n";
    ASSERT_EQ(whole.substr(0, head.size()), head);
    std::string wide = "P6\n192 416\n65535\n";
    for (std::size_t at = head.size(); at < whole.size(); ++at) wide.append(2, whole[at]);
    ScratchDir dir;
    write_file(dir.path("narrow.ppm"), whole);
    write_file(dir.path("wide.ppm"), wide);
    expect_same_conversion(dir, "wide", "narrow");
    EXPECT_TRUE(read_file(dir.path("wide.prg")) == read_file(data_path("chelsea.expected.prg")));
}

// A header that ends after the size line is a picture of nothing but
// missing bytes: all white, and accepted.
TEST(DriverTruncatedSource, HeaderAloneConvertsAsWhite) {
    ScratchDir dir;
    write_file(dir.path("cut.ppm"), "P6\n192 416");
    write_file(dir.path("white.ppm"), "P6\n192 416\n255\n" + std::string(192 * 416 * 3, '\xff'));
    expect_same_conversion(dir, "cut", "white");
}

}  // namespace
}  // namespace vicfit
