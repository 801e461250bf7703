// The output layer (image/output.hpp) on POSIX systems: names are opened
// with open(2), so that the kernel's checks on links and permissions
// (fs.protected_symlinks among them) decide which file a name reaches, and
// everything after that works from the held folder (openat, renameat, fsync
// of the folder), so that no path is ever rebuilt from text and no length
// limit of whole paths applies. Extended attributes, which carry the access
// ACL, are copied with the system's own calls.
#include "image/output.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "image/heap.hpp"

namespace vicfit {

namespace {

// As many links as the system itself follows before it gives up (ELOOP).
constexpr int max_link_hops = 40;

constexpr std::string_view temporary_suffix = ".vicfit-XXXXXX";
constexpr std::size_t random_chars = 6;

// The leading dot and the suffix leave this much of NAME in a temporary's
// name, so that a long final name still gets a temporary the folder can hold.
constexpr std::size_t kept_name_chars = NAME_MAX - 1 - temporary_suffix.size();

// The extended attribute that holds a file's access ACL on Linux.
constexpr const char* access_acl = "system.posix_acl_access";

// ---- Heap strings and path text ---------------------------------------------

// The parts joined into a new heap string, or null when memory is exhausted.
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

// The folder part of a path, up to and including its last '/'; empty for a
// name in the working folder.
std::string_view folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

std::string_view final_part(std::string_view path) { return path.substr(folder_of(path).size()); }

// The descriptor that a name of an open descriptor stands for: /dev/stdout,
// /dev/stderr, /dev/fd/N or /proc/self/fd/N; -1 for any other name.
int described_descriptor(std::string_view name) {
    if (name == "/dev/stdout") return STDOUT_FILENO;
    if (name == "/dev/stderr") return STDERR_FILENO;
    for (std::string_view prefix : {std::string_view{"/dev/fd/"}, std::string_view{"/proc/self/fd/"}}) {
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        long fd = 0;
        for (char c : name.substr(prefix.size())) {
            if (c < '0' || c > '9' || fd > INT_MAX / 10) return -1;
            fd = fd * 10 + (c - '0');
        }
        return fd <= INT_MAX ? static_cast<int>(fd) : -1;
    }
    return -1;
}

// ---- Descriptors --------------------------------------------------------------

FileId id_of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), 0};
}

// `fd` moved above the standard streams, so that a closed standard error never
// lends its number to an output and progress text never lands in one. -1 when
// `fd` is -1 or cannot be moved.
int above_standard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

void close_held(std::intptr_t& fd) {
    if (fd >= 0) ::close(static_cast<int>(fd));
    fd = -1;
}

// Syncs a file to the disk; a plain fsync does not reach it on macOS.
bool sync_to_disk(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
    return ::fsync(fd) == 0;
}

// The folder `path` relative to `at` ("." when `path` is empty), open for
// reading, above the standard streams; -1 when it cannot be opened.
int open_folder(int at, std::string_view path) {
    char* spelled = joined({path.empty() ? std::string_view{"."} : path});
    if (spelled == nullptr) return -1;
    const int fd = ::openat(at, spelled, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// Follows `name` through its chain of links, folder by folder from the
// working folder, to the entry a write to it lands on: that entry's folder,
// held in `output.folder`, and its final name, in `output.name`. `status`
// gets the entry's own status and `found` whether it exists. False, holding
// nothing, when a folder cannot be opened, a link cannot be read, the chain
// is longer than the system follows, the final name is no file name, or
// memory is exhausted.
bool find_entry(const char* name, Output& output, struct stat& status, bool& found) {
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
            output.folder = folder;
            output.name = entry;
            return true;
        }
        if (found) text = link_text(folder, entry, static_cast<std::size_t>(status.st_size));
        heap_release(entry);
    }
    heap_release(text);
    if (base >= 0) ::close(base);
    return false;
}

// Releases everything the output holds and empties it.
void release(Output& output) {
    close_held(output.folder);
    close_held(output.target);
    heap_release(output.name);
    heap_release(output.temporary);
    output = {};
}

// ---- The live temporary and the signals that must not leave it behind ---------

// Every signal that a person or the system sends to end a process.
constexpr int cleanup_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGALRM, SIGUSR1,
                                   SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT};

// The temporary being written and its folder, for the signal handler. They
// change only while the cleanup signals are held off, so the handler never
// sees them half made.
const char* volatile live_temporary = nullptr;
volatile sig_atomic_t live_folder = -1;

extern "C" void remove_live_temporary(int signal_number) {
    const char* name = live_temporary;
    if (name != nullptr) ::unlinkat(live_folder, name, 0);
    // SA_RESETHAND has put the default action back: raised again, the signal
    // ends the process as soon as this handler returns, and the exit status
    // tells which signal it was.
    ::raise(signal_number);
}

