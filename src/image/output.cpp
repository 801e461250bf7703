#include "image/output.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "image/heap.hpp"

namespace vicfit {

namespace {

// As many links as the system itself follows before it gives up (ELOOP).
constexpr int max_link_hops = 40;

constexpr std::string_view temporary_suffix = ".vicfit-XXXXXX";

// The leading dot and the suffix leave this much of NAME in a temporary's
// name, so that a long final name still gets a temporary the folder can hold.
constexpr std::size_t kept_name_chars = NAME_MAX - 1 - temporary_suffix.size();

// The parts joined into a new heap string, or null when memory is exhausted.
char* joined(std::initializer_list<std::string_view> parts) {
    std::size_t length = 0;
    for (std::string_view part : parts) length += part.size();
    auto* text = static_cast<char*>(heap_alloc(length + 1));
    if (text == nullptr) return nullptr;
    char* end = text;
    for (std::string_view part : parts) {
        std::memcpy(end, part.data(), part.size());
        end += part.size();
    }
    *end = '\0';
    return text;
}

// The folder part of a path, up to and including its last '/'; empty for a
// name in the working folder.
std::string_view folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

std::string_view final_part(std::string_view path) { return path.substr(folder_of(path).size()); }

// The name a write to `name` lands on: `name` itself unless it is a symbolic
// link, else the end of its chain of links, which need not exist. A heap
// string; null when the chain is longer than the system follows, a link
// cannot be read or memory is exhausted.
char* final_name(const char* name) {
    char* current = joined({name});
    for (int hops = 0; current != nullptr && hops <= max_link_hops; ++hops) {
        struct stat status {};
        if (::lstat(current, &status) != 0 || !S_ISLNK(status.st_mode)) return current;
        char link[PATH_MAX];
        const ssize_t length = ::readlink(current, link, sizeof link);
        if (length <= 0 || static_cast<std::size_t>(length) == sizeof link) break;
        const std::string_view to(link, static_cast<std::size_t>(length));
        char* next = to.front() == '/' ? joined({to}) : joined({folder_of(current), to});
        heap_release(current);
        current = next;
    }
    heap_release(current);
    return nullptr;
}

// Where a file that does not exist yet would be made: its folder resolved to
// an absolute path without links, '/', its final name. Null when the folder
// cannot be resolved or memory is exhausted.
char* place_of(const char* target) {
    const std::string_view folder = folder_of(target);
    char* spelled = joined({folder.empty() ? std::string_view{"."} : folder});
    if (spelled == nullptr) return nullptr;
    char resolved[PATH_MAX];
    const bool found = ::realpath(spelled, resolved) != nullptr;
    heap_release(spelled);
    return found ? joined({resolved, "/", final_part(target)}) : nullptr;
}

bool same_place(const char* a, const char* b) {
    char* target_a = final_name(a);
    char* target_b = final_name(b);
    char* place_a = target_a != nullptr ? place_of(target_a) : nullptr;
    char* place_b = target_b != nullptr ? place_of(target_b) : nullptr;
    const bool same = place_a != nullptr && place_b != nullptr && std::strcmp(place_a, place_b) == 0;
    heap_release(place_a);
    heap_release(place_b);
    heap_release(target_a);
    heap_release(target_b);
    return same;
}

// ---- The live temporary and the signals that must not leave it behind -----

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary being written, for the signal handler. It changes only while
// the cleanup signals are held off, so the handler never sees it half made.
const char* volatile live_temporary = nullptr;

extern "C" void remove_live_temporary(int signal_number) {
    const char* name = live_temporary;
    if (name != nullptr) ::unlink(name);
    // SA_RESETHAND has put the default action back: raised again, the signal
    // ends the process as soon as this handler returns, and the exit status
    // tells which signal it was.
    ::raise(signal_number);
}

sigset_t cleanup_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : cleanup_signals) sigaddset(&set, s);
    return set;
}

// Handles the cleanup signals. A signal that is
// ignored (nohup, a background job) or already handled by someone else is
// left as it is.
void handle_cleanup_signals() {
    struct sigaction action {};
    action.sa_handler = remove_live_temporary;
    action.sa_mask = cleanup_set();
    action.sa_flags = SA_RESETHAND;
    for (int s : cleanup_signals) {
        struct sigaction before {};
        if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_DFL) ::sigaction(s, &action, nullptr);
    }
}

