// SPDX-License-Identifier: MIT
// What the parts of the POSIX output layer share: the record an output keeps
// between the calls of platform/output.hpp, and the calls each part offers
// the others. output_posix.cpp runs an output from its name to its rename;
// names_posix.cpp finds the entry a name reaches; attributes_posix.cpp
// carries an old file's attributes over; temporary_posix.cpp makes and
// removes temporaries; guard_posix.cpp readies the process and its signals.
#pragma once

#include <csignal>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <sys/stat.h>

#include "platform/output.hpp"

namespace vicfit {

// An opened output, as the POSIX layer keeps it.
struct OutputState {
    FileId file{};          // the file the name reaches, or the folder of a new name
    bool exists = false;    // whether `file` is the file itself, not its folder
    bool in_place = false;  // written as it stands, with no temporary
    bool from_start = false;  // written in place from its start and cut to what is written
    int folder = -1;        // the held folder of a replaced output
    int target = -1;        // the file as opened, while it is held
    char* name = nullptr;   // the final name in `folder`; or the whole name, reopened in place
    char* temporary = nullptr;  // the temporary's name in `folder`, while it exists
    bool through_link = false;  // a new name reached through a chain of links
    char* spelled = nullptr;    // such a name as given, looked up again before the rename
    char* content = nullptr;    // an output written from its start: what the stream has taken, from the system's heap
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
// gets the entry's own status and `found` whether it exists. False, holding
// nothing, when a folder cannot be opened, a link cannot be read, the chain
// is longer than the system follows, the final name is no file name, or
// memory is exhausted. `state.through_link` tells whether a link was followed.
[[nodiscard]] bool find_entry(const char* name, OutputState& state, struct stat& status, bool& found);

// ---- Descriptors (names_posix.cpp) ----

[[nodiscard]] FileId id_of(const struct stat& status);

// `fd` moved above the standard streams, so that a closed standard error never
// lends its number to an output and progress text never lands in one. -1 when
// `fd` is -1 or cannot be moved.
[[nodiscard]] int above_standard(int fd);

// Closes `fd` unless it is -1, and sets it to -1.
void close_held(int& fd);

// Syncs a file to the disk; a plain fsync does not reach it on macOS.
[[nodiscard]] bool sync_to_disk(int fd);

// Syncs the held folder `folder` to the disk, where it may be read; false
// when it cannot be.
[[nodiscard]] bool sync_folder(int folder);

// Whether entries of the held folder `folder` can be added but never renamed
// or removed (append-only, chattr +a), so that no temporary may be made there.
[[nodiscard]] bool append_only(int folder);

// ---- attributes_posix.cpp ----

// Gives the new file `to` what the old file `from` has. False when that
// cannot be done.
[[nodiscard]] bool keep_attributes(int from, int to);

// ---- temporary_posix.cpp ----

// Makes a new temporary in the output's folder, open for writing, with the
// old file's attributes when it replaces one. Its descriptor, or -1 with no
// temporary left behind.
[[nodiscard]] int make_temporary(OutputState& state);

// Renames the live temporary over the output's name; false, the temporary
// still there, when the system refuses.
[[nodiscard]] bool rename_temporary(OutputState& state);

// Removes the live temporary; false when the system refuses.
bool drop_temporary(OutputState& state);

// ---- guard_posix.cpp ----

// Gives the signals that end a process the handler that removes the live
// temporary first; once.
void handle_cleanup_signals();

// Holds the cleanup signals off; returns the mask to restore.
[[nodiscard]] sigset_t hold_cleanup_signals();
void restore_signals(const sigset_t& before);

// The temporary the signal handler removes: `name` in `folder`, or none for
// a null name. Called only while the cleanup signals are held off.
void set_live_temporary(int folder, const char* name);

}  // namespace posix
}  // namespace vicfit
