// SPDX-License-Identifier: MIT
// What the parts of the POSIX output layer share: the record an output keeps
// between the calls of platform/output.hpp, and the calls each part offers
// the others. output_posix.cpp runs an output from its name to its rename;
// names_posix.cpp finds the entry a name reaches; descriptors_posix.cpp
// holds the calls on open descriptors (identities, syncs, a folder's flags,
// the process's own descriptors); attributes_posix.cpp gives a written file
// the attributes it must have; temporary_posix.cpp makes, finishes and
// removes temporaries; guard_posix.cpp readies the process and its signals.
#pragma once

#include <csignal>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <sys/stat.h>

#include "platform/output.hpp"

namespace vicfit {

// The ways an output is written, one an opened output, which its name and
// folder decide when it is opened.
enum class Way {
    replace,         // an existing regular file: a temporary written beside it and renamed over it
    create,          // a new name: a temporary written beside it and renamed to it
    over_start,      // an existing regular file over which nothing can be renamed (a mount point of its
                     // own, a file in an append-only folder): its whole content known first, then written
                     // over the file from its start and the file cut to it
    made_whole,      // a new name in an append-only folder: made under its own name once its whole
                     // content is known, and written as over_start writes
    own_descriptor,  // one of the process's own descriptors: written through a copy of it, at its offset
    device,          // a FIFO, a device or a terminal: written through the descriptor that opened it
    awaited_fifo,    // a FIFO that had no reader when it was opened: opened again when it is written,
                     // waiting for one
};

// An opened output, as the POSIX layer keeps it.
struct OutputState {
    Way way = Way::replace;
    FileId file{};          // the file the name reaches; for a new name (create, made_whole), its folder
    int folder = -1;        // the held folder of an output written through its entry
    int target = -1;        // the file as opened, while it is held
    char* name = nullptr;   // the final name in `folder`; for an awaited FIFO, the whole name
    char* temporary = nullptr;  // the temporary's name in `folder`, while it exists
    char* spelled = nullptr;    // a new name reached through a chain of links, as given: looked up again
                                // before anything is put into the folder the chain led to
    char* content = nullptr;    // over_start, made_whole: what the stream has taken, from the system's heap
    std::size_t content_size = 0;
};

namespace posix {

// ---- names_posix.cpp ----

// The parts joined into a new heap string, or null when memory is exhausted.
[[nodiscard]] char* joined(std::initializer_list<std::string_view> parts);

// The descriptor that a name of an open descriptor stands for: /dev/stdout,
// /dev/stderr, /dev/fd/N or /proc/self/fd/N; -1 for any other name.
[[nodiscard]] int described_descriptor(std::string_view name);

// Follows `name` through its chain of links, folder by folder from the
// working folder, to the entry a write to it lands on: that entry's folder,
// held in `state.folder`, and its final name, in `state.name`. `status`
// gets the entry's own status, `found` whether it exists and `through_link`
// whether a link was followed. False, holding nothing, when a folder cannot
// be opened, a link cannot be read, the chain is longer than the system
// follows (40 links), the final name is no file name, or memory is exhausted.
[[nodiscard]] bool find_entry(const char* name, OutputState& state, struct stat& status, bool& found,
                              bool& through_link);

// ---- descriptors_posix.cpp ----

[[nodiscard]] FileId id_of(const struct stat& status);

// `fd` moved above the standard streams, so that a closed standard error never
// lends its number to an output and progress text never lands in one. -1 when
// `fd` is -1 or cannot be moved.
[[nodiscard]] int above_standard(int fd);

// Closes `fd` unless it is -1, and sets it to -1.
void close_held(int& fd);

// Clears O_NONBLOCK, with which a FIFO or a device was opened so that the
// open could not wait; false when that fails.
[[nodiscard]] bool blocking(int fd);

// Syncs a file to the disk; a plain fsync does not reach it on macOS.
[[nodiscard]] bool sync_to_disk(int fd);

// Syncs the held folder `folder` to the disk, where it may be read; false
// when it cannot be.
[[nodiscard]] bool sync_folder(int folder);

// Whether entries of the held folder `folder` can be added but never renamed
// or removed (append-only, chattr +a), so that no temporary may be made
// there. False also where the system cannot tell.
[[nodiscard]] bool append_only(int folder);

// The lowest of the process's own descriptors but `fd` that is open for
// writing on the file of status `status`, whatever its number; -1 when
// there is none.
[[nodiscard]] int own_descriptor(int fd, const struct stat& status);

// ---- attributes_posix.cpp ----

// Gives the new file `to` what the old file `from` has. False when that
// cannot be done.
[[nodiscard]] bool keep_attributes(int from, int to);

// Gives the file `to`, made owner-only in the held folder `folder`, what
// any new file gets there. False when that cannot be done.
[[nodiscard]] bool new_file_attributes(int folder, int to);

// ---- temporary_posix.cpp ----

// Makes a new temporary in the output's folder, open for reading and
// writing and for its owner alone. Its descriptor, or -1 with no temporary
// left behind.
[[nodiscard]] int make_temporary(OutputState& state);

// Gives the temporary `fd`, its content written, the attributes of the file
// it becomes (replace: the old file's; create: a new file's), the
// permission bits last, and syncs it to the disk. False when any of that
// fails.
[[nodiscard]] bool finish_temporary(const OutputState& state, int fd);

// Renames the live temporary over the output's name, and forgets it; false,
// the temporary still there, when the system refuses.
[[nodiscard]] bool rename_temporary(OutputState& state);

// Removes the live temporary and forgets it; false when the system refuses.
bool drop_temporary(OutputState& state);

// ---- guard_posix.cpp ----

// Gives the signals that end a process the handler that removes the live
// temporary first; once.
void handle_cleanup_signals();

// Holds the cleanup signals off; returns the mask to restore.
[[nodiscard]] sigset_t hold_cleanup_signals();
// Holds off every signal that can be held; returns the mask to restore.
[[nodiscard]] sigset_t hold_all_signals();
void restore_signals(const sigset_t& before);

// The temporary the signal handler removes: `name` in `folder`, or none for
// a null name. Called only while the cleanup signals are held off.
void set_live_temporary(int folder, const char* name);

}  // namespace posix
}  // namespace vicfit
