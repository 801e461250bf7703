// SPDX-License-Identifier: MIT
// The output layer in-process, where a run cannot show it: two names that
// look different beforehand but reach one file once the first is written,
// as in a case-insensitive folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "platform/output.hpp"
#include "support/counting_heap.hpp"
#include "support/files.hpp"

namespace vicfit {
namespace {

using testing::live_blocks;
using testing::read_file;
using testing::ScratchDir;

// Writes `text` to the opened output and closes it, keeping `keep`; the result of close_output.
bool write_whole(Output& output, const std::string& text, const FileId* keep = nullptr) {
    if (!begin_output(output)) return false;
    const bool written = std::fputs(text.c_str(), output.stream) >= 0;
    return close_output(output, written, keep);
}

// The program file's new name turns out to reach the preview just written
// (made here with a hard link, where a case-insensitive folder needs none;
// "later.ppm" and not "SAME.PPM", which Windows takes for one name at once):
// the program file is refused, and the preview stands as it was written.
TEST(Output, NeverReplacesTheFileItMustKeep) {
    ScratchDir dir;
    const std::size_t before = live_blocks();
    Output shown;
    Output program;
    ASSERT_TRUE(open_output(dir.path("same.ppm").c_str(), shown));
    ASSERT_TRUE(open_output(dir.path("later.ppm").c_str(), program));
    EXPECT_FALSE(same_output(shown, program));
    ASSERT_TRUE(write_whole(shown, "preview"));
    std::filesystem::create_hard_link(dir.path("same.ppm"), dir.path("later.ppm"));

    EXPECT_FALSE(write_whole(program, "program", &shown.file));
    EXPECT_EQ(read_file(dir.path("same.ppm")), "preview");
    EXPECT_EQ(read_file(dir.path("later.ppm")), "preview");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.root), {}), 2) << "a temporary is left";
    EXPECT_EQ(live_blocks(), before);
}

// Without a file to keep, the same name is replaced as any other.
TEST(Output, ReplacesANameThatReachesAnotherFile) {
    ScratchDir dir;
    Output shown;
    Output program;
    ASSERT_TRUE(open_output(dir.path("same.ppm").c_str(), shown));
    ASSERT_TRUE(open_output(dir.path("other").c_str(), program));
    ASSERT_TRUE(write_whole(shown, "preview"));
    EXPECT_TRUE(write_whole(program, "program", &shown.file));
    EXPECT_EQ(read_file(dir.path("same.ppm")), "preview");
    EXPECT_EQ(read_file(dir.path("other")), "program");
}

}  // namespace
}  // namespace vicfit
