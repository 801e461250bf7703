// SPDX-License-Identifier: MIT
// Outputs that are replaced whole or not at all, and the file identities that
// tell whether two names reach one file. One implementation a platform:
// output_posix.cpp and its parts beside it, output_windows.cpp.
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
// when it is very long, or when the file system refuses the name as too
// long), synced to the disk and renamed over it. A symbolic
// link stays a link; a replaced file keeps its permission bits, access ACL
// and extended attributes, and its owner and group where the process may set
// them; a new file gets what the system gives any new file in that folder.
// Any failure removes the temporary and leaves the old file untouched, and so
// does every signal that ends a process (guard_process). Written in place,
// as they stand: a name that reaches one of the process's own descriptors
// (/dev/stdout, /dev/fd/N, however spelled) through that descriptor, a FIFO,
// a device, a terminal. Written over from their start, with the whole
// content known and its space had first, so never torn: a file that is a
// mount point of its own, and the outputs of a folder whose entries cannot
// be renamed or removed. Nothing here prints anything.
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

// The identity of the existing file that `name` reaches, links followed, as
// the system resolves it for any program, whether or not this process may
// write it: so that a name of the source, or two names of one file, are
// seen even when the output could not be opened. False when the name
// reaches no file (a new name) or the system cannot tell.
[[nodiscard]] bool reached_file(const char* name, FileId& id);

// What a platform keeps of an output between open_output and close_output:
// its own, defined by its implementation.
struct OutputState;

// An output from open_output until close_output. The caller reads `stream`
// while it writes and `file` once close_output has succeeded.
struct Output {
    std::FILE* stream = nullptr;   // set by begin_output
    FileId file{};                 // the file written, set by a successful close_output
    OutputState* state = nullptr;  // the platform's record, from open_output to close_output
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
// its name, `file` becomes its identity and the result is true. Otherwise
// the result is false and, unless the output was written in place, the
// temporary is gone and the old file untouched. A non-null `keep` is a file
// that must not be replaced: when the name now leads to it (two spellings
// the file system takes for one name), the result is false. Everything the
// output held is released either way. On POSIX systems the file that a
// successful close_output wrote stays open until the next one succeeds, so
// that no other file can take its identity while a later output is checked
// against it; when that file is `keep`, an entry with its content counts as
// it too (a file system that gives each spelling of a name an identity of
// its own: FAT through FUSE).
[[nodiscard]] bool close_output(Output& output, bool written, const FileId* keep = nullptr);

}  // namespace vicfit
