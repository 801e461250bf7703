// The converter as a real process, on runs that go through a whole
// conversion: where the preview and the program file go, what happens when
// either cannot be written or the run is killed while writing them, and the
// progress text. Each case is a test of its own so that CTest can run them
// side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace vicfit {
namespace {

using testing::data_path;
using testing::entries_under;
using testing::finish;
using testing::read_file;
using testing::run_vicfit;
using testing::ScratchDir;
using testing::start_vicfit;
using testing::write_file;

constexpr std::size_t program_file_bytes = 10610;

namespace fs = std::filesystem;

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
};

void nothing(const ScratchDir&) {}

std::function<void(const ScratchDir&)> directory(const std::string& name) {
    return [name](const ScratchDir& dir) { std::filesystem::create_directory(dir.path(name)); };
}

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

// A preview that does not fit (239631 bytes) next to a program file that
// does (10610 bytes) and the progress text (5347 bytes); and a limit that
// neither output fits.
constexpr std::uint64_t preview_does_not_fit = 65536;
constexpr std::uint64_t nothing_fits = 8192;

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
        {"directory under the grey name is passed over",
         [](const ScratchDir& dir) {
             std::filesystem::create_directory(dir.path("src.pgm"));
             write_file(dir.path("src.ppm"), read_file(data_path("black.ppm")));
         },
         {"@src", "@preview", "@program"}, 0, {"src.pgm/", "src.ppm", "preview.ppm", "program"}, "preview.ppm",
         "program"},
    };
}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ConversionRun& c, std::ostream* out) { *out << c.name; }

class ConversionRunTest : public ::testing::TestWithParam<ConversionRun> {};

// Whatever happens to the outputs, the progress text is the whole text of a
// conversion of the black picture and nothing else; every file written is
// the expected one byte for byte.
TEST_P(ConversionRunTest, StatusFilesAndProgress) {
    const ConversionRun& c = GetParam();
    ScratchDir dir;
    c.setup(dir);
    const std::vector<std::string> args = dir.arguments(c.args);

    // A failing run ends holding the screen image.
    const testing::Launch launch{c.status == 0 ? testing::HeldAtExit::nothing : testing::HeldAtExit::allowed,
                                 c.file_size_limit};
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

// A case's name as a test name: letters and digits kept, the rest '_'.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Driver, ConversionRunTest, ::testing::ValuesIn(conversion_runs()), case_name<ConversionRun>);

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
    // Should the converter never have opened the FIFO, a writer coming and
    // going lets the reader go.
    while (!read_all) {
        const int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) ::close(unblock);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(got == read_file(data_path("black.expected.prg")));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(entries_under(dir.root.string()), (std::set<std::string>{"preview.ppm", "program"}));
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
                                           Interruption{"SIGHUP while the preview is written", SIGHUP, "preview.ppm"}),
                         case_name<Interruption>);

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
