#include "support/process.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>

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
        if (!asan_options.empty()) asan_options.append(":");
        asan_options.append("detect_leaks=0");
    }
    if (!asan_options.empty()) entries.push_back(std::string("ASAN_OPTIONS=").append(asan_options));
    return entries;
}

}  // namespace

Process start_vicfit(const std::vector<std::string>& args, HeldAtExit held) {
    Process process;
    process.capture = std::make_unique<ScratchDir>();
    const std::string out = process.capture->path("stdout");
    const std::string err = process.capture->path("stderr");

    // A foreign build's converter runs under the emulator that runs the tests.
    std::vector<std::string> words{VICFIT_EMULATOR};
    words.push_back(VICFIT_BINARY);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = child_environment(held);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int failed = posix_spawn(&process.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " VICFIT_BINARY);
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
    outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    outcome.out = read_file(process.capture->path("stdout"));
    outcome.err = read_file(process.capture->path("stderr"));
    process.capture.reset();
    return outcome;
}

Outcome run_vicfit(const std::vector<std::string>& args, HeldAtExit held) {
    Process process = start_vicfit(args, held);
    return finish(process);
}

std::set<std::string> entries_under(const std::string& root) {
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string name = std::filesystem::relative(entry.path(), root).string();
        if (entry.is_directory()) name += '/';
        entries.insert(name);
    }
    return entries;
}

}  // namespace vicfit::testing
