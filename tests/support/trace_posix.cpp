// SPDX-License-Identifier: MIT
#include "support/trace_posix.hpp"

#include "support/files.hpp"

#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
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
    explicit Command(const std::vector<std::string>& args, const std::string& binary = VICFIT_BINARY)
        : words{VICFIT_EMULATOR} {
        words.push_back(binary);
        words.insert(words.end(), args.begin(), args.end());
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (!std::string(*entry).starts_with("ASAN_OPTIONS=")) environment.emplace_back(*entry);
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
    std::vector<std::string> words;
    std::vector<std::string> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// The child's standard streams on /dev/null.
void streams_to_null() {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
}

}  // namespace

int run_as_nobody(const std::vector<std::string>& args) {
    // `nobody` may not reach the converter where it was built (a clone in a
    // home folder of mode 0700): it runs a copy in a folder of its own.
    const ScratchDir copy;
    const std::string binary = copy.path("vicfit");
    std::error_code error;
    std::filesystem::copy_file(VICFIT_BINARY, binary, error);
    if (error) return 127;
    Command command(args, binary);
    return run_child_as_nobody([&command] {
        streams_to_null();
        ::execve(command.argv[0], command.argv.data(), command.envp.data());
        return 127;
    });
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
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
        ::raise(SIGSTOP);
        ::execve(command.argv[0], command.argv.data(), command.envp.data());
        ::_exit(127);
    }
    return trace_process(pid, calls, at_stop);
}

}  // namespace vicfit::testing
