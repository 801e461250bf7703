// SPDX-License-Identifier: MIT
// The output layer (platform/output.hpp) on POSIX systems, from a name to
// its rename: names are opened with open(2), so that the kernel's checks on
// links and permissions (fs.protected_symlinks among them) decide which file
// a name reaches, and everything after that works from the held folder
// (openat, renameat, fsync of the folder). How an output is written is its
// Way (posix.hpp), settled when it is opened; the parts it rests on are
// listed in posix.hpp.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

#include "image/heap.hpp"
#include "platform/posix.hpp"

namespace vicfit {

using namespace posix;

namespace {

// How often a name is opened in all when the entry it leads to changes
// between the open and the look-up of that entry: another run writing the
// same name side by side renames its own file there, once a run at most.
constexpr int entry_tries = 5;

// The file that the last successful close_output wrote through its entry,
// held open until the next one succeeds: so that its identity (an inode
// number, which ext4 gives the next new file as soon as it is free) stays
// its own while a later output is checked against it, and its content can
// be read for that check.
int last_written = -1;

void hold_written(int fd) {
    close_held(last_written);
    last_written = fd;
}

// Whether an output of this way names an existing file, not a new name in
// a folder.
bool names_file(Way way) { return way != Way::create && way != Way::made_whole; }

// Releases what `state` holds and empties it.
void empty(OutputState& state) {
    close_held(state.folder);
    close_held(state.target);
    heap_release(state.name);
    heap_release(state.temporary);
    heap_release(state.spelled);
    std::free(state.content);
    state = OutputState{};
}

// Releases everything the output holds and empties it.
void release(Output& output) {
    if (output.state != nullptr) {
        empty(*output.state);
        heap_release(output.state);
    }
    output.state = nullptr;
    output.stream = nullptr;
}

// The descriptor an output written as it stands writes through: the one
// opened, or, for a FIFO that had no reader when it was opened, the FIFO
// opened again now, waiting for one, which must still be the same file. -1
// when that fails.
int in_place_descriptor(OutputState& state) {
    if (state.way != Way::awaited_fifo) return std::exchange(state.target, -1);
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
// every signal that can be held is held off for the write and the cut. A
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
    const sigset_t before = hold_all_signals();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::pwrite(fd, content + done, size - done, static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    const bool whole = done == size && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    restore_signals(before);
    return whole;
}

// The first `size` bytes of the file `from` written over the file `to` as
// write_from_start writes them. False when they cannot be read or written.
bool copy_over(int from, int to, std::size_t size) {
    auto* content = static_cast<char*>(heap_alloc(size));
    std::size_t done = 0;
    while (content != nullptr && done < size) {
        const ssize_t got = ::pread(from, content + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    const bool ok = content != nullptr && done == size && write_from_start(to, content, size);
    heap_release(content);
    return ok;
}

// Whether the files `a` and `b`, both `size` bytes long, hold the same
// bytes. False when either cannot be read.
bool same_content(int a, int b, off_t size) {
    char left[8192];
    char right[sizeof left];
    for (off_t at = 0; at < size;) {
        const ssize_t got = ::pread(a, left, sizeof left, at);
        if (got <= 0 || ::pread(b, right, static_cast<std::size_t>(got), at) != got ||
            std::memcmp(left, right, static_cast<std::size_t>(got)) != 0)
            return false;
        at += got;
    }
    return true;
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

// What one attempt at opening a name came to: the output opened or
// refused, or the entry the name leads to changed under the attempt, which
// is then made again.
enum class Opening { opened, refused, changed };

Opening opened_if(bool ok) { return ok ? Opening::opened : Opening::refused; }

// Opens an existing name that the kernel has opened as `fd` with `status`:
// written as it stands when it is no regular file, over its start when it
// is a mount point of its own or in an append-only folder, else replaced,
// provided that the entry the name leads to is the file the kernel reached.
Opening open_existing(const char* name, int fd, const struct stat& status, OutputState& state) {
    state.file = id_of(status);
    state.target = fd;
    if (!S_ISREG(status.st_mode)) {
        state.way = Way::device;
        return opened_if(blocking(fd));
    }
    struct stat entry {};
    struct stat folder {};
    bool found = false;
    bool through_link = false;
    if (!find_entry(name, state, entry, found, through_link)) return Opening::refused;
    if (!found || id_of(entry) != state.file) return Opening::changed;
    if (::fstat(state.folder, &folder) != 0) return Opening::refused;
    if (mount_root(fd, state.folder, status, folder) || append_only(state.folder)) {
        // Nothing can be renamed over a mount point, nor in an append-only
        // folder: the file is written in place, from its start.
        close_held(state.folder);
        heap_release(state.name);
        state.name = nullptr;
        state.way = Way::over_start;
        return Opening::opened;
    }
    state.way = Way::replace;
    return opened_if(::faccessat(state.folder, ".", W_OK | X_OK, AT_EACCESS) == 0);
}

// Opens a name that does not exist yet, or a link to one: the kernel's own
// look-up says whether its links may be followed (EACCES where
// fs.protected_symlinks forbids it), and the folder it would be made in must
// be writable. A name that exists by the time it is looked up was made
// since the kernel's open found nothing there.
Opening open_new(const char* name, OutputState& state) {
    struct stat status {};
    if (::stat(name, &status) == 0) return Opening::changed;
    if (errno != ENOENT) return Opening::refused;
    struct stat folder {};
    bool found = true;
    bool through_link = false;
    if (!find_entry(name, state, status, found, through_link)) return Opening::refused;
    if (found) return Opening::changed;
    if (::fstat(state.folder, &folder) != 0) return Opening::refused;
    state.file = id_of(folder);
    if (through_link && (state.spelled = joined({name})) == nullptr) return Opening::refused;
    // In an append-only folder the new file is made under its own name once
    // its content is known, and written from its start.
    state.way = append_only(state.folder) ? Way::made_whole : Way::create;
    return opened_if(::faccessat(state.folder, ".", W_OK | X_OK, AT_EACCESS) == 0);
}

// Whether a new name reached through links still leads where it led when
// it was opened, as the kernel resolves it now: the kernel's own look-up
// still finds nothing there (and so may follow every link of the chain:
// fs.protected_symlinks refuses with EACCES), and the chain followed again
// ends at the same final name in the same folder. A link planted or changed
// after the output was opened is caught here, before anything is put into
// the folder the old chain led to.
bool still_leads_there(const OutputState& state) {
    struct stat status {};
    if (::stat(state.spelled, &status) == 0 || errno != ENOENT) return false;
    OutputState again;
    bool found = true;
    bool through_link = false;
    struct stat folder {};
    const bool same = find_entry(state.spelled, again, status, found, through_link) && !found &&
                      ::fstat(again.folder, &folder) == 0 && id_of(folder) == state.file &&
                      std::strcmp(again.name, state.name) == 0;
    empty(again);
    return same;
}

// Opens the output as the process's own descriptor `described`, written
// through it as it stands, as cat writes its output: at its offset,
// appending where it appends.
bool open_descriptor(int described, OutputState& state) {
    struct stat status {};
    state.target = ::fcntl(described, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    state.way = Way::own_descriptor;
    const bool ok = state.target >= 0 && ::fstat(state.target, &status) == 0;
    state.file = id_of(status);
    return ok;
}

// One attempt at opening `name` into `state`, which is empty. The open does
// not wait: not for a FIFO's reader, nor for a device. A regular file whose
// open would have to wait (another process holds a lease on it, which the
// kernel breaks within the lease-break time) is opened again, waiting, as
// `cat >` waits.
Opening open_named(const char* name, OutputState& state) {
    struct stat status {};
    int fd = above_standard(::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd < 0 && errno == EWOULDBLOCK && ::stat(name, &status) == 0 && S_ISREG(status.st_mode))
        fd = above_standard(::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (fd >= 0) {
        state.target = fd;
        if (::fstat(fd, &status) != 0) return Opening::refused;
        // However a name of one of the process's own descriptors is spelled
        // (/dev//stdout, /proc/thread-self/fd/1, a link to /dev/stdout), the
        // kernel reaches the descriptor's file, and the identity tells.
        const int own = own_descriptor(fd, status);
        if (own < 0) return open_existing(name, fd, status, state);
        close_held(state.target);
        return opened_if(open_descriptor(own, state));
    }
    if (errno == ENXIO) {
        // A FIFO without a reader: opened again when it is written.
        state.way = Way::awaited_fifo;
        if (::stat(name, &status) != 0 || !S_ISFIFO(status.st_mode)) return Opening::refused;
        state.file = id_of(status);
        return opened_if((state.name = joined({name})) != nullptr);
    }
    return errno == ENOENT ? open_new(name, state) : Opening::refused;
}

// Opens `name` into `state`, which is empty; false when it cannot be.
bool open_state(const char* name, OutputState& state) {
    const int described = described_descriptor(name);
    if (described >= 0) return open_descriptor(described, state);
    for (int attempt = 1;; ++attempt) {
        const Opening opening = open_named(name, state);
        if (opening != Opening::changed || attempt == entry_tries) return opening == Opening::opened;
        empty(state);
    }
}

// Whether the entry under the output's final name is now the file `keep`:
// by its identity, or, when `keep` is the file written last, by its content,
// since a file system may give one file another identity for each spelling
// of its name (FAT through FUSE: pic.ppm, PIC.PPM) and keep an old identity
// for a name whose file was replaced through another spelling.
bool holds_kept(const OutputState& state, const FileId& keep) {
    struct stat standing {};
    if (::fstatat(state.folder, state.name, &standing, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (id_of(standing) == keep) return true;
    struct stat held {};
    if (!S_ISREG(standing.st_mode) || last_written < 0 || ::fstat(last_written, &held) != 0 || id_of(held) != keep ||
        held.st_size != standing.st_size)
        return false;
    const int fd = ::openat(state.folder, state.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const bool same = fd >= 0 && same_content(fd, last_written, held.st_size);
    if (fd >= 0) ::close(fd);
    return same;
}

// Writes the whole content of an output written from its start: over the
// held file, or into its new name, made now. For a new name every signal
// that can be held is held off from before it is made until it is cut to
// its length, so that no signal leaves it made and empty. False when a step
// fails.
bool write_whole(OutputState& state) {
    bool ok = false;
    if (state.way == Way::made_whole) {
        const sigset_t before = hold_all_signals();
        state.target =
            above_standard(::openat(state.folder, state.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        ok = state.target >= 0 && write_from_start(state.target, state.content, state.content_size);
        restore_signals(before);
    } else {
        ok = write_from_start(state.target, state.content, state.content_size);
    }
    return ok && sync_to_disk(state.target);
}

// Ends an output written from its start (over_start, made_whole); as
// close_output, with `ok` whether everything was written to the stream.
bool close_whole(Output& output, bool ok) {
    OutputState& state = *output.state;
    ok = std::fclose(output.stream) == 0 && ok;
    output.stream = nullptr;
    if (ok && state.spelled != nullptr) ok = still_leads_there(state);
    ok = ok && write_whole(state);
    struct stat made {};
    ok = ok && ::fstat(state.target, &made) == 0;
    if (ok) hold_written(std::exchange(state.target, -1));
    release(output);
    if (ok) output.file = id_of(made);
    return ok;
}

// Ends an output written to a temporary (replace, create); as
// close_output, with `ok` whether everything was written to the stream.
bool close_temporary(Output& output, bool ok, const FileId* keep) {
    OutputState& state = *output.state;
    const int fd = ::fileno(output.stream);
    ok = ok && finish_temporary(state, fd);
    struct stat made {};
    ok = ok && ::fstat(fd, &made) == 0;
    // The new file, held past the stream's close.
    int written = ok ? ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1) : -1;
    ok = std::fclose(output.stream) == 0 && ok && written >= 0;
    output.stream = nullptr;
    if (ok && keep != nullptr) ok = !holds_kept(state, *keep);
    if (ok && state.spelled != nullptr) ok = still_leads_there(state);
    FileId placed = id_of(made);
    const bool renamed = ok && rename_temporary(state);
    if (ok && !renamed) {
        // A mount point that no call could tell: the content is written over
        // it in place, from its start.
        ok = errno == EBUSY && state.way == Way::replace &&
             copy_over(written, state.target, static_cast<std::size_t>(made.st_size)) && sync_to_disk(state.target);
        placed = state.file;
        if (ok) std::swap(written, state.target);
    }
    if (state.temporary != nullptr) ok = drop_temporary(state) && ok;
    if (renamed) {
        // The new file stands under its name already; a folder that cannot
        // be synced (or read) leaves the rename to the system's own
        // write-back.
        (void)sync_folder(state.folder);
        // Held as opened under its final name where that is still the file
        // written: a file system may read a renamed file wrongly through the
        // descriptor of its temporary (FAT through FUSE reads zeros).
        int named =
            above_standard(::openat(state.folder, state.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (named >= 0 && ::fstat(named, &status) == 0 && id_of(status) == placed) std::swap(written, named);
        if (named >= 0) ::close(named);
    }
    if (ok)
        hold_written(written);
    else
        close_held(written);
    release(output);
    if (ok) output.file = placed;
    return ok;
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
    return output.state != nullptr && names_file(output.state->way) && output.state->file == id;
}

bool same_output(const Output& a, const Output& b) {
    const OutputState& x = *a.state;
    const OutputState& y = *b.state;
    if (names_file(x.way) || names_file(y.way)) return names_file(x.way) && names_file(y.way) && x.file == y.file;
    return x.file == y.file && std::strcmp(x.name, y.name) == 0;
}

bool begin_output(Output& output) {
    OutputState& state = *output.state;
    int fd = -1;
    switch (state.way) {
    case Way::over_start:
    case Way::made_whole:
        // The whole content is known before the file is touched.
        output.stream = ::open_memstream(&state.content, &state.content_size);
        break;
    case Way::own_descriptor:
    case Way::device:
    case Way::awaited_fifo:
        fd = in_place_descriptor(state);
        break;
    case Way::replace:
    case Way::create:
        fd = make_temporary(state);
        break;
    }
    if (fd >= 0 && (output.stream = ::fdopen(fd, "wb")) == nullptr) {
        ::close(fd);
        if (state.temporary != nullptr) (void)drop_temporary(state);
    }
    if (output.stream != nullptr) return true;
    release(output);
    return false;
}

bool close_output(Output& output, bool written, const FileId* keep) {
    const bool flushed = std::fflush(output.stream) == 0 && written;
    switch (output.state->way) {
    case Way::replace:
    case Way::create:
        return close_temporary(output, flushed, keep);
    case Way::over_start:
    case Way::made_whole:
        return close_whole(output, flushed);
    case Way::own_descriptor:
    case Way::device:
    case Way::awaited_fifo:
        break;
    }
    const bool ok = std::fclose(output.stream) == 0 && flushed;
    release(output);
    return ok;
}

}  // namespace vicfit
