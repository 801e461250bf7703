// SPDX-License-Identifier: MIT
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts the converter by fork and exec with its output captured in a scratch directory, and later
// collects how it ended. The argument and environment arrays are built before the fork, because
// the child may then make only async-signal-safe calls. A child that cannot get as far as exec
// sends its errno through a close-on-exec pipe, so the parent takes end of file there as a
// successful start. The Process must then go to finish, which reaps the child before it reads the
// captured streams.
extern char** environ;

namespace vicfit::testing {

namespace {

// The environment of this process, with detect_leaks=0 added to
// ASAN_OPTIONS when held blocks are allowed.
std::vector<std::string> child_environment(HeldAtExit held) {
    std::vector<std::string> entries;
    std::string asan_options;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.starts_with("ASAN_OPTIONS="))
            asan_options = text.substr(13);
        else
            entries.push_back(text);
    }
    if (held == HeldAtExit::allowed) {
        // The sanitizer lets the last setting win, so ours goes at the end: `verbosity=1` becomes
        // `verbosity=1:detect_leaks=0`.
        if (!asan_options.empty()) asan_options.append(":");
        asan_options.append("detect_leaks=0");
    }
    if (!asan_options.empty()) entries.push_back(std::string("ASAN_OPTIONS=").append(asan_options));
    return entries;
}

// The child's part between fork and exec, so async-signal-safe calls only.
// Puts the streams in place, gives the signals a test sends their default
// action, sets the file size limit, and becomes the converter; on failure
// writes errno to `report` and ends.
[[noreturn]] void become_vicfit(const Launch& launch, const char* out, const char* err, char* const* argv,
                                char* const* envp, int report) {
    const int streams[] = {::open("/dev/null", O_RDONLY | O_CLOEXEC),
                           launch.output_stream >= 0 ? launch.output_stream
                                                     : ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
                           launch.error_stream >= 0 ? launch.error_stream
                                                    : ::open(err, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    // The capture files are open by now, so the change of folder cannot affect where they are
    // created.
    bool ready = launch.working_folder < 0 || ::fchdir(launch.working_folder) == 0;
    for (int fd = 0; fd < 3; ++fd) ready = ready && streams[fd] >= 0 && ::dup2(streams[fd], fd) == fd;
    if (launch.error_closed) ::close(STDERR_FILENO);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    // Exec resets caught signals by itself but leaves ignored ones ignored, so a signal this
    // process ignores would stay ignored in the converter.
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT,
                  SIGPIPE, SIGXFSZ})
        ::sigaction(s, &action, nullptr);
    // The signal mask survives exec too; a signal blocked here would never reach the converter.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit no_core{0, 0};
    ready = ready && ::setrlimit(RLIMIT_CORE, &no_core) == 0;
    if (ready && launch.file_size_limit) {
        const auto bytes = static_cast<rlim_t>(*launch.file_size_limit);
        const rlimit limit{bytes, bytes};
        // Overrides the default set in the loop above. Being ignored survives exec, so a write
        // past the limit then fails with EFBIG instead of ending the converter.
        action.sa_handler = launch.size_signal_default ? SIG_DFL : SIG_IGN;
        ready = ::setrlimit(RLIMIT_FSIZE, &limit) == 0 && ::sigaction(SIGXFSZ, &action, nullptr) == 0;
    }
    if (ready) ::execve(argv[0], argv, envp);
    // Reached only when a step above failed, since a successful execve does not return.
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

Process start_vicfit(const std::vector<std::string>& args, const Launch& launch) {
    Process process;
    process.capture = std::make_unique<ScratchDir>();
    const std::string out = process.capture->path("stdout");
    const std::string err = process.capture->path("stderr");

    // A foreign build's converter runs under the emulator that runs the tests.
    std::vector<std::string> words{VICFIT_EMULATOR};
    words.push_back(VICFIT_BINARY);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken once `words` is complete, as a later push_back could move the
    // strings.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = child_environment(launch.held);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The child reports a failure to start through a pipe that exec closes.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    process.pid = ::fork();
    if (process.pid == 0) become_vicfit(launch, out.c_str(), err.c_str(), argv.data(), envp.data(), report[1]);
    ::close(report[1]);
    int error = 0;
    ssize_t got;
    // The parent's own write end is closed by now; otherwise this read would never see end of
    // file. It returns 0 once exec closes the child's copy, or the size of an int when the child
    // reports an errno.
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got == -1 && errno == EINTR);
    ::close(report[0]);
    // After a failed fork no writer is left and the read also gives 0, so the pid needs its own
    // test. A child that did report is reaped before the throw, so that no zombie stays behind.
    if (process.pid < 0 || got != 0) {
        if (process.pid > 0) ::waitpid(process.pid, nullptr, 0);
        throw std::runtime_error("cannot start " VICFIT_BINARY);
    }
    return process;
}

Outcome finish(Process& process) {
    int wait_status = 0;
    pid_t got;
    do {
        got = ::waitpid(process.pid, &wait_status, 0);
    } while (got == -1 && errno == EINTR);
    if (got != process.pid) throw std::runtime_error("lost the converter process");
    Outcome outcome;
    // An exit with 3 gives status 3 and signal 0; an end by SIGKILL gives status -1 and signal 9.
    outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    outcome.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    outcome.out = read_file(process.capture->path("stdout"));
    outcome.err = read_file(process.capture->path("stderr"));
    process.capture.reset();
    return outcome;
}

}  // namespace vicfit::testing
