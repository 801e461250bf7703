// SPDX-License-Identifier: MIT
// The attributes a written file gets on POSIX systems. A replaced file keeps
// its owner and group where the process may set them, its permission bits,
// and its extended attributes, which carry the access ACL and the file
// capabilities, copied with the system's own calls. A new file gets what
// the system gives any new file in its folder. What the file has already
// counts as given, so that a file system which sets no modes or owners
// (FAT through FUSE: ENOSYS) is written all the same.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "image/heap.hpp"
#include "platform/posix.hpp"

namespace vicfit::posix {

namespace {

// The extended attribute that holds a file's access ACL on Linux.
constexpr const char* access_acl = "system.posix_acl_access";

// The extended-attribute calls on a descriptor, each returning what the call
// returns (-1 on failure); macOS gives them a position and options, unused here.
#ifdef __APPLE__
ssize_t list_attributes(int fd, char* names, std::size_t size) { return ::flistxattr(fd, names, size, 0); }
ssize_t get_attribute(int fd, const char* name, void* value, std::size_t size) {
    return ::fgetxattr(fd, name, value, size, 0, 0);
}
int set_attribute(int fd, const char* name, const void* value, std::size_t size) {
    return ::fsetxattr(fd, name, value, size, 0, 0);
}
int remove_attribute(int fd, const char* name) { return ::fremovexattr(fd, name, 0); }
#else
ssize_t list_attributes(int fd, char* names, std::size_t size) { return ::flistxattr(fd, names, size); }
ssize_t get_attribute(int fd, const char* name, void* value, std::size_t size) {
    return ::fgetxattr(fd, name, value, size);
}
int set_attribute(int fd, const char* name, const void* value, std::size_t size) {
    return ::fsetxattr(fd, name, value, size, 0);
}
int remove_attribute(int fd, const char* name) { return ::fremovexattr(fd, name); }
#endif

// A heap block of the size that `read` (a list or get call with a buffer and
// its size) asks for, filled by it, in `length` bytes; null with `length` 0
// when there is nothing to read, null with `failed` set when the read fails
// or memory is exhausted. A size that grows between the query and the read
// (ERANGE: another process added to it) is asked again.
template <typename Read>
char* read_whole(Read read, ssize_t& length, bool& failed) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const ssize_t size = read(nullptr, 0);
        if (size <= 0) {
            length = 0;
            failed = size < 0;
            return nullptr;
        }
        auto* block = static_cast<char*>(heap_alloc(static_cast<std::size_t>(size)));
        if (block == nullptr) break;
        length = read(block, static_cast<std::size_t>(size));
        if (length >= 0) return block;
        heap_release(block);
        if (errno != ERANGE) break;
    }
    failed = true;
    length = 0;
    return nullptr;
}

// Whether an attribute that could not be set may be passed over, as cp -p
// passes over what it may not set: one outside the user namespace and the
// access ACL (security labels, trusted attributes) that the system keeps
// for privileged processes or does not have.
bool may_lose(const char* name, int error) {
    const bool kept_by_cp = std::strcmp(name, access_acl) == 0 || std::strncmp(name, "user.", 5) == 0;
    return !kept_by_cp && (error == EPERM || error == EACCES || error == ENOTSUP);
}

// The extended attributes of `from` copied onto `to`; an access ACL that
// `to` inherited from its folder and `from` lacks is taken away again.
// False when an attribute cannot be read, or set where cp -p would set it,
// or memory is exhausted.
bool copy_attributes(int from, int to) {
    ssize_t length = 0;
    bool failed = false;
    char* names = read_whole([from](char* block, std::size_t size) { return list_attributes(from, block, size); },
                             length, failed);
    // A file system without extended attributes has none to copy.
    if (failed && errno == ENOTSUP) return true;
    bool had_acl = false;
    for (ssize_t at = 0; !failed && at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* name = names + at;
        had_acl = had_acl || std::strcmp(name, access_acl) == 0;
        ssize_t size = 0;
        char* value = read_whole(
            [from, name](char* block, std::size_t room) { return get_attribute(from, name, block, room); }, size,
            failed);
        // An attribute removed since the list was read is not copied.
        if (failed && errno == ENODATA) {
            failed = false;
            continue;
        }
        failed = failed || (set_attribute(to, name, value, static_cast<std::size_t>(size)) != 0 && !may_lose(name, errno));
        heap_release(value);
    }
    heap_release(names);
    if (failed) return false;
    return had_acl || remove_attribute(to, access_acl) == 0 || errno == ENODATA || errno == ENOTSUP;
}

// Sets the permission bits of `fd` to `mode`; true too when the file system
// refuses but the file has them already. False otherwise.
bool set_mode(int fd, mode_t mode) {
    struct stat now {};
    return ::fchmod(fd, mode) == 0 || (::fstat(fd, &now) == 0 && (now.st_mode & 07777) == mode);
}

// Whether a chmod that failed with `error` says that the file system keeps
// no modes of a file's choosing (FAT: EPERM from the kernel's, ENOSYS
// through FUSE).
bool sets_no_modes(int error) { return error == EPERM || error == ENOSYS || error == ENOTSUP; }

}  // namespace

// Owner and group where this process may set them (the group alone where
// only that is allowed), then the extended attributes with the access ACL,
// and the permission bits last: a change of owner clears the set-user-ID
// bit, and the temporary, made owner-only, never grants anyone more than
// the old file does on the way (permission bits set before the ACL would
// give the owning group the mask's rights until the ACL shuts it out). With
// an ACL in place the permission bits set its owner, mask and other entries
// to what they were in the old file. False when anything cannot be carried
// over.
bool keep_attributes(int from, int to) {
    struct stat old {};
    if (::fstat(from, &old) != 0) return false;
    if (::fchown(to, old.st_uid, old.st_gid) != 0) (void)::fchown(to, static_cast<uid_t>(-1), old.st_gid);
    return copy_attributes(from, to) && set_mode(to, old.st_mode & 07777);
}

// What a new file gets is what the kernel gives an unnamed new file made in
// the same folder (O_TMPFILE, mode 0666): the umask, or the folder's
// default ACL, which sets the access ACL, its mask and the other entry.
// Where the folder takes no unnamed files, the mode the umask leaves.
bool new_file_attributes(int folder, int to) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_t mode = 0666 & ~mask;
#ifdef O_TMPFILE
    const int probe = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (probe >= 0) {
        struct stat made {};
        ssize_t length = 0;
        bool failed = ::fstat(probe, &made) != 0;
        mode = made.st_mode & 07777;
        char* acl = failed ? nullptr
                           : read_whole([probe](char* block, std::size_t size) {
                                 return get_attribute(probe, access_acl, block, size);
                             }, length, failed);
        // No ACL to give: none came from the folder, or the file system keeps none.
        if (failed && (errno == ENODATA || errno == ENOTSUP)) failed = false;
        failed = failed ||
                 (acl != nullptr && set_attribute(to, access_acl, acl, static_cast<std::size_t>(length)) != 0);
        heap_release(acl);
        ::close(probe);
        if (failed) return false;
    }
#else
    (void)folder;
#endif
    return set_mode(to, mode) || sets_no_modes(errno);
}

}  // namespace vicfit::posix
