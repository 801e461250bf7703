#include <sched.h>
#include <sys/mount.h>

#include "support/files.hpp"

namespace vicfit::testing {

bool own_mount_namespace() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace vicfit::testing
