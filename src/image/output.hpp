// Where a file name leads, and outputs that are replaced whole or not at all.
//
// Names are compared by the file they lead to, not by their spelling: through
// symbolic links, hard links, "./" and "..". An existing file is known by its
// device and inode; a name that does not exist yet by its folder, resolved,
// and its final name.
//
// An output whose name is a regular file or does not exist yet is written to
// a temporary ".NAME.vicfit-XXXXXX" beside the file the name leads to, synced
// to the disk and renamed over it; a symbolic link stays a link, a replaced
// file keeps its permission bits and a new one gets those of a plain
// fopen(name, "wb"). Any failure removes the temporary and leaves the old
// file untouched, and so does SIGINT, SIGTERM or SIGHUP, after which the
// process dies of that signal. A FIFO, a device or a terminal is written in
// place. Nothing here prints anything.
#pragma once

#include <cstdint>
#include <cstdio>

namespace vicfit {

// The identity of an open or existing file: its device and inode, or on
// Windows its volume serial number and file index.
struct FileId {
    std::uint64_t device;
    std::uint64_t inode;
};

// Readies the process for outputs, once before anything is written: on POSIX
// the cleanup signals get their handler, on Windows the console's Ctrl-C,
// Ctrl-Break and close events, and standard output and standard error write
// their bytes unchanged ("\n", not "\r\n").
void prepare_outputs();

// The identity of the file open in `stream`. False when it cannot be found out.
[[nodiscard]] bool identify_file(std::FILE* stream, FileId& id);

// Whether `name` exists and is the file `id`. False when it cannot be looked up.
[[nodiscard]] bool names_file(const char* name, FileId id);

// Whether writing to `a` and to `b` would write the same file: the same
// existing file, or two names that do not exist yet with the same final name
// in the same folder. False when either cannot be looked up.
[[nodiscard]] bool same_target(const char* a, const char* b);

// An output being written. `temporary` is null for an output written in place.
struct Output {
    std::FILE* stream = nullptr;
    char* target = nullptr;     // the name the temporary replaces
    char* temporary = nullptr;
};

// Opens `name` for writing as described above. Returns false, with nothing
// created, when the output cannot be opened: a folder that is missing or not
// writable, an existing file that may not be written, exhausted memory.
[[nodiscard]] bool open_output(const char* name, Output& output);

// Ends an output from open_output. With `written` true and the flush, the
// sync, the close and the rename all successful, the new file stands under
// its name and the result is true. Otherwise the result is false and, unless
// the output was written in place, the temporary is gone and the old file
// untouched.
[[nodiscard]] bool close_output(Output& output, bool written);

}  // namespace vicfit
