// SPDX-License-Identifier: MIT
// The calls of the POSIX output layer on open descriptors: a file's
// identity, descriptors kept clear of the standard streams, syncs to the
// disk, what the kernel says of a held folder, and the process's own
// descriptors that a name may reach.
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include "platform/posix.hpp"

namespace vicfit::posix {

namespace {

// Whether the descriptor `own` is open for writing on the file of status
// `status`.
bool writes_to(int own, const struct stat& status) {
    const int flags = ::fcntl(own, F_GETFL);
    struct stat open {};
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && ::fstat(own, &open) == 0 && id_of(open) == id_of(status);
}

// The lowest descriptor but `fd` that writes to the file of status
// `status`, from the system's list of the process's descriptors `list`
// (/proc/self/fd, /dev/fd); -1 when there is none. False when the list
// cannot be read.
bool listed_writer(const char* list, int fd, const struct stat& status, int& found) {
    const int at = ::open(list, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = at >= 0 ? ::fdopendir(at) : nullptr;
    if (folder == nullptr) {
        if (at >= 0) ::close(at);
        return false;
    }
    found = -1;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view number = entry->d_name;
        int own = -1;
        const auto scan = std::from_chars(number.data(), number.data() + number.size(), own);
        if (scan.ec != std::errc{} || scan.ptr != number.data() + number.size() || own == fd || own == at) continue;
        if (writes_to(own, status) && (found < 0 || own < found)) found = own;
    }
    ::closedir(folder);
    return true;
}

}  // namespace

FileId id_of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), 0};
}

int above_standard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

void close_held(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool sync_to_disk(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
    return ::fsync(fd) == 0;
}

bool sync_folder(int folder) {
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && sync_to_disk(fd);
    if (fd >= 0) ::close(fd);
    return synced;
}

// statx answers for the held folder itself, which needs no read permission
// (a drop box of mode 0733); the flags call needs the folder open for
// reading, and serves where statx does not tell (older kernels).
bool append_only(int folder) {
#ifdef STATX_ATTR_APPEND
    struct statx status {};
    if (::statx(folder, "", AT_EMPTY_PATH, 0, &status) == 0 && (status.stx_attributes_mask & STATX_ATTR_APPEND) != 0)
        return (status.stx_attributes & STATX_ATTR_APPEND) != 0;
#endif
#ifdef FS_IOC_GETFLAGS
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    const bool append = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
    if (fd >= 0) ::close(fd);
    return append;
#else
    (void)folder;
    return false;
#endif
}

// The system's list finds a descriptor at any number; where there is no
// list, the numbers are counted up to the soft limit on open files (and at
// most 65536), below which a descriptor opened before a lower limit was set
// (`exec 20>>log; ulimit -n 16`) is missed.
int own_descriptor(int fd, const struct stat& status) {
    int found = -1;
    for (const char* list : {"/proc/self/fd", "/dev/fd"})
        if (listed_writer(list, fd, status, found)) return found;
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
    for (int own = 0; static_cast<rlim_t>(own) < last; ++own)
        if (own != fd && writes_to(own, status)) return own;
    return -1;
}

}  // namespace vicfit::posix