// Holds the cleanup signals off; returns the mask to restore.
sigset_t hold_cleanup_signals() {
    const sigset_t held = cleanup_set();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &held, &before);
    return before;
}

void restore_signals(const sigset_t& before) { ::sigprocmask(SIG_SETMASK, &before, nullptr); }

// Removes the live temporary and forgets it, in one step as far as the
// signal handler can tell.
void drop_temporary(const Output& output) {
    const sigset_t before = hold_cleanup_signals();
    ::unlink(output.temporary);
    live_temporary = nullptr;
    restore_signals(before);
}

// The permission bits of a plain fopen(name, "wb") of a new file.
mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

void release_names(Output& output) {
    heap_release(output.target);
    heap_release(output.temporary);
    output.target = nullptr;
    output.temporary = nullptr;
}

// Makes the temporary for `output.target` with `mode` and opens its stream.
// False, with nothing left behind, when any step fails.
bool open_temporary(Output& output, mode_t mode) {
    const sigset_t before = hold_cleanup_signals();
    const int fd = ::mkstemp(output.temporary);
    if (fd >= 0) live_temporary = output.temporary;
    restore_signals(before);
    if (fd < 0) return false;
    if (::fchmod(fd, mode) == 0) output.stream = ::fdopen(fd, "wb");
    if (output.stream != nullptr) return true;
    ::close(fd);
    drop_temporary(output);
    return false;
}

}  // namespace

void prepare_outputs() { handle_cleanup_signals(); }

bool identify_file(std::FILE* stream, FileId& id) {
    struct stat status {};
    if (::fstat(::fileno(stream), &status) != 0) return false;
    id = {status.st_dev, status.st_ino};
    return true;
}

bool names_file(const char* name, FileId id) {
    struct stat status {};
    return ::stat(name, &status) == 0 && status.st_dev == id.device && status.st_ino == id.inode;
}

bool same_target(const char* a, const char* b) {
    struct stat status_a {};
    struct stat status_b {};
    const bool a_exists = ::stat(a, &status_a) == 0;
    const bool b_exists = ::stat(b, &status_b) == 0;
    if (a_exists || b_exists)
        return a_exists && b_exists && status_a.st_dev == status_b.st_dev && status_a.st_ino == status_b.st_ino;
    return same_place(a, b);
}

bool open_output(const char* name, Output& output) {
    output = {};
    struct stat status {};
    if (::stat(name, &status) == 0 && !S_ISREG(status.st_mode)) {
        // Nothing to rename over: a FIFO, a device or a terminal is written as it stands.
        output.stream = std::fopen(name, "wb");
        return output.stream != nullptr;
    }
    output.target = final_name(name);
    if (output.target == nullptr) return false;
    mode_t mode = 0;
    if (::lstat(output.target, &status) == 0) {
        // A file that could not be opened for writing is not replaced either.
        if (!S_ISREG(status.st_mode) || ::faccessat(AT_FDCWD, output.target, W_OK, AT_EACCESS) != 0) {
            release_names(output);
            return false;
        }
        mode = status.st_mode & 07777;
    } else if (errno == ENOENT) {
        mode = new_file_mode();
    } else {
        release_names(output);
        return false;
    }
    const std::string_view target = output.target;
    output.temporary =
        joined({folder_of(target), ".", final_part(target).substr(0, kept_name_chars), temporary_suffix});
    if (output.temporary == nullptr || !open_temporary(output, mode)) {
        release_names(output);
        return false;
    }
    return true;
}

bool close_output(Output& output, bool written) {
    if (output.temporary == nullptr) {
        const bool closed = std::fclose(output.stream) == 0;
        output.stream = nullptr;
        return written && closed;
    }
    bool ok = written;
    ok = std::fflush(output.stream) == 0 && ok;
    ok = ::fsync(::fileno(output.stream)) == 0 && ok;
    ok = std::fclose(output.stream) == 0 && ok;
    output.stream = nullptr;

    if (ok) {
        const sigset_t before = hold_cleanup_signals();
        ok = ::rename(output.temporary, output.target) == 0;
        if (ok) live_temporary = nullptr;
        restore_signals(before);
    }
    if (!ok) drop_temporary(output);
    release_names(output);
    return ok;
}

}  // namespace vicfit
