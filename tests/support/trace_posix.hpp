// SPDX-License-Identifier: MIT
// The converter run in ways start_vicfit does not offer: under ptrace,
// stopped right after each of a few system calls, so that a test can look at
// the files at that very instant; and as another user. POSIX (Linux) only;
// the tracing itself is child_posix.hpp's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/child_posix.hpp"

namespace vicfit::testing {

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
