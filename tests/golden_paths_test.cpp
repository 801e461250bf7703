// SPDX-License-Identifier: MIT
// The sample conversions through every search path, in process: the program
// file, the preview and the standard-error text must be the expected bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "driver/run.hpp"
#include "support/files.hpp"

namespace vicfit {
namespace {

using testing::data_path;
using testing::read_file;
using testing::ScratchDir;

struct Case {
    const char* picture;
    SearchPath path;
    const char* path_name;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.picture << " on the " << c.path_name << " path"; }

// Runs one conversion with standard error sent to `log`; returns the status.
int convert(const Case& c, const ScratchDir& dir, const std::string& log) {
    const std::string source = data_path(c.picture);
    const std::string preview = dir.path("preview");
    const std::string program = dir.path("out.prg");
    const char* argv[] = {"vicfit", source.c_str(), preview.c_str(), program.c_str()};
    std::fflush(stderr);
    const int saved = ::dup(2);
    std::FILE* sink = std::fopen(log.c_str(), "wb");
    ::dup2(::fileno(sink), 2);
    const int status = run(4, argv, c.path);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(sink);
    return status;
}

class GoldenPath : public ::testing::TestWithParam<Case> {};

TEST_P(GoldenPath, ReproducesTheExpectedFiles) {
    const Case& c = GetParam();
    if (!search_path_available(c.path)) GTEST_SKIP() << "this CPU cannot take the " << c.path_name << " path";
    ScratchDir dir;
    const std::string log = dir.path("stderr");
    ASSERT_EQ(convert(c, dir, log), 0);
    const std::string name = c.picture;
    EXPECT_TRUE(read_file(dir.path("out.prg")) == read_file(data_path(name + ".expected.prg")));
    EXPECT_TRUE(read_file(dir.path("preview.ppm")) == read_file(data_path(name + ".expected-preview.ppm")));
    EXPECT_TRUE(read_file(log) == read_file(data_path(name + ".expected.stderr")));
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const char* picture : {"black", "chelsea", "gradient", "mosaic1", "noise7", "rocket"}) {
        all.push_back({picture, SearchPath::portable, "portable"});
        all.push_back({picture, SearchPath::avx2, "avx2"});
        all.push_back({picture, SearchPath::avx512, "avx512"});
    }
    // The plain path is tied to the others cell by cell; one whole picture
    // shows that it still runs end to end.
    all.push_back({"mosaic1", SearchPath::plain, "plain"});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Samples, GoldenPath, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.picture) + "_" + info.param.path_name;
                         });

}  // namespace
}  // namespace vicfit