sigset_t cleanup_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : cleanup_signals) sigaddset(&set, s);
    return set;
}

// Gives `signal_number` the action `handler` unless it is ignored or handled
// already (nohup, a background job, a caller of its own).
void take_signal(int signal_number, void (*handler)(int), int flags) {
    struct sigaction before {};
    if (::sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = cleanup_set();
    action.sa_flags = flags;
    ::sigaction(signal_number, &action, nullptr);
}

void handle_cleanup_signals() {
    static bool handled = false;
    if (handled) return;
    handled = true;
    for (int s : cleanup_signals) take_signal(s, remove_live_temporary, SA_RESETHAND);
}

// Holds the cleanup signals off; returns the mask to restore.
sigset_t hold_cleanup_signals() {
    const sigset_t held = cleanup_set();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &held, &before);
    return before;
}

void restore_signals(const sigset_t& before) { ::sigprocmask(SIG_SETMASK, &before, nullptr); }

// Removes the live temporary and forgets it, in one step as far as the
// signal handler can tell.
void drop_temporary(const Output& output) {
    const sigset_t before = hold_cleanup_signals();
    ::unlinkat(static_cast<int>(output.folder), output.temporary, 0);
    live_temporary = nullptr;
    restore_signals(before);
}

// ---- What a replaced file keeps ---------------------------------------------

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

// Gives the new file `to` what the old file `from` has: owner and group
// where this process may set them (the group alone where only that is
// allowed), then the permission bits, then the extended attributes, in this
// order because a change of owner clears the set-user-ID bit and the access
// ACL sets the group bits. False when the permission bits cannot be set.
bool keep_attributes(int from, int to) {
    struct stat old {};
    if (::fstat(from, &old) != 0) return false;
    if (::fchown(to, old.st_uid, old.st_gid) != 0) (void)::fchown(to, static_cast<uid_t>(-1), old.st_gid);
    if (::fchmod(to, old.st_mode & 07777) != 0) return false;
    copy_attributes(from, to);
    return true;
}

// ---- The temporary -------------------------------------------------------------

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

