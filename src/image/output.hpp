// Outputs that are replaced whole or not at all, and the file identities that
// tell whether two names reach one file. One implementation a platform:
// src/platform/output_posix.cpp, src/platform/output_windows.cpp.
//
// An output name is opened through the system before any work, so that the
// system's own checks on links and permissions decide which file it reaches,
// and only that file is ever replaced. A file is known by its identity (its
// device or volume and its index there); a name that does not exist yet by
// its folder's identity and its final name. Where an identity cannot be
// established, the output cannot be opened.
//
// A regular file, or a name that does not exist yet, is written to a new
// temporary ".NAME.vicfit-XXXXXX" in the folder that holds it (NAME shortened
// when it is very long), synced to the disk and renamed over it. A symbolic
// link stays a link; a replaced file keeps its permission bits, access ACL
// and extended attributes, and its owner and group where the process may set
// them; a new file gets what the system gives any new file in that folder.
// Any failure removes the temporary and leaves the old file untouched, and so
// does every signal that ends a process (guard_process). Written in place,
// as they stand: the name of an open descriptor (/dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N) through that descriptor, a FIFO, a device, a
// terminal, and a file that is a mount point of its own. Nothing here prints
// anything.
#pragma once

#include <cstdint>
#include <cstdio>

namespace vicfit {

// The identity of a file: its device or volume, and its index there (an
// inode number, or a 128-bit file index in two halves).
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    std::uint64_t index_high = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// Readies the process for its outputs, once, before the first is opened: a
// write to a pipe whose reader has gone, or past the file size limit, fails
// with an error (EPIPE, EFBIG) instead of killing the process, and every
// signal that ends a process removes the live temporary first and then ends
// it by that same signal. A signal that is ignored or handled already is
// left as it is. Cannot fail; what the system refuses stays as it was.
void guard_process();

// The identity of the file open in `stream`. False when the system cannot tell.
[[nodiscard]] bool stream_file_id(std::FILE* stream, FileId& id);

// The identity of the existing file that `name` reaches, links followed,
// looked at without any access to it, so that an output that may not be
// written is still known for the file it is. False when the name reaches no
// file or folder on a disk.
[[nodiscard]] bool reached_file_id(const char* name, FileId& id);

// An output from open_output until close_output. The platform fills the
// handles and names; the caller reads `stream`, `file` and `exists`.
struct Output {
    std::FILE* stream = nullptr;  // set by begin_output
    FileId file{};                // the file the name reaches, or the folder of a new name
    bool exists = false;          // whether `file` is the file itself, not its folder
    bool in_place = false;        // written as it stands, with no temporary
    bool from_start = false;      // written in place from its start and cut to what is written
    std::intptr_t folder = -1;    // the held folder of a replaced output
    std::intptr_t target = -1;    // the file as opened, while it is held
    char* name = nullptr;         // the final name in `folder`; or the whole name, reopened in place
    char* temporary = nullptr;    // the temporary's name in `folder`, while it exists
};

// Opens the output `name` as described above, before any work: nothing is
// created or changed. Returns false, holding nothing, when the name cannot be
// written or its identity cannot be established: a folder that is missing or
// not writable, a file or a link that may not be written or followed, a name
// that is a folder, exhausted memory.
[[nodiscard]] bool open_output(const char* name, Output& output);

// Whether `output` would write the existing file `id`.
[[nodiscard]] bool output_is(const Output& output, FileId id);

// Whether two opened outputs would write the same file: one existing file,
// or one new final name in one folder.
[[nodiscard]] bool same_output(const Output& a, const Output& b);

// Starts writing an opened output: makes its temporary, or readies the file
// written in place, and sets `stream`. Returns false, with nothing left
// behind and everything released, when that fails.
[[nodiscard]] bool begin_output(Output& output);

// Ends an output from begin_output. With `written` true and the flush, the
// sync, the close and the rename all successful, the new file stands under
// its name, `file` becomes its identity (`exists` true) and the result is
// true. Otherwise the result is false and, unless the output was written in
// place, the temporary is gone and the old file untouched. A non-null `keep`
// is a file that must not be replaced: when the name now leads to it (two
// spellings the file system takes for one name), the result is false.
// Everything the output held is released either way.
[[nodiscard]] bool close_output(Output& output, bool written, const FileId* keep = nullptr);

}  // namespace vicfit
