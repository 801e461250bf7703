// Runs the built converter as a real process, with its standard output and
// standard error captured in files, and lists what a run left in a directory.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/files.hpp"

namespace vicfit::testing {

// What a finished run gave: the exit status (-1 when the process did not end
// by exiting, e.g. killed by a signal) and both streams as written.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A started run of the converter; `finish` waits for it.
struct Process {
    pid_t pid = -1;
    std::unique_ptr<ScratchDir> capture;  // holds the captured streams
};

// Whether the run may end with heap blocks still held. A failing run releases
// nothing on its way out, so a leak checker in the converter (a sanitizer
// build) is told to look away for runs that fail after a picture has loaded.
enum class HeldAtExit { nothing, allowed };

// Starts the converter with `args` after the program name, under the
// build's emulator where it has one; standard input reads /dev/null.
[[nodiscard]] Process start_vicfit(const std::vector<std::string>& args, HeldAtExit held = HeldAtExit::nothing);

[[nodiscard]] Outcome finish(Process& process);

// start_vicfit and finish in one.
[[nodiscard]] Outcome run_vicfit(const std::vector<std::string>& args, HeldAtExit held = HeldAtExit::nothing);

// Every entry under `root`, relative to it, directories with a trailing '/'.
[[nodiscard]] std::set<std::string> entries_under(const std::string& root);

}  // namespace vicfit::testing
