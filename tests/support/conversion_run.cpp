// SPDX-License-Identifier: MIT
// The test of a conversion_run.hpp case, shared by the executables that
// instantiate it with their tables.
#include "support/conversion_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace vicfit::testing {

void PrintTo(const ConversionRun& c, std::ostream* out) { *out << c.name; }

}  // namespace vicfit::testing

namespace vicfit {
namespace {

using testing::ConversionRun;
using testing::ConversionRunTest;
using testing::data_path;
using testing::entries_under;
using testing::read_file;
using testing::run_vicfit;
using testing::ScratchDir;

// Whatever happens to the outputs, the progress text is the whole text of a
// conversion of the black picture and nothing else; every file written is
// the expected one byte for byte.
TEST_P(ConversionRunTest, StatusFilesAndProgress) {
    const ConversionRun& c = GetParam();
    ScratchDir dir;
    c.setup(dir);
    if (IsSkipped()) return;
    const std::vector<std::string> args = dir.arguments(c.args);

    // A failing run ends holding the screen image.
    const testing::Launch launch{c.status == 0 ? testing::HeldAtExit::nothing : testing::HeldAtExit::allowed,
                                 c.file_size_limit, -1, -1, -1, c.size_signal_default, false};
    const testing::Outcome outcome = run_vicfit(args, launch);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, read_file(data_path("black.expected.stderr")));
    EXPECT_EQ(entries_under(dir.root.string()), c.files);
    if (c.preview != nullptr) {
        EXPECT_TRUE(read_file(dir.path(c.preview)) == read_file(data_path("black.expected-preview.ppm")));
    }
    if (c.program != nullptr) {
        EXPECT_TRUE(read_file(dir.path(c.program)) == read_file(data_path("black.expected.prg")));
    }
    c.check(dir);
}

}  // namespace
}  // namespace vicfit
