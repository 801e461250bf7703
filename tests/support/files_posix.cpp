// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/files.hpp"

namespace vicfit::testing {

// Detaches the calling process's mounts from the rest of the system and switches inode flags on
// one file, each reported as plain success or failure.
bool own_mount_namespace() {
    // Private propagation over the whole tree keeps later mounts from reaching the parent
    // namespace.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool set_file_flags(const std::string& path, int flags, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int now = 0;
    bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
    // Starts from the flags just read, so bits outside `flags` keep their values.
    now = on ? now | flags : now & ~flags;
    set = set && ::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
    if (fd >= 0) ::close(fd);
    return set;
}

}  // namespace vicfit::testing
