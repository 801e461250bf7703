// SPDX-License-Identifier: MIT
// A part of a test run in a child process of its own: so that it may change
// what a process has (its user, its limits, its signals, its umask) and be
// killed by a signal, and so that it can be traced with ptrace, stopped
// right after each of a few system calls while the test looks at the files
// at that very instant. POSIX (Linux) only.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <sys/types.h>

namespace vicfit::testing {

// Where a traced process stopped: its process, the system call that has just
// returned and that call's first two arguments (a descriptor, for most, and
// for the *at calls a path in the process's memory).
struct TraceStop {
    pid_t pid;
    long call;
    std::uint64_t first;
    std::uint64_t second;
};

// The null-terminated text at `address` in the stopped process's memory
// (at most 4096 bytes); empty when it cannot be read.
[[nodiscard]] std::string text_at(pid_t pid, std::uint64_t address);

// The path that the descriptor `fd` of the process `pid` stands for, as
// /proc shows it; empty when it cannot be read.
[[nodiscard]] std::string descriptor_path(pid_t pid, std::uint64_t fd);

// The status of the ended process `pid` as a shell shows it (128 + N for a
// process ended by signal N), or -1 when it cannot be waited for.
[[nodiscard]] int wait_status(pid_t pid);

// Follows the process `pid`, stopped by SIGSTOP right after it asked to be
// traced (PTRACE_TRACEME), to its end, and calls `at_stop` each time one of
// the system calls numbered `calls` has returned, while it waits; a signal
// sent to it then is handed on. Its status as wait_status gives it, or -1
// when it cannot be traced (no ptrace here, an emulator).
[[nodiscard]] int trace_process(pid_t pid, const std::set<long>& calls,
                                const std::function<void(const TraceStop&)>& at_stop);

// Runs `body` in a child process and gives the child's status as
// wait_status gives it; the child ends with _exit(body()), so that nothing
// of this process's own runs at its exit. -1 when no child can be made.
[[nodiscard]] int run_child(const std::function<int()>& body);

// The same, with the child as the user and group `nobody` (65534, no other
// groups); -1 when this process cannot make a child that user (not root).
[[nodiscard]] int run_child_as_nobody(const std::function<int()>& body);

// The same, with the child traced as trace_process traces it from its
// first step; -1 when it cannot be traced.
[[nodiscard]] int trace_child(const std::function<int()>& body, const std::set<long>& calls,
                              const std::function<void(const TraceStop&)>& at_stop);

// Whether `nobody` may open the file `path` with `flags` (O_RDONLY,
// O_WRONLY): tried in a child that becomes that user. False also when this
// process cannot make such a child.
[[nodiscard]] bool nobody_may_open(const std::string& path, int flags);

}  // namespace vicfit::testing
