// SPDX-License-Identifier: MIT
// The POSIX output layer in-process, where a run of the converter would
// only add a conversion: the old file's extended attributes when memory
// runs out while they are copied; what a replaced file keeps and what a
// temporary grants while it is written; append-only folders and drop boxes;
// signals held, ignored and caught; the order of the syncs; names at the
// limits of a file system and of a chain of links; runs side by side on the
// same names; the process's own descriptors, leases, and FAT and encfs
// through FUSE. Each output is written in a child process, which may change
// its user, limits and signals, be traced and be killed, and whose layer
// holds what it last wrote for itself alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <ostream>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "platform/output.hpp"
#include "support/case_name.hpp"
#include "support/child_posix.hpp"
#include "support/counting_heap.hpp"
#include "support/files.hpp"
#include "support/fuse_posix.hpp"

namespace vicfit {
namespace {

using testing::case_name;
using testing::live_blocks;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

namespace fs = std::filesystem;

// Writes `text` to the output begun already and closes it.
bool write_whole_begun(Output& output, const std::string& text) {
    const bool written = std::fputs(text.c_str(), output.stream) >= 0;
    return close_output(output, written);
}

// Writes `text` to the output `name` in `pieces` writes of the system's
// (the stream flushed after each), keeping `keep`: the result of
// close_output, false when the output cannot be opened or begun.
bool write_named(const std::string& name, const std::string& text, const FileId* keep = nullptr, int pieces = 1) {
    Output output;
    if (!open_output(name.c_str(), output) || !begin_output(output)) return false;
    bool written = true;
    const std::size_t piece = text.size() / static_cast<std::size_t>(pieces) + 1;
    for (std::size_t at = 0; at < text.size(); at += piece)
        written = std::fputs(text.substr(at, piece).c_str(), output.stream) >= 0 && std::fflush(output.stream) == 0 &&
                  written;
    return close_output(output, written, keep);
}

// The status a child gives back for `ok`.
int status_of(bool ok) { return ok ? 0 : 1; }

// The names in `folder`.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

mode_t mode_of(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The names the system numbers renames and syncs by, where it has them.
const std::set<long> rename_calls = {
    SYS_renameat,
#ifdef SYS_renameat2
    SYS_renameat2,
#endif
#ifdef SYS_rename
    SYS_rename,
#endif
};

// Whether the rename call `call` takes the old name as its first argument
// (rename), not after a folder (renameat, renameat2).
bool renames_from_first(long call) {
#ifdef SYS_rename
    return call == SYS_rename;
#else
    (void)call;
    return false;
#endif
}

// The old file's attributes cannot be read whole when memory runs out:
// each allocation of the layer fails in turn, and then the output is not
// begun or not written and the old file stands as it was, or it is written
// whole with its extended attributes, never without them.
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
        written = begun && write_whole_begun(output, "new");
        testing::fail_allocation(-1);
        char note[16] = {};
        EXPECT_EQ(::getxattr(old.c_str(), "user.vicfit-note", note, sizeof note), 4);
        EXPECT_EQ(read_file(old), written ? "new" : "old");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.root), {}), 1) << "a temporary is left";
        EXPECT_EQ(live_blocks(), before);
    }
    EXPECT_TRUE(written);
}

// ---- What a replaced file keeps ------------------------------------------

// An old file "sub/program" and how it is replaced: its permission bits,
// with it owned by `nobody` and replaced by that user, as its owner; with a
// file capability, replaced by root; in a folder with a default ACL.
struct KeptCase {
    const char* name;
    mode_t mode;
    bool by_owner;       // owned by nobody and replaced as nobody, else as root
    bool capability;     // the old file has security.capability
    bool default_acl;    // its folder has a default ACL, and the file none
};

void PrintTo(const KeptCase& c, std::ostream* out) { *out << c.name; }

class KeptAttributesTest : public ::testing::TestWithParam<KeptCase> {};

