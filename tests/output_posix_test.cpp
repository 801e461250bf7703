// SPDX-License-Identifier: MIT
// The POSIX output layer in-process, where a run cannot show it: the old
// file's extended attributes when memory runs out while they are copied.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/xattr.h>

#include "platform/output.hpp"
#include "support/counting_heap.hpp"
#include "support/files.hpp"

namespace vicfit {
namespace {

using testing::live_blocks;
using testing::read_file;
using testing::ScratchDir;

// Writes `text` to the output begun already and closes it.
bool write_whole_begun(Output& output, const std::string& text) {
    const bool written = std::fputs(text.c_str(), output.stream) >= 0;
    return close_output(output, written);
}

// The old file's attributes cannot be read whole when memory runs out:
// each allocation of the layer fails in turn, and then the output is not
// begun and the old file stands as it was, or it is written whole with its
// extended attributes, never without them.
TEST(Output, KeepsTheAttributesOrFailsWhenMemoryRunsOut) {
    ScratchDir dir;
    const std::string old = dir.path("old");
    testing::write_file(old, "old");
    if (::setxattr(old.c_str(), "user.vicfit-note", "kept", 4, 0) != 0)
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    const std::size_t before = live_blocks();
    bool written = false;
    for (long k = 0; !written && k < 100; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        Output output;
        ASSERT_TRUE(open_output(old.c_str(), output));
        testing::fail_allocation(k);
        const bool begun = begin_output(output);
        testing::fail_allocation(-1);
        written = begun && write_whole_begun(output, "new");
        char note[16] = {};
        EXPECT_EQ(::getxattr(old.c_str(), "user.vicfit-note", note, sizeof note), 4);
        EXPECT_EQ(read_file(old), written ? "new" : "old");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.root), {}), 1) << "a temporary is left";
        EXPECT_EQ(live_blocks(), before);
    }
    EXPECT_TRUE(written);
}

}  // namespace
}  // namespace vicfit
