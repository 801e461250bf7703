// What a replaced file keeps on POSIX systems: its owner and group where the
// process may set them, its permission bits, and its extended attributes,
// which carry the access ACL, copied with the system's own calls.
#include <cstring>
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

// The extended attributes of `from` copied onto `to`, as far as this process
// may set them; an access ACL that `to` inherited from its folder and `from`
// lacks is taken away again. Attributes the system refuses are passed over,
// as cp -p passes over what it may not set.
void copy_attributes(int from, int to) {
    const ssize_t listed = list_attributes(from, nullptr, 0);
    char* names = listed > 0 ? static_cast<char*>(heap_alloc(static_cast<std::size_t>(listed))) : nullptr;
    const ssize_t length = names != nullptr ? list_attributes(from, names, static_cast<std::size_t>(listed)) : 0;
    bool had_acl = false;
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* name = names + at;
        had_acl = had_acl || std::strcmp(name, access_acl) == 0;
        const ssize_t size = get_attribute(from, name, nullptr, 0);
        void* value = size > 0 ? heap_alloc(static_cast<std::size_t>(size)) : nullptr;
        const ssize_t got = value != nullptr ? get_attribute(from, name, value, static_cast<std::size_t>(size)) : size;
        if (got >= 0) (void)set_attribute(to, name, value, static_cast<std::size_t>(got));
        heap_release(value);
    }
    heap_release(names);
    if (!had_acl) (void)remove_attribute(to, access_acl);
}

}  // namespace

// Owner and group where this process may set them (the group alone where
// only that is allowed), then the permission bits, then the extended
// attributes, in this order because a change of owner clears the
// set-user-ID bit and the access ACL sets the group bits. False when the
// permission bits cannot be set.
bool keep_attributes(int from, int to) {
    struct stat old {};
    if (::fstat(from, &old) != 0) return false;
    if (::fchown(to, old.st_uid, old.st_gid) != 0) (void)::fchown(to, static_cast<uid_t>(-1), old.st_gid);
    if (::fchmod(to, old.st_mode & 07777) != 0) return false;
    copy_attributes(from, to);
    return true;
}

}  // namespace vicfit::posix