// A file capability (CAP_NET_RAW permitted and effective) as the kernel
// stores it: version 2, little-endian.
const std::string capability{"\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20};

// What cp -p keeps is kept: the bits a write clears are set after the last
// write, and the ACL the folder gives a new file is taken away again from
// a file that had none.
TEST_P(KeptAttributesTest, ReplacedFileKeepsWhatCpKeeps) {
    const KeptCase& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "another owner and file capabilities need root";
    ScratchDir dir;
    const std::string sub = dir.path("sub");
    const std::string program = dir.path("sub/program");
    fs::create_directory(sub);
    write_file(program, "old");
    if (c.default_acl &&
        std::system(("setfacl -d -m u:65534:rwx,g::r-x,o::-,m::rwx '" + sub + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "setfacl is missing or this file system keeps no ACLs";
    if (c.by_owner) {
        ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(program.c_str(), c.mode), 0);
    if (c.capability &&
        ::setxattr(program.c_str(), "security.capability", capability.data(), capability.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no file capabilities";
    const auto replace = [&program] { return status_of(write_named(program, "new")); };
    EXPECT_EQ(c.by_owner ? testing::run_child_as_nobody(replace) : testing::run_child(replace), 0);
    EXPECT_EQ(read_file(program), "new");
    EXPECT_EQ(mode_of(program), c.mode);
    if (c.capability) {
        char value[64] = {};
        const ssize_t length = ::getxattr(program.c_str(), "security.capability", value, sizeof value);
        EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(length, 0))), capability);
    }
    if (c.default_acl) {
        EXPECT_EQ(::getxattr(program.c_str(), "system.posix_acl_access", nullptr, 0), -1) << "an ACL is left";
        EXPECT_EQ(errno, ENODATA);
    }
    EXPECT_EQ(names_in(sub), std::set<std::string>{"program"});
}

INSTANTIATE_TEST_SUITE_P(
    Output, KeptAttributesTest,
    ::testing::Values(KeptCase{"set-user-ID 4755 by its owner", 04755, true, false, false},
                      KeptCase{"set-group-ID 2755 by its owner", 02755, true, false, false},
                      KeptCase{"both 6755 by its owner", 06755, true, false, false},
                      KeptCase{"set-user-ID without execute 4644 by its owner", 04644, true, false, false},
                      KeptCase{"file capability by root", 0755, false, true, false},
                      KeptCase{"no ACL in a folder with a default ACL", 0640, false, false, true}),
    case_name<KeptCase>);

// ---- What a temporary grants while it is written ---------------------------

struct GrantCase {
    const char* name;
    bool replaced;  // an old file of mode 0666 is replaced, else the name is new
};

void PrintTo(const GrantCase& c, std::ostream* out) { *out << c.name; }

class TemporaryGrantTest : public ::testing::TestWithParam<GrantCase> {};

// Under umask 0 a new file gets mode 0666, and the file replaced has it:
// the temporary, all the same, is its owner's alone from its creation to
// its last write. The writer is stopped after each of its opens and
// writes, and each time `nobody` tries to open the temporary for reading
// and for writing: never once may it.
TEST_P(TemporaryGrantTest, NoOtherUserOpensTheTemporaryUnderUmaskZero) {
    const GrantCase& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "another user's view needs root";
    ScratchDir dir;
    const std::string out = dir.path("out");
    if (c.replaced) {
        write_file(out, "old");
        ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
    }
    int stops = 0;
    std::vector<std::string> opened;
    const int status = testing::trace_child(
        [&out] {
            ::umask(0);
            return status_of(write_named(out, std::string(20000, 'n'), nullptr, 4));
        },
        {SYS_openat, SYS_write}, [&](const testing::TraceStop&) {
            for (const std::string& name : names_in(dir.root.string())) {
                if (!name.starts_with(".out.vicfit-")) continue;
                ++stops;
                for (int flags : {O_RDONLY, O_WRONLY})
                    if (testing::nobody_may_open(dir.path(name), flags))
                        opened.push_back(name + (flags == O_RDONLY ? " read" : " written"));
            }
        });
    if (status == -1) GTEST_SKIP() << "no tracing here";
    EXPECT_EQ(status, 0);
    EXPECT_GE(stops, 4) << "the temporary is seen at its creation and at each write";
    EXPECT_EQ(opened, std::vector<std::string>{});
    EXPECT_EQ(read_file(out), std::string(20000, 'n'));
    EXPECT_EQ(mode_of(out), 0666u);
}

INSTANTIATE_TEST_SUITE_P(Output, TemporaryGrantTest,
                         ::testing::Values(GrantCase{"new name", false}, GrantCase{"replaced file of mode 0666", true}),
                         case_name<GrantCase>);

// ---- Append-only folders ----------------------------------------------------

struct AppendOnlyCase {
    const char* name;
    bool drop_box;  // a folder of mode 0733 written by nobody, else by root
};

void PrintTo(const AppendOnlyCase& c, std::ostream* out) { *out << c.name; }

class AppendOnlyTest : public ::testing::TestWithParam<AppendOnlyCase> {};

// In an append-only folder (chattr +a) no temporary is made, since none
// could be renamed or removed: an old file, longer than its new content, is
// written over from its start and cut to that content, and a new name is
// made with it. So too in a drop box that its writer may not list.
TEST_P(AppendOnlyTest, WritesInPlaceAndLeavesNoTemporary) {
    const AppendOnlyCase& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "append-only folders and another user need root";
    ScratchDir dir;
    const std::string box = dir.path("box");
    fs::create_directory(box);
    write_file(box + "/old", std::string(100, 'o'));
    if (c.drop_box) {
        ASSERT_EQ(::chown((box + "/old").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(box.c_str(), 0733), 0);
    }
    if (!testing::set_file_flags(box, FS_APPEND_FL, true)) GTEST_SKIP() << "no append-only folders here";
    const auto write_both = [&box] {
        const bool old = write_named(box + "/old", "new");
        return status_of(write_named(box + "/new", "made") && old);
    };
    const int status = c.drop_box ? testing::run_child_as_nobody(write_both) : testing::run_child(write_both);
    ASSERT_TRUE(testing::set_file_flags(box, FS_APPEND_FL, false));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(box + "/old"), "new");
    EXPECT_EQ(read_file(box + "/new"), "made");
    EXPECT_EQ(names_in(box), (std::set<std::string>{"new", "old"}));
}

INSTANTIATE_TEST_SUITE_P(Output, AppendOnlyTest,
                         ::testing::Values(AppendOnlyCase{"append-only folder", false},
                                           AppendOnlyCase{"append-only drop box of another user", true}),
                         case_name<AppendOnlyCase>);

// A signal that comes while a new name in an append-only folder is made
// (right after the system has made it) waits until its content is whole:
// the run ends by that signal, and the file holds all it was to hold.
TEST(Output, SignalAtTheCreationInAnAppendOnlyFolderWaitsForTheWholeFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "append-only folders need root";
    ScratchDir dir;
    const std::string box = dir.path("box");
    fs::create_directory(box);
    if (!testing::set_file_flags(box, FS_APPEND_FL, true)) GTEST_SKIP() << "no append-only folders here";
    const std::string content(5000, 'm');
    bool sent = false;
    const int status = testing::trace_child(
        [&] {
            guard_process();
            return status_of(write_named(box + "/new", content));
        },
        {SYS_openat}, [&](const testing::TraceStop& stop) {
            if (!sent && testing::text_at(stop.pid, stop.second) == "new") sent = ::kill(stop.pid, SIGTERM) == 0;
        });
    ASSERT_TRUE(testing::set_file_flags(box, FS_APPEND_FL, false));
    if (status == -1) GTEST_SKIP() << "no tracing here";
    EXPECT_TRUE(sent);
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_EQ(read_file(box + "/new"), content);
}

// ---- Signals and syncs --------------------------------------------------------

// A signal that the caller ignores (SIGHUP under nohup) stays ignored: sent
// while the temporary exists, it neither ends the run nor removes the
// temporary.
TEST(Output, SignalIgnoredByTheCallerStaysIgnored) {
    ScratchDir dir;
    const std::string out = dir.path("out");
    const int status = testing::run_child([&out] {
        std::signal(SIGHUP, SIG_IGN);
        guard_process();
        Output output;
        if (!open_output(out.c_str(), output) || !begin_output(output)) return 1;
        const bool head = std::fputs("head ", output.stream) >= 0;
        ::kill(::getpid(), SIGHUP);
        return status_of(write_whole_begun(output, "tail") && head);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(out), "head tail");
    EXPECT_EQ(names_in(dir.root.string()), std::set<std::string>{"out"});
}

// The temporary reaches the disk before it is renamed, and the rename
// after it, through the folder's sync.
TEST(Output, SyncsTheTemporaryBeforeTheRenameAndTheFolderAfter) {
    ScratchDir dir;
    const std::string out = dir.path("out");
    std::set<long> calls = rename_calls;
    calls.insert({SYS_fsync, SYS_fdatasync});
    std::vector<std::string> steps;
    const int status = testing::trace_child(
        [&out] { return status_of(write_named(out, "new")); }, calls, [&](const testing::TraceStop& stop) {
            if (stop.call == SYS_fsync || stop.call == SYS_fdatasync)
                steps.push_back("sync " + testing::descriptor_path(stop.pid, stop.first));
            else
                steps.push_back("rename " + testing::text_at(stop.pid, renames_from_first(stop.call) ? stop.first
                                                                                                      : stop.second));
        });
    if (status == -1) GTEST_SKIP() << "no tracing here";
    EXPECT_EQ(status, 0);
    ASSERT_EQ(steps.size(), 3u) << ::testing::PrintToString(steps);
    const std::string temporary = steps[1].substr(std::string("rename ").size());
    EXPECT_TRUE(temporary.starts_with(".out.vicfit-")) << steps[1];
    EXPECT_EQ(steps[0], "sync " + dir.path(temporary));
    EXPECT_EQ(steps[2], "sync " + dir.root.string());
}

// ---- Names at the limits --------------------------------------------------------

struct LongName {
    const char* name;
    std::string output;  // the new name
    std::size_t kept;    // how many of its bytes the temporary's name keeps
};

void PrintTo(const LongName& c, std::ostream* out) { *out << c.name; }

class LongNameTest : public ::testing::TestWithParam<LongName> {};

std::string repeated(const std::string& part, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += part;
    return text;
}

// Every name the file system takes (up to 255 bytes) is written, and its
// temporary keeps as much of it as fits with the dot and the suffix (240
// bytes), never half a character.
TEST_P(LongNameTest, TemporaryKeepsWhatFitsAndTheNameIsWritten) {
    const LongName& c = GetParam();
    ScratchDir dir;
    const std::string out = dir.path(c.output);
    std::vector<std::string> made;
    const int status = testing::trace_child([&out] { return status_of(write_named(out, "new")); }, {SYS_openat},
                                            [&](const testing::TraceStop& stop) {
                                                const std::string name = testing::text_at(stop.pid, stop.second);
                                                if (name.find(".vicfit-") != std::string::npos) made.push_back(name);
                                            });
    if (status == -1) GTEST_SKIP() << "no tracing here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(out), "new");
    EXPECT_EQ(names_in(dir.root.string()), std::set<std::string>{c.output});
    ASSERT_EQ(made.size(), 1u) << "temporaries tried: " << ::testing::PrintToString(made);
    EXPECT_EQ(made[0].substr(0, c.kept + 9), std::string(".").append(c.output, 0, c.kept).append(".vicfit-"));
    EXPECT_EQ(made[0].size(), c.kept + 15);
}

INSTANTIATE_TEST_SUITE_P(
    Output, LongNameTest,
    ::testing::Values(LongName{"240 bytes", std::string(240, 'a'), 240},
                      LongName{"241 bytes", std::string(241, 'a'), 240},
                      LongName{"254 bytes", std::string(254, 'a'), 240},
                      LongName{"255 bytes", std::string(255, 'a'), 240},
                      LongName{"e acute and 243 a and bin", std::string("\xC3\xA9").append(243, 'a').append(".bin"),
                               240},
                      LongName{"a and 81 CJK characters cut between characters",
                               std::string("a").append(repeated("\xE6\xBC\xA2", 81)), 238},
                      LongName{"60 emoji", repeated("\xF0\x9F\x98\x80", 60), 240}),
    case_name<LongName>);

// Whether open(2) makes the new file `path`, as `touch` would.
bool made_by_open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// A file system whose names are shorter than 255 bytes (encfs: 175): a name
// it takes is written, the temporary's name shortened until it fits.
TEST(Output, NamesThatEncfsTakesAreWritten) {
    if (!testing::own_mount_namespace()) GTEST_SKIP() << "no mount namespace of its own here (needs root)";
    ScratchDir dir;
    fs::create_directory(dir.path("raw"));
    fs::create_directory(dir.path("plain"));
    const testing::FuseMount mount({"encfs", "-f", "--standard", "--stdinpass", dir.path("raw"), dir.path("plain")},
                                   dir.path("plain"), "vicfit\n");
    if (!mount.ready) GTEST_SKIP() << "encfs cannot be mounted here (Debian package encfs, /dev/fuse)";
    const std::string plain = dir.path("plain/");
    ASSERT_TRUE(made_by_open(plain + std::string(175, 't'))) << "encfs takes 175 bytes";
    ASSERT_FALSE(made_by_open(plain + std::string(176, 't'))) << "and no more";
    for (std::size_t length : {175, 160, 100}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        const std::string name = std::string(length, 'n');
        EXPECT_EQ(testing::run_child([&] { return status_of(write_named(plain + name, "new")); }), 0);
        EXPECT_EQ(read_file(plain + name), "new");
    }
    EXPECT_EQ(names_in(plain), (std::set<std::string>{std::string(175, 't'), std::string(175, 'n'),
                                                      std::string(160, 'n'), std::string(100, 'n')}));
}

struct LinkChain {
    const char* name;
    int links;
    bool target_exists;
    bool written;  // as the shell writes through the chain
};

void PrintTo(const LinkChain& c, std::ostream* out) { *out << c.name; }

class LinkChainTest : public ::testing::TestWithParam<LinkChain> {};

// The chain l1 -> l2 -> ... -> target is followed as far as the kernel
// follows it for the shell's `> l1` (40 links), and no further.
TEST_P(LinkChainTest, IsFollowedAsTheKernelFollowsIt) {
    const LinkChain& c = GetParam();
    ScratchDir dir;
    for (int link = 1; link <= c.links; ++link) {
        const std::string next =
            link == c.links ? std::string("target") : std::string("l").append(std::to_string(link + 1));
        fs::create_symlink(next, dir.path(std::string("l").append(std::to_string(link))));
    }
    if (c.target_exists) write_file(dir.path("target"), "old");
    const std::string first = dir.path("l1");
    // The kernel's own answer, as the shell gets it, in a copy of the chain.
    ScratchDir shell;
    for (const auto& entry : fs::directory_iterator(dir.root))
        fs::copy(entry.path(), shell.root / entry.path().filename(), fs::copy_options::copy_symlinks);
    const int probe = ::open(shell.path("l1").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(probe >= 0, c.written) << "the kernel's limit is not 40 links";
    if (probe >= 0) ::close(probe);

    EXPECT_EQ(testing::run_child([&first] { return status_of(write_named(first, "new")); }), c.written ? 0 : 1);
    EXPECT_EQ(read_file(dir.path("target")), c.written ? "new" : c.target_exists ? "old" : "");
    EXPECT_EQ(fs::exists(dir.path("target")), c.written || c.target_exists);
    EXPECT_TRUE(fs::is_symlink(first));
}

INSTANTIATE_TEST_SUITE_P(Output, LinkChainTest,
                         ::testing::Values(LinkChain{"40 links to a new name", 40, false, true},
                                           LinkChain{"40 links to an existing file", 40, true, true},
                                           LinkChain{"41 links to a new name", 41, false, false},
                                           LinkChain{"41 links to an existing file", 41, true, false}),
                         case_name<LinkChain>);

// ---- Runs side by side -----------------------------------------------------------

// Another run replaces the preview just written and puts its own program
// file under this run's program name. A file system that gives a freed
// inode number to the next new file at once (ext4) would give that program
// file the preview's old number, were the preview not still held: the
// program file is not taken for the preview, and replaces the other's.
TEST(Output, ProgramFileOfAnotherRunIsNotTakenForThePreview) {
    ScratchDir dir;
    const std::string shown_name = dir.path("preview.ppm");
    const std::string program_name = dir.path("program");
    const int status = testing::run_child([&] {
        Output shown;
        Output program;
        if (!open_output(shown_name.c_str(), shown) || !open_output(program_name.c_str(), program)) return 2;
        if (!begin_output(shown) || !write_whole_begun(shown, "preview")) return 3;
        write_file(dir.path("theirs.ppm"), "their preview");
        ::rename(dir.path("theirs.ppm").c_str(), shown_name.c_str());
        write_file(dir.path("theirs"), "their program");
        ::rename(dir.path("theirs").c_str(), program_name.c_str());
        return status_of(begin_output(program) && std::fputs("program", program.stream) >= 0 &&
                         close_output(program, true, &shown.file));
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(program_name), "program");
    EXPECT_EQ(read_file(shown_name), "their preview");
}

struct ChangedEntry {
    const char* name;
    bool existed;  // whether the name had a file before the run
};

void PrintTo(const ChangedEntry& c, std::ostream* out) { *out << c.name; }

class ChangedEntryTest : public ::testing::TestWithParam<ChangedEntry> {};

// Another run renames its own file to the name right after this one has
// opened it (before this one looks up its entry): the name is opened again,
// and written as any name.
TEST_P(ChangedEntryTest, RenameRightAfterTheOpenIsOpenedAgain) {
    const ChangedEntry& c = GetParam();
    ScratchDir dir;
    const std::string out = dir.path("out");
    if (c.existed) write_file(out, "old");
    bool renamed = false;
    const int status = testing::trace_child([&out] { return status_of(write_named(out, "ours")); }, {SYS_openat},
                                            [&](const testing::TraceStop& stop) {
                                                if (renamed || testing::text_at(stop.pid, stop.second) != out) return;
                                                write_file(dir.path("theirs"), "theirs");
                                                renamed = ::rename(dir.path("theirs").c_str(), out.c_str()) == 0;
                                            });
    if (status == -1) GTEST_SKIP() << "no tracing here";
    EXPECT_TRUE(renamed);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(out), "ours");
    EXPECT_EQ(names_in(dir.root.string()), std::set<std::string>{"out"});
}

INSTANTIATE_TEST_SUITE_P(Output, ChangedEntryTest,
                         ::testing::Values(ChangedEntry{"existing name", true}, ChangedEntry{"new name", false}),
                         case_name<ChangedEntry>);

// ---- The process's own descriptors and other holders of a file -----------------

// A descriptor of the run's own above its soft limit on open files (`exec
// 40>>out; ulimit -n 16`) is found as any other: the output is written
// through it, appended, not replaced.
TEST(Output, OwnDescriptorAboveTheSoftLimitIsWrittenThrough) {
    ScratchDir dir;
    const std::string out = dir.path("out");
    write_file(out, "old ");
    const int status = testing::run_child([&out] {
        const int fd = ::open(out.c_str(), O_WRONLY | O_APPEND);
        rlimit limit{};
        if (fd < 0 || ::dup2(fd, 40) != 40 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        ::close(fd);
        limit.rlim_cur = 16;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        return status_of(write_named(out, "new"));
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(out), "old new");
}

// Another process holds a read lease on the output: the open waits until
// the kernel has broken the lease, as `cat >` waits, and the file is
// replaced.
TEST(Output, LeasedFileIsOpenedOnceTheLeaseIsBroken) {
    ScratchDir dir;
    const std::string out = dir.path("out");
    write_file(out, "old");
    const int lease = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lease, 0);
    sigset_t notice;
    sigemptyset(&notice);
    sigaddset(&notice, SIGIO);
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &notice, &before);
    if (::fcntl(lease, F_SETLEASE, F_RDLCK) != 0) {
        ::close(lease);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        GTEST_SKIP() << "no leases here";
    }
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(lease);
        ::_exit(status_of(write_named(out, "new")));
    }
    const timespec patience{30, 0};
    const bool broken = ::sigtimedwait(&notice, nullptr, &patience) == SIGIO;
    ::fcntl(lease, F_SETLEASE, F_UNLCK);
    ::close(lease);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    EXPECT_TRUE(broken);
    EXPECT_EQ(testing::wait_status(writer), 0);
    EXPECT_EQ(read_file(out), "new");
}

// ---- FAT through FUSE ------------------------------------------------------------

struct FatCase {
    const char* name;
    const char* old;  // a file on the file system before, or null
    int status;       // of writing the preview "same.ppm", then the program "SAME.PPM" keeping the preview
    const char* program;  // the program file's name, or null for none
};

void PrintTo(const FatCase& c, std::ostream* out) { *out << c.name; }

class FatTest : public ::testing::TestWithParam<FatCase> {};

// FAT through FUSE (fusefat) refuses chmod and chown (ENOSYS) and gives
// same.ppm, SAME.PPM and Same.ppm each an identity of its own: outputs are
// written there as the file system has them, and a new program name that
// turns out to be the preview's in another spelling does not replace the
// preview.
TEST_P(FatTest, OutputsOnFatThroughFuse) {
    const FatCase& c = GetParam();
    if (!testing::own_mount_namespace()) GTEST_SKIP() << "no mount namespace of its own here (needs root)";
    ScratchDir dir;
    const std::string image = dir.path("fat.img");
    if (std::system(("mkfs.vfat -C '" + image + "' 1024 >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "mkfs.vfat is missing (Debian package dosfstools)";
    fs::create_directory(dir.path("fat"));
    const testing::FuseMount mount({"fusefat", "-f", "-o", "rw+", image, dir.path("fat")}, dir.path("fat"));
    if (!mount.ready) GTEST_SKIP() << "fusefat cannot be mounted here (Debian package fusefat, /dev/fuse)";
    const std::string fat = dir.path("fat/");
    if (c.old != nullptr) write_file(fat + c.old, "old");
    const int status = testing::run_child([&] {
        if (c.program == nullptr) return status_of(write_named(fat + "same.ppm", "preview"));
        Output shown;
        Output program;
        if (!open_output((fat + "same.ppm").c_str(), shown) || !open_output((fat + c.program).c_str(), program))
            return 2;
        if (!begin_output(shown) || !write_whole_begun(shown, "preview")) return 3;
        return status_of(begin_output(program) && std::fputs("program", program.stream) >= 0 &&
                         close_output(program, true, &shown.file));
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(read_file(fat + "same.ppm"), "preview");
    EXPECT_EQ(names_in(fat).size(), 1u) << ::testing::PrintToString(names_in(fat));
}

INSTANTIATE_TEST_SUITE_P(
    Output, FatTest,
    ::testing::Values(FatCase{"new name", nullptr, 0, nullptr}, FatCase{"existing file", "same.ppm", 0, nullptr},
                      FatCase{"new program name the preview's in capitals", nullptr, 1, "SAME.PPM"}),
    case_name<FatCase>);

}  // namespace
}  // namespace vicfit
