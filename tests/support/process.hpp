// SPDX-License-Identifier: MIT
// Runs the built converter as a real process, with its standard output and
// standard error captured in files, and lists what a run left in a directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/files.hpp"

namespace vicfit::testing {

// What a finished run gave: the exit status (-1 when the process did not end
// by exiting), the signal that ended it (0 when it exited) and both streams
// as written.
struct Outcome {
    int status = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// A started run of the converter; `finish` waits for it.
struct Process {
    pid_t pid = -1;
    std::uintptr_t handle = 0;  // on Windows, the handle of the process
    std::unique_ptr<ScratchDir> capture;  // holds the captured streams
};

// Whether the run may end with heap blocks still held. A failing run releases
// nothing on its way out, so a leak checker in the converter (a sanitizer
// build) is told to look away for runs that fail after a picture has loaded.
enum class HeldAtExit { nothing, allowed };

// How a run is started, besides its arguments.
struct Launch {
    HeldAtExit held = HeldAtExit::nothing;
    // When set, no file the converter writes may grow past this many bytes,
    // and SIGXFSZ is ignored, so that a write past it fails as on a full disk.
    std::optional<std::uint64_t> file_size_limit;
    // When set, the converter's standard error is this descriptor instead of
    // the capture file, and the outcome's `err` is empty.
    int error_stream = -1;
    // When set, the converter's standard output is this descriptor instead
    // of the capture file, and the outcome's `out` is empty.
    int output_stream = -1;
    // When set, the converter starts in this folder (a descriptor of it).
    int working_folder = -1;
    // Leaves SIGXFSZ at its default action under the file size limit, as a
    // shell's `ulimit -f` does.
    bool size_signal_default = false;
    // Starts the converter with its standard error closed, as `2>&-` does.
    bool error_closed = false;
};

// Starts the converter with `args` after the program name, under the
// build's emulator where it has one (on Windows the tests run under it too,
// and start the converter themselves); standard input reads /dev/null (NUL),
// every signal that ends a process has its default action whatever this
// process does with it, and no core file is written. Windows has no file
// size limit and no folder descriptors: a launch with either throws there.
[[nodiscard]] Process start_vicfit(const std::vector<std::string>& args, const Launch& launch);
[[nodiscard]] Process start_vicfit(const std::vector<std::string>& args, HeldAtExit held = HeldAtExit::nothing);

[[nodiscard]] Outcome finish(Process& process);

// start_vicfit and finish in one.
[[nodiscard]] Outcome run_vicfit(const std::vector<std::string>& args, const Launch& launch);
[[nodiscard]] Outcome run_vicfit(const std::vector<std::string>& args, HeldAtExit held = HeldAtExit::nothing);

// Every entry under `root`, relative to it, directories with a trailing '/';
// a symbolic link is listed under its own name.
[[nodiscard]] std::set<std::string> entries_under(const std::string& root);

}  // namespace vicfit::testing
