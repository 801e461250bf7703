// SPDX-License-Identifier: MIT
#include "support/fuse_posix.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vicfit::testing {

namespace {

// Whether `path` lies on another device than its folder.
bool mounted_on(const std::string& path) {
    struct stat here {};
    struct stat above {};
    // From the root of a mount, ".." leads to the folder holding the mount point, so the devices
    // differ only once something is mounted; a failed stat counts as not mounted.
    return ::stat(path.c_str(), &here) == 0 && ::stat((path + "/..").c_str(), &above) == 0 &&
           here.st_dev != above.st_dev;
}

// Whether the child `pid` has ended; reaps it then.
bool ended(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

}  // namespace

FuseMount::FuseMount(const std::vector<std::string>& command, std::string at, const std::string& input)
    : point(std::move(at)) {
    // argv points into these copies, so they must stay unchanged until execvp.
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int feed[2];
    // dup2 clears close-on-exec on the child's standard input alone, so the program holds no write
    // end and meets end of file once the parent closes its own.
    if (::pipe2(feed, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
        // The program ends with the test, however the test ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(feed[0], STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(feed[0]);
    if (pid > 0 && !input.empty()) (void)!::write(feed[1], input.data(), input.size());
    ::close(feed[1]);
    if (pid < 0) return;
    // At most 1000 rounds of 10 ms; running out leaves pid set, so the destructor still stops the
    // program.
    for (int waited = 0; waited < 10'000 && !ready; waited += 10) {
        ready = mounted_on(point);
        if (!ready && ended(pid)) {
            // Already reaped, so the destructor must not signal or wait for this number.
            pid = -1;
            return;
        }
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

FuseMount::~FuseMount() {
    if (pid < 0) return;
    ::umount2(point.c_str(), MNT_DETACH);
    // Up to five seconds to end by itself after the unmount, then it is killed and reaped.
    for (int waited = 0; waited < 5'000; waited += 10) {
        if (ended(pid)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace vicfit::testing
