// SPDX-License-Identifier: MIT
// The temporaries of the POSIX output layer: ".NAME.vicfit-XXXXXX" beside
// the file it replaces (NAME shortened when it is very long, or when the
// file system refuses the name as too long), made with O_EXCL and for its
// owner alone, known to the signal handler for as long as it exists, given
// the final file's attributes once its content is written, and renamed over
// the final name or removed.
#include <algorithm>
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

// At most `length` bytes of `name`, fewer where that would cut a UTF-8
// sequence, so that the temporary's name stays readable text.
std::string_view kept_part(std::string_view name, std::size_t length) {
    if (length >= name.size()) return name;
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
    return name.substr(0, length);
}

// Makes the temporary ".KEPT.vicfit-XXXXXX" in the output's folder, for its
// owner alone, and tells the signal handler. Its descriptor; -1 with errno
// set and no temporary, named or made, when that fails.
int make_named(OutputState& state, std::string_view kept) {
    state.temporary = joined({".", kept, temporary_suffix});
    if (state.temporary == nullptr) return -1;
    char* random = state.temporary + std::strlen(state.temporary) - random_chars;
    int error = EEXIST;
    for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        fill_random(random, attempt);
        const sigset_t before = hold_cleanup_signals();
        const int fd = ::openat(state.folder, state.temporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        error = errno;
        if (fd >= 0) set_live_temporary(state.folder, state.temporary);
        restore_signals(before);
        if (fd < 0) continue;
        const int moved = above_standard(fd);
        if (moved >= 0) return moved;
        error = errno;
        (void)drop_temporary(state);
        break;
    }
    heap_release(state.temporary);
    state.temporary = nullptr;
    errno = error;
    return -1;
}

}  // namespace

// The longest kept part of NAME first; where the file system refuses the
// name as too long (its limit is below 255 bytes: encfs takes 175), shorter
// ones, halved each time, down to none: ".vicfit-XXXXXX".
int make_temporary(OutputState& state) {
    const std::string_view name = state.name;
    handle_cleanup_signals();
    for (std::size_t length = std::min(name.size(), kept_name_chars);; length /= 2) {
        const int fd = make_named(state, kept_part(name, length));
        if (fd >= 0 || errno != ENAMETOOLONG || length == 0) return fd;
    }
}

// Everything that changes the file's attributes comes after its last
// write: a write by anyone without CAP_FSETID clears the set-user-ID and
// set-group-ID bits, and any write removes security.capability.
bool finish_temporary(const OutputState& state, int fd) {
    const bool given =
        state.way == Way::replace ? keep_attributes(state.target, fd) : new_file_attributes(state.folder, fd);
    return given && sync_to_disk(fd);
}

bool rename_temporary(OutputState& state) {
    const sigset_t before = hold_cleanup_signals();
    const bool renamed = ::renameat(state.folder, state.temporary, state.folder, state.name) == 0;
    if (renamed) set_live_temporary(-1, nullptr);
    restore_signals(before);
    if (renamed) {
        heap_release(state.temporary);
        state.temporary = nullptr;
    }
    return renamed;
}

// Removes the live temporary and forgets it, in one step as far as the
// signal handler can tell; forgotten too when the system refuses to remove it.
bool drop_temporary(OutputState& state) {
    const sigset_t before = hold_cleanup_signals();
    const bool removed = ::unlinkat(state.folder, state.temporary, 0) == 0;
    set_live_temporary(-1, nullptr);
    restore_signals(before);
    heap_release(state.temporary);
    state.temporary = nullptr;
    return removed;
}

}  // namespace vicfit::posix
