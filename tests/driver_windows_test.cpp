// SPDX-License-Identifier: MIT
// The converter as a real process on Windows, on what Windows does its own
// way: names spelled with "\", "/", drive letters, "\\.\" and "\\?\" and in
// any script, names that differ only in case, reserved device names,
// read-only and hidden files, and a target that another program holds open.
// Each case is a test of its own so that CTest can run them side by side.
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

}  // namespace
}  // namespace vicfit
