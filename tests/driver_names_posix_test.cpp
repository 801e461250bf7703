// SPDX-License-Identifier: MIT
// The converter as a real process, refusing outputs that would destroy the
// source or each other where no path spelled out shows it: a bind mount, a
// working folder deeper than the limit on a path. POSIX only (mounts, folder
// descriptors); each run must end with status 1, print nothing on either
// stream and leave exactly the files that were there before.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace vicfit {
namespace {

using testing::data_path;
using testing::entries_under;
using testing::read_file;
using testing::run_vicfit;
using testing::ScratchDir;
using testing::write_file;

// The refused run's common checks: status 1, nothing printed.
void expect_refused(const testing::Outcome& outcome) {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
}

// One folder under two names, through a bind mount, which no resolving of
// the names' text can see: one new name in it is refused as in any folder.
TEST(DriverNames, OneNewNameThroughABindMountedFolderIsRefused) {
    if (!testing::own_mount_namespace()) GTEST_SKIP() << "no mount namespace of its own here (needs root)";
    ScratchDir dir;
    write_file(dir.path("src.ppm"), read_file(data_path("black.ppm")));
    std::filesystem::create_directory(dir.path("a"));
    std::filesystem::create_directory(dir.path("b"));
    ASSERT_EQ(::mount(dir.path("a").c_str(), dir.path("b").c_str(), nullptr, MS_BIND, nullptr), 0);
    const testing::Outcome outcome =
        run_vicfit(dir.arguments({"@src", "@a/same", "@b/same.ppm"}), testing::HeldAtExit::allowed);
    ::umount2(dir.path("b").c_str(), MNT_DETACH);
    expect_refused(outcome);
    EXPECT_EQ(entries_under(dir.root.string()), (std::set<std::string>{"src.ppm", "a/", "b/"}));
}

// An immutable source (chattr +i), which not even root may open for
// writing, named as either output: refused before any work all the same.
TEST(DriverNames, ImmutableSourceNamedAsAnOutputIsRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"@src", "@src", "@program"},
        {"@src", "@preview", "@src.ppm"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        ScratchDir dir;
        write_file(dir.path("src.ppm"), read_file(data_path("black.ppm")));
        if (!testing::set_file_flags(dir.path("src.ppm"), FS_IMMUTABLE_FL, true))
            GTEST_SKIP() << "no immutable files here (needs root and a file system that has them)";
        const testing::Outcome outcome = run_vicfit(dir.arguments(args), testing::HeldAtExit::allowed);
        ASSERT_TRUE(testing::set_file_flags(dir.path("src.ppm"), FS_IMMUTABLE_FL, false));
        expect_refused(outcome);
        EXPECT_EQ(entries_under(dir.root.string()), std::set<std::string>{"src.ppm"});
    }
}

// A chain of folders whose path is longer than the system's limit on a
// path, made and removed folder by folder; `fd` is the deepest one.
struct DeepFolder {
    explicit DeepFolder(const ScratchDir& dir) {
        levels.push_back(::open(dir.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (std::size_t length = dir.root.string().size(); length <= 2 * 4096; length += name.size() + 1) {
            if (::mkdirat(levels.back(), name.c_str(), 0755) != 0) break;
            levels.push_back(::openat(levels.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (levels.back() < 0) break;
        }
        fd = levels.back();
    }
    ~DeepFolder() {
        // Whatever a run left in the deepest folder goes first.
        if (DIR* folder = ::fdopendir(::dup(fd))) {
            while (const dirent* entry = ::readdir(folder))
                if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                    ::unlinkat(fd, entry->d_name, 0);
            ::closedir(folder);
        }
        for (std::size_t level = levels.size() - 1; level > 0; --level) {
            ::close(levels[level]);
            if (levels[level] >= 0) ::unlinkat(levels[level - 1], name.c_str(), AT_REMOVEDIR);
        }
        ::close(levels.front());
    }
    DeepFolder(const DeepFolder&) = delete;
    DeepFolder& operator=(const DeepFolder&) = delete;

    // What the deepest folder holds.
    [[nodiscard]] std::set<std::string> entries() const {
        std::set<std::string> names;
        if (DIR* folder = ::fdopendir(::dup(fd))) {
            while (const dirent* entry = ::readdir(folder))
                if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
            ::closedir(folder);
        }
        return names;
    }

    const std::string name = std::string(200, 'd');
    std::vector<int> levels;
    int fd = -1;
};

// From a working folder deeper than the limit on a path, no name can be
// resolved to a whole path; one new name spelled twice is still one.
TEST(DriverNames, OneNewNameFromAWorkingFolderPastThePathLimitIsRefused) {
    ScratchDir dir;
    write_file(dir.path("src.ppm"), read_file(data_path("black.ppm")));
    const DeepFolder deep(dir);
    ASSERT_GE(deep.fd, 0);
    ASSERT_GT(deep.levels.size() * (deep.name.size() + 1), std::size_t{4096});
    const testing::Launch launch{testing::HeldAtExit::allowed, std::nullopt, -1, -1, deep.fd, false, false};
    const testing::Outcome outcome = run_vicfit({dir.path("src"), "same", "./same.ppm"}, launch);
    expect_refused(outcome);
    EXPECT_EQ(deep.entries(), std::set<std::string>{});
}

}  // namespace
}  // namespace vicfit
