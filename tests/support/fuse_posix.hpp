// SPDX-License-Identifier: MIT
// A FUSE file system mounted for a test (fusefat, encfs from Debian), for
// what no kernel file system here shows: a file system that gives one file
// an identity for each spelling of its name and refuses chmod, one whose
// names are shorter than 255 bytes. POSIX (Linux) only, as root.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vicfit::testing {

// The FUSE program `command` (its arguments included, the mount point
// `point` among them, foreground) run with `input` on its standard input
// until the object goes; then the file system is unmounted and the program
// waited for. `ready` is false when the program is missing or `point` has
// not become a mount point within ten seconds (no /dev/fuse, not root).
struct FuseMount {
    FuseMount(const std::vector<std::string>& command, std::string point, const std::string& input = "");
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    std::string point;
    pid_t pid = -1;
    bool ready = false;
};

}  // namespace vicfit::testing
