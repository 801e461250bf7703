// SPDX-License-Identifier: MIT
// The output layer (platform/output.hpp) on POSIX systems, from a name to
// its rename: names are opened with open(2), so that the kernel's checks on
// links and permissions (fs.protected_symlinks among them) decide which file
// a name reaches, and everything after that works from the held folder
// (openat, renameat, fsync of the folder). The parts it rests on are listed
// in posix.hpp.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

#include "image/heap.hpp"
#include "platform/posix.hpp"

namespace vicfit {

using namespace posix;

namespace {

// Releases everything the output holds and empties it.
void release(Output& output) {
    if (OutputState* state = output.state) {
        close_held(state->folder);
        close_held(state->target);
        heap_release(state->name);
        heap_release(state->temporary);
        heap_release(state->spelled);
        std::free(state->content);
        heap_release(state);
    }
    output.state = nullptr;
    output.stream = nullptr;
}

// Clears O_NONBLOCK, with which a FIFO or a device was opened so that the
// open could not wait; false when that fails.
bool blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// The descriptor an in-place output writes through, ready: a FIFO that had
// no reader when it was opened is opened again now, waiting for one, and
// must still be the same file. -1 when that fails.
int in_place_descriptor(OutputState& state) {
    if (state.target >= 0) {
        const int fd = state.target;
        state.target = -1;
        return fd;
    }
    const int fd = above_standard(::open(state.name, O_WRONLY | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0 && id_of(status) == state.file) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Writes `size` bytes of `content` over the regular file `fd` from its start
// and cuts it to that length, so that the file is never torn: the space is
// had first (the file size limit checked, the blocks allocated without a
// change of size), so that the old content stays whole when it cannot be;
// the signals that can be held are held off for the write and the cut. A
// file system that cannot allocate ahead is written all the same. False
// when the space cannot be had or a write fails.
bool write_from_start(int fd, const char* content, std::size_t size) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        return false;
#ifdef FALLOC_FL_KEEP_SIZE
    if (size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP)
        return false;
#endif
    sigset_t all;
    sigfillset(&all);
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &all, &before);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::pwrite(fd, content + done, size - done, static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    const bool whole = done == size && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    restore_signals(before);
    return whole && sync_to_disk(fd);
}

// Whether the file open in `fd`, of status `status`, is a mount point of its
// own in the folder `folder` of status `folder_status`. The kernel says so
// where it can (statx: the mount root attribute, or the mount ids of the two
// compared); the device numbers are not enough, since overlay and other
// file systems give their files a device of their own. A mount point that
// no call can tell is found when its rename is refused (EBUSY).
bool mount_root(int fd, int folder, const struct stat& status, const struct stat& folder_status) {
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx file {};
    struct statx held {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) == 0) {
        if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
            return (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        if ((file.stx_mask & STATX_MNT_ID) != 0 && ::statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &held) == 0 &&
            (held.stx_mask & STATX_MNT_ID) != 0)
            return file.stx_mnt_id != held.stx_mnt_id;
        return false;
    }
#endif
    (void)fd;
    (void)folder;
    return status.st_dev != folder_status.st_dev;
}

// The temporary's content written over the file the name reaches, in place
// and whole: for a mount point that only its refused rename showed. False
// when it cannot be read back or written.
bool write_temporary_in_place(OutputState& state, std::size_t size) {
    const int fd = ::openat(state.folder, state.temporary, O_RDONLY | O_CLOEXEC);
    auto* content = static_cast<char*>(heap_alloc(size));
    std::size_t done = 0;
    while (fd >= 0 && content != nullptr && done < size) {
        const ssize_t got = ::pread(fd, content + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    const bool ok = content != nullptr && done == size && write_from_start(state.target, content, size);
    heap_release(content);
    if (fd >= 0) ::close(fd);
    return ok;
}

// Opens an existing name that the kernel has opened as `fd` with `status`:
// in place when it is no regular file or a mount point of its own, else to
// be replaced, provided that the entry the name leads to is the file the
// kernel reached. False otherwise.
bool open_existing(const char* name, int fd, const struct stat& status, OutputState& state) {
    state.file = id_of(status);
    state.exists = true;
    state.target = fd;
    if (!S_ISREG(status.st_mode)) {
        state.in_place = true;
        return blocking(fd);
    }
    struct stat entry {};
    struct stat folder {};
    bool found = false;
    if (!find_entry(name, state, entry, found) || !found || id_of(entry) != state.file ||
        ::fstat(state.folder, &folder) != 0)
        return false;
    if (mount_root(fd, state.folder, status, folder) || append_only(state.folder)) {
        // Nothing can be renamed over a mount point, nor in an append-only
        // folder: the file is written in place, from its start.
        close_held(state.folder);
        heap_release(state.name);
        state.name = nullptr;
        state.in_place = true;
        state.from_start = true;
        return true;
    }
    return ::faccessat(state.folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

// Opens a name that does not exist yet, or a link to one: the kernel's own
// look-up says whether its links may be followed (EACCES where
// fs.protected_symlinks forbids it), and the folder it would be made in must
// be writable. False otherwise.
bool open_new(const char* name, OutputState& state) {
    struct stat status {};
    if (::stat(name, &status) == 0 || errno != ENOENT) return false;
    struct stat folder {};
    bool found = true;
    if (!find_entry(name, state, status, found) || found || ::fstat(state.folder, &folder) != 0) return false;
    state.file = id_of(folder);
    if (state.through_link && (state.spelled = joined({name})) == nullptr) return false;
    // In an append-only folder the new file is made under its own name once
    // its content is known, and written from its start.
    state.from_start = append_only(state.folder);
    state.in_place = state.from_start;
    return ::faccessat(state.folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

// Whether a new name reached through links still leads where it led when
// it was opened, as the kernel resolves it now: the kernel's own look-up
// still finds nothing there (and so may follow every link of the chain:
// fs.protected_symlinks refuses with EACCES), and the chain followed again
// ends at the same final name in the same folder. A link planted or changed
// after the output was opened is caught here, before anything is renamed
// into the folder the old chain led to.
bool still_leads_there(const OutputState& state) {
    struct stat status {};
    if (::stat(state.spelled, &status) == 0 || errno != ENOENT) return false;
    OutputState again;
    bool found = true;
    struct stat folder {};
    const bool same = find_entry(state.spelled, again, status, found) && !found && ::fstat(again.folder, &folder) == 0 &&
                      id_of(folder) == state.file && std::strcmp(again.name, state.name) == 0;
    close_held(again.folder);
    heap_release(again.name);
    return same;
}

// Opens the output as the process's own descriptor `described`, written
// through it as it stands, as cat writes its output: at its offset,
// appending where it appends.
bool open_descriptor(int described, OutputState& state) {
    struct stat status {};
    state.target = ::fcntl(described, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    state.in_place = true;
    state.exists = true;
    const bool ok = state.target >= 0 && ::fstat(state.target, &status) == 0;
    state.file = id_of(status);
    return ok;
}

// The descriptor open for writing in this process, other than `fd`, on the
// file of status `status`; -1 when there is none. However a name of it is
// spelled (/dev//stdout, /proc/thread-self/fd/1, a link to /dev/stdout), the
// kernel reaches the descriptor's file, and the identity tells.
int own_descriptor(int fd, const struct stat& status) {
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
    for (int own = 0; static_cast<rlim_t>(own) < last; ++own) {
        struct stat open {};
        const int flags = own == fd ? -1 : ::fcntl(own, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(own, &open) != 0) continue;
        if (id_of(open) == id_of(status)) return own;
    }
    return -1;
}

// Opens `name` into `state`, which is empty; false when it cannot be.
bool open_state(const char* name, OutputState& state) {
    struct stat status {};
    const int described = described_descriptor(name);
    if (described >= 0) return open_descriptor(described, state);
    const int fd = above_standard(::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd >= 0) {
        state.target = fd;
        if (::fstat(fd, &status) != 0) return false;
        const int own = own_descriptor(fd, status);
        if (own < 0) return open_existing(name, fd, status, state);
        close_held(state.target);
        return open_descriptor(own, state);
    }
    if (errno == ENXIO) {
        // A FIFO without a reader: opened again when it is written.
        state.file = {};
        state.exists = true;
        state.in_place = true;
        if (::stat(name, &status) != 0 || !S_ISFIFO(status.st_mode)) return false;
        state.file = id_of(status);
        return (state.name = joined({name})) != nullptr;
    }
    return errno == ENOENT && open_new(name, state);
}

}  // namespace

bool stream_file_id(std::FILE* stream, FileId& id) {
    struct stat status {};
    if (::fstat(::fileno(stream), &status) != 0) return false;
    id = id_of(status);
    return true;
}

bool reached_file(const char* name, FileId& id) {
    struct stat status {};
    if (::stat(name, &status) != 0) return false;
    id = id_of(status);
    return true;
}

bool open_output(const char* name, Output& output) {
    output = {};
    void* block = heap_alloc(sizeof(OutputState));
    if (block == nullptr) return false;
    output.state = new (block) OutputState{};
    const bool ok = open_state(name, *output.state);
    if (!ok) release(output);
    return ok;
}

bool output_is(const Output& output, FileId id) {
    return output.state != nullptr && output.state->exists && output.state->file == id;
}

bool same_output(const Output& a, const Output& b) {
    const OutputState& x = *a.state;
    const OutputState& y = *b.state;
    if (x.exists || y.exists) return x.exists && y.exists && x.file == y.file;
    return x.file == y.file && std::strcmp(x.name, y.name) == 0;
}

bool begin_output(Output& output) {
    OutputState& state = *output.state;
    if (state.from_start) {
        // The whole content is known before the file is touched.
        output.stream = ::open_memstream(&state.content, &state.content_size);
        if (output.stream != nullptr) return true;
        release(output);
        return false;
    }
    const int fd = state.in_place ? in_place_descriptor(state) : make_temporary(state);
    if (fd >= 0) output.stream = ::fdopen(fd, "wb");
    if (output.stream != nullptr) return true;
    if (fd >= 0) {
        ::close(fd);
        if (state.temporary != nullptr && !state.in_place) (void)drop_temporary(state);
    }
    release(output);
    return false;
}

bool close_output(Output& output, bool written, const FileId* keep) {
    OutputState& state = *output.state;
    bool ok = written;
    ok = std::fflush(output.stream) == 0 && ok;
    if (state.from_start) {
        ok = std::fclose(output.stream) == 0 && ok;
        if (ok && state.target < 0 && state.spelled != nullptr) ok = still_leads_there(state);
        if (ok && state.target < 0)
            state.target = above_standard(::openat(state.folder, state.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        ok = ok && state.target >= 0 && write_from_start(state.target, state.content, state.content_size);
        struct stat made {};
        ok = ok && ::fstat(state.target, &made) == 0;
        release(output);
        if (ok) output.file = id_of(made);
        return ok;
    }
    if (state.in_place) {
        ok = std::fclose(output.stream) == 0 && ok;
        release(output);
        return ok;
    }
    struct stat made {};
    ok = sync_to_disk(::fileno(output.stream)) && ok;
    ok = ::fstat(::fileno(output.stream), &made) == 0 && ok;
    ok = std::fclose(output.stream) == 0 && ok;
    output.stream = nullptr;

    struct stat standing {};
    if (ok && keep != nullptr && ::fstatat(state.folder, state.name, &standing, AT_SYMLINK_NOFOLLOW) == 0)
        ok = id_of(standing) != *keep;
    if (ok && state.spelled != nullptr) ok = still_leads_there(state);
    if (ok && !rename_temporary(state)) {
        ok = errno == EBUSY && state.exists && state.target >= 0 &&
             write_temporary_in_place(state, static_cast<std::size_t>(made.st_size));
        const FileId target = state.file;
        ok = drop_temporary(state) && ok;
        release(output);
        if (ok) output.file = target;
        return ok;
    }
    if (!ok) {
        (void)drop_temporary(state);
        release(output);
        return false;
    }
    // The new file stands under its name already; a folder that cannot be
    // synced (or read) leaves the rename to the system's own write-back.
    (void)sync_folder(state.folder);
    release(output);
    output.file = id_of(made);
    return true;
}

}  // namespace vicfit
