// SPDX-License-Identifier: MIT
// The converter as a real process, on whole conversions that rest on POSIX:
// outputs on a full device, past a file size limit (with SIGXFSZ ignored or
// at its default), through symbolic links, FIFOs, /dev/stdout, /dev/fd and
// /proc names, a closed or full standard error, permission bits, ACLs and
// extended attributes, links the kernel refuses to follow, bind mounts, names
// at the system's limit on a path, and runs killed by a signal while an
// output is being written. POSIX only; the portable conversions are in
// driver_conversion_test.cpp. Each case is a test of its own so that CTest
// can run them side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <poll.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <linux/fs.h>
#include <unistd.h>
#include <vector>

#include "support/case_name.hpp"
#include "support/conversion_run.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/trace_posix.hpp"

namespace vicfit {
namespace {

using testing::case_name;
using testing::ConversionRun;
using testing::ConversionRunTest;
using testing::data_path;
using testing::entries_under;
using testing::finish;
using testing::nothing;
using testing::program_file_bytes;
using testing::read_file;
using testing::run_vicfit;
using testing::ScratchDir;
using testing::start_vicfit;
using testing::write_file;

namespace fs = std::filesystem;

// What an output held before the run: "old " and its name.
std::string old_content(const std::string& name) { return "old " + name; }

// Files `names` with their old content and the permission bits `mode`.
std::function<void(const ScratchDir&)> old_files(std::vector<std::string> names, fs::perms mode = fs::perms(0644)) {
    return [names, mode](const ScratchDir& dir) {
        for (const std::string& name : names) {
            write_file(dir.path(name), old_content(name));
            fs::permissions(dir.path(name), mode);
        }
    };
}

std::function<void(const ScratchDir&)> kept(std::vector<std::string> names) {
    return [names](const ScratchDir& dir) {
        for (const std::string& name : names) EXPECT_EQ(read_file(dir.path(name)), old_content(name)) << name;
    };
}

// The symbolic link `name` to `to`; `made` makes a file there with old content.
std::function<void(const ScratchDir&)> link_to(const std::string& name, const std::string& to, bool made) {
    return [name, to, made](const ScratchDir& dir) {
        if (made) old_files({to})(dir);
        fs::create_symlink(to, dir.path(name));
    };
}

std::function<void(const ScratchDir&)> still_link(const std::string& name, const std::string& to) {
    return [name, to](const ScratchDir& dir) {
        ASSERT_TRUE(fs::is_symlink(dir.path(name))) << name;
        EXPECT_EQ(fs::read_symlink(dir.path(name)), to) << name;
    };
}

fs::perms mode_of(const std::string& path) { return fs::status(path).permissions(); }

// The permission bits fopen gives a new file under this process's umask,
// which the converter inherits.
fs::perms new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return fs::perms(0666 & ~mask);
}

// The access ACL of `path` as getfacl prints it, numerically and without
// its header; empty when it cannot be read.
std::string acl_of(const std::string& path) {
    std::string text;
    std::FILE* pipe = ::popen(("getfacl -cn -- '" + path + "' 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return text;
    for (int c; (c = std::fgetc(pipe)) != EOF;) text += static_cast<char>(c);
    ::pclose(pipe);
    return text;
}

// An old program file with an access ACL whose mask grants the group more
// than its own entry, an extended attribute, and (as root) another owner and
// group: everything cp -p keeps.
void old_file_with_acl(const ScratchDir& dir) {
    old_files({"program"}, fs::perms(0640))(dir);
    const std::string path = dir.path("program");
    if (std::system(("setfacl -m u:65534:rw,g::r,m::rw '" + path + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "setfacl is missing or this file system keeps no ACLs";
    if (::setxattr(path.c_str(), "user.vicfit-note", "kept", 4, 0) != 0)
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
}

void acl_kept(const ScratchDir& dir) {
    const std::string path = dir.path("program");
    EXPECT_EQ(acl_of(path), "user::rw-\nuser:65534:rw-\ngroup::r--\nmask::rw-\nother::---\n\n");
    char note[16] = {};
    EXPECT_EQ(::getxattr(path.c_str(), "user.vicfit-note", note, sizeof note), 4);
    EXPECT_STREQ(note, "kept");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    if (::geteuid() == 0) {
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
    }
}

// A folder "sub" whose default ACL gives every new file an ACL of its own.
void folder_with_default_acl(const ScratchDir& dir) {
    fs::create_directory(dir.path("sub"));
    if (std::system(("setfacl -d -m u:65534:rwx,g::r-x,o::-,m::rwx '" + dir.path("sub") + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "setfacl is missing or this file system keeps no ACLs";
}

// Both outputs in "sub" have the ACL that open(name, O_CREAT, 0666) gives a
// new file there.
void like_any_new_file(const ScratchDir& dir) {
    const std::string reference = dir.path("sub/reference");
    const int fd = ::open(reference.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string expected = acl_of(reference);
    ::unlink(reference.c_str());
    EXPECT_NE(expected.find("mask::rw-"), std::string::npos) << expected;
    EXPECT_EQ(acl_of(dir.path("sub/preview.ppm")), expected);
    EXPECT_EQ(acl_of(dir.path("sub/program")), expected);
}

// A folder "box" with an old program file in it, append-only (chattr +a).
void append_only_box(const ScratchDir& dir) {
    fs::create_directory(dir.path("box"));
    old_files({"box/program"})(dir);
    if (!testing::set_file_flags(dir.path("box"), FS_APPEND_FL, true))
        GTEST_SKIP() << "no append-only folders here (needs root and a file system that has them)";
}

// A preview that does not fit (239631 bytes) next to a program file that
// does (10610 bytes) and the progress text (5347 bytes); and a limit that
// neither output fits.
constexpr std::uint64_t preview_does_not_fit = 65536;
constexpr std::uint64_t nothing_fits = 8192;

std::vector<ConversionRun> conversion_runs() {
    const std::string black = data_path("black");
    return {
        {"program file on a full device", nothing, {black, "@preview", "/dev/full"}, 1, {"preview.ppm"},
         "preview.ppm", nullptr},
        // Outputs are replaced whole or not at all: whatever stood under the
        // name stays untouched when a write fails, and no temporary is left.
        {"program file does not fit on the disk", old_files({"preview.ppm", "program"}), {black, "@preview", "@program"},
         1, {"preview.ppm", "program"}, nullptr, nullptr, nothing_fits, kept({"preview.ppm", "program"})},
        {"preview does not fit on the disk", old_files({"preview.ppm", "program"}), {black, "@preview", "@program"}, 0,
         {"preview.ppm", "program"}, nullptr, "program", preview_does_not_fit, kept({"preview.ppm"})},
        {"program file name is a symlink", link_to("program", "real", true), {black, "@preview", "@program"}, 0,
         {"preview.ppm", "program", "real"}, "preview.ppm", "real", std::nullopt, still_link("program", "real")},
        {"preview name is a dangling symlink", link_to("preview.ppm", "shown.ppm", false),
         {black, "@preview", "@program"}, 0, {"preview.ppm", "shown.ppm", "program"}, "shown.ppm", "program",
         std::nullopt, still_link("preview.ppm", "shown.ppm")},
        {"replaced file keeps its permission bits, a new one gets fopen's", old_files({"program"}, fs::perms(0640)),
         {black, "@preview", "@program"}, 0, {"preview.ppm", "program"}, "preview.ppm", "program", std::nullopt,
         [](const ScratchDir& dir) {
             EXPECT_EQ(mode_of(dir.path("program")), fs::perms(0640));
             EXPECT_EQ(mode_of(dir.path("preview.ppm")), new_file_mode());
         }},
        // With SIGXFSZ at its default action, as a shell's `ulimit -f` leaves
        // it, a write past the limit is a failed write, not a killed run.
        {"program file past the size limit with SIGXFSZ at its default", old_files({"preview.ppm", "program"}),
         {black, "@preview", "@program"}, 1, {"preview.ppm", "program"}, nullptr, nullptr, nothing_fits,
         kept({"preview.ppm", "program"}), true},
        {"preview past the size limit with SIGXFSZ at its default", old_files({"preview.ppm", "program"}),
         {black, "@preview", "@program"}, 0, {"preview.ppm", "program"}, nullptr, "program", preview_does_not_fit,
         kept({"preview.ppm"}), true},
        // Entries of an append-only folder can be added, never renamed or
        // removed: no temporary is made there, and both outputs are written
        // in place, as cp writes them.
        {"append-only folder", append_only_box, {black, "@box/preview", "@box/program"}, 0,
         {"box/", "box/preview.ppm", "box/program"}, "box/preview.ppm", "box/program", std::nullopt,
         [](const ScratchDir& dir) { EXPECT_TRUE(testing::set_file_flags(dir.path("box"), FS_APPEND_FL, false)); }},
        {"replaced file keeps its set-group-ID bit", old_files({"program"}, fs::perms(02750)),
         {black, "@preview", "@program"}, 0, {"preview.ppm", "program"}, "preview.ppm", "program", std::nullopt,
         [](const ScratchDir& dir) { EXPECT_EQ(mode_of(dir.path("program")), fs::perms(02750)); }},
        {"replaced file keeps its ACL, extended attributes, owner and group", old_file_with_acl,
         {black, "@preview", "@program"}, 0, {"preview.ppm", "program"}, "preview.ppm", "program", std::nullopt,
         acl_kept},
        {"new files get the folder's default ACL", folder_with_default_acl, {black, "@sub/preview", "@sub/program"}, 0,
         {"sub/", "sub/preview.ppm", "sub/program"}, "sub/preview.ppm", "sub/program", std::nullopt,
         like_any_new_file},
    };
}

INSTANTIATE_TEST_SUITE_P(Driver, ConversionRunTest, ::testing::ValuesIn(conversion_runs()), case_name<ConversionRun>);

// Waits until the reader of `fifo` is `done`. Should the converter never
// have opened the FIFO, a writer coming and going lets the reader go.
void let_reader_go(const std::string& fifo, const std::atomic<bool>& done) {
    while (!done) {
        const int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) ::close(unblock);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A FIFO has no folder entry to rename over: the program file is written
// into it in place, and it stays a FIFO with no temporary beside it.
TEST(DriverOutputs, FifoProgramFileIsWrittenInPlace) {
    ScratchDir dir;
    const std::string fifo = dir.path("program");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    testing::Process run = start_vicfit({data_path("black"), dir.path("preview"), fifo});
    std::string got;
    std::atomic<bool> read_all{false};
    std::thread reader([&] {
        got = read_file(fifo);
        read_all = true;
    });
    const testing::Outcome outcome = finish(run);
    let_reader_go(fifo, read_all);
    reader.join();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(got == read_file(data_path("black.expected.prg")));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(entries_under(dir.root.string()), (std::set<std::string>{"preview.ppm", "program"}));
}

// A FIFO preview whose reader quits after a few bytes: the preview is a
// failed write, skipped as any preview that cannot be written, and the run
// goes on to write the program file.
TEST(DriverOutputs, FifoPreviewWhoseReaderQuitsIsSkipped) {
    ScratchDir dir;
    const std::string fifo = dir.path("preview.ppm");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    testing::Process run = start_vicfit({data_path("black"), dir.path("preview"), dir.path("program")});
    std::atomic<bool> quit{false};
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        char head[100];
        if (fd >= 0) {
            (void)!::read(fd, head, sizeof head);
            ::close(fd);
        }
        quit = true;
    });
    const testing::Outcome outcome = finish(run);
    let_reader_go(fifo, quit);
    reader.join();
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, read_file(data_path("black.expected.stderr")));
    EXPECT_TRUE(read_file(dir.path("program")) == read_file(data_path("black.expected.prg")));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(entries_under(dir.root.string()), (std::set<std::string>{"preview.ppm", "program"}));
}

// ---- Runs on the standard streams, as a shell sets them up -------------------

// The converter's standard output and standard error; -1 for the capture files.
struct Streams {
    int out = -1;
    int err = -1;
    bool err_closed = false;  // standard error closed instead
};

struct StreamRun {
    const char* name;
    // Opens the streams, with files in the directory where they need them.
    std::function<Streams(const ScratchDir&)> streams;
    // Arguments after the program name, "@" as above; the source is the black sample.
    std::vector<std::string> args;
    // Checks the streams and the directory afterwards, the streams still open.
    std::function<void(const ScratchDir&, const Streams&)> check;
    // Whether the expected preview is written; the converter's file size limit.
    bool preview_written = true;
    std::optional<std::uint64_t> file_size_limit = std::nullopt;
};

void PrintTo(const StreamRun& c, std::ostream* out) { *out << c.name; }

// A log with a line of its own already in it, open as `flags` ask, the way
// `> log` (O_TRUNC) or `>> log` (O_APPEND) opens it for a group of commands.
std::function<Streams(const ScratchDir&)> log_with_head(int flags) {
    return [flags](const ScratchDir& dir) {
        const int fd = ::open(dir.path("log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
        EXPECT_EQ(::write(fd, "head\n", 5), 5);
        return Streams{fd, -1};
    };
}

// After the run the shell writes its next line through the same descriptor:
// the log holds the line before, the program file and the line after.
void head_program_tail(const ScratchDir& dir, const Streams& streams) {
    EXPECT_EQ(::write(streams.out, "tail\n", 5), 5);
    std::string expected = "head\n";
    expected.append(read_file(data_path("black.expected.prg"))).append("tail\n");
    EXPECT_TRUE(read_file(dir.path("log")) == expected);
    EXPECT_EQ(entries_under(dir.root.string()), (std::set<std::string>{"log", "preview.ppm"}));
}

// Standard error into a pipe whose reader has gone before the run starts.
Streams progress_pipe_closed(const ScratchDir&) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    return Streams{-1, ends[1]};
}

void both_outputs(const ScratchDir& dir, const Streams&) {
    EXPECT_TRUE(read_file(dir.path("program")) == read_file(data_path("black.expected.prg")));
    EXPECT_EQ(entries_under(dir.root.string()), (std::set<std::string>{"preview.ppm", "program"}));
}

std::vector<StreamRun> stream_runs() {
    const std::string black = data_path("black");
    std::vector<StreamRun> runs = {
        {"program file through /dev/stdout appends to a log opened with >>", log_with_head(O_APPEND),
         {black, "@preview", "/dev/stdout"}, head_program_tail},
        {"program file through /dev/fd/1 goes between the shell's own lines", log_with_head(O_TRUNC),
         {black, "@preview", "/dev/fd/1"}, head_program_tail},
        {"program file through /proc/self/fd/1 reaches a deleted file",
         [](const ScratchDir& dir) {
             const int fd = ::open(dir.path("gone").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
             ::unlink(dir.path("gone").c_str());
             return Streams{fd, -1};
         },
         {black, "@preview", "/proc/self/fd/1"},
         [](const ScratchDir& dir, const Streams& streams) {
             std::string got(program_file_bytes + 1, '\0');
             got.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(streams.out, got.data(), got.size(), 0))));
             EXPECT_TRUE(got == read_file(data_path("black.expected.prg")));
             EXPECT_EQ(entries_under(dir.root.string()), (std::set<std::string>{"preview.ppm"}));
         }},
        {"progress into a pipe whose reader has quit", progress_pipe_closed, {black, "@preview", "@program"},
         both_outputs},
        {"progress onto a full device",
         [](const ScratchDir&) { return Streams{-1, ::open("/dev/full", O_WRONLY | O_CLOEXEC)}; },
         {black, "@preview", "@program"}, both_outputs},
        // No output may take the free number 2 and receive the progress: the
        // old preview that the size limit keeps is kept as it was.
        {"standard error closed, and the preview does not fit",
         [](const ScratchDir& dir) {
             old_files({"preview.ppm", "program"})(dir);
             return Streams{-1, -1, true};
         },
         {black, "@preview", "@program"},
         [](const ScratchDir& dir, const Streams& streams) {
             kept({"preview.ppm"})(dir);
             both_outputs(dir, streams);
         },
         false, preview_does_not_fit},
        {"program file through a link to /dev/stdout appends to a log opened with >>",
         [](const ScratchDir& dir) {
             fs::create_symlink("/dev/stdout", dir.path("out"));
             return log_with_head(O_APPEND)(dir);
         },
         {black, "@preview", "@out"},
         [](const ScratchDir& dir, const Streams& streams) {
             fs::remove(dir.path("out"));
             head_program_tail(dir, streams);
         }},
    };
    // Every spelling of standard output's name reaches the one file, and the
    // program file is appended to the log however it is spelled.
    static constexpr const char* spellings[][2] = {
        {"program file through /dev//stdout", "/dev//stdout"},
        {"program file through /dev/./stdout", "/dev/./stdout"},
        {"program file through //dev/stdout", "//dev/stdout"},
        {"program file through /proc/self/fd//1", "/proc/self/fd//1"},
        {"program file through /proc/thread-self/fd/1", "/proc/thread-self/fd/1"},
        {"program file through /dev/fd/./1", "/dev/fd/./1"},
    };
    for (const auto& [name, spelled] : spellings)
        runs.push_back({name, log_with_head(O_APPEND), {black, "@preview", spelled}, head_program_tail});
    return runs;
}

class StreamRunTest : public ::testing::TestWithParam<StreamRun> {};

// Whatever the streams are, the run ends with status 0, not by a signal,
// and the preview is the expected one.
TEST_P(StreamRunTest, WritesThroughTheStreamsAsTheyStand) {
    const StreamRun& c = GetParam();
    ScratchDir dir;
    const Streams streams = c.streams(dir);
    const std::vector<std::string> args = dir.arguments(c.args);
    const testing::Outcome outcome = run_vicfit(args, testing::Launch{testing::HeldAtExit::nothing, c.file_size_limit,
                                                                      streams.err, streams.out, -1, false,
                                                                      streams.err_closed});
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 0);
    if (c.preview_written) {
        EXPECT_TRUE(read_file(dir.path("preview.ppm")) == read_file(data_path("black.expected-preview.ppm")));
    }
    c.check(dir, streams);
    for (int fd : {streams.out, streams.err})
        if (fd >= 0) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Driver, StreamRunTest, ::testing::ValuesIn(stream_runs()), case_name<StreamRun>);

// ---- Which file a name reaches: the kernel decides -------------------------

// fs.protected_symlinks set to 1 while the object lives, then put back.
struct ProtectedSymlinks {
    static constexpr const char* setting = "/proc/sys/fs/protected_symlinks";
    ProtectedSymlinks() : before(read_file(setting)) {
        if (before.empty()) return;
        std::FILE* file = std::fopen(setting, "w");
        set = file != nullptr && std::fputs("1\n", file) >= 0;
        if (file != nullptr) set = std::fclose(file) == 0 && set;
    }
    ~ProtectedSymlinks() {
        if (!set) return;
        std::FILE* file = std::fopen(setting, "w");
        if (file == nullptr) return;
        std::fputs(before.c_str(), file);
        std::fclose(file);
    }
    ProtectedSymlinks(const ProtectedSymlinks&) = delete;
    ProtectedSymlinks& operator=(const ProtectedSymlinks&) = delete;
    std::string before;
    bool set = false;
};

struct PlantedLink {
    const char* name;
    const char* link;    // the planted link in the sticky folder
    const char* victim;  // the file it points to
    std::vector<std::string> args;
    int status;
    const char* written;  // the other output, written as usual
};

// Another user plants a link to a root-owned file in a sticky, world-writable
// folder. With fs.protected_symlinks=1 the kernel refuses to follow it for
// anyone but its owner and the folder's, as `cp x link` is refused, and so
// is the converter: the victim stays as it was. One test for the cases, which
// run one after the other, since the setting is the whole system's.
TEST(DriverOutputs, PlantedLinkIsNotFollowedWhereTheKernelRefuses) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting a link of another user needs root";
    const std::vector<PlantedLink> cases = {
        {"planted link as the program file", "sticky/out.prg", "important",
         {data_path("black"), "@preview", "@sticky/out.prg"}, 1, "preview.ppm"},
        {"planted link as the preview", "sticky/shown.ppm", "important.ppm",
         {data_path("black"), "@sticky/shown", "@program"}, 0, "program"},
    };
    for (const PlantedLink& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        fs::create_directory(dir.path("sticky"));
        fs::permissions(dir.path("sticky"), fs::perms(01777));
        old_files({c.victim})(dir);
        fs::create_symlink(std::string("../") + c.victim, dir.path(c.link));
        ASSERT_EQ(::lchown(dir.path(c.link).c_str(), 65534, 65534), 0);
        testing::Outcome outcome;
        {
            const ProtectedSymlinks protect;
            if (!protect.set) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
            const std::string cp = "cp '" + data_path("black.ppm") + "' '" + dir.path(c.link) + "' 2>/dev/null";
            ASSERT_NE(std::system(cp.c_str()), 0) << "the kernel followed the planted link for cp";
            const testing::HeldAtExit held =
                c.status == 0 ? testing::HeldAtExit::nothing : testing::HeldAtExit::allowed;
            outcome = run_vicfit(dir.arguments(c.args), held);
        }
        EXPECT_EQ(outcome.status, c.status);
        kept({c.victim})(dir);
        EXPECT_TRUE(fs::is_symlink(dir.path(c.link)));
        EXPECT_EQ(entries_under(dir.root.string()), (std::set<std::string>{"sticky/", c.link, c.victim, c.written}));
    }
}

// The system calls that set a file's owner, permission bits and extended
// attributes, and those by which the C library looks a path up (stat), as
// this system numbers them.
const std::set<long> attribute_calls = {
    SYS_fchown, SYS_fchmod, SYS_fsetxattr, SYS_fremovexattr,
#ifdef SYS_fchown32
    SYS_fchown32,
#endif
};
const std::set<long> lookup_calls = {
#ifdef SYS_newfstatat
    SYS_newfstatat,
#endif
#ifdef SYS_fstatat64
    SYS_fstatat64,
#endif
#ifdef SYS_statx
    SYS_statx,
#endif
};

// Whether `nobody` (uid and gid 65534, group nogroup) may open `path` for
// writing.
bool nobody_may_write(const std::string& path) { return testing::nobody_may_open(path, O_WRONLY); }

// The old program file belongs to root and the group nogroup, whose ACL
// shuts that group out (g::---) while its mask grants rw to a named user.
// The converter is stopped after every call that sets the temporary's owner,
// permission bits or attributes, and at each stop `nobody`, of that group,
// tries to open the temporary for writing, as an attacker watching the
// folder would: never once may it.
TEST(DriverOutputs, TemporaryNeverGrantsTheShutOutGroupAnything) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's view needs root";
    ScratchDir dir;
    old_files({"program"}, fs::perms(0660))(dir);
    const std::string program = dir.path("program");
    ASSERT_EQ(::chown(program.c_str(), 0, 65534), 0);
    if (std::system(("setfacl -m u:daemon:rw,g::---,m::rw,o::--- '" + program + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "setfacl is missing or this file system keeps no ACLs";
    const std::string acl = acl_of(program);
    ASSERT_FALSE(nobody_may_write(program));
    int stops = 0;
    std::vector<std::string> writable;
    const int status = testing::run_traced(
        {data_path("black"), dir.path("preview"), program}, attribute_calls,
        [&](const testing::TraceStop&) {
            for (const auto& entry : fs::directory_iterator(dir.root)) {
                const std::string name = entry.path().filename().string();
                if (!name.starts_with(".program.vicfit-")) continue;
                ++stops;
                if (nobody_may_write(entry.path().string())) writable.push_back(std::to_string(stops));
            }
        });
    if (status == -1) GTEST_SKIP() << "the converter cannot be traced here";
    EXPECT_EQ(status, 0);
    EXPECT_GE(stops, 3) << "the owner, the ACL and the permission bits are each set";
    EXPECT_EQ(writable, std::vector<std::string>{}) << "the stops at which nobody could write the temporary";
    EXPECT_EQ(acl_of(program), acl);
    EXPECT_FALSE(nobody_may_write(program));
    EXPECT_TRUE(read_file(program) == read_file(data_path("black.expected.prg")));
}

// Another process adds an attribute to the old file between the
// converter's query of the size of its list of attributes and the read of
// that list, which then fails with ERANGE: the list is read again, and the
// new file keeps the ACL, the attributes and the one added.
TEST(DriverOutputs, AttributeListThatGrowsWhileReadIsReadAgain) {
    ScratchDir dir;
    old_file_with_acl(dir);
    if (IsSkipped()) return;
    const std::string program = dir.path("program");
    const std::string added = "user.vicfit-added-while-the-list-was-read";
    bool added_once = false;
    const int status =
        testing::run_traced({data_path("black"), dir.path("preview"), program}, {SYS_flistxattr}, [&](const testing::TraceStop&) {
            if (!added_once) added_once = ::setxattr(program.c_str(), added.c_str(), "late", 4, 0) == 0;
        });
    if (status == -1) GTEST_SKIP() << "the converter cannot be traced here";
    EXPECT_TRUE(added_once);
    EXPECT_EQ(status, 0);
    acl_kept(dir);
    char value[16] = {};
    EXPECT_EQ(::getxattr(program.c_str(), added.c_str(), value, sizeof value), 4);
    EXPECT_TRUE(read_file(program) == read_file(data_path("black.expected.prg")));
}

// A drop box: a folder that others may write into but not list (mode 0733),
// where cp works for them; the converter, run as `nobody`, writes both
// outputs there. It reads a copy of the sample, which `nobody` may not reach
// where the clone is.
TEST(DriverOutputs, DropBoxFolderIsWrittenByAnotherUser) {
    ScratchDir dir;
    fs::copy_file(data_path("black.ppm"), dir.path("black.ppm"));
    fs::create_directory(dir.path("box"));
    fs::permissions(dir.path("box"), fs::perms(0733));
    const int status = testing::run_as_nobody({dir.path("black"), dir.path("box/preview"), dir.path("box/program")});
    if (status == -1) GTEST_SKIP() << "another user's run needs root";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(read_file(dir.path("box/preview.ppm")) == read_file(data_path("black.expected-preview.ppm")));
    EXPECT_TRUE(read_file(dir.path("box/program")) == read_file(data_path("black.expected.prg")));
    EXPECT_EQ(entries_under(dir.root.string()),
              (std::set<std::string>{"black.ppm", "box/", "box/preview.ppm", "box/program"}));
}

// The same planted link, planted at the worst instant: right after the
// converter's own look-up of the new name found nothing there, before it
// follows the name. The kernel would refuse the link; so does the
// converter: status 1, and nothing is made where the link points.
TEST(DriverOutputs, LinkPlantedAfterTheLookUpIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting a link of another user needs root";
    ScratchDir dir;
    fs::create_directory(dir.path("sticky"));
    fs::permissions(dir.path("sticky"), fs::perms(01777));
    fs::create_directory(dir.path("secret"));
    fs::permissions(dir.path("secret"), fs::perms(0700));
    const std::string link = dir.path("sticky/out.prg");
    bool planted = false;
    int status = -1;
    {
        const ProtectedSymlinks protect;
        if (!protect.set) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
        status = testing::run_traced({data_path("black"), dir.path("preview"), link}, lookup_calls,
                                     [&](const testing::TraceStop& stop) {
                                         if (planted || testing::text_at(stop.pid, stop.second) != link) return;
                                         fs::create_symlink(dir.path("secret/planted"), link);
                                         planted = ::lchown(link.c_str(), 65534, 65534) == 0;
                                     });
    }
    if (status == -1) GTEST_SKIP() << "the converter cannot be traced here";
    if (!planted) GTEST_SKIP() << "the converter's look-up of the name was not seen";
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(fs::exists(dir.path("secret/planted")));
    EXPECT_EQ(entries_under(dir.root.string()), (std::set<std::string>{"preview.ppm", "secret/", "sticky/",
                                                                        "sticky/out.prg"}));
}

// A file that is a mount point of its own (as a container mounts a single
// file) cannot be renamed over: it is written in place, and stays mounted.
TEST(DriverOutputs, BindMountedFileIsWrittenInPlace) {
    if (!testing::own_mount_namespace()) GTEST_SKIP() << "no mount namespace of its own here (needs root)";
    ScratchDir dir;
    fs::create_directory(dir.path("elsewhere"));
    ASSERT_EQ(::mount("tmpfs", dir.path("elsewhere").c_str(), "tmpfs", 0, nullptr), 0);
    write_file(dir.path("elsewhere/real"), "old real");
    old_files({"program"})(dir);
    ASSERT_EQ(::mount(dir.path("elsewhere/real").c_str(), dir.path("program").c_str(), nullptr, MS_BIND, nullptr), 0);
    const testing::Outcome outcome = run_vicfit({data_path("black"), dir.path("preview"), dir.path("program")});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(read_file(dir.path("elsewhere/real")) == read_file(data_path("black.expected.prg")));
    struct stat mounted {};
    struct stat folder {};
    ASSERT_EQ(::stat(dir.path("program").c_str(), &mounted), 0);
    ASSERT_EQ(::stat(dir.root.c_str(), &folder), 0);
    EXPECT_NE(mounted.st_dev, folder.st_dev) << "the mounted file was replaced";
    ::umount2(dir.path("program").c_str(), MNT_DETACH);
    ::umount2(dir.path("elsewhere").c_str(), MNT_DETACH);
    EXPECT_EQ(entries_under(dir.root.string()), (std::set<std::string>{"elsewhere/", "preview.ppm", "program"}));
    kept({"program"})(dir);
}

// A bind-mounted output, written in place, in a run that the space, a size
// limit or a signal cuts short.
struct InPlaceRun {
    const char* name;
    const char* output;       // "preview.ppm" or "program": the bind-mounted one
    const char* tmpfs_options;  // of the file system that holds the mounted file
    std::size_t old_bytes;      // of the mounted file before the run
    std::optional<std::uint64_t> file_size_limit;
    int signal;   // sent at the first write into the mounted file; 0 for none
    int status;   // as a shell shows it
    bool written;  // whether the mounted file ends whole and new, else old
};

void PrintTo(const InPlaceRun& c, std::ostream* out) { *out << c.name; }

class InPlaceRunTest : public ::testing::TestWithParam<InPlaceRun> {};

// A mounted file is never torn: it holds its old content, or the whole new
// one, whatever stops the write.
TEST_P(InPlaceRunTest, LeavesTheMountedFileOldOrWhole) {
    const InPlaceRun& c = GetParam();
    if (!testing::own_mount_namespace()) GTEST_SKIP() << "no mount namespace of its own here (needs root)";
    ScratchDir dir;
    fs::create_directory(dir.path("elsewhere"));
    ASSERT_EQ(::mount("tmpfs", dir.path("elsewhere").c_str(), "tmpfs", 0, c.tmpfs_options), 0);
    const std::string real = dir.path("elsewhere/real");
    const std::string old(c.old_bytes, 'o');
    write_file(real, old);
    ASSERT_EQ(read_file(real), old);
    write_file(dir.path(c.output), "");
    ASSERT_EQ(::mount(real.c_str(), dir.path(c.output).c_str(), nullptr, MS_BIND, nullptr), 0);
    struct stat mounted {};
    ASSERT_EQ(::stat(real.c_str(), &mounted), 0);
    bool sent = false;
    const int status = testing::run_traced(
        {data_path("black"), dir.path("preview"), dir.path("program")}, {SYS_write, SYS_pwrite64},
        [&](const testing::TraceStop& stop) {
            struct stat written {};
            const std::string fd = "/proc/" + std::to_string(stop.pid) + "/fd/" + std::to_string(stop.first);
            if (c.signal == 0 || sent || ::stat(fd.c_str(), &written) != 0) return;
            if (written.st_dev == mounted.st_dev && written.st_ino == mounted.st_ino) sent = ::kill(stop.pid, c.signal) == 0;
        },
        c.file_size_limit);
    const std::string after = read_file(real);
    ::umount2(dir.path(c.output).c_str(), MNT_DETACH);
    ::umount2(dir.path("elsewhere").c_str(), MNT_DETACH);
    if (status == -1) GTEST_SKIP() << "the converter cannot be traced here";
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(sent, c.signal != 0);
    const std::string expected = std::string(c.output) == "program" ? "black.expected.prg" : "black.expected-preview.ppm";
    if (c.written)
        EXPECT_TRUE(after == read_file(data_path(expected))) << after.size() << " bytes";
    else
        EXPECT_TRUE(after == old) << after.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Driver, InPlaceRunTest,
    ::testing::Values(
        InPlaceRun{"program file on a full file system", "program", "size=8k", 5000, std::nullopt, 0, 1, false},
        InPlaceRun{"preview past the size limit", "preview.ppm", nullptr, 5000, 102400, 0, 0, false},
        InPlaceRun{"SIGTERM at the first write of the preview", "preview.ppm", nullptr, 5000, std::nullopt, SIGTERM,
                   128 + SIGTERM, true}),
    case_name<InPlaceRun>);

// A folder made of mounts, and what a run under a size limit leaves there.
struct MountRun {
    const char* name;
    // Mounts what the case needs under the scratch directory and returns the
    // folder that holds the outputs "preview.ppm" and "program", each with
    // its old content; empty when the system refuses.
    std::function<std::string(const ScratchDir&)> mount;
    std::optional<std::uint64_t> file_size_limit;
    int status;
    const char* old_preview;  // what the preview must still hold; null when it is written
};

void PrintTo(const MountRun& c, std::ostream* out) { *out << c.name; }

class MountRunTest : public ::testing::TestWithParam<MountRun> {};

// An overlay whose lower layer is another file system (a tmpfs) than its
// upper one: its files carry the lower layer's device, not the overlay's,
// and are ordinary files all the same.
std::string overlay_folder(const ScratchDir& dir) {
    for (const char* name : {"lower", "layers", "merged"}) fs::create_directory(dir.path(name));
    if (::mount("tmpfs", dir.path("lower").c_str(), "tmpfs", 0, nullptr) != 0 ||
        ::mount("tmpfs", dir.path("layers").c_str(), "tmpfs", 0, nullptr) != 0)
        return "";
    old_files({"lower/preview.ppm", "lower/program"})(dir);
    fs::create_directory(dir.path("layers/upper"));
    fs::create_directory(dir.path("layers/work"));
    const std::string options = "lowerdir=" + dir.path("lower") + ",upperdir=" + dir.path("layers/upper") +
                                ",workdir=" + dir.path("layers/work") + ",xino=off";
    if (::mount("overlay", dir.path("merged").c_str(), "overlay", 0, options.c_str()) != 0) return "";
    return dir.path("merged");
}

// Both outputs bind-mounted from files of the same file system, which their
// device numbers cannot tell from ordinary files.
std::string same_file_system_binds(const ScratchDir& dir) {
    fs::create_directory(dir.path("out"));
    for (const char* name : {"preview.ppm", "program"}) {
        write_file(dir.path(std::string("real-") + name), old_content(std::string("out/") + name));
        write_file(dir.path(std::string("out/") + name), "");
        if (::mount(dir.path(std::string("real-") + name).c_str(), dir.path(std::string("out/") + name).c_str(),
                    nullptr, MS_BIND, nullptr) != 0)
            return "";
    }
    return dir.path("out");
}

TEST_P(MountRunTest, WritesOrKeepsEachOutputWhole) {
    const MountRun& c = GetParam();
    if (!testing::own_mount_namespace()) GTEST_SKIP() << "no mount namespace of its own here (needs root)";
    ScratchDir dir;
    const std::string folder = c.mount(dir);
    if (folder.empty()) GTEST_SKIP() << "the system refuses the mounts";
    const testing::Launch launch{c.status == 0 ? testing::HeldAtExit::nothing : testing::HeldAtExit::allowed,
                                 c.file_size_limit};
    const testing::Outcome outcome = run_vicfit({data_path("black"), folder + "/preview", folder + "/program"}, launch);
    EXPECT_EQ(outcome.status, c.status);
    const std::string preview = read_file(folder + "/preview.ppm");
    if (c.old_preview == nullptr)
        EXPECT_TRUE(preview == read_file(data_path("black.expected-preview.ppm"))) << preview.size() << " bytes";
    else
        EXPECT_TRUE(preview == c.old_preview) << preview.size() << " bytes";
    EXPECT_TRUE(read_file(folder + "/program") == read_file(data_path("black.expected.prg")));
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"preview.ppm", "program"}));
}

INSTANTIATE_TEST_SUITE_P(
    Driver, MountRunTest,
    ::testing::Values(MountRun{"overlay folder on two file systems under a size limit", overlay_folder, 102400, 0,
                               "old lower/preview.ppm"},
                      MountRun{"files bind-mounted from the same file system", same_file_system_binds, std::nullopt,
                               0, nullptr}),
    case_name<MountRun>);

// Names just short of the system's limit on a path (4096 bytes with its
// null), whose temporaries' whole paths would pass it: written like any
// other, as cp writes them.
TEST(DriverOutputs, NamesJustShortOfThePathLimitAreWritten) {
    ScratchDir dir;
    constexpr std::size_t longest = 4095;
    std::string folder = dir.root.string();
    const std::size_t room = longest - std::string("/preview.ppm").size();
    while (folder.size() < room) {
        folder += '/';
        folder.append(std::min<std::size_t>(200, room - folder.size()), 'd');
    }
    ASSERT_EQ(folder.size(), room);
    fs::create_directories(folder);
    const testing::Outcome outcome = run_vicfit({data_path("black"), folder + "/preview", folder + "/program"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(read_file(folder + "/preview.ppm") == read_file(data_path("black.expected-preview.ppm")));
    EXPECT_TRUE(read_file(folder + "/program") == read_file(data_path("black.expected.prg")));
    EXPECT_EQ(fs::path(folder + "/preview.ppm").string().size(), longest);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"preview.ppm", "program"}));
}

// ---- Runs ended by a signal while an output is being written ---------------

struct Interruption {
    const char* name;
    int signal;
    const char* output;  // "preview.ppm" or "program": the output being written
};

void PrintTo(const Interruption& c, std::ostream* out) { *out << c.name; }

// A run followed closely: its progress text comes through a pipe that holds
// one page, so that the converter can never be more than that far ahead of
// what has been read, and `watch` reports what it creates in its folder.
struct Trail {
    int progress = -1;  // the pipe's read end; -1 once the converter has closed it
    int watch = -1;     // inotify, IN_CREATE on the output folder
    std::size_t read = 0;
    std::size_t read_limit = std::numeric_limits<std::size_t>::max();  // no more progress than this is read
};

// Reads progress and events until `until` returns true; it is asked after
// each read, with the name of the file just created or an empty name. False
// when the converter `pid` ends first or nothing comes for ten minutes (a
// sanitizer build is slow).
bool follow(Trail& trail, pid_t pid, const std::function<bool(const std::string&)>& until) {
    alignas(inotify_event) char buffer[4096];
    for (int waited = 0; waited < 600'000; waited += 100) {
        const bool reading = trail.progress >= 0 && trail.read < trail.read_limit;
        pollfd ready[] = {{trail.watch, POLLIN, 0}, {trail.progress, POLLIN, 0}};
        if (::poll(ready, reading ? 2 : 1, 100) <= 0) {
            siginfo_t info{};
            if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return false;
            continue;
        }
        if (reading && ready[1].revents != 0) {
            const ssize_t length =
                ::read(trail.progress, buffer, std::min(sizeof buffer, trail.read_limit - trail.read));
            if (length <= 0) {
                ::close(trail.progress);
                trail.progress = -1;
            } else {
                trail.read += static_cast<std::size_t>(length);
                if (until("")) return true;
            }
        }
        if (ready[0].revents == 0) continue;
        const ssize_t length = ::read(trail.watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (until(event->len > 0 ? event->name : "")) return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return false;
}

// Stops the converter and waits until it is stopped (or has ended).
void stop(pid_t pid) {
    ::kill(pid, SIGSTOP);
    siginfo_t info{};
    ::waitid(P_PID, pid, &info, WSTOPPED | WEXITED | WNOWAIT);
}

// Puts the stopped converter on this process's processor, where it runs only
// when this process does not: woken by the converter's next file event, this
// process runs before the converter takes another step. Returns the
// processors this process had.
cpu_set_t trail_closely(pid_t pid) {
    cpu_set_t had;
    ::sched_getaffinity(0, sizeof had, &had);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
    ::sched_setaffinity(pid, sizeof one, &one);
    const sched_param idle{};
    ::sched_setscheduler(pid, SCHED_IDLE, &idle);
    return had;
}

class InterruptedRunTest : public ::testing::TestWithParam<Interruption> {};

// The converter is stopped right after it has made the temporary of one
// output, then sent the signal. Whatever stood under the output names is
// still there, or has been replaced whole; a catchable signal removes the
// temporary and ends the run by that same signal, and only kill -9 leaves
// one, named after the output it was for.
TEST_P(InterruptedRunTest, LeavesEveryOutputOldOrWhole) {
    const Interruption& c = GetParam();
    // A sanitizer build's converter would take the fault signals for its
    // own reports; here they must reach the converter's handler as in any
    // other build.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(sanitizer != nullptr ? sanitizer : "") +
                                ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    ScratchDir dir;
    old_files({"preview.ppm", "program"})(dir);
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    ::fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096);
    const std::size_t page = static_cast<std::size_t>(::fcntl(pipe_ends[1], F_GETPIPE_SZ));
    const std::size_t whole_progress = read_file(data_path("black.expected.stderr")).size();
    // A margin of a few progress lines.
    constexpr std::size_t margin = 100;
    if (whole_progress < page + margin) {
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        GTEST_SKIP() << "a pipe here holds " << page << " bytes, more than the progress text; nothing holds the "
                     << "converter back before it writes";
    }
    // First stop: with this much progress read and not a byte more, the
    // converter can have written at most a pipe's worth more, so it is still
    // printing its progress and has not yet opened any output.
    Trail trail{pipe_ends[0], ::inotify_init1(IN_CLOEXEC), 0, whole_progress - page - margin};
    ASSERT_GE(trail.watch, 0);
    ASSERT_GE(::inotify_add_watch(trail.watch, dir.root.c_str(), IN_CREATE), 0);
    testing::Process run =
        start_vicfit({data_path("black"), dir.path("preview"), dir.path("program")},
                     testing::Launch{testing::HeldAtExit::nothing, std::nullopt, pipe_ends[1]});
    ::close(pipe_ends[1]);

    const bool first = follow(trail, run.pid, [&](const std::string&) { return trail.read == trail.read_limit; });
    if (first) stop(run.pid);
    const std::set<std::string> before = entries_under(dir.root.string());

    // Second stop: at the creation of the output's temporary.
    const std::string prefix = std::string(".").append(c.output).append(".vicfit-");
    std::string temporary;
    bool caught = false;
    if (first) {
        trail.read_limit = std::numeric_limits<std::size_t>::max();
        const cpu_set_t had = trail_closely(run.pid);
        ::kill(run.pid, SIGCONT);
        caught = follow(trail, run.pid, [&](const std::string& name) {
            if (!name.starts_with(prefix)) return false;
            stop(run.pid);
            temporary = name;
            return true;
        });
        ::sched_setaffinity(0, sizeof had, &had);
    }
    const bool live = caught && fs::exists(dir.path(temporary));
    ::kill(run.pid, live ? c.signal : SIGKILL);
    ::kill(run.pid, SIGCONT);
    const testing::Outcome outcome = finish(run);
    ::close(trail.watch);
    if (trail.progress >= 0) ::close(trail.progress);
    ASSERT_TRUE(first) << "the run ended before it had printed most of its progress";
    EXPECT_EQ(before, (std::set<std::string>{"preview.ppm", "program"}));
    ASSERT_TRUE(live) << "never saw a live temporary " << prefix << "XXXXXX";

    EXPECT_EQ(outcome.signal, c.signal);
    std::set<std::string> left{"preview.ppm", "program"};
    if (c.signal == SIGKILL) {
        left.insert(temporary);
        EXPECT_EQ(temporary.size(), prefix.size() + 6) << temporary;
    }
    EXPECT_EQ(entries_under(dir.root.string()), left);
    if (std::string(c.output) == "program")
        EXPECT_TRUE(read_file(dir.path("preview.ppm")) == read_file(data_path("black.expected-preview.ppm")));
    else
        kept({"preview.ppm"})(dir);
    kept({"program"})(dir);
}

INSTANTIATE_TEST_SUITE_P(Driver, InterruptedRunTest,
                         ::testing::Values(Interruption{"kill -9 while the preview is written", SIGKILL, "preview.ppm"},
                                           Interruption{"kill -9 while the program file is written", SIGKILL, "program"},
                                           Interruption{"SIGINT while the preview is written", SIGINT, "preview.ppm"},
                                           Interruption{"SIGTERM while the program file is written", SIGTERM, "program"},
                                           Interruption{"SIGHUP while the preview is written", SIGHUP, "preview.ppm"},
                                           Interruption{"SIGQUIT while the program file is written", SIGQUIT, "program"},
                                           Interruption{"SIGABRT while the preview is written", SIGABRT, "preview.ppm"},
                                           Interruption{"SIGALRM while the program file is written", SIGALRM, "program"},
                                           Interruption{"SIGUSR1 while the preview is written", SIGUSR1, "preview.ppm"},
                                           Interruption{"SIGUSR2 while the program file is written", SIGUSR2, "program"},
                                           Interruption{"SIGVTALRM while the preview is written", SIGVTALRM, "preview.ppm"},
                                           Interruption{"SIGPROF while the program file is written", SIGPROF, "program"},
                                           Interruption{"SIGXCPU while the preview is written", SIGXCPU, "preview.ppm"},
                                           Interruption{"SIGBUS while the program file is written", SIGBUS, "program"},
                                           Interruption{"SIGSEGV while the preview is written", SIGSEGV, "preview.ppm"},
                                           Interruption{"SIGFPE while the program file is written", SIGFPE, "program"},
                                           Interruption{"SIGILL while the preview is written", SIGILL, "preview.ppm"},
                                           Interruption{"SIGTRAP while the program file is written", SIGTRAP, "program"},
                                           Interruption{"SIGSYS while the preview is written", SIGSYS, "preview.ppm"},
                                           Interruption{"SIGPWR while the program file is written", SIGPWR, "program"},
                                           Interruption{"SIGIO while the preview is written", SIGIO, "preview.ppm"},
                                           Interruption{"SIGSTKFLT while the program file is written", SIGSTKFLT, "program"},
                                           Interruption{"SIGRTMIN while the preview is written", SIGRTMIN, "preview.ppm"},
                                           Interruption{"SIGRTMAX while the program file is written", SIGRTMAX, "program"}),
                         case_name<Interruption>);

}  // namespace
}  // namespace vicfit
