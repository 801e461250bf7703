// SPDX-License-Identifier: MIT
#include "support/child_posix.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vicfit::testing {

namespace {

// Becomes `nobody`; false when the system refuses.
bool become_nobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; }

}  // namespace

// Copies up to 4096 bytes out of the other process in one call. A failed read gives an empty
// string.
std::string text_at(pid_t pid, std::uint64_t address) {
    std::string text(4096, '\0');
    const iovec local{text.data(), text.size()};
    const iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), text.size()};
    const ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    // Without a NUL in the bytes read, find gives npos and the whole buffer is returned, so a
    // longer text comes back cut off.
    return text.substr(0, text.find('\0'));
}

std::string descriptor_path(pid_t pid, std::uint64_t fd) {
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    std::string path(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
    // readlink writes no terminator, so its return value alone sets the length; a failure (-1)
    // leaves the path empty.
    path.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return path;
}

int wait_status(pid_t pid) {
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, 0);
    } while (got == -1 && errno == EINTR);
    if (got != pid) return -1;
    // A death by signal maps above 128, as in a shell: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The process must already be traced by the caller and about to stop: the first wait takes that
// stop, and the options are set before it runs on.
int trace_process(pid_t pid, const std::set<long>& calls, const std::function<void(const TraceStop&)>& at_stop) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    long entered = -1;  // the call whose entry was the last stop
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    int pass = 0;  // a signal to hand on to the process
    while (::ptrace(PTRACE_SYSCALL, pid, nullptr, pass) == 0) {
        pass = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        // PTRACE_O_TRACESYSGOOD sets bit 0x80 on system call stops, which tells them from a real
        // SIGTRAP. Other signals are handed back on the next resume, except SIGTRAP and SIGSTOP,
        // which are swallowed.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            if (WSTOPSIG(status) != SIGTRAP && WSTOPSIG(status) != SIGSTOP) pass = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) continue;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            // The exit stop reports only the result, so number and arguments are kept from the
            // entry.
            entered = static_cast<long>(info.entry.nr);
            first = info.entry.args[0];
            second = info.entry.args[1];
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && calls.count(entered) != 0) {
            // Runs while the process is held at the call's exit, so the callback sees the call's
            // effects before the process can go on.
            at_stop(TraceStop{pid, entered, first, second});
            entered = -1;
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

int run_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
    // inherited. Only the low 8 bits of body's result reach the parent.
    if (pid == 0) ::_exit(body());
    return wait_status(pid);
}

int run_child_as_nobody(const std::function<int()>& body) {
    if (::geteuid() != 0) return -1;
    // 126 from the child: it could not become that user.
    const int status = run_child([&body] { return become_nobody() ? body() : 126; });
    // 126 is reserved here, so a body returning it also reads as -1.
    return status == 126 ? -1 : status;
}

int trace_child(const std::function<int()>& body, const std::set<long>& calls,
                const std::function<void(const TraceStop&)>& at_stop) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
        ::raise(SIGSTOP);
        ::_exit(body());
    }
    const int status = trace_process(pid, calls, at_stop);
    return status == 126 ? -1 : status;
}

// False as well when the caller is not root, since -1 is not 0. O_NONBLOCK keeps a FIFO without a
// peer from blocking the open.
bool nobody_may_open(const std::string& path, int flags) {
    return run_child_as_nobody([&path, flags] {
               const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
               return fd >= 0 ? 0 : 1;
           }) == 0;
}

}  // namespace vicfit::testing