// Makes a new temporary in the output's folder, open for writing: mode 0666
// for a new file, so that the umask or the folder's default ACL gives it
// what any new file gets there, else 0600 until it has the old file's
// attributes. Its descriptor, or -1 with no temporary left behind.
int make_temporary(Output& output) {
    const std::string_view name = output.name;
    output.temporary = joined({".", name.substr(0, kept_name_chars), temporary_suffix});
    if (output.temporary == nullptr) return -1;
    char* random = output.temporary + std::strlen(output.temporary) - random_chars;
    const int folder = static_cast<int>(output.folder);
    const mode_t mode = output.exists ? 0600 : 0666;
    handle_cleanup_signals();
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        fill_random(random, attempt);
        const sigset_t before = hold_cleanup_signals();
        const int fd = ::openat(folder, output.temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        const int error = errno;
        if (fd >= 0) {
            live_folder = folder;
            live_temporary = output.temporary;
        }
        restore_signals(before);
        if (fd >= 0) {
            const int moved = above_standard(fd);
            if (moved >= 0 && (!output.exists || keep_attributes(static_cast<int>(output.target), moved)))
                return moved;
            if (moved >= 0) ::close(moved);
            drop_temporary(output);
            return -1;
        }
        if (error != EEXIST) break;
    }
    return -1;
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
int in_place_descriptor(Output& output) {
    if (output.target >= 0) {
        const int fd = static_cast<int>(output.target);
        output.target = -1;
        if (!output.from_start || ::ftruncate(fd, 0) == 0) return fd;
        ::close(fd);
        return -1;
    }
    const int fd = above_standard(::open(output.name, O_WRONLY | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0 && id_of(status) == output.file) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Opens an existing name that the kernel has opened as `fd` with `status`:
// in place when it is no regular file or a mount point of its own, else to
// be replaced, provided that the entry the name leads to is the file the
// kernel reached. False, holding nothing, otherwise.
bool open_existing(const char* name, int fd, const struct stat& status, Output& output) {
    output.file = id_of(status);
    output.exists = true;
    output.target = fd;
    if (!S_ISREG(status.st_mode)) {
        output.in_place = true;
        return blocking(fd);
    }
    struct stat entry {};
    struct stat folder {};
    bool found = false;
    if (!find_entry(name, output, entry, found) || !found || id_of(entry) != output.file ||
        ::fstat(static_cast<int>(output.folder), &folder) != 0)
        return false;
    if (folder.st_dev != status.st_dev) {
        // Nothing can be renamed over a mount point: a bind-mounted file is
        // written in place, from its start.
        close_held(output.folder);
        heap_release(output.name);
        output.name = nullptr;
        output.in_place = true;
        output.from_start = true;
        return true;
    }
    return ::faccessat(static_cast<int>(output.folder), ".", W_OK | X_OK, AT_EACCESS) == 0;
}

// Opens a name that does not exist yet, or a link to one: the kernel's own
// look-up says whether its links may be followed (EACCES where
// fs.protected_symlinks forbids it), and the folder it would be made in must
// be writable. False, holding nothing, otherwise.
bool open_new(const char* name, Output& output) {
    struct stat status {};
    if (::stat(name, &status) == 0 || errno != ENOENT) return false;
    struct stat folder {};
    bool found = true;
    if (!find_entry(name, output, status, found) || found || ::fstat(static_cast<int>(output.folder), &folder) != 0)
        return false;
    output.file = id_of(folder);
    return ::faccessat(static_cast<int>(output.folder), ".", W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

void guard_process() {
    take_signal(SIGPIPE, SIG_IGN, 0);
    take_signal(SIGXFSZ, SIG_IGN, 0);
    handle_cleanup_signals();
}

bool stream_file_id(std::FILE* stream, FileId& id) {
    struct stat status {};
    if (::fstat(::fileno(stream), &status) != 0) return false;
    id = id_of(status);
    return true;
}

bool open_output(const char* name, Output& output) {
    output = {};
    struct stat status {};
    const int described = described_descriptor(name);
    if (described >= 0) {
        // Written through the descriptor as it stands, as cat writes its
        // output: at its offset, appending where it appends.
        output.target = ::fcntl(described, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        output.in_place = true;
        output.exists = true;
        const bool ok = output.target >= 0 && ::fstat(static_cast<int>(output.target), &status) == 0;
        output.file = id_of(status);
        if (!ok) release(output);
        return ok;
    }
    const int fd = above_standard(::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    bool ok = false;
    if (fd >= 0) {
        output.target = fd;
        ok = ::fstat(fd, &status) == 0 && open_existing(name, fd, status, output);
    } else if (errno == ENXIO) {
        // A FIFO without a reader: opened again when it is written.
        ok = ::stat(name, &status) == 0 && S_ISFIFO(status.st_mode) && (output.name = joined({name})) != nullptr;
        output.file = id_of(status);
        output.exists = true;
        output.in_place = true;
    } else if (errno == ENOENT) {
        ok = open_new(name, output);
    }
    if (!ok) release(output);
    return ok;
}

bool output_is(const Output& output, FileId id) { return output.exists && output.file == id; }

bool same_output(const Output& a, const Output& b) {
    if (a.exists || b.exists) return a.exists && b.exists && a.file == b.file;
    return a.file == b.file && std::strcmp(a.name, b.name) == 0;
}

bool begin_output(Output& output) {
    const int fd = output.in_place ? in_place_descriptor(output) : make_temporary(output);
    if (fd >= 0) output.stream = ::fdopen(fd, "wb");
    if (output.stream != nullptr) return true;
    if (fd >= 0) {
        ::close(fd);
        if (output.temporary != nullptr && !output.in_place) drop_temporary(output);
    }
    release(output);
    return false;
}

bool close_output(Output& output, bool written, const FileId* keep) {
    bool ok = written;
    ok = std::fflush(output.stream) == 0 && ok;
    if (output.in_place) {
        if (output.from_start) ok = sync_to_disk(::fileno(output.stream)) && ok;
        ok = std::fclose(output.stream) == 0 && ok;
        release(output);
        return ok;
    }
    struct stat made {};
    ok = sync_to_disk(::fileno(output.stream)) && ok;
    ok = ::fstat(::fileno(output.stream), &made) == 0 && ok;
    ok = std::fclose(output.stream) == 0 && ok;
    output.stream = nullptr;

    const int folder = static_cast<int>(output.folder);
    struct stat standing {};
    if (ok && keep != nullptr && ::fstatat(folder, output.name, &standing, AT_SYMLINK_NOFOLLOW) == 0)
        ok = id_of(standing) != *keep;
    if (ok) {
        const sigset_t before = hold_cleanup_signals();
        ok = ::renameat(folder, output.temporary, folder, output.name) == 0;
        if (ok) live_temporary = nullptr;
        restore_signals(before);
    }
    if (!ok) {
        drop_temporary(output);
        release(output);
        return false;
    }
    // The new file stands under its name already; a folder that cannot be
    // synced leaves the rename to the system's own write-back.
    (void)sync_to_disk(folder);
    release(output);
    output.file = id_of(made);
    output.exists = true;
    return true;
}

}  // namespace vicfit
