// SPDX-License-Identifier: MIT
// The converter run in ways start_vicfit does not offer: under ptrace,
// stopped right after each of a few system calls, so that a test can look at
// the files at that very instant; and as another user. POSIX (Linux) only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <sys/types.h>
#include <string>
#include <vector>

namespace vicfit::testing {

// Where the converter stopped: its process, the system call that has just
// returned and that call's first two arguments (a descriptor, for most, and
// for the *at calls a path in the converter's memory).
struct TraceStop {
    pid_t pid;
    long call;
    std::uint64_t first;
    std::uint64_t second;
};

// The null-terminated text at `address` in the stopped converter's memory
// (at most 4096 bytes); empty when it cannot be read.
[[nodiscard]] std::string text_at(pid_t pid, std::uint64_t address);

// Runs the converter with `args` after the program name, standard streams
// on /dev/null and no leak check at exit (the sanitizer's checker cannot
// trace a traced process), and calls `at_stop` each time one of the system
// calls numbered `calls` has returned, while the converter waits; a signal
// sent to it then is handed on. Under `file_size_limit` SIGXFSZ is ignored,
// as in start_vicfit. The status as a shell shows it (128 + N for a run
// ended by signal N), or -1 when the run could not be traced (no ptrace
// here, an emulator).
[[nodiscard]] int run_traced(const std::vector<std::string>& args, const std::set<long>& calls,
                             const std::function<void(const TraceStop&)>& at_stop,
                             std::optional<std::uint64_t> file_size_limit = std::nullopt);

// Runs the converter with `args` as the user and group `nobody` (65534, no
// other groups), standard streams on /dev/null, no leak check at exit. The
// status as a shell shows it, or -1 when this process cannot become that
// user (not root).
[[nodiscard]] int run_as_nobody(const std::vector<std::string>& args);

}  // namespace vicfit::testing
