// SPDX-License-Identifier: MIT
#include "support/trace_posix.hpp"

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the converter as an unprivileged user or under ptrace, waits until it ends and turns its
// end into a shell-style status. Both runs build a Command before the fork, so the child only has
// to set itself up and exec. Under ptrace the converter stops on entering and on leaving each
// system call: the entry supplies the number and arguments, the return triggers the callback. The
// converter stays stopped while the callback runs, so text_at can read its memory there.
extern char** environ;

namespace vicfit::testing {

namespace {

// The converter's argument vector and an environment without a leak check,
// as exec takes them.
struct Command {
    explicit Command(const std::vector<std::string>& args) : words{VICFIT_EMULATOR} {
        words.push_back(VICFIT_BINARY);
        words.insert(words.end(), args.begin(), args.end());
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        // Replaces an inherited ASAN_OPTIONS instead of extending it; the loop below leaves the
        // old entry out.
        environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (!std::string(*entry).starts_with("ASAN_OPTIONS=")) environment.emplace_back(*entry);
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
    std::vector<std::string> words;
    std::vector<std::string> environment;
    // These point into `words` and `environment`, so neither may change after construction, and a
    // copied Command would still point into the original.
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// The child's standard streams on /dev/null.
void streams_to_null() {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
}

}  // namespace

std::string text_at(pid_t pid, std::uint64_t address) {
    std::string text(4096, '\0');
    const iovec local{text.data(), text.size()};
    const iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), text.size()};
    const ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    // A failed read gives -1 and leaves the text empty; a short one keeps only the bytes that
    // arrived.
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text.substr(0, text.find('\0'));
}

int run_as_nobody(const std::vector<std::string>& args) {
    if (::geteuid() != 0) return -1;
    Command command(args);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        streams_to_null();
        // The user goes last: once setuid has given up root, the groups could no longer be
        // changed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
        ::execve(command.argv[0], command.argv.data(), command.envp.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // An end by SIGKILL gives 128 + 9 = 137. A child that fails before or at exec shows as 126 or
    // 127, like an exit of the converter with that code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_traced(const std::vector<std::string>& args, const std::set<long>& calls,
               const std::function<void(const TraceStop&)>& at_stop, std::optional<std::uint64_t> file_size_limit) {
    Command command(args);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        streams_to_null();
        if (file_size_limit) {
            const auto bytes = static_cast<rlim_t>(*file_size_limit);
            const rlimit limit{bytes, bytes};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || ::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) ::_exit(126);
        }
        // The child then stops itself, so the parent can set its tracing options before exec
        // happens.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
        ::raise(SIGSTOP);
        ::execve(command.argv[0], command.argv.data(), command.envp.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    long entered = -1;  // the call whose entry was the last stop
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    int pass = 0;  // a signal to hand on to the converter
    // When ptrace refuses to resume the converter, the loop ends and the child is killed and
    // reaped rather than left stopped.
    while (::ptrace(PTRACE_SYSCALL, pid, nullptr, pass) == 0) {
        // Cleared so that a signal is handed on once, not again at each later stop.
        pass = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        // PTRACE_O_TRACESYSGOOD marks system call stops with bit 0x80, which tells them from a
        // real SIGTRAP: 0x85 against 5.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // The SIGTRAP that follows a traced exec and any SIGSTOP are swallowed; other signals
            // are delivered at the next resume.
            if (WSTOPSIG(status) != SIGTRAP && WSTOPSIG(status) != SIGSTOP) pass = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) continue;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            // The information at the return holds only the result, so the number and arguments are
            // kept from the entry.
            entered = static_cast<long>(info.entry.nr);
            first = info.entry.args[0];
            second = info.entry.args[1];
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && calls.count(entered) != 0) {
            at_stop(TraceStop{pid, entered, first, second});
            // A return with no recorded entry then matches no call number.
            entered = -1;
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

}  // namespace vicfit::testing
