// SPDX-License-Identifier: MIT
// The converter as a real process on Windows, on what Windows does its own
// way: names spelled with "\", "/", drive letters, "\\.\" and "\\?\" and in
// any script, names that differ only in case, reserved device names, pipes,
// read-only and hidden files, and a target that another program holds open;
// and, where the output layer alone shows what a run would, that layer in
// this process: long names, and under Wine what a Linux neighbour makes of
// the same folders (FIFOs, links, device names mapped to files, a held
// folder moved away). Each case is a test of its own so that CTest can run
// them side by side.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/output.hpp"
#include "support/case_name.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/wine.hpp"

namespace vicfit {
namespace {

using testing::case_name;
using testing::data_path;
using testing::entries_under;
using testing::read_file;
using testing::run_vicfit;
using testing::ScratchDir;
using testing::write_file;

namespace fs = std::filesystem;

const std::string black_picture() { return read_file(data_path("black.ppm")); }
const std::string black_preview() { return read_file(data_path("black.expected-preview.ppm")); }
const std::string black_program() { return read_file(data_path("black.expected.prg")); }

// A UTF-8 path as Windows takes it.
std::wstring wide(const std::string& path) { return testing::native_path(path).wstring(); }

// The path of `name` in the scratch directory spelled with '/' between folders.
std::string forward(const ScratchDir& dir, const std::string& name) {
    std::string path = dir.path(name);
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// Spellings of a path to a disk file that Windows takes for that file: with
// the device prefix "\\.\" (or "//./"), which also names devices, and with
// the long-path prefix "\\?\".
struct Spelling {
    const char* name;
    std::string (*spell)(const std::string& path);
};

const Spelling disk_spellings[] = {
    {"the device prefix", [](const std::string& path) { return "\\\\.\\" + path; }},
    {"the device prefix and forward slashes",
     [](const std::string& path) {
         std::string spelled = "//./" + path;
         for (char& c : spelled)
             if (c == '\\') c = '/';
         return spelled;
     }},
    {"the device prefix and dot dot",
     [](const std::string& path) {
         const std::size_t last = path.rfind('\\');
         return "\\\\.\\" + path.substr(0, last) + "\\sub\\.." + path.substr(last);
     }},
    {"the long-path prefix", [](const std::string& path) { return "\\\\?\\" + path; }},
};

// A case name made from parts, kept for the whole test program.
const char* kept_name(const std::string& name) {
    static std::deque<std::string> names;
    return names.emplace_back(name).c_str();
}

struct WindowsRun {
    const char* name;
    // Puts files into the scratch directory; the source is the black sample.
    std::function<void(const ScratchDir&)> setup;
    // The arguments, made from the scratch directory.
    std::function<std::vector<std::string>(const ScratchDir&)> args;
    int status;
    std::set<std::string> files;  // everything the directory holds afterwards
    const char* preview;          // the new preview's name in the directory, or null
    const char* program;          // the new program file's name in the directory, or null
    std::function<void(const ScratchDir&)> check = [](const ScratchDir&) {};
};

void black_source(const ScratchDir& dir) { write_file(dir.path("src.ppm"), black_picture()); }

// The usual arguments: the black source in the directory, `preview` and `program`.
std::function<std::vector<std::string>(const ScratchDir&)> names(std::string preview, std::string program) {
    return [preview, program](const ScratchDir& dir) {
        return std::vector<std::string>{dir.path("src"), dir.path(preview), dir.path(program)};
    };
}

// The black source, and `names` with old content.
std::function<void(const ScratchDir&)> old_files(std::vector<std::string> names) {
    return [names](const ScratchDir& dir) {
        black_source(dir);
        for (const std::string& name : names) write_file(dir.path(name), "old " + name);
    };
}

// Six folders of 50 characters: with the scratch directory's path, more than
// the 260 characters of MAX_PATH.
std::string deep_folder() {
    std::string path;
    for (char c = 'a'; c < 'g'; ++c) path += (path.empty() ? "" : "/") + std::string(50, c);
    return path;
}

// Removes deep_folder() and the outputs in it, which the C library's
// removal of the scratch directory cannot reach past MAX_PATH.
void remove_deep_folder(const ScratchDir& dir) {
    std::wstring deepest = L"\\\\?\\" + fs::path(wide(dir.path(deep_folder()))).make_preferred().wstring();
    for (const wchar_t* name : {L"\\preview.ppm", L"\\program"}) ::DeleteFileW((deepest + name).c_str());
    for (int level = 0; level < 6; ++level) {
        ::RemoveDirectoryW(deepest.c_str());
        deepest.resize(deepest.rfind(L'\\'));
    }
}

// The scratch directory's entries after a run that writes into deep_folder().
std::set<std::string> deep_entries() {
    std::set<std::string> entries{"src.ppm"};
    std::string path;
    for (char c = 'a'; c < 'g'; ++c) entries.insert(path += std::string(50, c) + "/");
    entries.insert(path + "preview.ppm");
    entries.insert(path + "program");
    return entries;
}

// The arguments of a run whose outputs are in deep_folder().
std::vector<std::string> deep_arguments(const ScratchDir& dir) {
    return {dir.path("src"), dir.path(deep_folder() + "/preview"), dir.path(deep_folder() + "/program")};
}

// Checks a run's outputs in deep_folder(), then removes them.
void check_deep_outputs(const ScratchDir& dir) {
    EXPECT_TRUE(read_file(dir.path(deep_folder() + "/preview.ppm")) == black_preview());
    EXPECT_TRUE(read_file(dir.path(deep_folder() + "/program")) == black_program());
    remove_deep_folder(dir);
}

// The attributes that `copy` keeps, and the archive bit that new content
// sets. Wine keeps only the hidden and system bits of these (and reports the
// archive bit on every file); not-content-indexed is kept on Windows alone.
constexpr DWORD copied_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_READONLY;

// A hidden system program file keeps those attributes when it is replaced;
// the preview, which had none, gets none.
WindowsRun kept_attributes_run() {
    auto before = std::make_shared<DWORD>();
    return {"replaced program file keeps its hidden and other attributes",
            [before](const ScratchDir& dir) {
                old_files({"preview.ppm", "program"})(dir);
                const std::wstring program = wide(dir.path("program"));
                ::SetFileAttributesW(program.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
                *before = ::GetFileAttributesW(program.c_str());
                ASSERT_EQ(*before & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
                          DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM});
            },
            names("preview", "program"), 0, {"src.ppm", "preview.ppm", "program"}, "preview.ppm", "program",
            [before](const ScratchDir& dir) {
                const DWORD program = ::GetFileAttributesW(wide(dir.path("program")).c_str());
                const DWORD preview = ::GetFileAttributesW(wide(dir.path("preview.ppm")).c_str());
                EXPECT_EQ(program & copied_attributes, *before & copied_attributes);
                EXPECT_NE(program & FILE_ATTRIBUTE_ARCHIVE, 0u);
                EXPECT_EQ(preview & copied_attributes, 0u);
            }};
}

std::vector<WindowsRun> windows_runs() {
    const std::string utf8_source = "caf\xc3\xa9-\xce\xb1\xce\xb2-\xe4\xb8\xad";
    const std::string utf8_preview = "\xd0\xbf\xd1\x80\xd0\xb5\xd0\xb2\xd1\x8c\xd1\x8e";
    const std::string utf8_program = "\xe3\x83\x97\xe3\x83\xad\xe3\x82\xb0\xf0\x9f\x8e\xa8.prg";
    return {
        {"backslashes and a drive letter", black_source, names("preview", "program"), 0,
         {"src.ppm", "preview.ppm", "program"}, "preview.ppm", "program"},
        {"forward slashes and dot dot",
         [](const ScratchDir& dir) {
             black_source(dir);
             fs::create_directory(wide(dir.path("sub")));
         },
         [](const ScratchDir& dir) {
             return std::vector<std::string>{forward(dir, "src"), forward(dir, "sub") + "/../preview",
                                             dir.path("sub") + "\\.\\program"};
         },
         0, {"src.ppm", "sub/", "preview.ppm", "sub/program"}, "preview.ppm", "sub/program"},
        {"names in several scripts",
         [utf8_source](const ScratchDir& dir) { write_file(dir.path(utf8_source + ".ppm"), black_picture()); },
         [=](const ScratchDir& dir) {
             return std::vector<std::string>{dir.path(utf8_source), dir.path(utf8_preview), dir.path(utf8_program)};
         },
         0, {utf8_source + ".ppm", utf8_preview + ".ppm", utf8_program}, nullptr, nullptr,
         [=](const ScratchDir& dir) {
             EXPECT_TRUE(read_file(dir.path(utf8_preview + ".ppm")) == black_preview());
             EXPECT_TRUE(read_file(dir.path(utf8_program)) == black_program());
         }},
        {"outputs in a folder deeper than MAX_PATH",
         [](const ScratchDir& dir) {
             black_source(dir);
             fs::create_directories(wide(dir.path(deep_folder())));
         },
         deep_arguments, 0, deep_entries(), nullptr, nullptr, check_deep_outputs},
        {"long-path prefix spelled out", black_source,
         [](const ScratchDir& dir) {
             return std::vector<std::string>{dir.path("src"), "\\\\?\\" + dir.path("preview"), dir.path("program")};
         },
         0, {"src.ppm", "preview.ppm", "program"}, "preview.ppm", "program"},
        {"existing outputs are replaced", old_files({"preview.ppm", "program"}), names("preview", "program"), 0,
         {"src.ppm", "preview.ppm", "program"}, "preview.ppm", "program"},
        {"reserved device name as the program file", black_source, names("preview", "NUL"), 0,
         {"src.ppm", "preview.ppm"}, "preview.ppm", nullptr},
        {"reserved device name as both outputs", black_source, names("NUL", "NUL"), 0, {"src.ppm"}, nullptr,
         nullptr},
        // The failures a missing folder or a folder under the name gives,
        // through Windows' own errors (no such path, access to a folder).
        {"preview folder missing", black_source, names("missing\\preview", "program"), 0, {"src.ppm", "program"},
         nullptr, "program"},
        {"program file folder missing", black_source, names("preview", "missing\\program"), 1,
         {"src.ppm", "preview.ppm"}, "preview.ppm", nullptr},
        {"preview name is a folder",
         [](const ScratchDir& dir) {
             black_source(dir);
             fs::create_directory(wide(dir.path("preview.ppm")));
         },
         names("preview", "program"), 0, {"src.ppm", "preview.ppm/", "program"}, nullptr, "program"},
        {"program file name is a folder",
         [](const ScratchDir& dir) {
             black_source(dir);
             fs::create_directory(wide(dir.path("program")));
         },
         names("preview", "program"), 1, {"src.ppm", "preview.ppm", "program/"}, "preview.ppm", nullptr},
        {"read-only program file is not replaced",
         [](const ScratchDir& dir) {
             old_files({"program"})(dir);
             ::SetFileAttributesW(wide(dir.path("program")).c_str(), FILE_ATTRIBUTE_READONLY);
         },
         names("preview", "program"), 1, {"src.ppm", "preview.ppm", "program"}, "preview.ppm", nullptr,
         [](const ScratchDir& dir) {
             EXPECT_EQ(read_file(dir.path("program")), "old program");
             ::SetFileAttributesW(wide(dir.path("program")).c_str(), FILE_ATTRIBUTE_NORMAL);
         }},
        {"existing outputs in a folder deeper than MAX_PATH are replaced",
         [](const ScratchDir& dir) {
             black_source(dir);
             fs::create_directories(wide(dir.path(deep_folder())));
             for (const char* name : {"/preview.ppm", "/program"})
                 write_file(dir.path(deep_folder() + name), std::string(20000, 'o'));
         },
         deep_arguments, 0, deep_entries(), nullptr, nullptr, check_deep_outputs},
        kept_attributes_run(),
        {"new outputs spelled with the device prefix", black_source,
         [](const ScratchDir& dir) {
             return std::vector<std::string>{dir.path("src"), disk_spellings[0].spell(dir.path("preview")),
                                             disk_spellings[1].spell(dir.path("program"))};
         },
         0, {"src.ppm", "preview.ppm", "program"}, "preview.ppm", "program"},
    };
}

// Existing outputs of 20000 bytes, longer than the new ones, named by each
// spelling of a disk file: each is replaced whole, through a temporary, and
// not written over from its start with its old tail left.
std::vector<WindowsRun> spelled_runs() {
    std::vector<WindowsRun> runs;
    for (const Spelling& spelling : disk_spellings) {
        const std::string name = std::string("existing outputs spelled with ") + spelling.name + " are replaced whole";
        runs.push_back({kept_name(name),
                        [](const ScratchDir& dir) {
                            black_source(dir);
                            fs::create_directory(wide(dir.path("sub")));
                            for (const char* name : {"preview.ppm", "program"})
                                write_file(dir.path(name), std::string(20000, 'o'));
                        },
                        [spell = spelling.spell](const ScratchDir& dir) {
                            return std::vector<std::string>{dir.path("src"), spell(dir.path("preview")),
                                                            spell(dir.path("program"))};
                        },
                        0, {"src.ppm", "sub/", "preview.ppm", "program"}, "preview.ppm", "program"});
    }
    return runs;
}

// Names the case in test output.
void PrintTo(const WindowsRun& c, std::ostream* out) { *out << c.name; }

class WindowsRunTest : public ::testing::TestWithParam<WindowsRun> {};

TEST_P(WindowsRunTest, StatusFilesAndProgress) {
    const WindowsRun& c = GetParam();
    ScratchDir dir;
    c.setup(dir);
    const testing::Outcome outcome =
        run_vicfit(c.args(dir), c.status == 0 ? testing::HeldAtExit::nothing : testing::HeldAtExit::allowed);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, read_file(data_path("black.expected.stderr")));
    // The C library's folder listing stops at MAX_PATH; deep_entries()
    // stands for what lies deeper.
    if (c.files != deep_entries()) {
        EXPECT_EQ(entries_under(dir.root.string()), c.files);
    }
    if (c.preview != nullptr) {
        EXPECT_TRUE(read_file(dir.path(c.preview)) == black_preview());
    }
    if (c.program != nullptr) {
        EXPECT_TRUE(read_file(dir.path(c.program)) == black_program());
    }
    c.check(dir);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowsRunTest, ::testing::ValuesIn(windows_runs()), case_name<WindowsRun>);
INSTANTIATE_TEST_SUITE_P(Spelled, WindowsRunTest, ::testing::ValuesIn(spelled_runs()), case_name<WindowsRun>);

// ---- Outputs that would destroy the source or each other -------------------

struct Clash {
    const char* name;
    std::function<void(const ScratchDir&)> setup;
    std::function<std::vector<std::string>(const ScratchDir&)> args;
    std::set<std::string> files;  // what setup made
};

std::vector<Clash> clashes() {
    return {
        {"program file is the source in capitals", black_source, names("preview", "SRC.PPM"), {"src.ppm"}},
        {"preview is the source through .\\ and forward slashes", black_source,
         [](const ScratchDir& dir) {
             return std::vector<std::string>{dir.path("src"), forward(dir, "./SRC"), dir.path("program")};
         },
         {"src.ppm"}},
        {"program file is a hard link to the source",
         [](const ScratchDir& dir) {
             black_source(dir);
             fs::create_hard_link(wide(dir.path("src.ppm")), wide(dir.path("program")));
         },
         names("preview", "program"), {"src.ppm", "program"}},
        {"new preview and program file differ only in case", black_source, names("Same", "same.PPM"), {"src.ppm"}},
        {"new names differ in case, one through dot dot",
         [](const ScratchDir& dir) {
             black_source(dir);
             fs::create_directory(wide(dir.path("sub")));
         },
         [](const ScratchDir& dir) {
             return std::vector<std::string>{dir.path("src"), dir.path("SUB\\..\\Out"), forward(dir, "out.ppm")};
         },
         {"src.ppm", "sub/"}},
    };
}

void PrintTo(const Clash& c, std::ostream* out) { *out << c.name; }

class ClashTest : public ::testing::TestWithParam<Clash> {};

TEST_P(ClashTest, EndsWithStatusOneSilentlyAndWritesNothing) {
    const Clash& c = GetParam();
    ScratchDir dir;
    c.setup(dir);
    const testing::Outcome outcome = run_vicfit(c.args(dir), testing::HeldAtExit::allowed);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(entries_under(dir.root.string()), c.files);
}

// The source named by each spelling of a disk file, as either output.
std::vector<Clash> spelled_clashes() {
    std::vector<Clash> cases;
    for (const Spelling& spelling : disk_spellings) {
        cases.push_back({kept_name(std::string("program file is the source spelled with ") + spelling.name),
                         black_source,
                         [spell = spelling.spell](const ScratchDir& dir) {
                             return std::vector<std::string>{dir.path("src"), dir.path("preview"),
                                                             spell(dir.path("src.ppm"))};
                         },
                         {"src.ppm"}});
        cases.push_back({kept_name(std::string("preview is the source spelled with ") + spelling.name), black_source,
                         [spell = spelling.spell](const ScratchDir& dir) {
                             return std::vector<std::string>{dir.path("src"), spell(dir.path("src")),
                                                             dir.path("program")};
                         },
                         {"src.ppm"}});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Windows, ClashTest, ::testing::ValuesIn(clashes()), case_name<Clash>);
INSTANTIATE_TEST_SUITE_P(Spelled, ClashTest, ::testing::ValuesIn(spelled_clashes()), case_name<Clash>);

// ---- The file a name reaches, whether or not it may be written --------------

// A read-only source cannot be opened as an output, yet its name, however
// spelled, is known for the source's own identity, so that naming it as an
// output can be refused as the clash it is. A device and a missing name
// reach no file.
TEST(ReachedFile, ReadOnlySourceIsKnownUnderEverySpelling) {
    ScratchDir dir;
    black_source(dir);
    const std::string source = dir.path("src.ppm");
    ASSERT_NE(::SetFileAttributesW(wide(source).c_str(), FILE_ATTRIBUTE_READONLY), 0);
    std::FILE* read = ::_wfopen(wide(source).c_str(), L"rb");
    ASSERT_NE(read, nullptr);
    FileId opened{};
    const bool told = stream_file_id(read, opened);
    std::fclose(read);
    ASSERT_TRUE(told);
    Output output;
    EXPECT_FALSE(open_output(source.c_str(), output));
    std::vector<std::string> spelled{source, forward(dir, "src.ppm")};
    for (const Spelling& spelling : disk_spellings) spelled.push_back(spelling.spell(source));
    for (const std::string& name : spelled) {
        FileId reached{};
        EXPECT_TRUE(reached_file(name.c_str(), reached) && reached == opened) << name;
    }
    FileId none{};
    EXPECT_FALSE(reached_file("NUL", none));
    EXPECT_FALSE(reached_file(dir.path("missing.ppm").c_str(), none));
    ::SetFileAttributesW(wide(source).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// ---- A target that another program holds open -------------------------------

// The program file held open by this process as a viewer holds a picture,
// sharing reading but neither writing nor deletion, so that nothing can be
// renamed over it while it is open.
HANDLE hold(const std::string& path) {
    return ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Released a little after the run has begun its rename, the target is
// replaced: the rename is tried again.
TEST(HeldTarget, ReleasedWithinASecondIsReplaced) {
    ScratchDir dir;
    old_files({"program"})(dir);
    const HANDLE held = hold(dir.path("program"));
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    testing::Process run = testing::start_vicfit(names("preview", "program")(dir));
    // Until the preview appears the run is still converting; the program
    // file's rename follows within milliseconds.
    while (!fs::exists(wide(dir.path("preview.ppm")))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::CloseHandle(held);
    const testing::Outcome outcome = testing::finish(run);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(read_file(dir.path("program")) == black_program());
    EXPECT_EQ(entries_under(dir.root.string()), (std::set<std::string>{"src.ppm", "preview.ppm", "program"}));
}

// Held for the whole run, the target keeps its old content, and the run
// fails without leaving its temporary.
TEST(HeldTarget, HeldThroughoutIsKept) {
    ScratchDir dir;
    old_files({"program"})(dir);
    const HANDLE held = hold(dir.path("program"));
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const testing::Outcome outcome = run_vicfit(names("preview", "program")(dir), testing::HeldAtExit::allowed);
    ::CloseHandle(held);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(read_file(dir.path("program")), "old program");
    EXPECT_EQ(entries_under(dir.root.string()), (std::set<std::string>{"src.ppm", "preview.ppm", "program"}));
}

// Killed outright (taskkill /F) while its temporary waits to be renamed over
// the held target, the run leaves no temporary: Windows deletes it, since it
// is marked for deletion until the rename.
TEST(HeldTarget, KilledWhileWaitingLeavesNoTemporary) {
    ScratchDir dir;
    old_files({"program"})(dir);
    const HANDLE held = hold(dir.path("program"));
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    testing::Process run = testing::start_vicfit(names("preview", "program")(dir), testing::HeldAtExit::allowed);
    const auto waiting = [&dir] {
        for (const std::string& name : entries_under(dir.root.string()))
            if (name.starts_with(".program.vicfit-")) return true;
        return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waiting() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool seen = waiting();
    // Well inside its second of waiting, past the moment of its making and
    // marking.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::TerminateProcess(reinterpret_cast<HANDLE>(run.handle), 9);
    const testing::Outcome outcome = testing::finish(run);
    ::CloseHandle(held);
    ASSERT_TRUE(seen) << "the temporary never appeared";
    EXPECT_EQ(outcome.status, 9);
    EXPECT_EQ(read_file(dir.path("program")), "old program");
    EXPECT_EQ(entries_under(dir.root.string()), (std::set<std::string>{"src.ppm", "preview.ppm", "program"}));
}

// ---- Pipes ----------------------------------------------------------------

// A pipe name of this test program's own.
std::string pipe_name(const char* purpose) {
    static int serial = 0;
    return "\\\\.\\pipe\\vicfit-test-" + std::to_string(::GetCurrentProcessId()) + "-" + purpose + "-" +
           std::to_string(serial++);
}

// One instance of a pipe that this process serves, overlapped and inbound,
// waiting for a connection.
struct Instance {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE connected = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set once a client is there
    OVERLAPPED overlapped{};
    ~Instance() {
        ::CancelIo(pipe);
        ::CloseHandle(pipe);
        ::CloseHandle(connected);
    }
};

// Waits for the next client on `instance`.
void listen(Instance& instance) {
    instance.overlapped = {};
    instance.overlapped.hEvent = instance.connected;
    ::ResetEvent(instance.connected);
    if (!::ConnectNamedPipe(instance.pipe, &instance.overlapped) && ::GetLastError() != ERROR_IO_PENDING)
        ::SetEvent(instance.connected);  // connected already, or connected and gone
}

// Everything the client connected to `instance` writes until it closes.
std::string read_all(Instance& instance) {
    std::string bytes;
    char chunk[4096];
    for (;;) {
        OVERLAPPED read{};
        read.hEvent = instance.connected;
        DWORD got = 0;
        if (!::ReadFile(instance.pipe, chunk, sizeof chunk, nullptr, &read) && ::GetLastError() != ERROR_IO_PENDING)
            break;
        if (!::GetOverlappedResult(instance.pipe, &read, &got, TRUE) || got == 0) break;
        bytes.append(chunk, got);
    }
    ::DisconnectNamedPipe(instance.pipe);
    return bytes;
}

// Two instances of the pipe `name` that wait, as a reader that serves every
// client waits, so that each open of the pipe is seen as a connection.
struct ServedPipe {
    Instance instances[2];
    explicit ServedPipe(const std::string& name) {
        for (Instance& instance : instances) {
            instance.pipe = ::CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                               PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 0, 65536, 0,
                                               nullptr);
            listen(instance);
        }
    }
};

// What the process `run` writes to `served` until it ends, one string a
// connection.
std::vector<std::string> connections_until_exit(ServedPipe& served, const testing::Process& run) {
    Instance (&instances)[2] = served.instances;
    std::vector<std::string> received;
    const HANDLE waited[] = {instances[0].connected, instances[1].connected, reinterpret_cast<HANDLE>(run.handle)};
    for (;;) {
        const DWORD woken = ::WaitForMultipleObjects(3, waited, FALSE, INFINITE) - WAIT_OBJECT_0;
        if (woken >= 2) break;
        received.push_back(read_all(instances[woken]));
        listen(instances[woken]);
    }
    // Connections made just before the end.
    for (Instance& instance : instances)
        if (::WaitForSingleObject(instance.connected, 0) == WAIT_OBJECT_0) received.push_back(read_all(instance));
    return received;
}

// A pipe as the program file: its reader gets one connection, which carries
// the whole program file, and the run succeeds. Every open of a pipe is a
// connection, so an output that is a pipe is opened once and written
// through that same handle, and never only looked at.
TEST(Pipe, ProgramFileReachesItsReaderInOneConnection) {
    ScratchDir dir;
    black_source(dir);
    const std::string name = pipe_name("program");
    ServedPipe served(name);
    ASSERT_NE(served.instances[1].pipe, INVALID_HANDLE_VALUE);
    testing::Process run = testing::start_vicfit({dir.path("src"), dir.path("preview"), name});
    const std::vector<std::string> received = connections_until_exit(served, run);
    const testing::Outcome outcome = testing::finish(run);
    EXPECT_EQ(outcome.status, 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0] == black_program());
    EXPECT_TRUE(read_file(dir.path("preview.ppm")) == black_preview());
}

// ---- The output layer in this process ----------------------------------------
// Where the output layer alone shows what a run would, without a conversion.

// Writes `text` to the output `name` as a run writes one: opened, begun,
// written and closed. Whether every step succeeded.
bool write_output(const std::string& name, const std::string& text) {
    Output output;
    if (!open_output(name.c_str(), output) || !begin_output(output)) return false;
    const bool written = std::fputs(text.c_str(), output.stream) >= 0;
    return close_output(output, written);
}

// Names that the file system takes, but whose temporaries, with the dot
// and the suffix, pass its limit in bytes (Wine on Linux: 255 bytes of
// UTF-8): é and 243 a, 81 CJK characters, 60 emoji and an extension. Each
// is written, new and over an old file.
TEST(LongNames, OutsideAsciiAreWritten) {
    std::string cjk;
    std::string emoji;
    for (int i = 0; i < 81; ++i) cjk += "\xe4\xb8\xad";
    for (int i = 0; i < 60; ++i) emoji += "\xf0\x9f\x8e\xa8";
    for (const std::string& name : {"\xc3\xa9" + std::string(243, 'a') + ".bin", cjk, emoji + ".ppm"}) {
        for (const bool existing : {false, true}) {
            ScratchDir dir;
            if (existing) write_file(dir.path(name), std::string(20000, 'o'));
            EXPECT_TRUE(write_output(dir.path(name), "program")) << name << (existing ? ", existing" : ", new");
            EXPECT_EQ(read_file(dir.path(name)), "program");
            EXPECT_EQ(entries_under(dir.root.string()), (std::set<std::string>{name}));
        }
    }
}

// Removes the scratch directory from the Linux side, where FIFOs, links that
// lead nowhere and links back to the directory itself, which Windows' own
// removal cannot see or would follow, are removed as they are.
struct LinuxRemoval {
    const ScratchDir& dir;
    ~LinuxRemoval() { (void)testing::run_unix("rm -rf " + testing::shell_quoted(testing::unix_path(dir.root.string()))); }
};

// The Linux name of `name` in the scratch directory, quoted for the shell.
std::string linux_name(const ScratchDir& dir, const std::string& name) {
    return testing::shell_quoted(testing::unix_path(dir.path(name)));
}

// A FIFO with no reader cannot be opened as an output, since what would be
// written there is lost, and Windows cannot tell whether anybody reads a
// FIFO (Wine opens it with a reader of its own); the FIFO is kept.
TEST(LinuxNeighbour, FifoIsRefused) {
    if (!testing::under_wine()) GTEST_SKIP() << "FIFOs are made on the Linux side of Wine";
    ScratchDir dir;
    const LinuxRemoval removal{dir};
    ASSERT_EQ(testing::run_unix("mkfifo " + linux_name(dir, "program")), 0);
    Output output;
    EXPECT_FALSE(open_output(dir.path("program").c_str(), output));
    EXPECT_EQ(testing::run_unix("test -p " + linux_name(dir, "program")), 0) << "the FIFO is gone";
}

// LPT7 mapped to a file of 20000 bytes (a link in Wine's dosdevices): what
// is written to LPT7 stands alone in the file, with no old tail after it.
TEST(LinuxNeighbour, DeviceNameMappedToAFileIsCutToTheNewContent) {
    if (!testing::under_wine()) GTEST_SKIP() << "device names are mapped on the Linux side of Wine";
    ScratchDir dir;
    const LinuxRemoval removal{dir};
    write_file(dir.path("printer"), std::string(20000, 'o'));
    const std::string device = testing::shell_quoted(testing::unix_devices() + "/lpt7");
    ASSERT_EQ(testing::run_unix("ln -sfn " + linux_name(dir, "printer") + " " + device), 0);
    const bool written = write_output("LPT7", "program");
    (void)testing::run_unix("rm -f " + device);
    EXPECT_TRUE(written);
    EXPECT_EQ(read_file(dir.path("printer")), "program");
}

// A symbolic link that leads nowhere as an output is refused and stays a
// link, where replacing it would leave a file in its place. Wine shows no
// such link to Windows calls; only making the name finds it taken.
TEST(LinuxNeighbour, LinkThatLeadsNowhereIsKept) {
    if (!testing::under_wine()) GTEST_SKIP() << "the link is made on the Linux side of Wine";
    ScratchDir dir;
    const LinuxRemoval removal{dir};
    const std::string link = linux_name(dir, "program");
    ASSERT_EQ(testing::run_unix("ln -s nowhere.bin " + link), 0);
    EXPECT_FALSE(write_output(dir.path("program"), "program"));
    EXPECT_EQ(testing::run_unix("test -L " + link + " && test ! -e " + link), 0) << "the link is lost";
    EXPECT_TRUE(entries_under(dir.root.string()).empty()) << "a temporary is left";
}

// ---- A folder swapped while an output is open --------------------------------

// The output "sub\src.ppm", whose folder "sub" is swapped, while the output
// is open, for a link to the source's folder, where the output's name is
// the source's.
struct FolderSwap {
    const char* name;
    bool existing;  // whether "sub\src.ppm" exists before
    bool begun;     // whether the swap comes after begin_output, while the temporary is written
};

const FolderSwap folder_swaps[] = {
    {"new name swapped before its temporary", false, false},
    {"existing file swapped before its temporary", true, false},
    {"new name swapped while written", false, true},
    {"existing file swapped while written", true, true},
};

void PrintTo(const FolderSwap& c, std::ostream* out) { *out << c.name; }

class FolderSwapTest : public ::testing::TestWithParam<FolderSwap> {};

// The output holds "sub" open, so Windows refuses to move it; a Linux
// process moves it all the same, and the output fails when its folder's path
// no longer leads to the folder it holds. The source is never written.
TEST_P(FolderSwapTest, NeverWritesTheSource) {
    if (!testing::under_wine()) GTEST_SKIP() << "the folder is swapped from the Linux side of Wine";
    const FolderSwap& c = GetParam();
    ScratchDir dir;
    const LinuxRemoval removal{dir};
    write_file(dir.path("src.ppm"), "source");
    fs::create_directory(wide(dir.path("sub")));
    if (c.existing) write_file(dir.path("sub/src.ppm"), "old");
    Output output;
    ASSERT_TRUE(open_output(dir.path("sub\\src.ppm").c_str(), output));
    const bool begun = c.begun && begin_output(output);
    const bool moved_by_windows =
        ::MoveFileExW(wide(dir.path("sub")).c_str(), wide(dir.path("sub.old")).c_str(), 0) != 0;
    const std::string sub = linux_name(dir, "sub");
    const std::string link = "ln -s " + testing::shell_quoted(testing::unix_path(dir.root.string())) + " " + sub;
    const int swapped = testing::run_unix(moved_by_windows ? link : "mv " + sub + " " + linux_name(dir, "sub.old") + " && " + link);
    const bool written = c.begun ? begun && close_output(output, std::fputs("new", output.stream) >= 0)
                                 : begin_output(output) && close_output(output, std::fputs("new", output.stream) >= 0);
    (void)testing::run_unix("rm -f " + sub);

    ASSERT_EQ(swapped, 0);
    EXPECT_EQ(begun, c.begun);
    EXPECT_FALSE(moved_by_windows) << "the output's folder was not held";
    EXPECT_FALSE(written);
    EXPECT_EQ(read_file(dir.path("src.ppm")), "source") << "the source was written";
    EXPECT_EQ(read_file(dir.path("sub.old/src.ppm")), c.existing ? "old" : "");
    // Wine removes a file by the path it was opened by, which the Linux move
    // has changed: a temporary begun before the move stays in the moved
    // folder (Windows refuses the move).
    std::set<std::string> entries;
    for (const std::string& entry : entries_under(dir.root.string()))
        if (!(c.begun && entry.starts_with("sub.old/.src.ppm.vicfit-"))) entries.insert(entry);
    std::set<std::string> expected{"src.ppm", "sub.old/"};
    if (c.existing) expected.insert("sub.old/src.ppm");
    EXPECT_EQ(entries, expected);
}

INSTANTIATE_TEST_SUITE_P(Windows, FolderSwapTest, ::testing::ValuesIn(folder_swaps), case_name<FolderSwap>);

}  // namespace
}  // namespace vicfit
