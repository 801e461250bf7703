// SPDX-License-Identifier: MIT
// The temporaries of the POSIX output layer: ".NAME.vicfit-XXXXXX" beside
// the file it replaces (NAME shortened when it is very long), made with
// O_EXCL, known to the signal handler for as long as it exists, and renamed
// over the final name or removed.
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "image/heap.hpp"
#include "platform/posix.hpp"

namespace vicfit::posix {

namespace {

constexpr std::string_view temporary_suffix = ".vicfit-XXXXXX";
constexpr std::size_t random_chars = 6;

// The leading dot and the suffix leave this much of NAME in a temporary's
// name, so that a long final name still gets a temporary the folder can hold.
constexpr std::size_t kept_name_chars = NAME_MAX - 1 - temporary_suffix.size();

// Six letters or digits that are unlikely to repeat: the time, the process
// and a counter, mixed.
void fill_random(char* at, unsigned attempt) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned serial = 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t mix = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                        (static_cast<std::uint64_t>(::getpid()) << 40) ^ (++serial * 0x9E3779B97F4A7C15u) ^ attempt;
    for (std::size_t i = 0; i < random_chars; ++i) {
        mix = mix * 6364136223846793005u + 1442695040888963407u;
        at[i] = alphabet[(mix >> 33) % (sizeof alphabet - 1)];
    }
}

}  // namespace

// Mode 0666 for a new file, so that the umask or the folder's default ACL
// gives it what any new file gets there, else 0600 until it has the old
// file's attributes.
int make_temporary(OutputState& state) {
    const std::string_view name = state.name;
    state.temporary = joined({".", name.substr(0, kept_name_chars), temporary_suffix});
    if (state.temporary == nullptr) return -1;
    char* random = state.temporary + std::strlen(state.temporary) - random_chars;
    const mode_t mode = state.exists ? 0600 : 0666;
    handle_cleanup_signals();
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        fill_random(random, attempt);
        const sigset_t before = hold_cleanup_signals();
        const int fd = ::openat(state.folder, state.temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        const int error = errno;
        if (fd >= 0) set_live_temporary(state.folder, state.temporary);
        restore_signals(before);
        if (fd >= 0) {
            const int moved = above_standard(fd);
            if (moved >= 0 && (!state.exists || keep_attributes(state.target, moved))) return moved;
            if (moved >= 0) ::close(moved);
            (void)drop_temporary(state);
            return -1;
        }
        if (error != EEXIST) break;
    }
    return -1;
}

bool rename_temporary(OutputState& state) {
    const sigset_t before = hold_cleanup_signals();
    const bool renamed = ::renameat(state.folder, state.temporary, state.folder, state.name) == 0;
    if (renamed) set_live_temporary(-1, nullptr);
    restore_signals(before);
    return renamed;
}

// Removes the live temporary and forgets it, in one step as far as the
// signal handler can tell.
bool drop_temporary(OutputState& state) {
    const sigset_t before = hold_cleanup_signals();
    const bool removed = ::unlinkat(state.folder, state.temporary, 0) == 0;
    set_live_temporary(-1, nullptr);
    restore_signals(before);
    return removed;
}

}  // namespace vicfit::posix
