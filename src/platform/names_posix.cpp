// SPDX-License-Identifier: MIT
// Which entry a name reaches on POSIX systems: its links followed folder by
// folder from held folder descriptors, so that no path is ever rebuilt from
// text and no length limit of whole paths applies; and the names that stand
// for the process's own descriptors.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "image/heap.hpp"
#include "platform/posix.hpp"

namespace vicfit::posix {

namespace {

// As many links as the system itself follows before it gives up (ELOOP).
constexpr int max_link_hops = 40;

// The folder part of a path, up to and including its last '/'; empty for a
// name in the working folder.
std::string_view folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

// Cut with remove_prefix rather than substr, whose range check throws from
// the C++ library: the converter needs nothing of that library at run time,
// and its Debian package depends on the C library alone.
std::string_view final_part(std::string_view path) {
    path.remove_prefix(folder_of(path).size());
    return path;
}

// How a folder is held: as a place to work from, which needs no read
// permission (O_PATH), so that a folder that may be written but not listed
// (a drop box, mode 0733) can be written, as cp writes there.
#ifdef O_PATH
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The folder `path` relative to `at` ("." when `path` is empty), held,
// above the standard streams; -1 when it cannot be opened.
int open_folder(int at, std::string_view path) {
    char* spelled = joined({path.empty() ? std::string_view{"."} : path});
    if (spelled == nullptr) return -1;
    const int fd = ::openat(at, spelled, folder_flags);
    heap_release(spelled);
    return above_standard(fd);
}

// The text of the link `name` in `folder`, `size` bytes as the system says
// (0 when it does not say); a heap string, or null when it cannot be read.
char* link_text(int folder, const char* name, std::size_t size) {
    const std::size_t room = (size > PATH_MAX ? size : std::size_t{PATH_MAX}) + 1;
    auto* text = static_cast<char*>(heap_alloc(room));
    if (text == nullptr) return nullptr;
    const ssize_t length = ::readlinkat(folder, name, text, room);
    if (length <= 0 || static_cast<std::size_t>(length) == room) {
        heap_release(text);
        return nullptr;
    }
    text[length] = '\0';
    return text;
}

}  // namespace

char* joined(std::initializer_list<std::string_view> parts) {
    std::size_t length = 0;
    for (std::string_view part : parts) length += part.size();
    auto* text = static_cast<char*>(heap_alloc(length + 1));
    if (text == nullptr) return nullptr;
    char* end = text;
    for (std::string_view part : parts) {
        std::memcpy(end, part.data(), part.size());
        end += part.size();
    }
    *end = '\0';
    return text;
}

int described_descriptor(std::string_view name) {
    if (name == "/dev/stdout") return STDOUT_FILENO;
    if (name == "/dev/stderr") return STDERR_FILENO;
    for (std::string_view prefix : {std::string_view{"/dev/fd/"}, std::string_view{"/proc/self/fd/"}}) {
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        long fd = 0;
        std::string_view digits = name;
        digits.remove_prefix(prefix.size());
        for (char c : digits) {
            if (c < '0' || c > '9' || fd > INT_MAX / 10) return -1;
            fd = fd * 10 + (c - '0');
        }
        return fd <= INT_MAX ? static_cast<int>(fd) : -1;
    }
    return -1;
}

bool find_entry(const char* name, OutputState& state, struct stat& status, bool& found, bool& through_link) {
    char* text = joined({name});
    int base = AT_FDCWD;  // the folder that holds the link being followed
    for (int hops = 0; text != nullptr && hops <= max_link_hops; ++hops) {
        const std::string_view path = text;
        const int folder = open_folder(path.starts_with('/') ? AT_FDCWD : base, folder_of(path));
        if (base >= 0) ::close(base);
        base = folder;
        const std::string_view final = final_part(path);
        char* entry = folder >= 0 && !final.empty() && final != "." && final != ".." ? joined({final}) : nullptr;
        heap_release(text);
        text = nullptr;
        if (entry == nullptr) break;
        found = ::fstatat(folder, entry, &status, AT_SYMLINK_NOFOLLOW) == 0;
        if ((!found && errno == ENOENT) || (found && !S_ISLNK(status.st_mode))) {
            state.folder = folder;
            state.name = entry;
            through_link = hops > 0;
            return true;
        }
        if (found) text = link_text(folder, entry, static_cast<std::size_t>(status.st_size));
        heap_release(entry);
    }
    heap_release(text);
    if (base >= 0) ::close(base);
    return false;
}

}  // namespace vicfit::posix
