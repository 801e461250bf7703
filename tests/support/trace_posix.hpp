// The converter run under ptrace, stopped right after each of a few system
// calls, so that a test can look at the files at that very instant. POSIX
// (Linux) only.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vicfit::testing {

// Runs the converter with `args` after the program name, standard streams
// on /dev/null and no leak check at exit (the sanitizer's checker cannot
// trace a traced process), and calls `at_stop` each time one of the system
// calls numbered `calls` has returned, while the converter waits. The exit
// status, or -1 when the run could not be traced (no ptrace here, an
// emulator) or did not end by exiting.
[[nodiscard]] int run_traced(const std::vector<std::string>& args, const std::set<long>& calls,
                             const std::function<void()>& at_stop);

}  // namespace vicfit::testing
